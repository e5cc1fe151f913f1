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
# Its own lines go to standard error, one per phase; apt's, dpkg's and the
# cpr build's output to a log file whose name it prints ($KELVORA_DEPS_LOG,
# default a new file in $TMPDIR). The Debian mirror is the one this machine's
# apt sources name ($KELVORA_MIRROR overrides it: scripts/debian-mirror.sh).
# Undo: apt-get remove libcpr-dev libcpr1 (and apt-get autoremove); remove
# the repository directory.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. scripts/quiet-step.sh

CPR_MINIMUM=1.12
REPO_BASE=${KELVORA_APT_REPO:-/var/lib/kelvora-vision-engine/apt}

tests=0
args=${1:-}
case "${1:-}" in
  --tests) tests=1 ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

say() { echo "install-deps: $*" >&2; }

# Root or sudo is asked for only once something is missing: a user whose
# machine has everything runs without either.
SUDO=""
root_checked=0
need_root() {
  [ $root_checked -eq 0 ] || return 0
  root_checked=1
  [ "$(id -u)" -ne 0 ] || return 0
  if ! command -v sudo >/dev/null || ! sudo -v; then
    say "installing the Debian packages this needs takes root or sudo, and $(id -un) has neither: run" \
      "'$ROOT/scripts/install-deps.sh${1:+ $1}' as root once, then this again as $(id -un)."
    exit 1
  fi
  SUDO=sudo
}
log=${KELVORA_DEPS_LOG:-}
quietly() {  # <label> <command...>: the command's output to the log file
  if [ -z "$log" ]; then
    log=$(mktemp --tmpdir --suffix=.log kelvora-install-deps.XXXXXX)
  fi
  if [ -z "${log_told:-}" ]; then
    log_told=1
    say "apt's, dpkg's and the builds' output goes to $log"
  fi
  # sudo asks for the password again after its timeout: on the terminal, not
  # under the ticker.
  [ "$2" != sudo ] || sudo -v
  quiet_step "$log" "$@"
}
apt_env=(env DEBIAN_FRONTEND=noninteractive)
apt_install() {
  quietly "installing" $SUDO "${apt_env[@]}" apt-get install -y -q --no-install-recommends "$@"
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

. /etc/os-release
codename=${VERSION_CODENAME:-}
release=${VERSION_ID:-}
[ -n "$codename" ] || { say "no VERSION_CODENAME in /etc/os-release"; exit 1; }
repo=$REPO_BASE/$codename

# An earlier version of this script added a sid deb-src entry to the system's
# sources; it is ours, so it goes.
OLD_SID_SRC=/etc/apt/sources.list.d/kelvora-sid-src.sources
updated=0
if [ -f "$OLD_SID_SRC" ]; then
  need_root "$args"
  say "removing $OLD_SID_SRC, which an earlier version added"
  $SUDO rm -f "$OLD_SID_SRC"
fi
apt_update() {
  if [ $updated -eq 0 ]; then
    quietly "updating apt's lists" $SUDO apt-get update -q
    updated=1
  fi
}
install_missing() {  # <package...>: those not installed yet, with one update
  local p missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -gt 0 ] || return 0
  need_root "$args"
  say "installing ${missing[*]}"
  apt_update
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
  local work mirror
  mirror=$(scripts/debian-mirror.sh "$codename")
  work=$(mktemp -d)
  # apt downloads as the unprivileged _apt user, which must reach these folders.
  chmod 755 "$work"
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" >"$work/apt/sources.list"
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
  say "cpr: Debian's newest cpr source package, from the development suite at $mirror (its files checked" \
    "against the archive's signed index), built here (a few minutes)"
  quietly "reading the development suite's index" apt-get "${private_apt[@]}" update -q
  local version
  version=$(apt-cache "${private_apt[@]}" showsrc cpr | sed -n 's/^Version: //p' | sort -V | tail -n1)
  if [ -z "$version" ] || ! dpkg --compare-versions "$version" ge "$CPR_MINIMUM~"; then
    say "Debian's development suite has no cpr $CPR_MINIMUM or later (found '${version:-none}')"
    rm -rf "$work"
    return 1
  fi
  # apt checks the .dsc and the tarballs against the hashes of the signed
  # Sources index, dpkg-source the tarballs against the .dsc. The .dsc's own
  # inline signature is the maintainer's, whose key (debian-keyring) this
  # machine need not have: dpkg-source's word that it cannot check it goes to
  # the log, with this note beside it.
  quietly "fetching cpr $version" bash -c 'cd "$1" && shift && apt-get "$@" source --download-only -q "cpr=$0"' \
    "$version" "$work/src" "${private_apt[@]}"
  echo "install-deps: cpr_${version#*:}.dsc and its tarballs were checked against the archive's signed" \
    "Sources index; dpkg-source cannot check the .dsc's inline signature without debian-keyring" >>"$log"
  cd "$work/src"
  quietly "unpacking cpr $version" dpkg-source -x "cpr_${version#*:}.dsc" cpr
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
  need_root "$args"
  apt_update
  quietly "installing cpr's build dependencies" \
    $SUDO "${apt_env[@]}" apt-get build-dep -y -q --no-install-recommends ./
  quietly "building cpr $local_version" env DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b
  cd "$work/src"
  $SUDO mkdir -p "$repo"
  $SUDO cp ./*.deb "$repo"/
  $SUDO bash -c "$(declare -f index_repo); repo='$repo'; index_repo"
  cd "$ROOT"
  rm -rf "$work"
}

if ! cpr_version_installed; then
  need_root "$args"
  deb=$(repo_cpr || true)
  if [ -z "$deb" ]; then
    build_cpr
    deb=$(repo_cpr)
  fi
  cpr_version=$(dpkg-deb -f "$deb" Version)
  apt_update
  apt_install "$repo/libcpr1_${cpr_version}_"*.deb "$repo/libcpr-dev_${cpr_version}_"*.deb
  say "cpr $cpr_version installed from $repo (apt-get remove libcpr-dev libcpr1 removes it)"
fi

# ---------------------------------------------------------------------------
# The build: exactly what debian/control's Build-Depends name.
if ! dpkg-checkbuilddeps "$ROOT/debian/control" 2>/dev/null; then
  need_root "$args"
  say "installing the build dependencies of debian/control"
  apt_update
  quietly "installing" $SUDO "${apt_env[@]}" apt-get build-dep -y -q --no-install-recommends "$ROOT"
fi

# ---------------------------------------------------------------------------
# The test and packaging tools of ./run test: sanitizers and fuzzers (clang
# with the compiler-rt of the release's default clang, through its
# unversioned name), valgrind, the ABI check, formatting, benchmarks, the
# namespaces of the end-to-end tests, and the package checks in clean chroots.
[ $tests -eq 0 ] ||
  install_missing clang libclang-rt-dev valgrind abigail-tools clang-format libbenchmark-dev \
  binutils util-linux iproute2 file curl openssl tzdata man-db \
  lintian autopkgtest mmdebstrap piuparts uidmap

if [ -z "${log_told:-}" ]; then
  say "dependencies installed already (cpr $(dpkg-query -W -f='${Version}' libcpr-dev))"
fi
