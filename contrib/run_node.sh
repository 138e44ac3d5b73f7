#!/usr/bin/env bash
# Installs what is missing, builds, and starts quendald with the given
# arguments (for example -regtest). Ctrl-C stops the node cleanly (status 0).
# BUILD_DIR chooses the build directory (default build; a relative one is
# taken from the repository root).
set -euo pipefail
. "$(dirname "$0")/common.sh"
BUILD=$(quendal_build_dir "${BUILD_DIR:-}")

quendal_build "$BUILD"

[ -x "$BUILD/bin/quendald" ] || fail "the build produced no $BUILD/bin/quendald"
# The node takes the terminal's Ctrl-C (SIGINT) itself and shuts down cleanly.
exec "$BUILD/bin/quendald" "$@"
