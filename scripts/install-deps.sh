#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the fuzzers need on
# Debian 12, from Debian's archive only. Safe to run again: packages already there
# are left alone and cpr is built only when the wanted version is not installed.
set -euo pipefail

CPR_VERSION=1.12.0
CPR_DEBIAN_VERSION=1.12.0-1
CPR_ORIG_SHA256=f64b501de66e163d6a278fbb6a95f395ee873b7a66c905dd785eae107266a709
CPR_PREFIX=${CPR_PREFIX:-/usr/local}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

PACKAGES=(
  build-essential cmake pkg-config ninja-build ca-certificates openssl curl
  libjsoncpp-dev libssl-dev libfreeimage-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  dpkg-dev clang libclang-rt-14-dev valgrind binutils util-linux iproute2 file clang-format
  abigail-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Sources only: a deb-src entry for sid lets apt-get fetch cpr's source package
# without changing where any binary package comes from.
SID_SRC=/etc/apt/sources.list.d/kelvora-sid-src.sources
need_update=0
if [ ! -f "$SID_SRC" ]; then
  $SUDO tee "$SID_SRC" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

cpr_installed() {
  [ -f "$CPR_PREFIX/lib/cmake/cpr/cprConfigVersion.cmake" ] &&
    grep -q "PACKAGE_VERSION \"$CPR_VERSION\"" "$CPR_PREFIX/lib/cmake/cpr/cprConfigVersion.cmake" &&
    [ -f "$CPR_PREFIX/share/kelvora/cpr-$CPR_DEBIAN_VERSION.stamp" ]
}

if [ ${#missing[@]} -gt 0 ] || { ! cpr_installed && ! apt-cache showsrc cpr 2>/dev/null | grep -q "^Version: $CPR_DEBIAN_VERSION"; }; then
  need_update=1
fi
if [ "$need_update" -eq 1 ]; then
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if cpr_installed; then
  echo "install-deps: cpr $CPR_VERSION already installed in $CPR_PREFIX"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "install-deps: fetching cpr $CPR_DEBIAN_VERSION source package from Debian"
apt-get source --download-only -qq "cpr=$CPR_DEBIAN_VERSION"
echo "$CPR_ORIG_SHA256  cpr_$CPR_VERSION.orig.tar.gz" | sha256sum -c -
dpkg-source --no-check -x "cpr_$CPR_DEBIAN_VERSION.dsc" src >/dev/null
# CPR_CURL_NOSIGNAL: the engine runs on a multithreaded host's threads, where
# curl's signal-based DNS timeouts are unsafe.
cmake -S src -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$CPR_PREFIX" -DBUILD_SHARED_LIBS=ON \
  -DCPR_USE_SYSTEM_CURL=ON -DCPR_CURL_NOSIGNAL=ON -DCPR_BUILD_TESTS=OFF \
  -DCPR_ENABLE_SSL=ON -DCPR_FORCE_OPENSSL_BACKEND=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
$SUDO cmake --install build >/dev/null
$SUDO mkdir -p "$CPR_PREFIX/share/kelvora"
echo "$CPR_ORIG_SHA256" | $SUDO tee "$CPR_PREFIX/share/kelvora/cpr-$CPR_DEBIAN_VERSION.stamp" >/dev/null
$SUDO ldconfig
echo "install-deps: cpr $CPR_VERSION installed in $CPR_PREFIX"
