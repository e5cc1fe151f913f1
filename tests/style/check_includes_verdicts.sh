#!/bin/bash
# The include check against small made-up source trees: each row is a tree the
# check must pass or fail, and a line its output must hold.
set -u
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# tree NAME FILE|LINE...: a tree of files, each holding the given lines.
tree() {
    local root="$work/$1" entry file
    shift
    mkdir -p "$root"/{facade,run,reply,transfer,service,image,base}
    for entry in "$@"; do
        file=$root/${entry%%|*}
        mkdir -p "$(dirname "$file")"
        echo "${entry#*|}" >>"$file"
    done
}

failures=0
# row NAME EXPECTED_STATUS EXPECTED_LINE FILE|LINE...
row() {
    local name=$1 status=$2 expected=$3 output rc
    shift 3
    tree "$name" "$@"
    output=$("$check" "$work/$name" 2>&1)
    rc=$?
    if [ "$rc" != "$status" ] || ! grep -qF -- "$expected" <<<"$output"; then
        echo "FAIL $name: status $rc (expected $status), output:"
        echo "$output" | sed 's/^/    /'
        echo "    expected a line holding: $expected"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

row one_way 0 "run one way" \
    'facade/a.cpp|#include "run/b.h"' 'facade/a.h|#include "base/e.h"' 'run/b.h|#include "reply/c.h"' \
    'run/b.cpp|#include "transfer/t.h"' 'reply/c.h|#include "service/s.h"' 'reply/c.cpp|#include "image/i.h"' \
    'transfer/t.h|#include "service/s.h"' 'service/s.h|#include "base/e.h"' 'image/i.h|#include "base/e.h"' \
    'base/e.h|// #include "facade/a.h" in a comment' 'reply/d.cpp|#include "c.h"' \
    'run/h.cpp|#include "ai_engine/logger.h"' 'run/h.cpp|#include <vector>'
row upward 1 'src/base/e.h:1 includes "service/s.h": service is above base' \
    'base/e.h|#include "service/s.h"' 'service/s.h|'
row run_reaches_facade 1 'src/run/generation.cpp:1 includes "facade/other_private.h": facade is above run' \
    'run/generation.cpp|#include "facade/other_private.h"' 'facade/other_private.h|'
row reply_and_transfer 1 '"transfer/t.h": transfer and reply are side by side' \
    'reply/c.cpp|#include "transfer/t.h"' 'transfer/t.h|'
row folder_outside_the_order 1 'src/util/: a folder outside the order' 'util/u.h|'
row circle 1 'circle between folders: image -> service -> image' \
    'service/s.cpp|#include "image/i.h"' 'image/i.cpp|#include "service/s.h"'
row angle_brackets 1 'src/image/i.cpp:1 includes "reply/c.h": reply is above image' \
    'image/i.cpp|#include <reply/c.h>' 'reply/c.h|'
row indented_include 1 'src/transfer/t.cpp:2 includes "run/r.h": run is above transfer' \
    'transfer/t.cpp|// the transfer' 'transfer/t.cpp|  #  include "run/r.h"'

exit $((failures > 0))
