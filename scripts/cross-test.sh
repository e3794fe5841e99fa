#!/usr/bin/env bash
# cross-test.sh ARCH [AREAS] — set-up, cross build into build-ARCH and the test suite under
# qemu-user (armhf, arm64, armel), the packages checked among the tests. AREAS (a ;-list of
# tests/ directories) builds and runs only those; the default is all of them. The slow watchdog
# test is left to the native run; no benchmarks. The build is the Release configuration the
# packages are built in (packaging/README.md), with warnings as errors. The tests that skip must
# be those that scripts/cross-skips.txt lists for ARCH.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ctest-lib.sh"
arch=${1:?usage: cross-test.sh ARCH [AREAS]}
areas=${2:-fixtures;chd;link;remote;disc;monitor;platform;hostlib;host;e2e}
"$root/scripts/cross-setup.sh" "$arch"
build=$root/build-$arch
cmake -S "$root" --preset "$arch" -B "$build" "-DKALVO_TEST_AREAS=$areas" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
run_ctest ctest.log --output-on-failure -j "$(nproc)" --timeout 600 -LE slow

# The listed skips of ARCH among the tests of this run, against the run's own.
ctest -N --no-tests=error -LE slow | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/  # GetParam() = .*//' | LC_ALL=C sort >tests.txt
awk -F '|' -v arch="$arch" '!/^#/ && NF >= 2 {
    gsub(/^ +| +$/, "", $1)
    if (index(" " $2 " ", " " arch " ")) print $1
  }' "$root/scripts/cross-skips.txt" | LC_ALL=C sort | LC_ALL=C comm -12 - tests.txt >skips-expected.txt
skipped_tests ctest.log >skips.txt
new=$(LC_ALL=C comm -23 skips.txt skips-expected.txt)
gone=$(LC_ALL=C comm -13 skips.txt skips-expected.txt)
echo "cross-test: $arch: $(test_counts ctest.log) ($(wc -l <skips-expected.txt) skips listed for these areas)"
[ -z "$new" ] || print_list "cross-test: $arch: skipped, but not among the emulator's limits in scripts/cross-skips.txt (ctest -V -R NAME in $build says why):" "$new"
[ -z "$gone" ] || print_list "cross-test: $arch: listed in scripts/cross-skips.txt, but ran: take them off the list" "$gone"
[ -z "$new$gone" ]
