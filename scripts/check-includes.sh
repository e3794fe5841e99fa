#!/usr/bin/env bash
# Fails when the quoted includes of the sources form a circle, or when two folders of src/ or
# host/ include each other, and prints what it found.
#
#   check-includes.sh [--modules] [ROOT]
#
# The folders are layers: each includes only the ones below it, and calls up only through
# handlers it was given. So every pair of folders with includes both ways is printed, with one
# include of each way, even where no circle of files or modules runs through them. The host
# library's public headers (host/include) and its sources (host/src) count as one folder; files
# directly in src/ (main.cpp wires the layers, state_lock.h sits under them all) belong to none.
# A circle of headers compiles only by the grace of include guards and ties every header in it
# to all the others. The files' graph is checked, and the modules' graph is printed: there a
# source file and the header named after it that it includes (peer.cpp and host/peer.h) are one
# node, so a.cpp including b.h while b.cpp includes a.h shows as a circle too; with --modules
# such a circle fails the check as well. Quoted includes are resolved against the including
# file's directory, then the include directories the CMake files give; what resolves to no file
# of the tree (system and generated headers) is left out. Plain bash and awk.
set -euo pipefail
modules=0
if [ "${1:-}" = --modules ]; then
    modules=1
    shift
fi
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"
areas=()
for area in src lib host tests bench fuzz; do
    [ -d "$area" ] && areas+=("$area")
done
[ ${#areas[@]} -gt 0 ] || { echo "check-includes: no sources under $root" >&2; exit 2; }

# The directories of every target_include_directories, relative to the root.
include_dirs() {
    local list
    find "${areas[@]}" -name CMakeLists.txt | sort | while read -r list; do
        awk '/target_include_directories\(/ { on = 1 }
             on { for (i = 1; i <= NF; ++i) if ($i ~ /\$\{/) print $i }
             on && /\)/ { on = 0 }' "$list" |
            tr -d ')' |
            sed -e "s|\${CMAKE_CURRENT_SOURCE_DIR}|$(dirname "$list")|" \
                -e "s|\${CMAKE_SOURCE_DIR}/*||" -e "s|\${PROJECT_SOURCE_DIR}/*||"
    done | sort -u
}
mapfile -t dirs < <(include_dirs)

# "file included" for every quoted include that names a file of the tree (paths not yet tidied).
edges() {
    local file name dir
    find "${areas[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) |
        sort | while read -r file; do
        sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
            while read -r name; do
                for dir in "$(dirname "$file")" "${dirs[@]}"; do
                    if [ -f "$dir/$name" ]; then
                        printf '%s %s\n' "$file" "$dir/$name"
                        break
                    fi
                done
            done
    done
}

edges | awk -v modules="$modules" '
# a/./b and a/x/../b as a/b, so each file has one name.
function tidy(path,    parts, n, i, kept, k, out) {
    n = split(path, parts, "/"); k = 0
    for (i = 1; i <= n; ++i) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == ".." && k > 0 && kept[k] != "..") { --k; continue }
        kept[++k] = parts[i]
    }
    out = kept[1]
    for (i = 2; i <= k; ++i) out = out "/" kept[i]
    return out
}
function base(path) { sub(/.*\//, "", path); return path }
function stem(path) { path = base(path); sub(/\.[^.]*$/, "", path); return path }
{ from[NR] = tidy($1); to[NR] = tidy($2); n = NR }
# Depth first with an explicit stack; a node met again while it is on the stack closes a circle.
function search(graph, start,    depth, node, k, i, circle, target) {
    depth = 1; stack[1] = start; next_edge[1] = 1; state[start] = 1
    while (depth > 0) {
        node = stack[depth]; k = next_edge[depth]
        if (k > out_count[node]) { state[node] = 2; --depth; continue }
        next_edge[depth] = k + 1
        target = out[node, k]
        if (state[target] == 1) {
            for (i = depth; stack[i] != target; --i) {}
            circle = stack[i]
            for (++i; i <= depth; ++i) circle = circle " -> " stack[i]
            printf "include circle (%s): %s -> %s\n", graph, circle, target
            ++circles[graph]
        } else if (state[target] == 0) {
            ++depth; stack[depth] = target; next_edge[depth] = 1; state[target] = 1
        }
    }
}
function check(graph,    e, a, b, node, nodes, seen) {
    delete out; delete out_count; delete state
    for (e = 1; e <= n; ++e) {
        a = name_of[from[e]]; b = name_of[to[e]]
        nodes[a]; nodes[b]
        if (a == b || seen[a, b]++) continue
        out[a, ++out_count[a]] = b
    }
    for (node in nodes) if (state[node] == 0) search(graph, node)
}
# The layer a file belongs to, or "" for none.
function folder(path,    parts, k) {
    k = split(path, parts, "/")
    if (k < 3 || (parts[1] != "src" && parts[1] != "host")) return ""
    if (parts[1] == "host" && parts[2] == "include") return "host/src"
    return parts[1] "/" parts[2]
}
function folder_pairs(    e, a, b, count, pair) {
    for (e = 1; e <= n; ++e) {
        a = folder(from[e]); b = folder(to[e])
        if (a == "" || b == "" || a == b || ((a, b) in example)) continue
        example[a, b] = from[e] " includes " to[e]
    }
    count = 0
    for (pair in example) {
        split(pair, ab, SUBSEP)
        if (ab[1] < ab[2] && ((ab[2], ab[1]) in example)) {
            printf "folders both ways: %s <-> %s (%s; %s)\n", ab[1], ab[2], example[ab[1], ab[2]], example[ab[2], ab[1]]
            ++count
        }
    }
    return count
}
END {
    for (e = 1; e <= n; ++e) { name_of[from[e]] = from[e]; name_of[to[e]] = to[e] }
    check("files")
    for (e = 1; e <= n; ++e)
        if (from[e] ~ /\.(c|cpp)$/ && base(to[e]) ~ ("^" stem(from[e]) "\\.(h|hpp)$"))
            name_of[from[e]] = to[e]
    check("modules")
    pairs = folder_pairs()
    printf "check-includes: %d includes, %d file circles, %d module circles, %d folder pairs both ways\n", n, circles["files"] + 0, circles["modules"] + 0, pairs
    exit circles["files"] > 0 || (modules && circles["modules"] > 0) || pairs > 0
}'
