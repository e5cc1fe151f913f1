#!/usr/bin/env bash
# Installs what this project needs on Debian 12 (bookworm) or 13 (trixie),
# from Debian's archive only, all of it as Debian packages that dpkg knows
# (dpkg -l) and apt removes.
#   scripts/install-deps.sh           what the build needs: the Build-Depends
#                                     of debian/control, cpr included
#   scripts/install-deps.sh --tests   that, and the test and packaging tools
#                                     (clang, valgrind, abigail-tools, lintian,
#                                     autopkgtest, mmdebstrap, piuparts, …)
# cpr (libcpr1, libcpr-dev), which no Debian stable release has, is Debian's
# own newest cpr source package of version 1.12 or later, fetched from
# Debian's development suite through a private apt sources file given to
# apt-get on the command line (the system's sources stay untouched; apt checks
# the source package against the archive's signed index), with libssl-dev
# added to its build dependencies, built on this machine and installed with
# apt. Its .deb files are kept in a local apt repository,
#   $KELVORA_APT_REPO (default /var/lib/kelvora-vision-engine/apt)/<codename>/
# so that this project's packages install from there on another machine too
# (doc/packaging.md: "Install as Debian packages"). A cpr already built there is reused.
# Safe to run again: what is already installed is left alone.
# Undo: apt-get remove libcpr-dev libcpr1 (and apt-get autoremove); remove
# the repository directory.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

CPR_MINIMUM=1.12
REPO_BASE=${KELVORA_APT_REPO:-/var/lib/kelvora-vision-engine/apt}

tests=0
case "${1:-}" in
  --tests) tests=1 ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
apt_env=(env DEBIAN_FRONTEND=noninteractive)
apt_install() {
  $SUDO "${apt_env[@]}" apt-get install -y -qq --no-install-recommends "$@"
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

. /etc/os-release
codename=${VERSION_CODENAME:-}
release=${VERSION_ID:-}
[ -n "$codename" ] || { echo "install-deps: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
repo=$REPO_BASE/$codename

# An earlier version of this script added a sid deb-src entry to the system's
# sources; it is ours, so it goes.
OLD_SID_SRC=/etc/apt/sources.list.d/kelvora-sid-src.sources
updated=0
if [ -f "$OLD_SID_SRC" ]; then
  echo "install-deps: removing $OLD_SID_SRC, which an earlier version added"
  $SUDO rm -f "$OLD_SID_SRC"
fi
apt_update() {
  if [ $updated -eq 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
}
install_missing() {  # <package...>: those not installed yet, with one update
  local p missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -gt 0 ] || return 0
  apt_update
  echo "install-deps: installing ${missing[*]}"
  apt_install "${missing[@]}"
}

# The tools this script itself uses: dpkg-dev (dpkg-buildpackage,
# dpkg-scanpackages, dpkg-checkbuilddeps) and debhelper, which cpr's and our
# own packages build with.
install_missing dpkg-dev debhelper fakeroot ca-certificates

# ---------------------------------------------------------------------------
# cpr: the local repository's, or a new build of Debian's newest source.
cpr_version_installed() {
  local p v
  for p in libcpr1 libcpr-dev; do
    installed "$p" || return 1
    v=$(dpkg-query -W -f='${Version}' "$p")
    dpkg --compare-versions "$v" ge "$CPR_MINIMUM~" || return 1
  done
}
repo_cpr() {  # the newest libcpr-dev .deb in the repository, if any
  local newest="" v f
  for f in "$repo"/libcpr-dev_*.deb; do
    [ -e "$f" ] || continue
    v=$(dpkg-deb -f "$f" Version)
    if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$(dpkg-deb -f "$newest" Version)"; then newest=$f; fi
  done
  [ -n "$newest" ] && echo "$newest"
}
index_repo() {  # a flat repository: deb [trusted=yes] file:$repo ./
  (cd "$repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null | gzip -9n >Packages.gz.new &&
    mv Packages.gz.new Packages.gz)
}

build_cpr() {
  local work
  work=$(mktemp -d)
  # apt downloads as the unprivileged _apt user, which must reach these folders.
  chmod 755 "$work"
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
  cat >"$work/apt/sources.list" <<'SRC'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian sid main
SRC
  chmod -R a+rX "$work/apt"
  chmod a+rwx "$work/src"
  # Only this private sources file, with lists and caches of its own: the
  # system's sources, lists and caches are neither read nor changed. The
  # index's signature is checked, its Valid-Until date is not: a mirror
  # snapshot older than a week (or a clock ahead of the mirror) would refuse
  # it, and a source package's hashes come from the signed index all the same.
  local private_apt=(
    -o Acquire::Check-Valid-Until=false
    -o Dir::Etc::SourceList="$work/apt/sources.list"
    -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$work/apt/lists"
    -o Dir::Cache="$work/apt/cache"
  )
  apt-get "${private_apt[@]}" update -qq
  local version
  version=$(apt-cache "${private_apt[@]}" showsrc cpr | sed -n 's/^Version: //p' | sort -V | tail -n1)
  if [ -z "$version" ] || ! dpkg --compare-versions "$version" ge "$CPR_MINIMUM~"; then
    echo "install-deps: Debian's development suite has no cpr $CPR_MINIMUM or later (found '${version:-none}')" >&2
    rm -rf "$work"
    return 1
  fi
  echo "install-deps: fetching cpr $version, Debian's source package"
  # apt checks the .dsc and the tarballs against the hashes of the signed
  # Sources index, dpkg-source the tarballs against the .dsc.
  (cd "$work/src" && apt-get "${private_apt[@]}" source --download-only -qq "cpr=$version")
  cd "$work/src"
  dpkg-source -x "cpr_${version#*:}.dsc" cpr >/dev/null
  cd cpr
  local local_version=${version}~kelvora${release%%.*}+1
  # Debian's cpr finds its TLS back end through OpenSSL's headers, which its
  # Build-Depends do not name; a clean build needs them.
  if ! grep -q 'libssl-dev' debian/control; then
    sed -i 's/^Build-Depends:\(.*\)$/Build-Depends: libssl-dev,\1/' debian/control
  fi
  {
    printf 'cpr (%s) %s; urgency=medium\n\n' "$local_version" "$codename"
    printf '  * Local rebuild on Debian %s for the Kelvora vision engine:\n' "$release"
    printf '    libssl-dev added to Build-Depends.\n\n'
    printf ' -- The Kelvora vision engine authors <vision-engine@kelvora.com>  %s\n\n' "$(date -R)"
    cat debian/changelog
  } >debian/changelog.new
  mv debian/changelog.new debian/changelog
  echo "install-deps: installing cpr's build dependencies"
  apt_update
  $SUDO "${apt_env[@]}" apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
  echo "install-deps: building cpr $local_version packages"
  if ! DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b >"$work/cpr-build.log" 2>&1; then
    tail -40 "$work/cpr-build.log"
    echo "install-deps: building cpr failed"
    return 1
  fi
  cd "$work/src"
  $SUDO mkdir -p "$repo"
  $SUDO cp ./*.deb "$repo"/
  $SUDO bash -c "$(declare -f index_repo); repo='$repo'; index_repo"
  cd "$ROOT"
  rm -rf "$work"
}

if ! cpr_version_installed; then
  deb=$(repo_cpr || true)
  if [ -z "$deb" ]; then
    build_cpr
    deb=$(repo_cpr)
  fi
  cpr_version=$(dpkg-deb -f "$deb" Version)
  apt_update
  apt_install "$repo/libcpr1_${cpr_version}_"*.deb "$repo/libcpr-dev_${cpr_version}_"*.deb >/dev/null
  echo "install-deps: cpr $cpr_version installed from $repo (apt-get remove libcpr-dev libcpr1 removes it)"
else
  echo "install-deps: cpr $(dpkg-query -W -f='${Version}' libcpr-dev) installed as Debian packages"
fi

# ---------------------------------------------------------------------------
# The build: exactly what debian/control's Build-Depends name.
if ! dpkg-checkbuilddeps "$ROOT/debian/control" 2>/dev/null; then
  apt_update
  echo "install-deps: installing the build dependencies of debian/control"
  $SUDO "${apt_env[@]}" apt-get build-dep -y -qq --no-install-recommends "$ROOT" >/dev/null
fi

[ $tests -eq 1 ] || exit 0

# ---------------------------------------------------------------------------
# The test and packaging tools of ./run test: sanitizers and fuzzers (clang
# with the compiler-rt of the release's default clang, through its
# unversioned name), valgrind, the ABI check, formatting, benchmarks, the
# namespaces of the end-to-end tests, and the package checks in clean chroots.
install_missing clang libclang-rt-dev valgrind abigail-tools clang-format libbenchmark-dev \
  binutils util-linux iproute2 file curl openssl tzdata man-db \
  lintian autopkgtest mmdebstrap piuparts uidmap
