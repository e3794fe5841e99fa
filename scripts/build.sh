#!/usr/bin/env bash
# Configures and builds into build/ (warnings are errors; prefix /usr, as the packages install).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVO_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$root/build" -j "$(nproc)"
