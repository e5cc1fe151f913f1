#!/usr/bin/env bash
# The suites CI runs after the normal build and tests (./run test calls this):
#   1. every test under AddressSanitizer + UndefinedBehaviorSanitizer, with
#      LeakSanitizer at every test's exit                             (build-asan)
#   2. the threading tests (ctest label threading) under ThreadSanitizer,
#      each repeated                                                  (build-tsan)
#   3. the soak, the engine destroyed during a run, and host setters called
#      during runs, under valgrind memcheck                           (build)
#   4. every fuzz target for a short time                            (build-fuzz)
#   5. the demo host alone, with the tests turned off, as a packager builds it
#                                                                     (build-demo)
#   6. the library and the tests built by clang with -Wthread-safety as
#      errors: the lock rules the sources annotate                    (build-tsa)
# Each step uses every core. As root, the suites run in a network namespace
# that has only loopback (scripts/loopback-only.sh).
#
# Every case runs on every machine; what scales with the number of cores is
# how often: on fewer than 8 cores the ThreadSanitizer repeats, the soak's
# generations under valgrind and the seconds of each fuzz target are cut
# (the defaults below), so that the whole stays well inside CI's time on 2.
# Knobs: KELVORA_TSAN_REPEAT, KELVORA_VALGRIND_RUNS, KELVORA_FUZZ_SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)
if [ "$JOBS" -ge 8 ]; then
  TSAN_DEFAULT=10 VALGRIND_DEFAULT=50 FUZZ_DEFAULT=30
elif [ "$JOBS" -ge 4 ]; then
  TSAN_DEFAULT=5 VALGRIND_DEFAULT=20 FUZZ_DEFAULT=20
else
  TSAN_DEFAULT=3 VALGRIND_DEFAULT=20 FUZZ_DEFAULT=15
fi
TSAN_REPEAT=${KELVORA_TSAN_REPEAT:-$TSAN_DEFAULT}
VALGRIND_RUNS=${KELVORA_VALGRIND_RUNS:-$VALGRIND_DEFAULT}
FUZZ_SECONDS=${KELVORA_FUZZ_SECONDS:-$FUZZ_DEFAULT}
echo "ci-extra-suites: $JOBS cores: ThreadSanitizer repeats $TSAN_REPEAT, valgrind soak runs $VALGRIND_RUNS," \
  "fuzzing $FUZZ_SECONDS s per target"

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
  scripts/loopback-only.sh ctest --test-dir build-asan -j"$JOBS" --no-tests=error --output-on-failure

step "ThreadSanitizer: the threading tests, each run $TSAN_REPEAT times"
# The tests that run threads against each other carry the ctest label
# threading (tests/CMakeLists.txt, kelvora_add_test ... LABELS threading);
# kelvora_threading_tests builds every executable that has them: stops during
# a transfer, two stops, a stop racing the end of a transfer or an engine's
# first transfer, a new run racing a stopped one, overlapping and nested calls,
# a stop, a second run or an exception placed at each step of a run, the
# engine destroyed while a run is in progress, and host setters called during
# runs.
configure_and_build build-tsan kelvora_threading_tests -DKELVORA_SANITIZE=thread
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
  scripts/loopback-only.sh ctest --test-dir build-tsan -L '^threading$' --no-tests=error -j"$JOBS" \
  --repeat until-fail:"$TSAN_REPEAT" --output-on-failure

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
cmake --build build -j"$JOBS" --target kelvora_host_call_tests
scripts/loopback-only.sh valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
  build/tests/threading/kelvora_host_call_tests --gtest_brief=1

step "fuzzing: every target for $FUZZ_SECONDS s"
KELVORA_FUZZ_SEED=${KELVORA_FUZZ_SEED:-1} scripts/fuzz.sh "$FUZZ_SECONDS"

step "the demo host with the tests turned off"
configure_and_build build-demo kelvora-generate -DKELVORA_BUILD_TESTS=OFF -DKELVORA_BUILD_DEMO=ON
build-demo/host/demo/kelvora-generate --list-sizes >/dev/null

step "clang's thread-safety analysis: the library and the tests"
# The analysis runs while clang reads the code, so the build needs no
# optimisation and no debug information. Only its own warnings are errors
# here: the others are the normal build's business.
CC=clang CXX=clang++ configure_and_build build-tsa "" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG= -DKELVORA_TEST_CODE_FLAGS= \
  -DKELVORA_BUILD_DEMO=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety"

echo
echo "ci-extra-suites: all passed in $(($(date +%s) - started)) s"
