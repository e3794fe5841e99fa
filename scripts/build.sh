#!/usr/bin/env bash
# build.sh [TARGET...] — configures (the default preset: warnings are errors, prefix /usr, as the
# packages install) and builds into build/: everything, or the targets named.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" --preset default >/dev/null
cmake --build "$root/build" -j "$(nproc)" ${1:+--target "$@"}
