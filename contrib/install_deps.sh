#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Quendal.
# Usage: contrib/install_deps.sh [BUILD_DIR]   (default: build)
# A second run with everything present does no network work.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$PWD/$BUILD_DIR ;; esac
SECP_PREFIX=$BUILD_DIR/deps/secp256k1
SECP_MIN=0.6

PKGS=(build-essential pkg-config cmake ninja-build ccache
      libleveldb-dev libsnappy-dev libevent-dev libsqlite3-dev libboost-dev
      qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
      libqrencode-dev libgtest-dev libbenchmark-dev python3)

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

missing=()
for p in "${PKGS[@]}"; do
    st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$st" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    "${SUDO[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# libsecp256k1 with the ellswift and musig modules: Debian 12 ships 0.2.0, so
# the binary packages come from the unstable suite through a private apt
# state. The machine's own apt lists and sources are left untouched.
secp_ok() {
    local pc=$SECP_PREFIX/lib/pkgconfig/libsecp256k1.pc
    [ -f "$pc" ] && [ -f "$SECP_PREFIX/lib/libsecp256k1.a" ] || return 1
    for h in secp256k1 secp256k1_recovery secp256k1_extrakeys secp256k1_schnorrsig \
             secp256k1_ellswift secp256k1_musig; do
        [ -f "$SECP_PREFIX/include/$h.h" ] || return 1
    done
    local v
    v=$(PKG_CONFIG_PATH=$SECP_PREFIX/lib/pkgconfig pkg-config --modversion libsecp256k1 2>/dev/null) || return 1
    [ "$(printf '%s\n%s\n' "$SECP_MIN" "$v" | sort -V | head -n1)" = "$SECP_MIN" ]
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

if ! secp_ok; then
    uri=$(mirror_uri) || { echo "No Debian mirror configured in /etc/apt; cannot fetch libsecp256k1" >&2; exit 1; }
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/sources.list.d" "$work/debs"
    cat > "$work/sources.list.d/unstable.sources" <<SRC
Types: deb
URIs: $uri
Suites: sid
Components: main
Signed-By: $keyring
SRC
    APT_OPTS=(-o "Dir::State=$work/state" -o "Dir::State::status=/var/lib/dpkg/status"
              -o "Dir::Cache=$work/cache" -o "Dir::Etc::SourceList=/dev/null"
              -o "Dir::Etc::SourceParts=$work/sources.list.d"
              -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=$work/sources.list.d"
              -o "APT::Sandbox::User=root")
    echo "Fetching libsecp256k1 from the unstable suite"
    apt-get "${APT_OPTS[@]}" -qq update
    (cd "$work/debs" && apt-get "${APT_OPTS[@]}" -qq download libsecp256k1-6 libsecp256k1-dev)
    rm -rf "$SECP_PREFIX" "$work/root"
    mkdir -p "$work/root" "$SECP_PREFIX/lib/pkgconfig" "$SECP_PREFIX/include"
    for d in "$work"/debs/*.deb; do dpkg-deb -x "$d" "$work/root"; done
    libdir=$(dirname "$(find "$work/root" -name 'libsecp256k1.a' | head -n1)")
    [ -n "$libdir" ] && [ -d "$libdir" ] || { echo "libsecp256k1.a missing from the package" >&2; exit 1; }
    # Static archive only, so that the binaries do not depend on a library outside the system paths.
    cp -a "$libdir/libsecp256k1.a" "$SECP_PREFIX/lib/"
    cp -a "$work/root/usr/include/"secp256k1*.h "$SECP_PREFIX/include/"
    sed -e "s|^prefix=.*|prefix=$SECP_PREFIX|" -e 's|^libdir=.*|libdir=${prefix}/lib|' \
        -e 's|^includedir=.*|includedir=${prefix}/include|' \
        "$libdir/pkgconfig/libsecp256k1.pc" > "$SECP_PREFIX/lib/pkgconfig/libsecp256k1.pc"
    secp_ok || { echo "libsecp256k1 >= $SECP_MIN with all modules could not be installed" >&2; exit 1; }
    echo "libsecp256k1 $(PKG_CONFIG_PATH=$SECP_PREFIX/lib/pkgconfig pkg-config --modversion libsecp256k1) in $SECP_PREFIX"
fi
