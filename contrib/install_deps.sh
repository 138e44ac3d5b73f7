#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Quendal.
# Usage: contrib/install_deps.sh [--clang] [BUILD_DIR]
#   BUILD_DIR  default build; a relative one is taken from the repository root.
#   --clang    also installs clang 19 with its runtime libraries.
# Prints one line per stage; the package manager's output goes to
# BUILD_DIR/install_deps.log and is shown only on failure. A second run with
# everything present does no network work.
set -euo pipefail
. "$(dirname "$0")/common.sh"

usage() { echo "Usage: $0 [--clang] [BUILD_DIR]" >&2; exit 2; }
CLANG=0
BUILD_ARG=
for arg in "$@"; do
    case "$arg" in
        --clang) CLANG=1 ;;
        -*) usage ;;
        *) [ -z "$BUILD_ARG" ] || usage; BUILD_ARG=$arg ;;
    esac
done
BUILD_DIR=$(quendal_build_dir "$BUILD_ARG")
SECP_PREFIX=$BUILD_DIR/deps/secp256k1
LOG=$BUILD_DIR/install_deps.log
# The libsecp256k1 series the project is tested with.
SECP_TESTED=0.7
SECP_NEXT=0.8

PKGS=(build-essential pkg-config cmake ninja-build ccache
      libleveldb-dev libsnappy-dev libevent-dev libsqlite3-dev libboost-dev
      qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libxkbcommon-dev
      libqrencode-dev libgtest-dev libbenchmark-dev python3
      # For the tests only: an independent writer of Berkeley DB files for the
      # legacy wallet reader, and a virtual display with a font for screenshots.
      db5.3-util xvfb fonts-dejavu-core)
if [ "$CLANG" = 1 ]; then PKGS+=(clang-19 libclang-rt-19-dev); fi

log_start() {
    if [ -z "${LOG_STARTED:-}" ]; then
        mkdir -p "$BUILD_DIR"
        : >"$LOG"
        LOG_STARTED=1
    fi
}

missing_packages() {
    local p st
    for p in "${PKGS[@]}"; do
        st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
        [ "$st" = installed ] || printf '%s\n' "$p"
    done
}

# How this user can install packages: "root", "sudo" (no password needed),
# "sudo-password", "no-sudo" (no sudo right) or "no-sudo-program".
install_rights() {
    if [ "$(id -u)" -eq 0 ]; then echo root; return; fi
    command -v sudo >/dev/null || { echo no-sudo-program; return; }
    if sudo -n true 2>/dev/null; then echo sudo; return; fi
    # Listing one's rights tells a password prompt apart from having none.
    local listed rc=0
    listed=$(LC_ALL=C sudo -n -l 2>&1) || rc=$?
    if [ "$rc" -eq 0 ] || [[ $listed == *"password is required"* ]]; then
        echo sudo-password
    else
        echo no-sudo
    fi
}

# Installs the missing Debian packages, as root or through sudo. Without
# either, says what to run as root and stops before anything is changed.
install_packages() {
    local missing
    mapfile -t missing < <(missing_packages)
    [ ${#missing[@]} -gt 0 ] || return 0
    local by_hand="    apt-get install --no-install-recommends ${missing[*]}"
    local unchanged="nothing was changed. Run as root:"
    local sudo=() rights
    rights=$(install_rights)
    case "$rights" in
        root) echo "Installing Debian packages as root: ${missing[*]}" ;;
        sudo) echo "Installing Debian packages through sudo: ${missing[*]}" ;;
        sudo-password)
            # Ask for the password only where someone can type it.
            [ -t 0 ] || fail "Installing the missing Debian packages needs root: sudo needs a password and" \
                             "there is no terminal to ask for it; $unchanged"$'\n'"$by_hand"
            echo "Installing Debian packages through sudo, which asks for your password: ${missing[*]}"
            sudo -v || fail "sudo refused; $unchanged"$'\n'"$by_hand"
            ;;
        no-sudo) fail "Installing the missing Debian packages needs root, and $(id -un) is not root and" \
                      "has no sudo right; $unchanged"$'\n'"$by_hand" ;;
        *) fail "Installing the missing Debian packages needs root, and $(id -un) is not root and" \
                "sudo is not installed; $unchanged"$'\n'"$by_hand" ;;
    esac
    [ "$rights" = root ] || sudo=(sudo)
    log_start
    run_logged "$LOG" "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update || exit 1
    run_logged "$LOG" "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${missing[@]}" || exit 1
}

# True when SECP_PREFIX holds a usable libsecp256k1 of the tested series or later.
secp_ok() {
    local pc=$SECP_PREFIX/lib/pkgconfig/libsecp256k1.pc h v
    [ -f "$pc" ] && [ -f "$SECP_PREFIX/lib/libsecp256k1.a" ] || return 1
    for h in secp256k1 secp256k1_recovery secp256k1_extrakeys secp256k1_schnorrsig \
             secp256k1_ellswift secp256k1_musig; do
        [ -f "$SECP_PREFIX/include/$h.h" ] || return 1
    done
    v=$(PKG_CONFIG_PATH=$SECP_PREFIX/lib/pkgconfig pkg-config --modversion libsecp256k1 2>/dev/null) || return 1
    dpkg --compare-versions "$v" ge "$SECP_TESTED"
}

# The configured Debian mirror: first deb822 entry, else the classic list.
mirror_uri() {
    local f uri
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        uri=$(awk 'BEGIN{IGNORECASE=1} /^URIs:/ {for (i=2;i<=NF;i++) if ($i !~ /security/) {print $i; exit}}' "$f")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
    if [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1=="deb" {for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) { if ($i !~ /security/) {print $i; exit} else break }}' /etc/apt/sources.list)
        [ -n "$uri" ] && { echo "$uri"; return; }
    fi
    return 1
}

# A private apt state for the unstable suite, kept per user so that every
# build directory shares one index and one download. The machine's own apt
# lists and sources are left untouched.
APT_HOME=${XDG_CACHE_HOME:-$HOME/.cache}/quendal/apt-unstable
APT_OPTS=(-o "Dir::State=$APT_HOME/state" -o "Dir::State::status=/var/lib/dpkg/status"
          -o "Dir::Cache=$APT_HOME/cache" -o "Dir::Etc::SourceList=/dev/null"
          -o "Dir::Etc::SourceParts=$APT_HOME/sources.list.d"
          -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=$APT_HOME/sources.list.d"
          -o "APT::Sandbox::User=root"
          # Only the compressed package index is kept: some MB instead of 200.
          -o "Acquire::GzipIndexes=true"
          -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")

# Writes the private source list; prints "changed" when it is new or differs.
apt_home_prepare() {
    local uri=$1 src=$APT_HOME/sources.list.d/unstable.sources want
    mkdir -p "$APT_HOME/state/lists/partial" "$APT_HOME/cache/archives/partial" \
             "$APT_HOME/sources.list.d" "$APT_HOME/debs"
    want="Types: deb
URIs: $uri
Suites: sid
Components: main
Targets: Packages
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    if [ ! -f "$src" ] || [ "$(cat "$src")" != "$want" ]; then
        printf '%s\n' "$want" >"$src"
        echo changed
    fi
}

# A snapshot mirror's unstable index can be past its Valid-Until date, which
# apt refuses. Only then is that index fetched again without the date check;
# its signature is still checked, and so is the version taken from it.
apt_update() {
    local start rc=0
    start=$(log_end "$LOG")
    LC_ALL=C apt-get "${APT_OPTS[@]}" update >>"$LOG" 2>&1 </dev/null || rc=$?
    # apt may also only warn of it and go on without the index.
    if tail -c "+$start" "$LOG" | grep -q '^[EW]: Release file for .* is expired'; then
        echo "The mirror's unstable index is past its Valid-Until date; fetching it again without that date check"
        run_logged "$LOG" env LC_ALL=C apt-get "${APT_OPTS[@]}" -o Acquire::Check-Valid-Until=false update
        return
    fi
    [ "$rc" -eq 0 ] || report_failure "$LOG" "$start" "$rc" apt-get "${APT_OPTS[@]}" update
    return "$rc"
}

secp_candidate() {
    apt-cache "${APT_OPTS[@]}" policy libsecp256k1-dev 2>/dev/null |
        awk '/Candidate:/ {if ($2 != "(none)") print $2; exit}'
}

# Says what is done with the version the unstable suite offers: the tested
# series is taken, a later one with a warning, an earlier one is refused.
secp_check_version() {
    local upstream=${1#*:}
    upstream=${upstream%-*}
    if dpkg --compare-versions "$upstream" lt "$SECP_TESTED"; then
        fail "Debian's unstable suite offers libsecp256k1 $upstream, older than the $SECP_TESTED series" \
             "Quendal is tested with; not installing it."
    fi
    if dpkg --compare-versions "$upstream" ge "$SECP_NEXT~"; then
        echo "Warning: Debian's unstable suite now offers libsecp256k1 $upstream; Quendal is tested with" \
             "$SECP_TESTED.x. Using it; if the build fails, this newer version is the likely cause." >&2
    fi
}

# Prints the path of the cached libsecp256k1-dev package of version V,
# downloading it if needed.
secp_deb() {
    local v=$1 f
    for f in "$APT_HOME"/debs/libsecp256k1-dev_*.deb; do
        [ -f "$f" ] && [ "$(dpkg-deb -f "$f" Version)" = "$v" ] && { echo "$f"; return 0; }
    done
    local dl
    dl=$(mktemp -d "$APT_HOME/debs/download.XXXXXX")
    if ! (cd "$dl" && apt-get "${APT_OPTS[@]}" download "libsecp256k1-dev=$v") >>"$LOG" 2>&1; then
        rm -rf "$dl"
        return 1
    fi
    rm -f "$APT_HOME"/debs/libsecp256k1-dev_*.deb
    mv "$dl"/libsecp256k1-dev_*.deb "$APT_HOME/debs/"
    rm -rf "$dl"
    secp_deb "$v"
}

# Copies the static archive, headers and pkg-config file out of the package
# into SECP_PREFIX, replacing what was there only once the copy is whole.
SECP_WORK=
trap 'rm -rf "$SECP_WORK" "$SECP_PREFIX.new"' EXIT
secp_install() {
    local deb=$1 work stage=$SECP_PREFIX.new libdir
    SECP_WORK=$(mktemp -d)
    work=$SECP_WORK
    rm -rf "$stage"
    dpkg-deb -x "$deb" "$work"
    libdir=$(dirname "$(find "$work" -name libsecp256k1.a | head -n1)")
    [ -f "$libdir/libsecp256k1.a" ] && [ -f "$libdir/pkgconfig/libsecp256k1.pc" ] ||
        fail "The libsecp256k1-dev package holds no static archive or pkg-config file."
    mkdir -p "$stage/lib/pkgconfig" "$stage/include"
    # Static archive only, so that the programs need no library outside the system paths.
    cp -a "$libdir/libsecp256k1.a" "$stage/lib/"
    cp -a "$work/usr/include/"secp256k1*.h "$stage/include/"
    sed -e "s|^prefix=.*|prefix=$SECP_PREFIX|" -e 's|^libdir=.*|libdir=${prefix}/lib|' \
        -e 's|^includedir=.*|includedir=${prefix}/include|' \
        "$libdir/pkgconfig/libsecp256k1.pc" >"$stage/lib/pkgconfig/libsecp256k1.pc"
    rm -rf "$SECP_PREFIX"
    mv "$stage" "$SECP_PREFIX"
}

# libsecp256k1 with the ellswift and musig modules: Debian 12 ships 0.2.0, so
# the development package comes from the unstable suite.
fetch_secp() {
    local uri v= deb fresh=0
    uri=$(mirror_uri) || fail "No Debian mirror configured in /etc/apt; cannot fetch libsecp256k1."
    log_start
    echo "Fetching libsecp256k1 from Debian's unstable suite"
    mkdir -p "$(dirname "$APT_HOME")"
    exec 9>"$APT_HOME.lock"
    flock 9
    [ -n "$(apt_home_prepare "$uri")" ] || v=$(secp_candidate)
    while :; do
        if [ -z "$v" ]; then
            [ "$fresh" = 0 ] || fail "Debian's unstable suite offers no libsecp256k1-dev."
            apt_update || exit 1
            fresh=1
            v=$(secp_candidate)
            continue
        fi
        secp_check_version "$v"
        deb=$(secp_deb "$v") && break
        [ "$fresh" = 0 ] || fail "Could not download libsecp256k1-dev $v; see $LOG."
        # The cached index may name a version the mirror no longer has.
        v=
    done
    exec 9>&-
    secp_install "$deb"
    secp_ok || fail "libsecp256k1 $v lacks a module Quendal needs; see $SECP_PREFIX."
    echo "libsecp256k1 ${v%-*} in $SECP_PREFIX"
}

install_packages
secp_ok || fetch_secp
