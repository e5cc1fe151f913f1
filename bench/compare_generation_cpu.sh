#!/usr/bin/env bash
# CPU per generation of two builds of the engine and of the floor, side by side from one run,
# and the reply path's peak heap of both builds.
#   bench/compare_generation_cpu.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [RUNS]
# Each build directory is a Release build with KELVORA_BUILD_BENCHMARKS=ON that has
# bench/kelvora_generation_cpu_bench and bench/kelvora_reply_heap_bench (the two sources
# build against earlier versions of the engine unchanged). Every round runs each of the
# three for RUNS generations per reply size and framing, in an order that turns from round
# to round; the figures are medians over all generations, so that load on the machine
# weighs on all three alike. CPU is the generating thread's own.
set -euo pipefail
before=${1:?before build}
after=${2:?after build}
rounds=${3:-6}
runs=${4:-8}
samples=$(mktemp)
trap 'rm -f "$samples"' EXIT

who=("before engine" "after engine" "after floor")
for ((round = 0; round < rounds; ++round)); do
  for side in 1024 310; do
    for framing in chunked sized; do
      flag=""
      [ "$framing" = sized ] && flag=--sized
      for ((k = 0; k < 3; ++k)); do
        entry=${who[$(((k + round) % 3))]}
        build=$before
        [ "${entry%% *}" = after ] && build=$after
        line=$("$build/bench/kelvora_generation_cpu_bench" --who "${entry##* }" --side "$side" \
          --runs "$runs" $flag | grep '^cpu_ms') || { echo "failed: $entry $side $framing" >&2; exit 1; }
        for ms in ${line#cpu_ms }; do
          echo "$side $framing ${entry// /_} $ms" >>"$samples"
        done
      done
    done
  done
done

echo "CPU per generation (ms, median of $((rounds * runs)) generations each, interleaved), TLS on loopback"
sort -k1,1n -k2,2 -k3,3 -k4,4g "$samples" | awk '
  { key = $1 " " $2 " " $3; values[key, ++count[key]] = $4 }
  END {
    for (key in count) { n = count[key]; median[key] = values[key, int((n + 1) / 2)] }
    printf "  %-6s %-8s %10s %10s %10s %14s %14s\n", "side", "framing", "before", "after", "floor",
      "after/before", "after/floor"
    split("1024 310", sides, " "); split("chunked sized", framings, " ")
    for (s = 1; s <= 2; ++s) for (f = 1; f <= 2; ++f) {
      k = sides[s] " " framings[f]
      b = median[k " before_engine"]; a = median[k " after_engine"]; l = median[k " after_floor"]
      printf "  %-6s %-8s %10.2f %10.2f %10.2f %14.3f %14.3f\n", sides[s], framings[f], b, a, l, a / b, a / l
    }
  }'

echo
echo "Peak heap of the reply path (reader, judgment, image decode, delivery) / reply size"
"$before/bench/kelvora_reply_heap_bench" | sed 's/^/before /' >"$samples"
"$after/bench/kelvora_reply_heap_bench" | sed 's/^/after /' >>"$samples"
awk '{ printf "  %-6s %4s px %-10s %-8s reply %6.2f MB  peak %5.2f x  image decoder alone %5.2f x\n",
         $1, $3, $4, $5, $7 / 1e6, $9 / $7, $11 / $7 }' "$samples"
