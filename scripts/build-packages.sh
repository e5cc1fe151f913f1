#!/usr/bin/env bash
# Builds the Debian packages (dpkg-buildpackage -us -uc -b) from a copy of this
# tree, so that nothing is written beside it, and leaves the .deb, .changes and
# .buildinfo files in OUT_DIR (default build-deb/), with the source package
# (.dsc and .tar.xz, made from the clean copy, its changelog naming this
# machine's release) beside them for lintian.
#   scripts/build-packages.sh [OUT_DIR]
# DEB_BUILD_OPTIONS is passed through (nocheck skips the test suites); the
# build uses every core unless it names parallel=N. The packages are also put
# in this release's local apt repository beside the cpr that
# scripts/install-deps.sh built ($KELVORA_APT_REPO, default
# /var/lib/kelvora-vision-engine/apt, then the release's codename), from which
# another machine installs them (doc/packaging.md: "Install as Debian packages").
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")

dpkg-checkbuilddeps

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/kelvora-vision-engine
. /etc/os-release
scripts/source-tree.sh "$src" "${VERSION_CODENAME:?}"

(cd "$work" && dpkg-source -b kelvora-vision-engine >/dev/null)

case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)" ;;
esac
echo "build-packages: dpkg-buildpackage -us -uc -b (DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS)"
(cd "$src" && dpkg-buildpackage -us -uc -b)

mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/*.dsc "$out"/*.tar.xz
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$work"/*.dsc "$work"/*.tar.xz "$out"/
echo "build-packages: packages in $out:"
ls -1 "$out"

repo=${KELVORA_APT_REPO:-/var/lib/kelvora-vision-engine/apt}/${VERSION_CODENAME:?}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
$SUDO mkdir -p "$repo"
find "$out" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' -exec $SUDO cp {} "$repo"/ \;
$SUDO sh -c "cd '$repo' && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null | gzip -9n >Packages.gz"
echo "build-packages: and in the apt repository $repo (deb [trusted=yes] file:$repo ./)"
