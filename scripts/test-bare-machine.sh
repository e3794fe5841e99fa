#!/usr/bin/env bash
# test-bare-machine.sh — the suite once more on a machine that lacks what a Linux machine may lack,
# so that no test comes to lean on a file of the machine it runs on. Runs as root on a tree that
# scripts/test.sh has built (its fixtures included), in a private mount namespace where
#   - /proc/tty/driver is empty (no 8250 driver file under any name, no PL011 one),
#   - there is no /dev/mem, /dev/gpiomem or /proc/sys/kernel/printk (each directory covered by a
#     copy of itself without them),
# in another time zone, with no standard input. The slow watchdog test is left to the native run. No
# test may fail or skip: every fake a test needs, the test makes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ctest-lib.sh"
build=${KALVO_BUILD_DIR:-$root/build}
[ "$(id -u)" -eq 0 ] || { echo "test-bare-machine: needs root (for its mount namespace)" >&2; exit 2; }
[ -d "$build/fixtures/chd" ] || { echo "test-bare-machine: no fixtures in $build; run scripts/test.sh first" >&2; exit 2; }

if [ "${1:-}" != --inside ]; then
  exec unshare --mount --propagation private bash "$0" --inside
fi

# Copies live on a tmpfs of this namespace only, so nothing is left behind on the disk.
copies=$(mktemp -d "${TMPDIR:-/tmp}/kalvo-bare.XXXXXX")
mount -t tmpfs -o mode=0755 kalvo-bare "$copies"

# without PATH... — covers each PATH's directory with a copy of itself (every other entry bound
# back from the original) that lacks PATH.
without() {
  local path dir name copy entry
  for path in "$@"; do
    [ -e "$path" ] || continue
    dir=$(dirname "$path")
    name=$(basename "$path")
    copy=$(mktemp -d "$copies/copy.XXXXXX")
    for entry in "$dir"/* "$dir"/.[!.]*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      [ "$(basename "$entry")" = "$name" ] && continue
      if [ -L "$entry" ]; then
        cp -P "$entry" "$copy/"
      elif [ -d "$entry" ]; then
        mkdir "$copy/$(basename "$entry")"
        mount --rbind "$entry" "$copy/$(basename "$entry")"
      else
        : >"$copy/$(basename "$entry")"
        mount --bind "$entry" "$copy/$(basename "$entry")"
      fi
    done
    chmod --reference="$dir" "$copy"
    mount --rbind "$copy" "$dir"
  done
}

[ -d /proc/tty/driver ] && mount -t tmpfs -o mode=0500 kalvo-bare /proc/tty/driver
without /dev/mem /dev/gpiomem /proc/sys/kernel/printk
for path in /dev/mem /dev/gpiomem /proc/sys/kernel/printk /proc/tty/driver/serial \
  /proc/tty/driver/serial_8250 /proc/tty/driver/ttyAMA; do
  [ ! -e "$path" ] || { echo "test-bare-machine: $path is still there" >&2; exit 1; }
done
echo "test-bare-machine: /proc/tty/driver empty; no /dev/mem, /dev/gpiomem, /proc/sys/kernel/printk"

cd "$build"
mkdir -p Testing/bare
status=0
TZ=Pacific/Chatham run_ctest Testing/bare/ctest.log --output-on-failure -j "$(nproc)" --timeout 600 \
  -LE slow -FS chd_images </dev/null || status=$?
echo "test-bare-machine: $(test_counts Testing/bare/ctest.log)"
no_skips "test-bare-machine: on a machine without those files no test may skip" Testing/bare/ctest.log ||
  status=1
exit $status
