#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the unit tests through CTest, a brief pass of each benchmark, and the
# functional tests once the daemon exists.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
JOBS=$(nproc)

"$ROOT/contrib/install_deps.sh" "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja
cmake --build "$BUILD" -j "$JOBS"

# Keep the benchmarks working: one short run of each (quietly; the figures are not checked).
if [ -x "$BUILD/bin/bench_quendal" ]; then
    "$BUILD/bin/bench_quendal" --benchmark_min_time=0.01 > "$BUILD/bench_brief.txt" 2>&1 \
        || { cat "$BUILD/bench_brief.txt"; echo "bench_quendal failed"; exit 1; }
    echo "bench_quendal: every benchmark ran (figures in $BUILD/bench_brief.txt)"
fi

# With clang present, check once that the fuzz targets build (contrib/run_fuzz.sh runs them).
if command -v clang++-19 > /dev/null; then
    FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$BUILD-fuzz} FUZZ_JOBS=$JOBS SECP256K1_PREFIX=${SECP256K1_PREFIX:-$BUILD/deps/secp256k1} \
        "$ROOT/contrib/run_fuzz.sh" --build-only
fi

# The unit tests come last but for the functional ones, so that their summary closes the output.
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 600

if [ -x "$BUILD/bin/quendald" ] && [ -f "$ROOT/test/functional/test_runner.py" ]; then
    python3 "$ROOT/test/functional/test_runner.py" --build-dir "$BUILD" --jobs "$JOBS"
fi
