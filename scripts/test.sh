#!/usr/bin/env bash
# Set-up, build and the whole test suite. Run as root, as CI runs it, a skipped test fails it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ctest-lib.sh"
source "$root/scripts/script-lib.sh"
# No include circle anywhere, of files or of modules (a second, before anything is built).
quietly "the include check's own test (scripts/check-includes-test.sh)" bash "$root/scripts/check-includes-test.sh"
bash "$root/scripts/check-includes.sh" --modules
# The package check's tools too (packaging/check_package.sh).
"$root/scripts/setup.sh" lintian systemd man-db
"$root/scripts/build.sh"
cd "$root/build"
run_ctest ctest.log --output-on-failure -j "$(nproc)" --timeout 600
no_skips_as_root test "$root/build/ctest.log"
