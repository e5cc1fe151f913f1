#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds two consumers against
# it: a CMake project using the package, and a plain compile using pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

lib=$prefix/lib/libkelvora-vision-engine.so
[ -L "$lib" ] || { echo "missing $lib link"; exit 1; }
[ -L "$lib.1" ] || { echo "missing $lib.1 link"; exit 1; }
ls "$prefix"/lib/libkelvora-vision-engine.so.1.*.* >/dev/null
[ -f "$prefix/include/kelvora_vision_engine.h" ] || { echo "missing public header"; exit 1; }
if find "$prefix/include" -name '*private*' | grep -q .; then
  echo "a private header was installed"; exit 1
fi
if grep -rlE '#include <(cpr|json|openssl|FreeImage)' "$prefix/include"; then
  echo "an installed header exposes a dependency"; exit 1
fi

cmake -S "$source_dir/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++17 "$source_dir/consumer/consumer.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs kelvora-vision-engine) \
  -Wl,-rpath,"$prefix/lib"
"$work/pc-consumer"
echo "install and package check passed"
