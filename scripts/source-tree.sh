#!/usr/bin/env bash
# Copies this tree as it is packaged into DEST: with git, the tracked and new
# files (not build trees or anything .gitignore names); without git, every
# file but .git, the build trees and the demo's images. Given a suite, the
# copy's top changelog entry names it, so that a package built for that suite
# says so.
#   scripts/source-tree.sh DEST [SUITE]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
dest=${1:?usage: scripts/source-tree.sh DEST [SUITE]}
suite=${2:-}
mkdir -p "$dest"
if command -v git >/dev/null && git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
    (cd "$ROOT" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$ROOT" --null -T - -cf - | tar -C "$dest" -xf -
else
  tar -C "$ROOT" --exclude='./build*' --exclude='./obj-*' --exclude=./.git --exclude=./out --exclude=./.cache -cf - . | tar -C "$dest" -xf -
fi
if [ -n "$suite" ]; then
  sed -i "1s/^\([^ ]* ([^)]*)\) [^;]*;/\1 $suite;/" "$dest/debian/changelog"
fi
