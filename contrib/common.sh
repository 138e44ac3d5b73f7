# Helpers shared by the contrib scripts (sourced, not run): the build
# directory, and stages that print one line each and keep their full output in
# a log under the build directory, shown only on failure.

QUENDAL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

fail() {
    echo "$*" >&2
    exit 1
}

# Usage: ctest_args_excluding REGEX CTEST_ARGS...
# Sets the array CTEST_ARGS to CTEST_ARGS with REGEX joined into their
# exclusions as one -E: ctest keeps only the last -E it is given.
ctest_args_excluding() {
    local exclude=$1
    shift
    CTEST_ARGS=()
    while [ $# -gt 0 ]; do
        case "$1" in
            -E | --exclude-regex)
                if [ $# -lt 2 ]; then
                    # No value: left for ctest to refuse.
                    CTEST_ARGS+=("$1")
                    shift
                    continue
                fi
                exclude="($exclude)|($2)"
                shift 2
                ;;
            *)
                CTEST_ARGS+=("$1")
                shift
                ;;
        esac
    done
    CTEST_ARGS+=(-E "$exclude")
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
    start=$(log_end "$log")
    "$@" >>"$log" 2>&1 </dev/null || rc=$?
    [ "$rc" -eq 0 ] || report_failure "$log" "$start" "$rc" "$@"
    return "$rc"
}

# Usage: run_with_progress LOG TITLE COMMAND...
# Like run_logged, and shows how far the command has got (see show_progress).
run_with_progress() {
    local log=$1 rc=0 start
    start=$(log_end "$log")
    show_progress "$@" || rc=$?
    shift 2
    [ "$rc" -ne 0 ] || return 0
    report_failure "$log" "$start" "$rc" "$@"
    return "$rc"
}

# Usage: show_progress LOG TITLE COMMAND...
# Appends the command's output to LOG and prints TITLE followed by the last
# "[n/N]" or "n/N" count that starts one of its lines: on a terminal one line
# that keeps updating, elsewhere a line at each tenth of the way. Returns the
# command's exit status.
show_progress() {
    local log=$1 title=$2 rc=0 tty=0
    shift 2
    [ -t 1 ] && tty=1
    printf '%s' "$title"
    {
        "$@" </dev/null 2>&1 | tee -a "$log" | progress_counts "$title" "$tty"
        rc=${PIPESTATUS[0]}
    } || true
    echo
    return "$rc"
}

progress_counts() {
    local title=$1 tty=$2 line shown=-1 step
    local count='^ *\[?([0-9]+)/([0-9]+)[] ]'
    while IFS= read -r line; do
        [[ $line =~ $count ]] || continue
        local n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
        # ninja's "[0/N] Re-checking globbed directories" is no step of the build.
        [ "$n" -gt 0 ] && [ "$total" -gt 0 ] || continue
        if [ "$tty" = 1 ]; then
            printf '\r%s: %d/%d' "$title" "$n" "$total"
        else
            step=$((n * 10 / total))
            if [ "$step" -gt "$shown" ]; then
                printf '\n    %d/%d' "$n" "$total"
                shown=$step
            fi
        fi
    done
    return 0
}

# The offset just past LOG's end, where a command's output starts.
log_end() { echo $(($(stat -c %s "$1" 2>/dev/null || echo 0) + 1)); }

# Usage: report_failure LOG START STATUS COMMAND...
report_failure() {
    local log=$1 start=$2 rc=$3
    shift 3
    echo "Failed (exit status $rc): $*" >&2
    tail -c "+$start" "$log" | tail -n 80 >&2
    echo "The full output is in $log" >&2
}

# Installs what is missing, then configures and builds everything in BUILD.
# The first build compiles everything, which takes a while (see the README);
# later ones compile only what changed.
quendal_build() {
    local build=$1
    "$QUENDAL_ROOT/contrib/install_deps.sh" "$build"
    echo "Configuring in $build"
    : >"$build/configure.log"
    run_logged "$build/configure.log" cmake -S "$QUENDAL_ROOT" -B "$build" -G Ninja || exit 1
    : >"$build/build.log"
    run_with_progress "$build/build.log" "Building (log in $build/build.log)" \
        cmake --build "$build" -j "$(nproc)" || exit 1
}
