#!/usr/bin/env bash
# thread-safety.sh — Clang's thread-safety analysis over the server's sources: what needs
# state_lock says so (REQUIRES), what writes to the line says it must not be called with it
# (EXCLUDES), and a call that breaks either is an error. Syntax only, one file at a time: no
# objects, nothing written into the tree, a few seconds in all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${CLANGXX:-clang++}
# The first stage on a fresh machine: the project's installer fetches the package lists first.
command -v "$cxx" >/dev/null || bash "$root/scripts/setup.sh" clang
mapfile -t sources < <(cd "$root" && find src -name '*.cpp' | sort)
printf '%s\n' "${sources[@]}" |
  (cd "$root" && xargs -P "$(nproc)" -n 1 "$cxx" -fsyntax-only -std=c++20 -Wall -Wextra -Werror \
    -Wthread-safety -Isrc -Ilib/wire -Ilib/chd/include -DKALVO_VERSION='"check"')
echo "thread-safety: ${#sources[@]} files checked"
