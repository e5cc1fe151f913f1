#!/usr/bin/env bash
# Prints the Debian mirror this machine's apt sources use for its release, so
# that no archive host is written in the project: $KELVORA_MIRROR when set
# (it overrides every use), else the first URI of an enabled deb entry for the
# release's own suite in /etc/apt/sources.list or /etc/apt/sources.list.d/.
#   scripts/debian-mirror.sh [CODENAME]     (default: this machine's)
set -euo pipefail
if [ -n "${KELVORA_MIRROR:-}" ]; then
  echo "${KELVORA_MIRROR%/}"
  exit 0
fi
codename=${1:-}
if [ -z "$codename" ]; then
  . /etc/os-release
  codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
fi
dir=${KELVORA_APT_SOURCES_DIR:-/etc/apt}
files=()
for f in "$dir/sources.list" "$dir"/sources.list.d/*.list "$dir"/sources.list.d/*.sources; do
  [ -f "$f" ] && files+=("$f")
done
mirror=""
if [ ${#files[@]} -gt 0 ]; then
  mirror=$(awk -v suite="$codename" '
    function flush() {
      if (!found && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" && uris != "") {
        split(uris, u, " "); print u[1]; found = 1; exit
      }
      types = ""; uris = ""; suites = ""; enabled = ""
    }
    FNR == 1 { flush() }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      if ($0 ~ /^#/) next
      key = tolower($1); sub(/:$/, "", key)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      if (key == "types") types = value
      else if (key == "uris") uris = value
      else if (key == "suites") suites = value
      else if (key == "enabled") enabled = tolower(value)
      next
    }
    /^[ \t]*deb[ \t]/ {
      line = $0; sub(/#.*/, "", line); gsub(/\[[^]]*\]/, "", line)
      n = split(line, f, /[ \t]+/)
      i = (f[1] == "" ? 2 : 1)
      if (f[i + 2] == suite) { print f[i + 1]; found = 1; exit }
    }
    END { flush() }
  ' "${files[@]}" | grep -v '^cdrom:' | head -n1 || true)
fi
if [ -z "$mirror" ]; then
  echo "debian-mirror: no apt source for Debian $codename in $dir; set KELVORA_MIRROR to a Debian mirror's URL" >&2
  exit 1
fi
echo "${mirror%/}"
