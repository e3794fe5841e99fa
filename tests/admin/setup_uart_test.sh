#!/usr/bin/env bash
# setup_uart_test.sh TOOL — kalvo-setup-uart against copies of the boot files of each board
# family in a temporary root (--root), never this machine's: what --check finds, that --dry-run
# changes nothing, what a run changes (and that a second changes nothing), and that --undo gives
# back every file and link as it was. Then the boards and users it must refuse.
set -euo pipefail
tool=$1
failures=0
scratch=$(mktemp -d /tmp/kalvo-setup-uart-test-XXXXXX)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
command -v systemctl >/dev/null || { echo "systemctl is missing: apt-get install systemd (scripts/setup.sh does)"; exit 1; }

fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# Raspberry Pi OS Bookworm's config.txt as written (its comments shortened): sections, and [all] last.
BOOKWORM_CONFIG='# For more options and information see
# http://rptl.io/configtxt
dtparam=audio=on
camera_auto_detect=1
display_auto_detect=1
auto_initramfs=1
dtoverlay=vc4-kms-v3d
max_framebuffers=2
disable_fw_kms_setup=1
arm_64bit=1
disable_overscan=1
arm_boost=1

[cm4]
otg_mode=1

[all]'
# Buster's, on a Pi 1: no sections at all.
BUSTER_CONFIG='# For more options and information see
# http://rpf.io/configtxt
#hdmi_safe=1
dtparam=audio=on'
CONSOLE_CMDLINE='console=serial0,115200 console=tty1 root=PARTUUID=5e3da3da-02 rootfstype=ext4 fsck.repair=yes rootwait quiet splash'
QUIET_CMDLINE='console=tty1 root=PARTUUID=5e3da3da-02 rootfstype=ext4 fsck.repair=yes rootwait quiet splash'
# A board set up by hand already, and one half set up: enable_uart=0 still in force, and
# disable-bt only for another model's section.
SET_UP_CONFIG="$BOOKWORM_CONFIG
enable_uart=1
dtoverlay=disable-bt"
HALF_CONFIG="$BOOKWORM_CONFIG
enable_uart=0

[pi4]
dtoverlay=disable-bt"

# make_board DIR MODEL BOOT CONFIG CMDLINE UNITS PROC_CMDLINE
make_board() {
  local dir=$1 model=$2 boot=$3 config=$4 cmdline=$5 units=$6 proc=$7
  mkdir -p "$dir/proc/device-tree" "$dir/$boot" "$dir/lib/systemd/system" "$dir/etc/systemd/system"
  printf '%s\0' "$model" >"$dir/proc/device-tree/model"
  printf '%s\n' "$config" >"$dir/$boot/config.txt"
  printf '%s\n' "$cmdline" >"$dir/$boot/cmdline.txt"
  [ -z "$proc" ] || printf '%s\n' "$proc" >"$dir/proc/cmdline"
  printf '[Unit]\nDescription=Bluetooth over the UART\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
    >"$dir/lib/systemd/system/hciuart.service"
  printf '[Unit]\nDescription=Serial getty on %%I\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=getty.target\n' \
    >"$dir/lib/systemd/system/serial-getty@.service"
  local unit
  for unit in $units; do
    systemctl --root="$dir" enable "$unit" >/dev/null 2>&1 || fail "cannot enable $unit in the fixture"
  done
}

# Every file and link of a tree with its content or target: two snapshots are equal when the
# tree is.
snapshot() {
  (cd "$1" && find . \( -type f -o -type l \) ! -path ./proc/\* | sort | while read -r f; do
    if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f $(md5sum <"$f" | cut -c1-32)"; fi
  done)
}

# run COMMAND...: its output in $out, its status in $status.
run() {
  status=0
  out=$("$@" 2>&1) || status=$?
}

# The lines a run added to or took from a file, as diff shows them ("> line", "< line"), sorted:
# where diff pairs them off is its own affair.
changed_lines() { diff "$1" "$2" | grep '^[<>]' | sort || true; }

# case: NAME MODEL BOOT CONFIG CMDLINE UNITS PROC_CMDLINE CHANGES
#   CHANGES: the config.txt diff lines a run makes, "|"-separated; "" when set up already.
board_case() {
  case_name=$1
  local model=$2 boot=$3 config=$4 cmdline=$5 units=$6 proc=$7 changes=$8
  local dir=$scratch/$case_name failures_before=$failures
  make_board "$dir" "$model" "$boot" "$config" "$cmdline" "$units" "$proc"
  local before
  before=$(snapshot "$dir")
  cp "$dir/$boot/config.txt" "$scratch/$case_name.config"
  cp "$dir/$boot/cmdline.txt" "$scratch/$case_name.cmdline"
  local held=0
  if [ -n "$changes" ] || [ "$cmdline" != "$QUIET_CMDLINE" ] || [ -n "$units" ] || [ -n "$proc" ]; then
    held=1
  fi

  run "$tool" --root "$dir" --check
  [ "$status" = "$held" ] || fail "--check before: status $status, not $held: $out"

  run "$tool" --root "$dir" --dry-run
  [ "$status" = 0 ] || fail "--dry-run: status $status: $out"
  [ "$(snapshot "$dir")" = "$before" ] || fail "--dry-run changed the tree"
  if [ -n "$changes" ]; then
    grep -q "^+++ $dir/$boot/config.txt (for kalvo)" <<<"$out" || fail "--dry-run shows no diff of config.txt: $out"
  fi

  run "$tool" --root "$dir"
  [ "$status" = 0 ] || fail "run: status $status: $out"
  local wanted_changes
  wanted_changes=$(tr '|' '\n' <<<"$changes" | sort)
  [ "$(changed_lines "$scratch/$case_name.config" "$dir/$boot/config.txt")" = "$wanted_changes" ] ||
    fail "config.txt changed by:
$(changed_lines "$scratch/$case_name.config" "$dir/$boot/config.txt")
instead of:
$wanted_changes"
  [ "$(cat "$dir/$boot/cmdline.txt")" = "$QUIET_CMDLINE" ] || fail "cmdline.txt is now: $(cat "$dir/$boot/cmdline.txt")"
  local unit
  for unit in hciuart.service serial-getty@ttyAMA0.service serial-getty@ttyS0.service; do
    [ "$(systemctl --root="$dir" is-enabled "$unit" 2>/dev/null)" != enabled ] || fail "$unit still enabled"
  done
  if [ "$held" = 1 ] && { [ -n "$changes" ] || [ "$cmdline" != "$QUIET_CMDLINE" ]; }; then
    grep -q "reboot needed" <<<"$out" || fail "no word of a reboot: $out"
    [ -n "$changes" ] || [ ! -e "$dir/$boot/config.txt.kalvo-backup" ] || fail "a backup of an unchanged config.txt"
    if [ -n "$changes" ]; then
      cmp -s "$dir/$boot/config.txt.kalvo-backup" "$scratch/$case_name.config" || fail "config.txt's backup is not the old file"
    fi
  else
    grep -q "set up for kalvo already" <<<"$out" || fail "a set-up board is not said to be: $out"
    [ "$(snapshot "$dir")" = "$before" ] || fail "a run on a set-up board changed the tree"
  fi
  local after
  after=$(snapshot "$dir")

  run "$tool" --root "$dir"
  [ "$status" = 0 ] && grep -q "set up for kalvo already" <<<"$out" || fail "second run: status $status: $out"
  [ "$(snapshot "$dir")" = "$after" ] || fail "a second run changed the tree"

  run "$tool" --root "$dir" --check
  if [ -n "$proc" ]; then
    [ "$status" = 1 ] && grep -q "running kernel has its console on the line" <<<"$out" ||
      fail "--check after, with the old kernel running: status $status: $out"
  else
    [ "$status" = 0 ] && grep -q "^free: " <<<"$out" || fail "--check after: status $status: $out"
  fi

  run "$tool" --root "$dir" --undo
  [ "$status" = 0 ] || fail "--undo: status $status: $out"
  [ "$(snapshot "$dir")" = "$before" ] || fail "--undo left the tree changed:
$(diff <(echo "$before") <(snapshot "$dir"))"
  [ "$failures" != "$failures_before" ] || echo "ok [$case_name]"
}

added_radio='> # kalvo: the UART on GPIO 14/15 for kalvo (kalvo-setup-uart)|> enable_uart=1|> dtoverlay=disable-bt'
added_plain='> # kalvo: the UART on GPIO 14/15 for kalvo (kalvo-setup-uart)|> enable_uart=1'
board_case pi1-buster "Raspberry Pi Model B Rev 2" boot "$BUSTER_CONFIG" "$CONSOLE_CMDLINE" \
  "serial-getty@ttyAMA0.service" "" "$added_plain"
board_case zero "Raspberry Pi Zero Rev 1.3" boot/firmware "$BOOKWORM_CONFIG" "$CONSOLE_CMDLINE" "" "" "$added_plain"
board_case zero-w "Raspberry Pi Zero W Rev 1.1" boot/firmware "$BOOKWORM_CONFIG" "$CONSOLE_CMDLINE" \
  "hciuart.service serial-getty@ttyS0.service" "" "$added_radio"
board_case pi3 "Raspberry Pi 3 Model B Plus Rev 1.3" boot/firmware "$BOOKWORM_CONFIG" "$CONSOLE_CMDLINE" \
  "hciuart.service serial-getty@ttyS0.service" "$CONSOLE_CMDLINE" "$added_radio"
board_case pi4 "Raspberry Pi 4 Model B Rev 1.4" boot/firmware "$BOOKWORM_CONFIG" "$CONSOLE_CMDLINE" \
  "hciuart.service" "" "$added_radio"
board_case set-up "Raspberry Pi 4 Model B Rev 1.4" boot/firmware "$SET_UP_CONFIG" "$QUIET_CMDLINE" "" "" ""
board_case half-set-up "Raspberry Pi 3 Model B Rev 1.2" boot/firmware "$HALF_CONFIG" "$QUIET_CMDLINE" \
  "serial-getty@ttyS0.service" "" \
  "< enable_uart=0|> enable_uart=1|> [all]|> # kalvo: the UART on GPIO 14/15 for kalvo (kalvo-setup-uart)|> dtoverlay=disable-bt"

# Refusals: each leaves the tree as it was, with a clear word and its status.
refusal() {
  case_name=$1
  local want_status=$2 want_words=$3 dir=$4 failures_before=$failures
  shift 4
  local before
  before=$(snapshot "$dir")
  run "$@"
  [ "$status" = "$want_status" ] && grep -q "$want_words" <<<"$out" ||
    fail "status $status, not $want_status with \"$want_words\": $out"
  [ "$(snapshot "$dir")" = "$before" ] || fail "the tree changed"
  ! ls "$dir"/boot/firmware/*.kalvo-new >/dev/null 2>&1 || fail "a half-written file is left"
  [ "$failures" != "$failures_before" ] || echo "ok [$case_name]"
}
make_board "$scratch/pi5" "Raspberry Pi 5 Model B Rev 1.0" boot/firmware "$BOOKWORM_CONFIG" "$CONSOLE_CMDLINE" "" ""
refusal pi5 2 "RP1" "$scratch/pi5" "$tool" --root "$scratch/pi5"
make_board "$scratch/pc" "QEMU Standard PC" boot/firmware "$BOOKWORM_CONFIG" "$CONSOLE_CMDLINE" "" ""
refusal unknown-board 2 "unknown board model" "$scratch/pc" "$tool" --root "$scratch/pc"
refusal bad-argument 2 "unknown argument" "$scratch/pc" "$tool" --root "$scratch/pc" --force
mkdir -p "$scratch/empty"
refusal no-model 2 "cannot read the board model" "$scratch/empty" "$tool" --root "$scratch/empty"
make_board "$scratch/user" "Raspberry Pi 4 Model B Rev 1.4" boot/firmware "$BOOKWORM_CONFIG" "$CONSOLE_CMDLINE" "" ""
if [ "$(id -u)" -eq 0 ]; then
  refusal ordinary-user 3 "run as root" "$scratch/user" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$tool" --root "$scratch/user"
  # An ordinary user may look.
  case_name=ordinary-user-check
  run_as_nobody_status=0
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$tool" --root "$scratch/user" --check >/dev/null 2>&1 ||
    run_as_nobody_status=$?
  [ "$run_as_nobody_status" = 1 ] || fail "--check as nobody: status $run_as_nobody_status"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "all cases passed"
