#!/usr/bin/env bash
# The entry script's words: ./run --help prints its usage and succeeds, an
# unknown command gets the usage on standard error and fails, and with the
# dependencies present scripts/install-deps.sh writes its one line to standard
# error only, so that standard output carries a command's answer alone.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

"$source_dir/run" --help >"$work/out" 2>"$work/err" || fail "./run --help exited with $?"
grep -q '^usage: ./run COMMAND' "$work/out" || fail "./run --help printed no usage: $(cat "$work/out")"
[ ! -s "$work/err" ] || fail "./run --help wrote to standard error: $(cat "$work/err")"

status=0
"$source_dir/run" no-such-command >"$work/out" 2>"$work/err" || status=$?
[ $status -eq 2 ] || fail "./run no-such-command exited with $status, not 2"
[ ! -s "$work/out" ] || fail "./run no-such-command wrote to standard output: $(cat "$work/out")"
grep -q '^usage:' "$work/err" || fail "./run no-such-command gave no usage"

"$source_dir/scripts/install-deps.sh" >"$work/out" 2>"$work/err" || fail "install-deps.sh exited with $?: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "install-deps.sh wrote to standard output: $(cat "$work/out")"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "install-deps.sh said more than one line with everything installed: $(cat "$work/err")"
echo "run output check passed"
