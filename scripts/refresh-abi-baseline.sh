#!/usr/bin/env bash
# Records the exported ABI of the library as built now as the baseline the ABI
# check compares against (abi/<soname>.abi). Run it after a deliberate ABI
# change, an addition or a new SONAME, and commit abi/ with that change.
#   scripts/refresh-abi-baseline.sh [build dir]     (default: build, as ./run test)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build}

# The same build ./run test makes, so the baseline describes the library CI checks.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVORA_WERROR=ON -DKELVORA_BUILD_TESTS=ON -DKELVORA_BUILD_DEMO=ON >/dev/null
# The check compares GCC's debug information; another compiler describes the
# same types differently.
compiler_id=$(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p' "$BUILD"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -1)
if [ "$compiler_id" != GNU ]; then
  echo "refresh-abi-baseline: $BUILD is built with '$compiler_id'; the baseline must come from GCC" >&2
  exit 1
fi
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
cmake --build "$BUILD" -j"$(nproc)" --target kelvora-vision-engine
library=$(readlink -f "$BUILD/src/libkelvora-vision-engine.so")
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')

mkdir -p abi
# What the new baseline accepts, against the one it replaces.
if compgen -G "abi/*.abi" >/dev/null; then
  echo "refresh-abi-baseline: the library against the current baseline:"
  tests/abi/check_abi.sh abidw abidiff "$library" "$ROOT/include" "$ROOT/abi" || true
fi
for old in abi/*.abi; do
  if [ -f "$old" ] && [ "$old" != "abi/$soname.abi" ]; then
    echo "refresh-abi-baseline: removing $old (the SONAME is now $soname)"
    rm "$old"
  fi
done
tests/abi/dump_abi.sh abidw "$library" "$ROOT/include" "abi/$soname.abi"
echo "refresh-abi-baseline: wrote abi/$soname.abi from $library (built by $("$compiler" --version | head -1))"
tests/abi/check_abi.sh abidw abidiff "$library" "$ROOT/include" "$ROOT/abi"
