#!/usr/bin/env bash
# Installs everything the build, the tests, the packages, the benchmarks and
# the fuzzers need on Debian 12, from Debian's archive only, and all of it as
# Debian packages that dpkg knows (dpkg -l) and apt removes:
#   - the packages listed below, from the system's own apt sources;
#   - cpr 1.12 (libcpr1, libcpr-dev), which Debian 12 does not have: its
#     Debian source package is fetched from Debian's development suite through
#     a private apt sources file given to apt-get on the command line (the
#     system's sources stay untouched), built with dpkg-buildpackage on this
#     machine and installed with apt.
# Safe to run again: what is already installed is left alone.
# Undo: apt-get remove libcpr-dev libcpr1 (and apt-get autoremove).
set -euo pipefail

CPR_VERSION=1.12.0
CPR_DEBIAN_VERSION=1.12.0-1
CPR_ORIG_SHA256=f64b501de66e163d6a278fbb6a95f395ee873b7a66c905dd785eae107266a709
# The local rebuild sorts before Debian's own 1.12.0-1, which replaces it.
CPR_LOCAL_VERSION=$CPR_DEBIAN_VERSION~kelvora12+1

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
apt_install() {
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

PACKAGES=(
  build-essential cmake pkg-config ninja-build ca-certificates openssl curl
  libjsoncpp-dev libssl-dev libfreeimage-dev libcurl4-openssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev tzdata
  dpkg-dev clang libclang-rt-14-dev valgrind binutils util-linux iproute2 file clang-format
  abigail-tools
  debhelper fakeroot lintian autopkgtest man-db
)

# An earlier version of this script added a sid deb-src entry to the system's
# sources; it is ours, so it goes.
OLD_SID_SRC=/etc/apt/sources.list.d/kelvora-sid-src.sources
need_update=0
if [ -f "$OLD_SID_SRC" ]; then
  echo "install-deps: removing $OLD_SID_SRC, which an earlier version added"
  $SUDO rm -f "$OLD_SID_SRC"
  need_update=1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] || need_update=1
if [ "$need_update" -eq 1 ]; then
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  apt_install "${missing[@]}"
fi

cpr_installed() {
  local p v
  for p in libcpr1 libcpr-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || return 1
    v=$(dpkg-query -W -f='${Version}' "$p")
    dpkg --compare-versions "$v" ge "$CPR_VERSION~" || return 1
  done
}
if cpr_installed; then
  echo "install-deps: cpr $(dpkg-query -W -f='${Version}' libcpr-dev) installed as Debian packages"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt downloads as the unprivileged _apt user, which must reach these folders.
chmod 755 "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
cat >"$work/apt/sources.list" <<'SRC'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian sid main
SRC
chmod -R a+rX "$work/apt"
chmod a+rwx "$work/src"
# Only this private sources file, with lists and caches of its own: the
# system's sources, lists and caches are neither read nor changed.
private_apt=(
  -o Dir::Etc::SourceList="$work/apt/sources.list"
  -o Dir::Etc::SourceParts=/nonexistent
  -o Dir::State::Lists="$work/apt/lists"
  -o Dir::Cache="$work/apt/cache"
)
echo "install-deps: fetching cpr $CPR_DEBIAN_VERSION, Debian's source package"
apt-get "${private_apt[@]}" update -qq
(cd "$work/src" && apt-get "${private_apt[@]}" source --download-only -qq "cpr=$CPR_DEBIAN_VERSION")
cd "$work/src"
echo "$CPR_ORIG_SHA256  cpr_$CPR_VERSION.orig.tar.gz" | sha256sum -c --quiet -
dpkg-source -x "cpr_$CPR_DEBIAN_VERSION.dsc" cpr >/dev/null
cd cpr
# A local rebuild on Debian 12, unchanged: its debian/ builds here as it is.
{
  printf 'cpr (%s) bookworm; urgency=medium\n\n' "$CPR_LOCAL_VERSION"
  printf '  * Local rebuild on Debian 12 for the Kelvora vision engine; no change.\n\n'
  printf ' -- The Kelvora vision engine authors <vision-engine@kelvora.com>  %s\n\n' "$(date -R)"
  cat debian/changelog
} >debian/changelog.new
mv debian/changelog.new debian/changelog
echo "install-deps: installing cpr's build dependencies"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./ >/dev/null
echo "install-deps: building cpr $CPR_LOCAL_VERSION packages"
if ! DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b >"$work/cpr-build.log" 2>&1; then
  tail -40 "$work/cpr-build.log"
  echo "install-deps: building cpr failed"
  exit 1
fi
cd "$work/src"
apt_install "./libcpr1_${CPR_LOCAL_VERSION}_"*.deb "./libcpr-dev_${CPR_LOCAL_VERSION}_"*.deb >/dev/null
echo "install-deps: cpr $CPR_LOCAL_VERSION installed (apt-get remove libcpr-dev libcpr1 removes it)"
