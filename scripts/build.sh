#!/usr/bin/env bash
# build.sh [TARGET...] — configures and builds into build/ (warnings are errors; prefix /usr, as
# the packages install): everything, or the targets named.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVO_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$root/build" -j "$(nproc)" ${1:+--target "$@"}
