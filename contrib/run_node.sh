#!/usr/bin/env bash
# Installs what is missing, builds, and starts quendald with the given arguments.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}

"$ROOT/contrib/install_deps.sh" "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja
cmake --build "$BUILD" -j "$(nproc)"

if [ -x "$BUILD/bin/quendald" ]; then
    exec "$BUILD/bin/quendald" "$@"
fi
echo "Built everything in $BUILD; quendald itself is not part of this version yet, so there is no node to start."
