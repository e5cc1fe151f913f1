#!/usr/bin/env bash
# The suites CI runs after the normal build and tests (./run test calls this):
#   1. every test under AddressSanitizer + UndefinedBehaviorSanitizer, with
#      LeakSanitizer at every test's exit                             (build-asan)
#   2. the threading tests under ThreadSanitizer, each repeated       (build-tsan)
#   3. the soak, the engine destroyed during a run, and host setters called
#      during runs, under valgrind memcheck                           (build)
#   4. every fuzz target for a short time                            (build-fuzz)
#   5. the demo host alone, with the tests turned off, as a packager builds it
#                                                                     (build-demo)
# Each step uses every core; on 15 cores the whole takes about 4 minutes, on 2
# cores about 15. As root, the suites run in a network namespace that has only
# loopback (scripts/loopback-only.sh). Knobs: KELVORA_TSAN_REPEAT (default 10: 200 stop races),
# KELVORA_VALGRIND_RUNS (default 50), KELVORA_FUZZ_SECONDS (default 30 each).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)
TSAN_REPEAT=${KELVORA_TSAN_REPEAT:-10}
VALGRIND_RUNS=${KELVORA_VALGRIND_RUNS:-50}
FUZZ_SECONDS=${KELVORA_FUZZ_SECONDS:-30}

# The tests that run threads against each other: stops during a transfer, two
# stops, a stop racing the end of a transfer, a new run racing a stopped one,
# overlapping and nested calls, a stop or a second run placed at each step
# of a run, the engine destroyed while a run is in progress, and host setters
# called during runs.
THREADING_TESTS='^(StopDuringTransfer|StopRaces|StopRacingANewRun|OverlappingRuns|RunSteps/[A-Za-z]+|Deliveries/NestedCall|Moments/EngineDestruction|HostCallsDuringARun)\.'

started=$(date +%s)
step() {
  echo
  echo "=== $1 ($(($(date +%s) - started)) s so far)"
}

configure_and_build() {  # <build dir> <targets or ""> [cmake args...]
  local dir=$1 targets=$2
  shift 2
  # Sanitizers change what the compiler warns about; warnings are the normal
  # build's business, so they do not stop these builds.
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_WERROR=OFF "$@" >/dev/null
  if [ -n "$targets" ]; then
    # shellcheck disable=SC2086
    cmake --build "$dir" -j"$JOBS" --target $targets
  else
    cmake --build "$dir" -j"$JOBS"
  fi
}

step "AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite"
configure_and_build build-asan "" -DKELVORA_SANITIZE=address
# verify_asan_link_order=0: the package and end-to-end tests build hosts without
# the sanitizer that load the instrumented library, which brings the runtime in
# after libc. Every other failure stops the run, leaks included.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  scripts/loopback-only.sh ctest --test-dir build-asan -j"$JOBS" --output-on-failure

step "ThreadSanitizer: the threading tests, each run $TSAN_REPEAT times"
configure_and_build build-tsan "kelvora_stop_tests kelvora_fault_tests kelvora_destruction_tests kelvora_threading_tests" -DKELVORA_SANITIZE=thread
# A report fails the test (exit code 66). One suppression only, for the stand-in's
# HTTP server, Debian's prebuilt libcpp-httplib: TSan sees none of its own memory
# accesses or atomics, only the memcpy/memcmp it calls, so it reports races
# between its worker threads that it cannot judge. called_from_lib ignores just
# the calls made from inside that library; the engine, cpr, curl and OpenSSL
# stay fully reported.
cat >build-tsan/tsan-suppressions.txt <<'SUPP'
called_from_lib:libcpp-httplib.so
SUPP
TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:history_size=4:exitcode=66:suppressions=$ROOT/build-tsan/tsan-suppressions.txt \
  scripts/loopback-only.sh ctest --test-dir build-tsan -R "$THREADING_TESTS" -j"$JOBS" --repeat until-fail:"$TSAN_REPEAT" \
  --output-on-failure

step "valgrind memcheck: $VALGRIND_RUNS generations in one process"
# The normal build, as ./run test left it (configured afresh only if missing).
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S "$ROOT" -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$JOBS" --target kelvora_soak_tests kelvora-standin
KELVORA_SOAK_RUNS=$VALGRIND_RUNS scripts/loopback-only.sh valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
  build/tests/soak/kelvora_soak_tests --gtest_brief=1

step "valgrind memcheck: the engine destroyed while a run is in progress"
cmake --build build -j"$JOBS" --target kelvora_destruction_tests
scripts/loopback-only.sh valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
  build/tests/pipeline/kelvora_destruction_tests --gtest_brief=1

step "valgrind memcheck: host setters called during runs"
cmake --build build -j"$JOBS" --target kelvora_threading_tests
scripts/loopback-only.sh valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
  build/tests/threading/kelvora_threading_tests --gtest_brief=1

step "fuzzing: every target for $FUZZ_SECONDS s"
KELVORA_FUZZ_SEED=${KELVORA_FUZZ_SEED:-1} scripts/fuzz.sh "$FUZZ_SECONDS"

step "the demo host with the tests turned off"
configure_and_build build-demo kelvora-generate -DKELVORA_BUILD_TESTS=OFF -DKELVORA_BUILD_DEMO=ON
build-demo/host/demo/kelvora-generate --list-sizes >/dev/null

echo
echo "ci-extra-suites: all passed in $(($(date +%s) - started)) s"
