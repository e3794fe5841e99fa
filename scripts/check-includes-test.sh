#!/usr/bin/env bash
# The include check against small trees: a clean one, a circle of headers (one of them found
# through a CMake include directory, one through ../), and two modules that include each
# other's headers, which fail only with --modules; folders that include each other with no
# circle among their files (in src/, and in host/ where include/ and src/ are one folder), and
# layers that include one way only.
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check-includes.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-includes.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

# tree NAME FILE=INCLUDES...: a tree whose FILE includes each of the comma-separated INCLUDES.
tree() {
    local dir=$scratch/$1 spec file name
    shift
    mkdir -p "$dir/src/core" "$dir/lib/inc/lib"
    echo 'target_include_directories(x PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/lib/inc)' \
        >"$dir/src/CMakeLists.txt"
    for spec in "$@"; do
        file=$dir/${spec%%=*}
        mkdir -p "$(dirname "$file")"
        : >"$file"
        IFS=, read -ra names <<<"${spec#*=}"
        for name in "${names[@]}"; do
            [ -n "$name" ] && echo "#include \"$name\"" >>"$file"
        done
        echo '#include <vector>' >>"$file"
    done
}

# expect NAME STATUS PATTERN [--modules]: the check of tree NAME exits STATUS and prints PATTERN.
expect() {
    local name=$1 status=$2 pattern=$3 got=0 out
    shift 3
    out=$(bash "$check" "$@" "$scratch/$name" 2>&1) || got=$?
    if [ "$got" -ne "$status" ] || ! grep -q -- "$pattern" <<<"$out"; then
        echo "FAIL $name $*: status $got (wanted $status), output:"
        echo "$out"
        failures=$((failures + 1))
    else
        echo "ok   $name $*"
    fi
}

tree clean src/core/a.h=lib/b.h src/core/a.cpp=core/a.h,lib/b.h lib/inc/lib/b.h=
expect clean 0 "0 file circles, 0 module circles"

tree circle src/core/a.h=lib/b.h lib/inc/lib/b.h=../../../src/core/c.h src/core/c.h=a.h src/core/a.cpp=core/a.h
expect circle 1 "include circle (files): lib/inc/lib/b.h -> src/core/c.h -> src/core/a.h -> lib/inc/lib/b.h\|include circle (files): src/core/a.h -> lib/inc/lib/b.h -> src/core/c.h -> src/core/a.h\|include circle (files): src/core/c.h -> src/core/a.h -> lib/inc/lib/b.h -> src/core/c.h"

tree modules src/core/a.h= src/core/b.h= src/core/a.cpp=core/a.h,core/b.h src/core/b.cpp=core/b.h,core/a.h
expect modules 0 "include circle (modules): src/core/"
expect modules 1 "1 module circles" --modules

tree folders src/low/a.cpp=up/b.h src/up/b.h= src/up/c.cpp=low/d.h src/low/d.h=
expect folders 1 "folders both ways: src/low <-> src/up (src/low/a.cpp includes src/up/b.h; src/up/c.cpp includes src/low/d.h)"

tree host_folders host/include/host/p.h= host/src/p.cpp=../include/host/p.h host/tool/t.h= \
    host/tool/t.cpp=t.h,../include/host/p.h host/include/host/q.h=../../tool/t.h
expect host_folders 1 "folders both ways: host/src <-> host/tool"

tree layers src/low/d.h= src/up/b.h=../low/d.h src/up/c.cpp=b.h,low/d.h src/main.cpp=up/b.h,low/d.h \
    src/top.h=low/d.h src/low/a.cpp=d.h,../top.h
expect layers 0 "0 folder pairs both ways"

[ $failures -eq 0 ] || { echo "check-includes-test: $failures failed"; exit 1; }
