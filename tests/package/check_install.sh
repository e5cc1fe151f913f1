#!/usr/bin/env bash
# Installs the build into temporary prefixes and builds two consumers against
# it: a CMake project using the package, and a plain compile using pkg-config.
# First everything into one prefix, then the engine and the host stand-in into
# prefixes of their own, as on a machine where the host framework lives
# elsewhere. No installed library carries an RPATH: a consumer finds the
# libraries of a private prefix through LD_LIBRARY_PATH, as it would for any.
# The installed programs carry an RPATH relative to their place and run
# without it; the .pc files name their prefix relative to their own place, so
# the prefix may move.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build's library directory below a prefix: lib, or lib/<triplet> in a
# Debian package build.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
libdir=${libdir:-lib}
# OFF in the Debian packages' build: then no program carries an RPATH either.
runpath_on=$(sed -n 's/^KELVORA_INSTALL_RPATH:[A-Z]*=//p' "$build_dir/CMakeCache.txt")

fail() {
  echo "FAIL: $*"
  exit 1
}

# build_consumers <prefixes...>: both consumers against these prefixes, run.
build_consumers() {
  local prefix_path="" pc_path="" lib_path="" p
  for p in "$@"; do
    prefix_path+="${prefix_path:+;}$p"
    pc_path+="${pc_path:+:}$p/$libdir/pkgconfig"
    lib_path+="${lib_path:+:}$p/$libdir"
  done
  rm -rf "$work/consumer" "$work/pc-consumer"
  cmake -S "$source_dir/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix_path" >/dev/null
  cmake --build "$work/consumer" >/dev/null
  LD_LIBRARY_PATH=$lib_path "$work/consumer/consumer"
  # shellcheck disable=SC2046
  c++ -std=c++17 "$source_dir/consumer/consumer.cpp" -o "$work/pc-consumer" \
    $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs kelvora-vision-engine)
  LD_LIBRARY_PATH=$lib_path "$work/pc-consumer"
}

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

lib=$prefix/$libdir/libkelvora-vision-engine.so
[ -L "$lib" ] || fail "missing $lib link"
[ -L "$lib.1" ] || fail "missing $lib.1 link"
ls "$prefix/$libdir"/libkelvora-vision-engine.so.1.*.* >/dev/null
[ -f "$prefix/include/kelvora_vision_engine.h" ] || fail "missing public header"
if find "$prefix/include" -name '*private*' -print -quit | grep -q .; then
  fail "a private header was installed"
fi
if grep -rlE '#include <(cpr|json|openssl|FreeImage)' "$prefix/include"; then
  fail "an installed header exposes a dependency"
fi
while IFS= read -r file; do
  if file -b "$file" | grep -q '^ELF' && readelf -d "$file" | grep -qE '\((RPATH|RUNPATH)\)'; then
    fail "$file carries an RPATH: $(readelf -d "$file" | grep -E 'RPATH|RUNPATH')"
  fi
done < <(if [ "$runpath_on" = ON ]; then find "$prefix" -type f ! -path "$prefix/bin/*"; else find "$prefix" -type f; fi)
for pc in "$prefix/$libdir"/pkgconfig/*.pc; do
  grep -q '^prefix=${pcfiledir}/' "$pc" || fail "$pc does not find its prefix from its place: $(grep '^prefix=' "$pc")"
  named=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --variable=prefix "$(basename "$pc" .pc)")
  [ "$(realpath "$named")" = "$prefix" ] || fail "$pc names the prefix $named, not $prefix"
done
build_consumers "$prefix"
# A moved prefix serves both consumers as it is: the CMake package and the .pc
# files find their prefix from their own place.
mv "$prefix" "$work/moved-prefix"
build_consumers "$work/moved-prefix"
mv "$work/moved-prefix" "$prefix"

# The engine alone, the host stand-in elsewhere.
cmake --install "$build_dir" --prefix "$work/engine" --component engine >/dev/null
cmake --install "$build_dir" --prefix "$work/host" --component host-standin >/dev/null
if find "$work/engine" | grep -E 'ai_engine|ai-engine|AiEngine|bin/|man/'; then
  fail "the engine component holds a host framework file or a program"
fi
if find "$work/host" | grep -iE 'kelvora'; then
  fail "the host stand-in component holds a file of the engine"
fi
[ -f "$work/host/include/ai_engine/logger.h" ] || fail "the host stand-in lacks its headers"
build_consumers "$work/engine" "$work/host"
# Without the host's logger the engine's package says what it misses.
if cmake -S "$source_dir/consumer" -B "$work/no-host" -DCMAKE_PREFIX_PATH="$work/engine" >"$work/no-host.log" 2>&1; then
  fail "the engine's package configured without the host's logger"
fi
grep -q AiEngineLogger "$work/no-host.log" || { cat "$work/no-host.log"; fail "no word of the missing AiEngineLogger"; }

if [ -x "$build_dir/host/demo/kelvora-generate" ]; then
  cmake --install "$build_dir" --prefix "$work/demo" --component demo >/dev/null
  for f in bin/kelvora-generate bin/kelvora-standin share/man/man1/kelvora-generate.1 share/man/man1/kelvora-standin.1; do
    [ -f "$work/demo/$f" ] || fail "the demo component lacks $f"
  done
fi
if [ -x "$build_dir/host/demo/kelvora-generate" ] && [ "$runpath_on" = ON ]; then
  # The whole prefix's programs run as installed, without LD_LIBRARY_PATH;
  # their RPATH is relative ($ORIGIN/...), so the prefix may move. (An RPATH:
  # a RUNPATH would not be searched for the engine's own dependencies.)
  runpath=$(readelf -d "$prefix/bin/kelvora-generate" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = "\$ORIGIN/../$libdir" ] || fail "kelvora-generate's RPATH is '$runpath', not \$ORIGIN/../$libdir"
  mv "$prefix" "$work/moved"
  loaded=$(env -u LD_LIBRARY_PATH ldd "$work/moved/bin/kelvora-generate")
  grep -q "libkelvora-vision-engine.so.1 => $work/moved/bin/../$libdir/" <<<"$loaded" ||
    fail "the installed kelvora-generate does not load the engine beside it: $loaded"
  env -u LD_LIBRARY_PATH "$work/moved/bin/kelvora-generate" --list-sizes >/dev/null ||
    fail "the installed kelvora-generate does not run without LD_LIBRARY_PATH"
fi
echo "install and package check passed"
