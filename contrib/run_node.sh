#!/usr/bin/env bash
# Installs what is missing, builds, and starts quendald with the given
# arguments. BUILD_DIR chooses the build directory (default build; a relative
# one is taken from the repository root).
set -euo pipefail
. "$(dirname "$0")/common.sh"
BUILD=$(quendal_build_dir "${BUILD_DIR:-}")

quendal_build "$BUILD"

if [ -x "$BUILD/bin/quendald" ]; then
    exec "$BUILD/bin/quendald" "$@"
fi
echo "Built everything in $BUILD; quendald itself is not part of this version yet, so there is no node to start."
