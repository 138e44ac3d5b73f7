#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build directory, writes the seed
# corpora with the project's own encoders, and runs every target for SECONDS
# (default 60). Reports the executions of each; a finding keeps its input
# under $BUILD/findings/ and makes the script fail.
# Usage: contrib/run_fuzz.sh [SECONDS]     contrib/run_fuzz.sh --build-only
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_TARGETS (names to
# run, default all), FUZZ_JOBS (build jobs, default nproc), SECP256K1_PREFIX
# (a ready libsecp256k1; otherwise contrib/install_deps.sh fills the build
# directory's own). Without clang++-19 it runs contrib/install_deps.sh --clang.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_ONLY=0
if [ "${1:-}" = --build-only ]; then BUILD_ONLY=1; shift; fi
SECONDS_EACH=${1:-60}
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
JOBS=${FUZZ_JOBS:-$(nproc)}
case "$SECONDS_EACH" in ''|*[!0-9]*) echo "Usage: $0 [--build-only] [SECONDS]" >&2; exit 2 ;; esac
mkdir -p "$BUILD"

if ! command -v clang++-19 > /dev/null; then
    "$ROOT/contrib/install_deps.sh" --clang "$BUILD"
elif [ -z "${SECP256K1_PREFIX:-}" ]; then
    "$ROOT/contrib/install_deps.sh" "$BUILD"
fi
CMAKE_ARGS=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DBUILD_FUZZ=ON
            -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF -DBUILD_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ -n "${SECP256K1_PREFIX:-}" ]; then CMAKE_ARGS+=(-DSECP256K1_PREFIX="$SECP256K1_PREFIX"); fi
cmake -S "$ROOT" -B "$BUILD" -G Ninja "${CMAKE_ARGS[@]}" > "$BUILD/configure.log" 2>&1 \
    || { cat "$BUILD/configure.log"; exit 1; }
mapfile -t ALL < "$BUILD/fuzz_targets.txt"
read -r -a TARGETS <<< "${FUZZ_TARGETS:-${ALL[*]}}"
cmake --build "$BUILD" -j "$JOBS" --target fuzz_seeds $(printf 'fuzz_%s ' "${TARGETS[@]}")

CORPUS=$BUILD/corpus
FINDINGS=$BUILD/findings
mkdir -p "$CORPUS" "$FINDINGS"
"$BUILD/bin/fuzz_seeds" "$CORPUS"
if [ $BUILD_ONLY -eq 1 ]; then
    echo "fuzz targets built: ${TARGETS[*]}"
    exit 0
fi

failed=()
for t in "${TARGETS[@]}"; do
    log=$BUILD/fuzz_$t.log
    mkdir -p "$CORPUS/$t"
    # No single allocation of 32 MiB or more (the largest length a read accepts):
    # decoders must commit memory in batches as the data arrives.
    set +e
    "$BUILD/bin/fuzz_$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -malloc_limit_mb=32 \
        -artifact_prefix="$FINDINGS/$t-" "$CORPUS/$t" > "$log" 2>&1
    rc=$?
    set -e
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    if [ $rc -eq 0 ]; then
        printf '%-12s %12s executions, no finding\n' "$t" "${execs:-?}"
    else
        printf '%-12s FINDING after %s executions (exit %d); input kept as:\n' "$t" "${execs:-?}" "$rc"
        sed -n 's/.*Test unit written to /    /p' "$log"
        grep -m3 -E 'ERROR: |runtime error|fuzz property failed' "$log" | sed 's/^/    /'
        echo "    log: $log"
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "Findings in: ${failed[*]}"
    exit 1
fi
echo "All ${#TARGETS[@]} fuzz targets ran ${SECONDS_EACH}s each without a finding."
