#!/usr/bin/env bash
# sanitize.sh asan|tsan... — builds the project with AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan/) or ThreadSanitizer (build-tsan/) and runs the tests that exercise what that
# sanitizer sees. The servers the tests spawn are the sanitized build too. Every process writes
# its reports to files under the build directory (the server's standard error is /dev/null);
# a report from any process, or a failed test, fails the run and the reports are printed. Each
# mode prints its count of passed, failed and skipped tests; run as root, a skipped test fails it.
# Given both modes, runs them side by side (each one's output in build-MODE/sanitize.log).
#
#   ASan/UBSan: parsers, the CHD reader, the sector paths, the remote file, end to end.
#   TSan: what runs threads: the receiver, worker and decoder, the fake hosts of the unit tests,
#         the host library's link thread, and the real server end to end.
# The slow watchdog test (two minutes of waiting) is left to the plain build.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 asan|tsan..." >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ctest-lib.sh"
"$root/scripts/setup.sh"

if [ $# -gt 1 ]; then
  declare -A pids
  for mode in "$@"; do
    mkdir -p "$root/build-$mode"
    start=$SECONDS
    (rc=0
     bash "$0" "$mode" >"$root/build-$mode/sanitize.log" 2>&1 || rc=$?
     echo "sanitize: $mode took $((SECONDS - start)) s, status $rc"
     grep "^sanitize: $mode: " "$root/build-$mode/sanitize.log" || echo "sanitize: $mode: no test count"
     exit $rc) &
    pids[$mode]=$!
  done
  status=0
  for mode in "$@"; do
    if ! wait "${pids[$mode]}"; then
      status=1
      echo "=== sanitize $mode failed: its output ($root/build-$mode/sanitize.log)"
      cat "$root/build-$mode/sanitize.log"
    fi
  done
  exit $status
fi

mode=$1
# Both build the server and the tests of what it runs; ASan adds the CHD reader's. The host tool
# and the fixture checks (host software, run by the plain build) are left out to keep CI short.
# platform_watchdog_tests is built so that no NOT_BUILT placeholder fails the run; its one test
# is slow and left to the plain build.
server_targets=(link_unit_tests link_line_tests remote_unit_tests disc_unit_test disc_decoder_test monitor_unit_tests platform_unit_tests
                platform_board_tests platform_serving_tests platform_journal_tests platform_watchdog_tests hostlib_test
                hostlib_server_test disc_e2e_test)
case $mode in
  asan) labels='chd|link|remote|disc|monitor|platform|hostlib|e2e'
        targets=(kalvo kalvo-gendisc chd_unit_tests chd_format_tests chd_legacy_tests chd_image_tests
                 chd_error_tests chd_pattern_tests "${server_targets[@]}")
        exclude='^$' ;;
  tsan) labels='link|remote|disc|monitor|platform|hostlib|e2e'
        targets=(kalvo kalvo-gendisc "${server_targets[@]}")
        exclude='^$' ;;
  *) echo "sanitize: unknown mode $mode" >&2; exit 2 ;;
esac
build=${SANITIZE_BUILD_DIR:-$root/build-$mode}
jobs=${SANITIZE_JOBS:-$(nproc)}
# The preset builds at -O1 with line tables: fast enough to build and run, and reports name file
# and line.
cmake -S "$root" --preset "$mode" -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

logs=$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
common=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=$common:log_path=$logs/asan:detect_leaks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=$common:log_path=$logs/ubsan
export TSAN_OPTIONS=$common:log_path=$logs/tsan:second_deadlock_stack=1

status=0
(cd "$build" && run_ctest ctest.log --output-on-failure -j "$jobs" --timeout 600 -L "$labels" -LE slow -E "$exclude") ||
  status=$?
echo "sanitize: $mode: $(test_counts "$build/ctest.log")"
no_skips_as_root "sanitize: $mode" "$build/ctest.log" || status=1

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
  for f in $reports; do
    echo "=== sanitizer report $f"
    cat "$f"
  done
  echo "sanitize: $(echo "$reports" | wc -l) sanitizer report(s) under $logs" >&2
  status=1
fi
[ $status -eq 0 ] && echo "sanitize: $mode clean"
exit $status
