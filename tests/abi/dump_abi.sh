#!/usr/bin/env bash
# Writes the exported ABI of the shared library as libabigail XML: both the
# baseline in abi/ and the side the ABI check compares with it come from here,
# so the two are always produced with the same options.
#   dump_abi.sh <abidw> <library> <public include dir> <output file>
# Only types reachable from exported symbols are kept, and of those only the
# ones the public headers define: the private object behind the d-pointer is
# free to change. Locations and the source root are left out so that the file
# changes only when the ABI does, whichever checkout it was built in.
set -euo pipefail
abidw=$1
library=$2
include_dir=$3
out=$4

if ! command -v "$abidw" >/dev/null 2>&1; then
  echo "dump_abi: abidw not found: install Debian's abigail-tools (scripts/install-deps.sh)" >&2
  exit 1
fi
if ! readelf -S --wide "$library" | grep -q '\.debug_info'; then
  echo "dump_abi: $library has no debug information; build it as RelWithDebInfo" >&2
  exit 1
fi
source_root=$(cd "$include_dir/.." && pwd)
"$abidw" --exported-interfaces-only --headers-dir "$include_dir" --drop-private-types \
  --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
  --out-file "$out.tmp" "$library"
sed "s|path='$source_root/|path='|" "$out.tmp" >"$out"
rm -f "$out.tmp"
