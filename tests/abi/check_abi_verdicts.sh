#!/usr/bin/env bash
# Proves that the ABI check tells changes apart: it runs check_abi.sh on the
# built library against altered copies of the baseline, each standing for one
# kind of change, and expects its verdict and the reason it gives.
#   check_abi_verdicts.sh <abidw> <abidiff> <library> <public include dir> <baseline dir>
set -euo pipefail
abidw=$1
abidiff=$2
library=$3
include_dir=$4
baseline_dir=$5
here=$(cd "$(dirname "$0")" && pwd)
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
baseline=$baseline_dir/$soname.abi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect <case name> <expected exit: pass|fail> <text the verdict must contain> <baseline file name> <sed script>
expect() {
  local name=$1 want=$2 reason=$3 file=$4 edit=$5
  local dir=$work/$name
  mkdir -p "$dir"
  sed "$edit" "$baseline" >"$dir/$file"
  local got=pass
  "$here/check_abi.sh" "$abidw" "$abidiff" "$library" "$include_dir" "$dir" >"$dir/out.txt" 2>&1 || got=fail
  if [ "$got" != "$want" ] || ! grep -qF "$reason" "$dir/out.txt"; then
    echo "FAIL $name: expected $want with \"$reason\", got $got:"
    sed 's/^/    /' "$dir/out.txt"
    failures=$((failures + 1))
  else
    echo "ok   $name: $want"
  fi
}

expect unchanged pass "matches" "$soname.abi" ""
# The baseline knew setImageNumber(long): the library lost it (and gained an int one).
expect removed_function fail "incompatible ABI change" "$soname.abi" \
  's/KelvoraVisionEngine14setImageNumberEi/KelvoraVisionEngine14setImageNumberEl/g'
# The baseline's class was larger: the size hosts allocate changed. abidiff
# reports this with exit code 4 alone.
expect class_size_changed fail "the ABI of existing interfaces changed" "$soname.abi" \
  "s/\(<class-decl name='KelvoraVisionEngine' size-in-bits='\)[0-9]*'/\11024'/"
# Only an older SONAME's baseline is there.
expect new_soname_without_baseline fail "record the baseline for $soname" "libkelvora-vision-engine.so.0.abi" \
  "s/soname='$soname'/soname='libkelvora-vision-engine.so.0'/"

if [ "$failures" -ne 0 ]; then
  echo "check_abi_verdicts: $failures case(s) failed"
  exit 1
fi
