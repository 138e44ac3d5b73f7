#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# tests through CTest, a brief pass of each benchmark, and the functional tests
# once the daemon exists. BUILD_DIR chooses the build directory (default build;
# a relative one is taken from the repository root).
set -euo pipefail
. "$(dirname "$0")/common.sh"
BUILD=$(quendal_build_dir "${BUILD_DIR:-}")
JOBS=$(nproc)

quendal_build "$BUILD"

# The tests get a temporary directory of their own, which must be empty again
# when they are done, so that no test leaves files behind unnoticed.
TEST_TMP=$(mktemp -d "${TMPDIR:-/tmp}/quendal_tests.XXXXXX")
trap 'rm -rf "$TEST_TMP"' EXIT
# What failing functional tests keep outlives the run: it goes under the build
# directory, replacing what an earlier run kept.
KEPT=$BUILD/failed_tests
rm -rf "$KEPT"

# Keep the benchmarks working: one short run of each, in parallel (the figures are not checked).
if [ -x "$BUILD/bin/bench_quendal" ]; then
    : >"$BUILD/bench_brief.txt"
    TMPDIR=$TEST_TMP run_with_progress "$BUILD/bench_brief.txt" \
        "Running each benchmark briefly (figures in $BUILD/bench_brief.txt)" \
        python3 "$QUENDAL_ROOT/contrib/bench_brief.py" --jobs "$JOBS" --times "$BUILD/bench_times.txt" \
        "$BUILD/bin/bench_quendal" \
        || fail "bench_quendal failed"
    tail -n 1 "$BUILD/bench_brief.txt"
fi

# With clang present, check once that the fuzz targets build (contrib/run_fuzz.sh runs them).
if command -v clang++-19 > /dev/null; then
    : >"$BUILD/fuzz_build.log"
    FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$BUILD-fuzz} FUZZ_JOBS=$JOBS SECP256K1_PREFIX=${SECP256K1_PREFIX:-$BUILD/deps/secp256k1} \
        run_with_progress "$BUILD/fuzz_build.log" "Checking the fuzz build with clang (log in $BUILD/fuzz_build.log)" \
        "$QUENDAL_ROOT/contrib/run_fuzz.sh" --build-only || fail "the fuzz build failed"
fi

# The unit tests come last but for the functional ones, so that their summary
# closes the output. Only what did not pass is shown, and the summary; the full
# output is in ctest.log.
: >"$BUILD/ctest.log"
: >"$BUILD/qt_skips.log"
rc=0
TMPDIR=$TEST_TMP QUENDAL_TEST_SKIP_LOG=$BUILD/qt_skips.log show_progress "$BUILD/ctest.log" "Running the unit tests (log in $BUILD/ctest.log)" \
    ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 600 || rc=$?
grep -Ev '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^ +Start +[0-9]+: ' "$BUILD/ctest.log" \
    | sed -e '/^Test project /d' -e '/^Internal ctest changing into directory/d' -e '/^$/d' || true
# CTest names the skipped tests but not why; each unit test says why when asked alone.
mapfile -t skipped < <(sed -n 's/^\t[0-9]* - \(.*\) (Skipped)$/\1/p' "$BUILD/ctest.log" | grep -v '^qt\.')
for name in "${skipped[@]}"; do
    reason=$(TMPDIR=$TEST_TMP "$BUILD/bin/test_quendal" --gtest_filter="$name" 2>&1 |
             sed -n '/: Skipped$/,/^\[  SKIPPED \]/{/: Skipped$/d;/^\[  SKIPPED \]/d;/^$/d;p}' || true)
    echo "$name was skipped: ${reason:-no reason given}"
done
# The GUI test classes name their skips themselves.
sort -u "$BUILD/qt_skips.log"
[ "$rc" -eq 0 ] || exit "$rc"

if [ -x "$BUILD/bin/quendald" ] && [ -f "$QUENDAL_ROOT/test/functional/test_runner.py" ]; then
    mkdir -p "$KEPT"
    rc=0
    TMPDIR=$TEST_TMP python3 "$QUENDAL_ROOT/test/functional/test_runner.py" --build-dir "$BUILD" --jobs "$JOBS" \
        --tmpdir "$KEPT" || rc=$?
    if [ -n "$(ls -A "$KEPT")" ]; then
        echo "What the failed tests kept is in $KEPT"
    else
        rmdir "$KEPT"
    fi
    [ "$rc" -eq 0 ] || exit "$rc"
fi

mapfile -t left < <(cd "$TEST_TMP" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | sort)
if [ ${#left[@]} -gt 0 ]; then
    echo "The tests left files behind in their temporary directory (${#left[@]} entries):" >&2
    printf '    %s\n' "${left[@]:0:20}" >&2
    [ ${#left[@]} -le 20 ] || echo "    ..." >&2
    exit 1
fi
