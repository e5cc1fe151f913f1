#!/bin/bash
# Reads the #include lines of src/ and checks that the includes between its
# folders run one way:
# facade > run > {reply, transfer} > {service, image} > base. A file may include
# its own folder and any folder of a lower level, never one of its own level or
# above, and the folders' include graph has no circle.
#
#   scripts/check-includes.sh [SRC_DIR]       (default: src/ beside this script)
#
# Exit 0 when every include keeps the order; 1 with one line per include that
# breaks it (file:line, the include, why) and every circle between folders.
set -u

src_dir=${1:-$(dirname "$0")/../src}
if [ ! -d "$src_dir" ]; then
    echo "check-includes: no folder $src_dir" >&2
    exit 2
fi

declare -A level=([facade]=4 [run]=3 [reply]=2 [transfer]=2 [service]=1 [image]=1 [base]=0)

failures=0
declare -A edges=()  # "FROM TO" between folders

fail() {
    echo "$1"
    failures=$((failures + 1))
}

for dir in "$src_dir"/*/; do
    folder=$(basename "$dir")
    if [ -z "${level[$folder]+set}" ]; then
        fail "src/$folder/: a folder outside the order; give it its place in scripts/check-includes.sh"
    fi
done

while IFS= read -r -d '' file; do
    rel=${file#"$src_dir"/}
    from=${rel%%/*}
    [ "$from" = "$rel" ] && continue  # a file beside the folders (CMakeLists.txt)
    line_no=0
    while IFS= read -r line; do
        line_no=$((line_no + 1))
        [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"\<]([^\"\>]+)[\"\>] ]] || continue
        included=${BASH_REMATCH[1]}
        to=${included%%/*}
        # No folder, or a folder that is not one of src/ (the host interface in include/, a library).
        [ "$to" = "$included" ] && continue
        [ -d "$src_dir/$to" ] || continue
        [ "$to" = "$from" ] && continue
        edges["$from $to"]=1
        from_level=${level[$from]:-}
        to_level=${level[$to]:-}
        [ -z "$from_level" ] || [ -z "$to_level" ] && continue  # reported as outside the order
        if [ "$to_level" -gt "$from_level" ]; then
            fail "src/$rel:$line_no includes \"$included\": $to is above $from"
        elif [ "$to_level" -eq "$from_level" ]; then
            fail "src/$rel:$line_no includes \"$included\": $to and $from are side by side and include neither other"
        fi
    done <"$file"
done < <(find "$src_dir" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

# Circles between folders: a depth-first walk that reports each back edge.
declare -A state=()  # unset: not seen, 1: on the path, 2: done
path=()
walk() {
    local node=$1 edge next i
    state[$node]=1
    path+=("$node")
    for edge in "${!edges[@]}"; do
        [ "${edge%% *}" = "$node" ] || continue
        next=${edge#* }
        if [ "${state[$next]:-}" = 1 ]; then
            local circle=""
            for ((i = 0; i < ${#path[@]}; i++)); do
                [ "${path[$i]}" = "$next" ] && circle="$next"
                [ -n "$circle" ] && [ "${path[$i]}" != "$next" ] && circle="$circle -> ${path[$i]}"
            done
            fail "circle between folders: $circle -> $next"
        elif [ -z "${state[$next]:-}" ]; then
            walk "$next"
        fi
    done
    unset 'path[${#path[@]}-1]'
    state[$node]=2
}
for node in $(printf '%s\n' "${!edges[@]}" | cut -d' ' -f1 | sort -u); do
    [ -z "${state[$node]:-}" ] && walk "$node"
done

if [ $failures -gt 0 ]; then
    echo "check-includes: $failures include(s) against the order facade > run > {reply, transfer} > {service, image} > base"
    exit 1
fi
echo "check-includes: the includes of $src_dir run one way"
