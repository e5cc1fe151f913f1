#!/usr/bin/env bash
# CPU per generation of an earlier build of the engine, of this one and of the floor (on a kept
# connection and on a new one per generation), side by side from one run, and the reply path's
# peak heap of both builds.
#   bench/compare_generation_cpu.sh BEFORE_COMMIT [ROUNDS] [RUNS]
# Run it from the top of a tree whose build-bench/ is a Release build with
# KELVORA_BUILD_BENCHMARKS=ON (./run bench makes it; KELVORA_AFTER_BUILD names another).
# BEFORE_COMMIT is any commit git knows (a hash, a tag, main~3) whose engine has today's exported
# class (since the project's first commit). The script checks it out in a git worktree in a
# temporary directory, configures it in Release without tests, demo or benchmarks, and builds
# its shared library alone (KELVORA_BEFORE_BUILD=DIR keeps that build in DIR and reuses it next
# time; KELVORA_JOBS sets the build's jobs, 6 by default). This tree's benchmark programs then
# load one library or the other (LD_LIBRARY_PATH), so the service, the floor and the measuring
# are the same for both builds: only the engine differs.
#
# Every round runs each of the four for RUNS generations per reply size and framing, in an order
# that turns from round to round; the figures are medians over all generations, so that load on
# the machine weighs on all four alike. CPU is the generating thread's own. The TLS protocol and
# key-exchange group that each negotiated are printed: a new connection costs a key exchange,
# and its price depends on the group the system's TLS configuration puts first.
set -euo pipefail
commit=${1:?"usage: $0 BEFORE_COMMIT [ROUNDS] [RUNS]"}
rounds=${2:-6}
runs=${3:-8}
tree=$(git rev-parse --show-toplevel)
after=$(realpath -m "${KELVORA_AFTER_BUILD:-$tree/build-bench}")
for program in kelvora_generation_cpu_bench kelvora_reply_heap_bench; do
  [ -x "$after/bench/$program" ] || { echo "no $after/bench/$program: run ./run bench first" >&2; exit 1; }
done

work=$(mktemp -d)
source_tree=$work/source
cleanup() {
  git -C "$tree" worktree remove --force "$source_tree" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

before=$(realpath -m "${KELVORA_BEFORE_BUILD:-$work/build}")
if [ ! -e "$before/src/libkelvora-vision-engine.so.1" ]; then
  git -C "$tree" worktree add --quiet --detach "$source_tree" "$commit"
  echo "building the engine library of $(git -C "$tree" log -1 --format='%h %s' "$commit" | cut -c1-80)" >&2
  cmake -S "$source_tree" -B "$before" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BUILD_TESTS=OFF \
    -DKELVORA_BUILD_DEMO=OFF -DKELVORA_BUILD_BENCHMARKS=OFF -DKELVORA_INSTALL=OFF >"$work/configure.log" ||
    { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$before" --target kelvora-vision-engine -j "${KELVORA_JOBS:-6}" >"$work/build.log" ||
    { tail -n 40 "$work/build.log" >&2; exit 1; }
fi
before_library=$before/src
after_library=$after/src
samples=$work/samples
tls=$work/tls

# One program of this tree with the engine library in `library`; checks that it loaded that one.
run_with() {
  local library=$1
  shift
  local output
  output=$(LD_LIBRARY_PATH=$library "$@") || { echo "failed: $* with $library" >&2; return 1; }
  if grep -q '^engine_library' <<<"$output" &&
    ! grep -qF "engine_library $library/" <<<"$output"; then
    echo "loaded another engine library than $library: $(grep '^engine_library' <<<"$output")" >&2
    return 1
  fi
  printf '%s\n' "$output"
}

who=("before engine" "after engine" "after floor" "after fresh")
for ((round = 0; round < rounds; ++round)); do
  for side in 1024 310; do
    for framing in chunked sized; do
      flag=""
      [ "$framing" = sized ] && flag=--sized
      for ((k = 0; k < 4; ++k)); do
        entry=${who[$(((k + round) % 4))]}
        library=$after_library
        [ "${entry%% *}" = before ] && library=$before_library
        output=$(run_with "$library" "$after/bench/kelvora_generation_cpu_bench" --who "${entry##* }" \
          --side "$side" --runs "$runs" $flag)
        line=$(grep '^cpu_ms' <<<"$output")
        for ms in ${line#cpu_ms }; do
          echo "$side $framing ${entry// /_} $ms" >>"$samples"
        done
        # The same for every reply: once per build and client.
        if [ "$round" = 0 ] && [ "$side" = 1024 ] && [ "$framing" = chunked ]; then
          printf '%-14s %s\n' "$entry:" "$(grep '^tls' <<<"$output" | cut -c5-)" >>"$tls"
        fi
      done
    done
  done
done

echo "CPU per generation (ms, median of $((rounds * runs)) generations each, interleaved), TLS on loopback"
echo "  before: $(git -C "$tree" log -1 --format='%h %s' "$commit" | cut -c1-90)"
echo "  floor: kept connection; fresh: the floor on a new connection per generation, as the engine"
sort -k1,1n -k2,2 -k3,3 -k4,4g "$samples" | awk '
  { key = $1 " " $2 " " $3; values[key, ++count[key]] = $4 }
  END {
    for (key in count) { n = count[key]; median[key] = values[key, int((n + 1) / 2)] }
    printf "  %-6s %-8s %9s %9s %9s %9s %13s %12s %12s\n", "side", "framing", "before", "after", "floor",
      "fresh", "after/before", "after/fresh", "after/floor"
    split("1024 310", sides, " "); split("chunked sized", framings, " ")
    for (s = 1; s <= 2; ++s) for (f = 1; f <= 2; ++f) {
      k = sides[s] " " framings[f]
      b = median[k " before_engine"]; a = median[k " after_engine"]
      l = median[k " after_floor"]; r = median[k " after_fresh"]
      printf "  %-6s %-8s %9.2f %9.2f %9.2f %9.2f %13.3f %12.3f %12.3f\n", sides[s], framings[f], b, a, l, r,
        a / b, a / r, a / l
    }
  }'
echo "TLS as the service's side saw it (the first round's 3 MB replies):"
sed 's/^/  /' "$tls"

echo
echo "Peak heap of the reply path (reader, judgment, image decode, delivery) / reply size"
run_with "$before_library" "$after/bench/kelvora_reply_heap_bench" | sed 's/^/before /' >"$samples"
run_with "$after_library" "$after/bench/kelvora_reply_heap_bench" | sed 's/^/after /' >>"$samples"
awk '{ printf "  %-6s %4s px %-10s %-8s reply %6.2f MB  peak %5.2f x  image decoder alone %5.2f x\n",
         $1, $3, $4, $5, $7 / 1e6, $9 / $7, $11 / $7 }' "$samples"
