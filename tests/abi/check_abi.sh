#!/usr/bin/env bash
# Compares the built library's exported ABI with the baseline recorded for its
# SONAME (abi/<soname>.abi) and fails on anything a host binary built against
# that SONAME could trip over.
#   check_abi.sh <abidw> <abidiff> <library> <public include dir> <baseline dir>
# abidiff's exit code is a bit field: 1 tool error, 2 usage error, 4 the ABIs
# differ, 8 an incompatible change. libabigail sets 8 only for removed symbols
# and a changed SONAME; a class that grew, a vtable with a slot inserted or a
# base class with a new virtual function come back as 4 alone. So 4 passes
# only when a second comparison that ignores added symbols finds nothing: the
# change is a pure addition.
set -euo pipefail
abidw=$1
abidiff=$2
library=$3
include_dir=$4
baseline_dir=$5
here=$(cd "$(dirname "$0")" && pwd)
refresh="scripts/refresh-abi-baseline.sh"

if ! command -v "$abidiff" >/dev/null 2>&1; then
  echo "check_abi: abidiff not found: install Debian's abigail-tools (scripts/install-deps.sh)" >&2
  exit 1
fi
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
if [ -z "$soname" ]; then
  echo "check_abi: $library has no SONAME" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
current=$work/$soname.abi
"$here/dump_abi.sh" "$abidw" "$library" "$include_dir" "$current"

baseline=$baseline_dir/$soname.abi
if [ ! -f "$baseline" ]; then
  shopt -s nullglob
  older=("$baseline_dir"/*.abi)
  if [ ${#older[@]} -eq 0 ]; then
    echo "check_abi: no ABI baseline for $soname; record one with $refresh" >&2
    exit 1
  fi
  # A new SONAME is the way to make an incompatible change; the baseline must
  # follow it in the same commit, or nothing would guard the new SONAME.
  echo "check_abi: changes against ${older[0]##*/} (for information):"
  "$abidiff" "${older[0]}" "$current" || true
  echo "check_abi: the SONAME changed to $soname, so incompatible changes are allowed," \
    "but the baseline still describes ${older[0]##*/}." >&2
  echo "check_abi: record the baseline for $soname with $refresh and commit it in place of the old one" >&2
  exit 1
fi

set +e
"$abidiff" "$baseline" "$current"
verdict=$?
set -e
if [ "$verdict" -eq 0 ]; then
  echo "check_abi: the ABI of $soname matches ${baseline##*/}"
  exit 0
fi
if [ $((verdict & 3)) -ne 0 ]; then
  echo "check_abi: abidiff failed (exit code $verdict)" >&2
  exit 1
fi
if [ $((verdict & 8)) -ne 0 ]; then
  echo "check_abi: incompatible ABI change (abidiff exit code $verdict): hosts built against $soname" \
    "would break. Undo it, or raise the major version in CMakeLists.txt (the SONAME) and run $refresh" >&2
  exit 1
fi

set +e
changes=$("$abidiff" --no-added-syms "$baseline" "$current")
changed=$?
set -e
if [ "$changed" -eq 0 ]; then
  echo "check_abi: compatible ABI change: additions only (reported above). Run $refresh so the" \
    "baseline guards them too"
  exit 0
fi
echo "check_abi: the ABI of existing interfaces changed (abidiff exit code $verdict, not only additions):" >&2
echo "$changes" >&2
echo "check_abi: a class that changes size or vtable, or a changed type, breaks hosts built against" \
  "$soname. Undo it, or raise the major version in CMakeLists.txt and run $refresh" >&2
exit 1
