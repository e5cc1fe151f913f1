#!/usr/bin/env bash
# Builds a host tree that adds this project with add_subdirectory, once with the
# engine's host stand-in and once with a logger target of the host's own, and
# runs its consumer. In a host's tree the tests, the demo and the install rules
# stay off.
#   check_subproject.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

for variant in standin own-logger; do
  own=OFF
  [ "$variant" = own-logger ] && own=ON
  build=$work/$variant
  if ! cmake -S "$source_dir/tests/package/subproject" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DKELVORA_SOURCE_DIR="$source_dir" -DHOST_OWN_LOGGER=$own >"$work/configure.log" 2>&1 ||
     ! cmake --build "$build" -j4 >"$work/build.log" 2>&1; then
    cat "$work/configure.log" "$build/../build.log" 2>/dev/null || true
    fail "the host tree ($variant) does not build"
  fi
  "$build/consumer"
  targets=$(cmake --build "$build" --target help)
  if echo "$targets" | grep -E 'kelvora-generate|kelvora-standin|_tests|kelvora_bench'; then
    fail "the host tree ($variant) builds the engine's tests, demo or stand-in service"
  fi
  if [ -e "$build/kelvora/CTestTestfile.cmake" ] && grep -q add_test "$build/kelvora/CTestTestfile.cmake"; then
    fail "the host tree ($variant) registers the engine's tests"
  fi
  cmake --install "$build" --prefix "$work/prefix-$variant" >/dev/null
  if [ -d "$work/prefix-$variant" ] && find "$work/prefix-$variant" -type f -print -quit | grep -q .; then
    find "$work/prefix-$variant" -type f
    fail "the host tree ($variant) installs the engine's files without asking"
  fi
  if [ "$own" = ON ] && find "$build/kelvora" -name 'libai-engine-logger.so*' -print -quit | grep -q .; then
    fail "the host's own logger given, the engine still built its stand-in"
  fi
  echo "subproject ($variant): builds, links, runs; no tests, demo or install rules"
done
