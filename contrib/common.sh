# Helpers shared by the contrib scripts (sourced, not run): the build
# directory, and stages that print one line each and keep their full output in
# a log under the build directory, shown only on failure.

QUENDAL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

fail() {
    echo "$*" >&2
    exit 1
}

# Prints the build directory for the given one (default build); a relative one
# is taken from the repository root, whatever the current directory.
quendal_build_dir() {
    local dir=${1:-build}
    case "$dir" in
        /*) printf '%s\n' "$dir" ;;
        *) printf '%s\n' "$QUENDAL_ROOT/$dir" ;;
    esac
}

# Usage: run_logged LOG COMMAND...
# Appends the command's output to LOG. On failure prints the end of what the
# command wrote and where the rest is, and returns its exit status.
run_logged() {
    local log=$1 rc=0 start
    shift
    start=$(($(stat -c %s "$log" 2>/dev/null || echo 0) + 1))
    "$@" >>"$log" 2>&1 </dev/null || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "Failed (exit status $rc): $*" >&2
        tail -c "+$start" "$log" | tail -n 80 >&2
        echo "The full output is in $log" >&2
    fi
    return "$rc"
}

# Installs what is missing, then configures and builds everything in BUILD.
quendal_build() {
    local build=$1
    "$QUENDAL_ROOT/contrib/install_deps.sh" "$build"
    echo "Configuring in $build"
    : >"$build/configure.log"
    run_logged "$build/configure.log" cmake -S "$QUENDAL_ROOT" -B "$build" -G Ninja || exit 1
    echo "Building (log in $build/build.log)"
    : >"$build/build.log"
    run_logged "$build/build.log" cmake --build "$build" -j "$(nproc)" || exit 1
}
