#!/usr/bin/env bash
# console_level_test.sh HELPER — the console level helper of kalvo-console.service on a file in
# place of /proc/sys/kernel/printk: lower keeps the level found and sets 1, a second lower keeps
# the first one's level, restore puts it back once.
set -euo pipefail
helper=$1
scratch=$(mktemp -d /tmp/kalvo-console-level-test-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export KALVO_PRINTK=$scratch/printk RUNTIME_DIRECTORY=$scratch/run
mkdir "$RUNTIME_DIRECTORY"
printf '4\t4\t1\t7\n' >"$KALVO_PRINTK"
fail() { echo "FAIL: $*"; exit 1; }
level() { read -r first _ <"$KALVO_PRINTK"; echo "$first"; }

"$helper" lower
[ "$(level)" = 1 ] || fail "lower left level $(level)"
"$helper" lower
[ "$(level)" = 1 ] || fail "a second lower left level $(level)"
"$helper" restore
[ "$(level)" = 4 ] || fail "restore gave level $(level), not the 4 found before the first lower"
echo 6 >"$KALVO_PRINTK"
"$helper" restore
[ "$(level)" = 6 ] || fail "a second restore changed the level to $(level)"
status=0
"$helper" frobnicate 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "an unknown action: status $status"
echo "console level helper: lower, lower, restore, restore as they should"
