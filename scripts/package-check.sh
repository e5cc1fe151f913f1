#!/usr/bin/env bash
# The Debian packages as CI checks them: built from this tree
# (scripts/build-packages.sh), linted (lintian --pedantic: any error or
# warning fails), installed with apt, and the autopkgtest consumers of
# debian/tests run against the installed packages. The packages this check
# installed are removed again at the end; ones that were installed before are
# left as they were, in the new version.
#   scripts/package-check.sh [OUT_DIR]      (default build-deb/)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
out=$(realpath -m "${1:-build-deb}")
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

started=$(date +%s)
step() {
  echo
  echo "=== packages: $1 ($(($(date +%s) - started)) s so far)"
}

step "build"
scripts/build-packages.sh "$out"

step "lintian --pedantic"
# --fail-on: an error or a warning fails; info and pedantic tags are shown.
# (Not --show-overrides: lintian 2.116 would count the overridden tags too.)
lintian --pedantic --display-info --display-experimental --fail-on error,warning \
  "$out"/kelvora-vision-engine_*.changes "$out"/kelvora-vision-engine_*.dsc

step "install with apt"
mapfile -t debs < <(find "$out" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' | sort)
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
installed_before=()
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    installed_before+=("$p")
  fi
done
remove_ours() {
  local p keep remove=()
  for p in "${packages[@]}"; do
    keep=0
    for q in "${installed_before[@]}"; do [ "$p" = "$q" ] && keep=1; done
    [ $keep -eq 1 ] || remove+=("$p")
  done
  if [ ${#remove[@]} -gt 0 ]; then
    echo "package-check: removing ${remove[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${remove[@]}" >/dev/null
  fi
}
trap remove_ours EXIT
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}"
dpkg -l "${packages[@]}" | tail -n +6
if dpkg -L libkelvora-vision-engine-dev | grep -E 'ai_engine|ai-engine|AiEngine'; then
  echo "package-check: libkelvora-vision-engine-dev holds a host framework file"
  exit 1
fi

step "autopkgtest against the installed packages"
rm -rf "$out/autopkgtest"
status=0
$SUDO autopkgtest --no-built-binaries --output-dir "$out/autopkgtest" "$ROOT" -- null || status=$?
if [ $status -ne 0 ]; then
  echo "package-check: autopkgtest failed (exit status $status; logs in $out/autopkgtest)"
  exit 1
fi

echo
echo "package-check: built, linted, installed and tested in $(($(date +%s) - started)) s"
