#!/usr/bin/env bash
# release-test.sh — the Release configuration a user builds (CMake's Release: -O3, where GCC warns
# about more than at -O2), with warnings as errors and with the tests and benchmarks, into
# build-release/; then the tests of the parts apart from the end-to-end and host-tool areas (those
# run in the native suite, which builds RelWithDebInfo into build/). As root a skipped test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ctest-lib.sh"
"$root/scripts/setup.sh"
build=$root/build-release
cmake -S "$root" --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
run_ctest ctest.log --output-on-failure -j "$(nproc)" --timeout 600 -L 'chd|disc|link|remote|monitor|hostlib|platform' -LE slow
echo "release: $(test_counts ctest.log)"
no_skips_as_root release "$build/ctest.log"
