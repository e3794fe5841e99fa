#!/usr/bin/env bash
# board-test-faults.sh [BOARD] — tests scripts/board-test.sh itself: with each fault it can plant
# (KALVO_BOARD_FAULT: a UART clock too slow for the line's speeds, a server built to answer one
# sector wrong on ARM only), the board test must fail, and on the case that shows the fault.
# Not a CI stage (each run boots the board twice); run it after changing board-test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
board=${1:-raspi0}
status=0
for case in "speed:line speed read back: '[0-9]*', not 3000000" "sector:verify (status 1)"; do
  fault=${case%%:*} expect=${case#*:}
  log=$(mktemp "${TMPDIR:-/tmp}/kalvo-board-fault.XXXXXX")
  rc=0
  KALVO_BOARD_FAULT=$fault bash "$root/scripts/board-test.sh" "$board" >"$log" 2>&1 || rc=$?
  if [ $rc -ne 0 ] && grep -q "^FAIL $board .*: $expect" "$log"; then
    echo "board-test-faults: $fault: caught ($(grep -m1 "^FAIL $board .*: $expect" "$log"))"
  else
    echo "board-test-faults: $fault: NOT caught (board-test status $rc); its output:"
    cat "$log"
    status=1
  fi
  rm -f "$log"
done
exit $status
