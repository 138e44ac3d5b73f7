#!/usr/bin/env bash
# Builds with sanitizers in a directory of their own, then runs the unit suite
# through CTest and the whole functional suite against the instrumented
# programs. Any sanitizer report fails the run.
# Usage: contrib/run_sanitizers.sh asan|tsan [CTEST_ARGS...]
#   asan  AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, in build-asan/
#   tsan  ThreadSanitizer, in build-tsan/
# CTEST_ARGS go to ctest (for example -R NAME). Environment: SANITIZER_JOBS
# (build and test jobs, default nproc), CC and CXX (another compiler, e.g.
# clang-19 and clang++-19; a build directory keeps its first compiler).
set -euo pipefail
. "$(dirname "$0")/common.sh"

usage() { echo "Usage: $0 asan|tsan [CTEST_ARGS...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
KIND=$1
shift
case "$KIND" in
    asan) SANITIZERS="address;undefined;leak" TIMEOUT_FACTOR=4 ;;
    tsan) SANITIZERS="thread" TIMEOUT_FACTOR=8 ;;
    *) usage ;;
esac
BUILD=$(quendal_build_dir "build-$KIND")
JOBS=${SANITIZER_JOBS:-$(nproc)}
SUPPRESSIONS=$QUENDAL_ROOT/test/sanitizer_suppressions.supp
# Hashes billions of headers: hours when instrumented, and no threads or memory to check.
CTEST_EXCLUDE='^ChainParams\.GenesisNoncesAreTheSmallestExhaustive$'

"$QUENDAL_ROOT/contrib/install_deps.sh" "$BUILD"
echo "Configuring with -fsanitize=${SANITIZERS//;/,} in $BUILD"
: >"$BUILD/configure.log"
run_logged "$BUILD/configure.log" cmake -S "$QUENDAL_ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DSANITIZERS=$SANITIZERS" -DBUILD_BENCH=OFF -DBUILD_FUZZ=OFF || exit 1
echo "Building (log in $BUILD/build.log)"
: >"$BUILD/build.log"
run_logged "$BUILD/build.log" cmake --build "$BUILD" -j "$JOBS" || exit 1

# Every instrumented process writes its reports to a file of its own here
# (name.PID), also those whose output no test reads: a killed node, the client.
# GCC's UndefinedBehaviorSanitizer writes to stderr all the same; it ends the
# process, which fails the test that ran it.
# The runtimes take suppressions of their own kind only, so the shared file is
# split by kind.
REPORTS=$BUILD/sanitizer_reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
grep -E '^leak:' "$SUPPRESSIONS" >"$BUILD/lsan.supp" || true
grep -E '^(race|race_top|mutex|thread|signal|deadlock|called_from_lib):' "$SUPPRESSIONS" >"$BUILD/tsan.supp" || true
grep -E '^[a-z-]+:' "$SUPPRESSIONS" | grep -vE '^(leak|race|race_top|mutex|thread|signal|deadlock|called_from_lib):' \
    >"$BUILD/ubsan.supp" || true
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=$REPORTS/asan"
export LSAN_OPTIONS="suppressions=$BUILD/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$BUILD/ubsan.supp:log_path=$REPORTS/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$BUILD/tsan.supp:print_suppressions=0:log_path=$REPORTS/tsan"
# Kept after the run, so that what a failing test left can be looked at.
TEST_TMP=$BUILD/test_tmp
rm -rf "$TEST_TMP"
mkdir -p "$TEST_TMP"

rc=0
echo "Running the unit tests under $KIND (log in $BUILD/ctest.log)"
ctest_args_excluding "$CTEST_EXCLUDE" "$@"
TMPDIR=$TEST_TMP ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 1200 "${CTEST_ARGS[@]}" \
    >"$BUILD/ctest.log" 2>&1 || rc=1
grep -E '^[0-9]+% tests passed' "$BUILD/ctest.log" || true
sed -n '/^The following tests FAILED:/,/^[^[:space:]]/p' "$BUILD/ctest.log" | grep -E '^[[:space:]]+[0-9]+ - ' || true

echo "Running the functional tests under $KIND (log in $BUILD/functional.log)"
TMPDIR=$TEST_TMP python3 "$QUENDAL_ROOT/test/functional/test_runner.py" --build-dir "$BUILD" --jobs "$JOBS" \
    --timeout-factor "$TIMEOUT_FACTOR" >"$BUILD/functional.log" 2>&1 || rc=1
sed -n '/^TEST /,$p' "$BUILD/functional.log"

mapfile -t reports < <(find "$REPORTS" -type f | sort)
if [ ${#reports[@]} -gt 0 ]; then
    echo "${#reports[@]} sanitizer reports, in $REPORTS:" >&2
    for f in "${reports[@]}"; do
        echo "----- $(basename "$f") -----" >&2
        grep -m1 -E 'ERROR|WARNING|runtime error' "$f" >&2 || head -n 3 "$f" >&2
    done
    rc=1
fi
if [ "$rc" -ne 0 ]; then
    fail "The $KIND run failed (unit tests: $BUILD/ctest.log, functional tests: $BUILD/functional.log)."
fi
echo "The $KIND run passed: no sanitizer report."
