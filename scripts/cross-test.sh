#!/usr/bin/env bash
# cross-test.sh ARCH [AREAS] — set-up, cross build into build-ARCH and the test suite under
# qemu-user (armhf, arm64, armel), the packages checked among the tests. AREAS (a ;-list of
# tests/ directories) builds and runs only those; the default is all of them. The slow watchdog
# test is left to the native run; no benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: cross-test.sh ARCH [AREAS]}
areas=${2:-fixtures;chd;server;disc;platform;hostlib;host;e2e}
"$root/scripts/cross-setup.sh" "$arch"
build=$root/build-$arch
# -O2, as Debian builds its packages (GCC 12's -O3 warns falsely in libstdc++'s string code).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DKALVO_WERROR=ON -DKALVO_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr "-DKALVO_TEST_AREAS=$areas" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE slow
