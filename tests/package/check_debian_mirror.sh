#!/usr/bin/env bash
# scripts/debian-mirror.sh against apt sources of each kind: the mirror is the
# one the sources name for the release's own suite, KELVORA_MIRROR overrides it,
# and sources without one get a word, not a made-up host.
set -euo pipefail
script=$1/scripts/debian-mirror.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# row <name> <suite> <expected, or "-" for none> <file:content>...
row() {
  local name=$1 suite=$2 expected=$3 got status=0
  shift 3
  rm -rf "$work/apt"
  mkdir -p "$work/apt/sources.list.d"
  local entry
  for entry in "$@"; do printf '%b' "${entry#*:}" >"$work/apt/${entry%%:*}"; done
  got=$(env -u KELVORA_MIRROR KELVORA_APT_SOURCES_DIR="$work/apt" "$script" "$suite" 2>"$work/err") || status=$?
  if [ "$expected" = - ]; then
    if [ $status -eq 0 ] || ! grep -q KELVORA_MIRROR "$work/err"; then
      echo "FAIL $name: expected no mirror and a word of KELVORA_MIRROR, got '$got' ($(cat "$work/err"))"
      failures=$((failures + 1))
    fi
  elif [ "$got" != "$expected" ]; then
    echo "FAIL $name: expected '$expected', got '$got' ($(cat "$work/err"))"
    failures=$((failures + 1))
  fi
}

row "one-line entry with options" trixie http://mirror.example/debian \
  "sources.list:deb [arch=amd64 signed-by=/k.gpg] http://mirror.example/debian/ trixie main\n"
row "security and updates are not the mirror" bookworm http://mirror.example/debian \
  "sources.list:deb http://security.example/debian-security bookworm-security main\ndeb http://updates.example/debian bookworm-updates main\n# deb http://old.example/debian bookworm main\ndeb http://mirror.example/debian bookworm main\n"
row "deb822 file" trixie http://proxy.example:3142/debian \
  "sources.list.d/debian.sources:Types: deb\n# http://snapshot.example/archive\nURIs: http://proxy.example:3142/debian\nSuites: trixie trixie-updates\nComponents: main\n\nTypes: deb\nURIs: http://security.example/debian-security\nSuites: trixie-security\nComponents: main\n"
row "deb822 entry disabled, the next one used" trixie http://second.example/debian \
  "sources.list.d/debian.sources:Types: deb\nURIs: http://first.example/debian\nSuites: trixie\nEnabled: no\n\nTypes: deb deb-src\nURIs: http://second.example/debian http://third.example/debian\nSuites: trixie\n"
row "deb-src only is not a mirror of packages" trixie - \
  "sources.list:deb-src http://src.example/debian trixie main\n"
row "another release's sources only" trixie - \
  "sources.list:deb http://mirror.example/debian bookworm main\n"
row "no sources at all" trixie -

got=$(KELVORA_MIRROR=http://override.example/debian/ KELVORA_APT_SOURCES_DIR="$work/none" "$script" trixie)
if [ "$got" != http://override.example/debian ]; then
  echo "FAIL KELVORA_MIRROR: expected it to override, got '$got'"
  failures=$((failures + 1))
fi
[ $failures -eq 0 ] || exit 1
echo "debian-mirror check passed"
