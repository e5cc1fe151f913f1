#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds (default 60), several at once.
#   scripts/fuzz.sh [seconds]            every target
#   scripts/fuzz.sh 600 reply_pieces     only the named ones
# Seeds come from fuzz/corpus/<target>/ (left untouched); what a run adds is kept in
# build-fuzz/corpus/<target>/, so later runs go on from there. A crash, a failed
# property, a leak, a slow input (> 20 s) or more than 2 GB of memory is a finding:
# the input is kept in build-fuzz/artifacts/<target>/ and printed in base64, and the
# script exits non-zero. Inputs may grow to KELVORA_FUZZ_MAX_LEN bytes (default 64 KiB;
# for the reply fuzzer KELVORA_FUZZ_REPLY_MAX_LEN, default 128 KiB, room for its whole
# reply seed of more than 64 KiB): libFuzzer would otherwise cap them at the largest
# seed, below the sizes where the reply scanner cuts long strings (1,024 bytes and more)
# out of the parse. The reply fuzzer tries long inputs from the start (-len_control=0)
# instead of growing them slowly from short ones.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${1:-60}
MAX_LEN=${KELVORA_FUZZ_MAX_LEN:-65536}
REPLY_MAX_LEN=${KELVORA_FUZZ_REPLY_MAX_LEN:-131072}
shift || true
BUILD=${KELVORA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
ALL_TARGETS=(reply_pieces url_parse base64_decode url_encode parse_error_code set_config image_info)
if [ $# -gt 0 ]; then TARGETS=("$@"); else TARGETS=("${ALL_TARGETS[@]}"); fi

if ! grep -q 'add_subdirectory(fuzz)' "$ROOT/CMakeLists.txt"; then
  echo "fuzz.sh: the top-level CMakeLists.txt does not add fuzz/; it needs" >&2
  echo '  if(KELVORA_BUILD_FUZZERS)' >&2
  echo '    add_subdirectory(fuzz)' >&2
  echo '  endif()' >&2
  exit 2
fi

# The engine library is compiled with the fuzzers' instrumentation too; the shared
# library, the tests and the demo are not needed here.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_SANITIZE=address -DKELVORA_BUILD_FUZZERS=ON \
  -DKELVORA_BUILD_TESTS=OFF -DKELVORA_BUILD_DEMO=OFF -DKELVORA_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target kelvora_fuzzers

LOGS=$BUILD/logs
mkdir -p "$LOGS"
rm -f "$LOGS/failed"

run_one() {  # <target> <seconds>
  local target=$1 seconds=$2
  local corpus=$BUILD/corpus/$target artifacts=$BUILD/artifacts/$target
  local max_len=$MAX_LEN extra=()
  if [ "$target" = reply_pieces ]; then
    max_len=$REPLY_MAX_LEN
    extra=(-len_control=0)
  fi
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  # A huge allocation that fails gives NULL, as malloc does outside the sanitizer;
  # one that succeeds above the limits below is reported.
  ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$BUILD/fuzz/kelvora_fuzz_$target" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len="$max_len" "${extra[@]}" -print_final_stats=1 \
    -seed="$SEED" -artifact_prefix="$artifacts/" "$corpus" "$ROOT/fuzz/corpus/$target" \
    >"$LOGS/$target.log" 2>&1
}
export -f run_one
# KELVORA_FUZZ_SEED fixes libFuzzer's random seed (0, the default: a new one
# each run); CI fixes it so that a run explores the same inputs every time.
SEED=${KELVORA_FUZZ_SEED:-0}
export BUILD ROOT LOGS SEED MAX_LEN REPLY_MAX_LEN

echo "fuzz.sh: ${#TARGETS[@]} targets, ${SECONDS_EACH} s each, $(nproc) at a time"
status=0
printf '%s\n' "${TARGETS[@]}" |
  xargs -P "$(nproc)" -I{} bash -c 'run_one "$1" "$2" || echo "$1" >>"$LOGS/failed"' _ {} "$SECONDS_EACH"

printf '\n%-18s %8s %12s %10s %8s  %s\n' target seconds executions "exec/s" corpus result
for target in "${TARGETS[@]}"; do
  log=$LOGS/$target.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  files=$(find "$BUILD/corpus/$target" -type f | wc -l)
  result=ok
  if [ -f "$LOGS/failed" ] && grep -qx "$target" "$LOGS/failed"; then
    result=FINDING
    status=1
  fi
  printf '%-18s %8s %12s %10s %8s  %s\n' "$target" "$SECONDS_EACH" "${runs:-?}" "${rate:-?}" "$files" "$result"
done
rm -f "$LOGS/failed"

if [ "$status" -ne 0 ]; then
  for target in "${TARGETS[@]}"; do
    for input in "$BUILD/artifacts/$target"/*; do
      [ -f "$input" ] || continue
      echo
      echo "=== $target: $input"
      grep -E 'ERROR|SUMMARY|property failed|differs' "$LOGS/$target.log" | head -5 || true
      echo "input (base64): $(base64 -w0 "$input")"
    done
  done
  echo
  echo "fuzz.sh: findings above; full logs in $LOGS" >&2
fi
exit "$status"
