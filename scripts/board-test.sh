#!/usr/bin/env bash
# board-test.sh BOARD... — the ARM server on an emulated Raspberry Pi (qemu-system-arm) that runs
# Debian bookworm's own kernel for the board, on the kernel's real UART drivers, with kalvo-host
# on this machine at the other end of the emulated line. BOARD: raspi0 (the Zero: Debian's armel
# "rpi" kernel, the static armel server) or raspi3b (the Pi 3: Debian's arm64 kernel, the arm64
# server).
#
# Each board boots twice at once: once with the server on the PL011 (ttyAMA0) and the console on
# the mini UART, once the other way round (ttyS1, the kernel's 8250_bcm2835aux driver). The Zero
# boots Debian's kernel as shipped (no /dev/gpiomem, a strict /dev/mem) with the packaged overlay
# of the line's UART (packaging/kalvo-*-flow.dts) applied to its tree: on the PL011 the server
# must find RTS/CTS set by the kernel (status 4, banner F), on the mini UART its RTS pin set but
# the AUX register out of reach (status 15). The Pi 3 boots with iomem=relaxed, where the server
# sets the pins through /dev/mem. On each
# line: the track list, a whole small disc (every track kind) verified sector by sector, the
# speed read back in the guest, the statistics, a flush and an open error in raw frames, a quit
# and the new server's banner, the flow-control pins read back from the GPIO registers, a server
# run as an ordinary user, and the minute without input after which the service loop (standing
# in for systemd) starts a new server. The guest kernel's /proc/tty/driver counters are printed;
# any byte they report lost fails the run.
#
# The guest runs on qemu's instruction-counted clock (one instruction a nanosecond, idle time at
# real speed): on the host's clock its only clock-event device is written after the counter has
# passed it whenever the host is busy, and the guest then freezes for minutes.
#
# Debian's packages (.deb), the disc and the initramfs are kept in build/boards/ for the next run.
# KALVO_BOARD_FAULT=speed (a UART clock too slow for 3,000,000 or 2,000,000 baud) or =sector (a
# server built to answer one sector wrong on ARM only) plants a fault, and the run must fail:
# bash scripts/board-test-faults.sh checks that it does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: $0 raspi0|raspi3b..." >&2; exit 2; }
fault=${KALVO_BOARD_FAULT:-}
case $fault in ''|speed|sector) ;; *) echo "board-test: KALVO_BOARD_FAULT is speed or sector" >&2; exit 2;; esac
build=$root/build
cache=$build/boards
start_time=$SECONDS

arch_of() { case $1 in raspi0) echo armel;; raspi3b) echo arm64;; *) return 1;; esac; }
archs=()
for board in "$@"; do
  arch=$(arch_of "$board") || { echo "board-test: unknown board $board (raspi0 or raspi3b)" >&2; exit 2; }
  archs+=("$arch")
done

"$root/scripts/setup.sh" qemu-system-arm device-tree-compiler cpio
"$root/scripts/cross-setup.sh" "${archs[@]}"
"$root/scripts/build.sh" kalvo-host kalvo-gendisc >/dev/null
mkdir -p "$cache/debs"

# ---- what each board boots -------------------------------------------------------------------

# The server for ARCH: the cross build that scripts/cross-test.sh makes (configured here like
# there when it is missing); with the sector fault, a build of its own.
server_build() {
  local arch=$1 dir=$root/build-$1 flags=()
  if [ "$fault" = sector ]; then
    dir=$root/build-$arch-planted
    flags=(-DKALVO_PLANTED_FAULT=ON)
  fi
  if [ ! -f "$dir/CMakeCache.txt" ] || [ ${#flags[@]} -gt 0 ]; then
    cmake -S "$root" --preset "$arch" -B "$dir" "${flags[@]}" >/dev/null
  fi
  cmake --build "$dir" --target kalvo >/dev/null
  echo "$dir/src/kalvo"
}

# Debian's package NAME:ARCH into the cache (kept across runs), its path on standard output. A
# metapackage is followed to the versioned package it depends on, so a new kernel is fetched
# when Debian publishes one.
fetch_deb() {
  local name=$1 arch=$2 deb
  deb=$(find "$cache/debs" -name "${name}_*_${arch}.deb" -print -quit)
  if [ -z "$deb" ]; then
    (cd "$cache/debs" && apt-get download -q "$name:$arch" >/dev/null 2>"$cache/debs/apt.log") || {
      cat "$cache/debs/apt.log" >&2
      return 1
    }
    deb=$(find "$cache/debs" -name "${name}_*_${arch}.deb" -print -quit)
  fi
  [ -n "$deb" ] && echo "$deb"
}
kernel_package() {
  local meta=$1 arch=$2
  apt-cache depends --no-recommends --no-suggests "$meta:$arch" |
    sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1
}

# The libraries a dynamically linked ARCH binary loads, found in Debian's multiarch directories.
shared_libraries() {
  local triplet=$1 binary=$2 seen=" " queue lib path
  queue="$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  queue+=" $(readelf -l "$binary" | sed -n 's/.*interpreter: \/lib\/\(.*\)\]/\1/p')"
  while [ -n "${queue// /}" ]; do
    lib=${queue%% *}
    queue=${queue#"$lib"}
    queue=${queue# }
    [ -n "$lib" ] || continue
    case $seen in *" $lib "*) continue;; esac
    seen+="$lib "
    path=
    for dir in /usr/lib/$triplet /lib/$triplet /usr/$triplet/lib; do
      [ -e "$dir/$lib" ] && { path=$dir/$lib; break; }
    done
    [ -n "$path" ] || { echo "board-test: $lib (needed by $binary) not found" >&2; return 1; }
    echo "$path"
    queue+=" $(readelf -d "$path" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  done
}

# prepare BOARD: fetches, unpacks and patches what BOARD boots into $cache/BOARD: vmlinuz,
# board.dtb (and board-slow-uart.dtb for the speed fault), initrd.gz.
prepare() {
  local board=$1 arch qemu_dtb meta triplet dir kdeb bdeb kernel_dir server lib
  arch=$(arch_of "$board")
  case $board in
    raspi0) meta=linux-image-rpi qemu_dtb=bcm2835-rpi-zero.dtb triplet=arm-linux-gnueabi;;
    raspi3b) meta=linux-image-arm64 qemu_dtb=broadcom/bcm2837-rpi-3-b.dtb triplet=aarch64-linux-gnu;;
  esac
  dir=$cache/$board
  mkdir -p "$dir"
  local pkg
  pkg=$(kernel_package "$meta" "$arch")
  [ -n "$pkg" ] || { echo "board-test: $meta:$arch names no kernel package (apt-get update?)" >&2; return 1; }
  kdeb=$(fetch_deb "$pkg" "$arch")
  bdeb=$(fetch_deb busybox-static "$arch")
  if [ ! -e "$dir/kernel.stamp" ] || [ "$(cat "$dir/kernel.stamp")" != "$kdeb" ]; then
    rm -rf "$dir/kernel"
    dpkg-deb -x "$kdeb" "$dir/kernel"
    echo "$kdeb" >"$dir/kernel.stamp"
  fi
  kernel_dir=$dir/kernel/usr/lib/$pkg
  cp "$dir"/kernel/boot/vmlinuz-* "$dir/vmlinuz"
  cp "$kernel_dir/$qemu_dtb" "$dir/board.dtb"
  rm -f "$dir"/board-*.dtb
  echo "$board: kernel $(basename "$kdeb"), device tree $qemu_dtb"

  # qemu's BCM283x has no power-management block; Linux's driver for it (bcm2835-pm, behind
  # the watchdog node) then faults and the boot panics.
  fdtput -t s "$dir/board.dtb" /soc/watchdog@7e100000 status disabled
  echo "$board: device tree: /soc/watchdog@7e100000 disabled (qemu has no PM block; bcm2835_pm_probe panics)"
  # The mini UART is off in the Zero's tree; both lines are used.
  fdtput -t s "$dir/board.dtb" /soc/serial@7e215040 status okay
  echo "$board: device tree: /soc/serial@7e215040 (mini UART) enabled, for the server or the console"
  # qemu's clock manager starts with the core (VPU) clock off, where the firmware sets it on a
  # board: the mini UART's clock then reads 0 Hz and the 8250 driver divides by it. The mini
  # UART's gate gets a fixed 250 MHz parent instead, the rate enable_uart=1 holds on a Pi 3.
  local vpu
  vpu=$(($(dtc -I dtb -O dts "$dir/board.dtb" 2>/dev/null | sed -n 's/.*phandle = <\(0x[0-9a-f]*\)>.*/\1/p' | sort -u |
    while read -r h; do echo $((h)); done | sort -n | tail -n 1) + 1))
  fdtput -c "$dir/board.dtb" /vpu-clock
  fdtput -t s "$dir/board.dtb" /vpu-clock compatible fixed-clock
  fdtput -t u "$dir/board.dtb" /vpu-clock '#clock-cells' 0
  fdtput -t u "$dir/board.dtb" /vpu-clock clock-frequency 250000000
  fdtput -t u "$dir/board.dtb" /vpu-clock phandle "$vpu"
  fdtput -t u "$dir/board.dtb" /soc/aux@7e215000 clocks "$vpu"
  echo "$board: device tree: /soc/aux@7e215000 clocked by a fixed 250 MHz /vpu-clock (qemu leaves the core clock at 0 Hz)"
  # On the Pi 3 the PL011 carries the Bluetooth chip: with that child node the kernel makes the
  # port a serdev controller, and no ttyAMA0 appears (dtoverlay=disable-bt on a real board).
  if fdtget -l "$dir/board.dtb" /soc/serial@7e201000 2>/dev/null | grep -qx bluetooth; then
    fdtput -r "$dir/board.dtb" /soc/serial@7e201000/bluetooth
    echo "$board: device tree: /soc/serial@7e201000/bluetooth removed (the PL011 as a tty, not Bluetooth)"
  fi
  if [ "$fault" = speed ]; then
    # Planted fault: the PL011 clocked at 1 MHz can do 62,500 baud at most.
    local clocks
    clocks=$(fdtget -t x "$dir/board.dtb" /soc/serial@7e201000 clocks | cut -d' ' -f1-2)
    # shellcheck disable=SC2086
    fdtput -t x "$dir/board.dtb" /soc/serial@7e201000 assigned-clocks $clocks
    fdtput -t u "$dir/board.dtb" /soc/serial@7e201000 assigned-clock-rates 1000000
    echo "$board: planted fault: the PL011's clock set to 1 MHz"
  fi
  if [ "$board" = raspi0 ]; then
    # One tree a line: the two overlays both claim GPIO 14-17, and the kernel gives a pin to one
    # device only.
    local uart overlay
    for uart in pl011 mini; do
      overlay=$([ "$uart" = pl011 ] && echo kalvo-pl011-flow || echo kalvo-mini-uart-flow)
      dtc -@ -q -I dts -O dtb -o "$dir/$overlay.dtbo" "$root/packaging/$overlay.dts"
      fdtoverlay -i "$dir/board.dtb" -o "$dir/board-$uart.dtb" "$dir/$overlay.dtbo"
      echo "$board: device tree for the $uart line: packaging/$overlay.dts applied"
    done
    # On the mini UART's line the PL011 is the console, which needs no pins under qemu: it lets
    # go of GPIO 14/15, which the Zero's tree gives it, for the mini UART to have them.
    fdtput -d "$dir/board-mini.dtb" /soc/serial@7e201000 pinctrl-0
    fdtput -d "$dir/board-mini.dtb" /soc/serial@7e201000 pinctrl-names
    echo "$board: device tree for the mini line: /soc/serial@7e201000 (the console) without pins"
  fi

  server=$(server_build "$arch")
  local rootfs=$dir/rootfs
  rm -rf "$rootfs"
  mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,etc}
  dpkg-deb --fsys-tarfile "$bdeb" | tar -x -C "$rootfs" ./bin/busybox
  cp "$server" "$rootfs/bin/kalvo"
  if [ "$arch" != armel ]; then
    for lib in $(shared_libraries "$triplet" "$server"); do
      mkdir -p "$rootfs/lib/$triplet"
      cp -L "$lib" "$rootfs/lib/$triplet/"
    done
    mkdir -p "$rootfs/lib64" "$rootfs/lib"
    [ "$arch" = arm64 ] && ln -s "$triplet/ld-linux-aarch64.so.1" "$rootfs/lib/ld-linux-aarch64.so.1"
  fi
  cp "$root/scripts/board-init.sh" "$rootfs/init"
  chmod 755 "$rootfs/init"
  printf 'root:x:0:0::/:/bin/sh\nuser:x:1000:1000::/tmp:/bin/sh\n' >"$rootfs/etc/passwd"
  printf 'root:x:0:\nuser:x:1000:\n' >"$rootfs/etc/group"
  (cd "$rootfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$dir/initrd.gz"
}

# A small disc with every track kind (data mode 1 and mode 2, audio with a stored pregap and
# behind an unstored one), made once.
prepare_disc() {
  local disc=$cache/disc
  [ -e "$disc/small.chd" ] && return 0
  rm -rf "$disc"
  mkdir -p "$disc"
  "$build/tests/fixtures/kalvo-gendisc" "$disc" --name small --only disc --shrink 8 >/dev/null
  chdman createcd -i "$disc/small.cue" -o "$disc/small.chd.part" >/dev/null 2>&1
  mv "$disc/small.chd.part" "$disc/small.chd"
}

# ---- one boot: the server on one UART -------------------------------------------------------

# cpu_share SECTORS BEFORE AFTER: the bench row of a whole-disc read from two cpu_times samples
# of the guest. Under icount a guest nanosecond is one instruction, so the server's CPU time a
# sector is its instruction count, and its share of a 1 GHz single-issue core at the line's
# 127.5 sectors a second (3,000,000 baud, 10 bits a byte, 2,353 bytes a reply) follows.
cpu_share() {
  python3 - "$name" "$@" <<'EOF'
import sys
name, sectors, before, after = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), sys.argv[4].split()
TICK_NS, RATE = 1e7, 3_000_000 / 10 / 2353
server = (int(after[0]) - int(before[0])) / sectors
cpu = [int(a) - int(b) for a, b in zip(after[2:], before[2:])]
busy = (sum(cpu) - cpu[3] - cpu[4]) * TICK_NS / sectors
irq = (cpu[5] + cpu[6]) * TICK_NS / sectors
share = lambda ns: 100 * ns * RATE / 1e9
print(f"bench {name}: server {server:,.0f} instructions a sector, {share(server):.1f}% of a 1 GHz "
      f"single-issue core at {RATE:.1f} sectors a second; whole system {share(busy):.1f}% "
      f"({share(busy - server):.1f}% besides the server, {share(irq):.1f}% counted as interrupts), "
      f"over {sectors} sectors")
print(f"bench {name}: caveats: icount (one instruction a nanosecond) models no cache miss or memory "
      f"stall and costs a register access one instruction, so these are lower bounds of a real "
      f"core's time; the system's share is in 10 ms ticks, the server's in nanoseconds")
EOF
}

# run_line BOARD UART LOG: boots BOARD with the server on UART (pl011 or mini), runs the cases,
# writes everything to LOG; the status says whether every case passed.
run_line() (
  local board=$1 uart=$2 log=$3
  # Every case says itself whether it passed; a failing command must not end the run unreported.
  set +e
  exec >"$log" 2>&1
  local dir=$cache/$board work qemu console server_tty console_tty server_label qemu_pid= pty=
  work=$(mktemp -d "${TMPDIR:-/tmp}/kalvo-board-$board-$uart.XXXXXX")
  local passed=0 failed=0
  cleanup() {
    if [ -n "$qemu_pid" ]; then
      kill "$qemu_pid" 2>/dev/null
      sleep 1
      kill -9 "$qemu_pid" 2>/dev/null
      wait "$qemu_pid" 2>/dev/null
    fi
    rm -rf "$work"
    return 0
  }
  trap cleanup EXIT
  # The Zero boots Debian's kernel as shipped: no /dev/gpiomem and a strict /dev/mem, so the pins
  # come from the overlay in the line's tree, and the outcome must say so. The Pi 3 boots with
  # iomem=relaxed, which lets /dev/mem map the GPIO block: the server sets the pins on both
  # lines. Either way they are read back from the GPIO registers.
  local cmdline_extra= dtb=$dir/board.dtb expect_status=
  case $board in raspi0) qemu=qemu-system-arm;; raspi3b) qemu=qemu-system-aarch64 cmdline_extra=" iomem=relaxed";; esac
  [ -e "$dir/board-$uart.dtb" ] && dtb=$dir/board-$uart.dtb
  case $board:$uart in raspi0:pl011) expect_status=4;; raspi0:mini) expect_status=15;; esac
  case $uart in
    pl011) server_tty=ttyAMA0 console_tty=ttyS1 server_label=serial0 console=(-serial pty -serial pipe:"$work/console");;
    mini) server_tty=ttyS1 console_tty=ttyAMA0 server_label=serial1 console=(-serial pipe:"$work/console" -serial pty);;
  esac
  local name="$board $server_tty"
  pass() { passed=$((passed + 1)); echo "PASS $name: $1"; }
  # A failure shows the service loop's record of the server's starts and ends too.
  fail() {
    failed=$((failed + 1))
    echo "FAIL $name: $1"
    [ -z "${pty:-}" ] || guest 10 "cat /tmp/service.log" | sed 's/^/  service: /' || true
  }

  mkfifo "$work/console.in" "$work/console.out"
  exec 7<>"$work/console.in" 8<>"$work/console.out"
  local boot_start=$SECONDS
  "$qemu" -M "$board" -kernel "$dir/vmlinuz" -dtb "$dtb" -initrd "$dir/initrd.gz" \
    -append "console=$console_tty,115200 rdinit=/init panic=-1 loglevel=4$cmdline_extra" \
    -icount shift=0,align=off,sleep=on -display none -monitor none -no-reboot "${console[@]}" \
    >"$work/qemu.log" 2>&1 </dev/null &
  qemu_pid=$!

  # guest TIMEOUT COMMAND: runs COMMAND in the guest's shell, its output on standard output; the
  # status is the command's (124 when no answer came in TIMEOUT seconds).
  guest() {
    local timeout=$1 line status=124 deadline=$((SECONDS + $1))
    shift
    printf '%s\n' "$*" >&7
    while [ $SECONDS -lt $deadline ] && IFS= read -t "$timeout" -r line <&8; do
      line=${line%$'\r'}
      case $line in
        *@@DONE\ *) status=${line##*@@DONE }; break;;
        *) printf '%s\n' "$line";;
      esac
    done
    return "$status"
  }

  local line ready=false
  while IFS= read -t 90 -r line <&8; do
    line=${line%$'\r'}
    printf '%s\n' "$line" >>"$work/boot.log"
    case $line in *@@READY*) ready=true; break;; esac
  done
  if ! $ready; then
    fail "no shell on the console within 90 s of the boot"
    sed 's/^/  boot: /' "$work/boot.log" "$work/qemu.log" | tail -n 40
    echo "result $name: $passed passed, $((failed)) failed"
    return 1
  fi
  echo "$name: booted in $((SECONDS - boot_start)) s ($(sed -n 's/.*@@READY //p' "$work/boot.log"))"
  pty=$(sed -n "s|.*redirected to \(/dev/pts/[0-9]*\) (label $server_label).*|\1|p" "$work/qemu.log")
  [ -n "$pty" ] || { fail "qemu named no pseudo-terminal for the line"; cat "$work/qemu.log"; return 1; }
  # Held open for the whole run: qemu drops what the guest sends while no one has the terminal
  # open, and notices a new opener only at its next one-second poll.
  exec 6<>"$pty"

  local host=(timeout 300 "$build/host/kalvo-host" --device "$pty" --quiet)
  local chd=$cache/disc/small.chd cue=$cache/disc/small.cue out status

  local pins_before
  pins_before=$(guest 10 pin_functions)
  guest 10 "start_service /dev/$server_tty" >/dev/null
  sleep 1

  # The track list; the server started before the host, so there is no banner to wait for.
  local tracks
  if out=$("${host[@]}" info "$chd" 2>&1) && tracks=$(grep -Ec '^ +[0-9]+ (data|audio) ' <<<"$out") && [ "$tracks" = 5 ]; then
    pass "info: $tracks tracks, $(grep -m1 '^open took' <<<"$out")"
  else
    fail "info"; printf '%s\n' "$out"
  fi

  # The whole disc, every sector against the cue/bin it was made from (a re-open of the image).
  local verify_start=$SECONDS cpu_before cpu_after
  status=0
  cpu_before=$(guest 10 cpu_times)
  out=$("${host[@]}" verify "$chd" "$cue" 2>&1) || status=$?
  cpu_after=$(guest 10 cpu_times)
  if [ $status -eq 0 ]; then
    pass "verify: $(grep -m1 '^OK' <<<"$out") in $((SECONDS - verify_start)) s"
    cpu_share "$(sed -n 's/^OK: \([0-9]*\) sectors.*/\1/p' <<<"$out")" "$cpu_before" "$cpu_after"
  else
    fail "verify (status $status)"; printf '%s\n' "$out" | tail -n 20
  fi

  # The speed the guest's driver holds for the server.
  local speed
  speed=$(guest 10 "stty -F /dev/$server_tty speed")
  if [ "$speed" = 3000000 ]; then pass "line speed read back: $speed baud"; else fail "line speed read back: '$speed', not 3000000"; fi

  # The statistics: which UART, the flow-control outcome, nothing lost.
  local stats kind
  kind=$([ "$uart" = pl011 ] && echo 2 || echo 1)
  status=0
  stats=$("${host[@]}" --json stats 2>&1) || status=$?
  if [ $status -eq 0 ] && out=$(python3 -c '
import json, sys
s = json.load(sys.stdin)
lost = s["uart_overruns"]
print("uart kind %d, pins %s (status %d: %s, errno %d), input lost %s, re-requests %d" % (
    s["uart_kind"], "set" if s["pins_set"] else "not set", s["hw_status"], s["hw_status_meaning"],
    s["hw_errno"], "unknown" if lost is None else lost, s["resend_count"]))
want = int(sys.argv[2]) if sys.argv[2] else s["hw_status"]
sys.exit(0 if s["uart_kind"] == int(sys.argv[1]) and lost == 0 and s["hw_status"] == want else 1)' "$kind" "$expect_status" <<<"$stats"); then
    pass "stats: $out"
  else
    fail "stats: ${out:-}"; printf '%s\n' "$stats"
  fi

  # A flush and an open the server cannot read (100 bytes, less than a CHD header) in raw
  # frames, with the answers the protocol gives them: x with the tag, E with code 19.
  exec 5<>"$pty"
  stty -F "$pty" raw -echo
  raw() {
    timeout 0.3 cat <&5 >/dev/null || true
    printf "$1" >&5
    timeout 10 dd bs=1 count="$2" <&5 2>/dev/null | od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //;s/ $//'
  }
  out=$(raw '\x5a\x58\x01\x00\x2a\x83\x00' 4)
  if [ "$out" = "78 01 00 2a" ]; then pass "flush: x tag 2a"; else fail "flush: '$out', not 78 01 00 2a"; fi
  out=$(raw '\x5a\x4f\x04\x00\x64\x00\x00\x00\xb7\x00' 4)
  if [ "$out" = "45 01 00 13" ]; then pass "open of 100 bytes: error 19"; else fail "open of 100 bytes: '$out', not 45 01 00 13"; fi
  exec 5>&-

  # GPIO 16 and 17 as the pin controller reads them from GPFSEL1 while the server runs: switched
  # to the UART's RTS/CTS when the statistics say the pins were set, else as they were.
  local pins_during pins_set
  pins_during=$(guest 10 pin_functions)
  pins_set=$(python3 -c 'import json, sys; print(int(json.load(sys.stdin)["pins_set"]))' <<<"$stats" 2>/dev/null || echo unknown)
  case $pins_set:$uart in
    0:*) [ "$pins_during" = "$pins_before" ] ;;
    1:pl011) grep -q 'pin 16 .*function alt3' <<<"$pins_during" && grep -q 'pin 17 .*function alt3' <<<"$pins_during" ;;
    1:mini) grep -q 'pin 17 .*function alt5' <<<"$pins_during" ;;
    *) false ;;
  esac && pass "GPIO 16, 17 read back ($([ "$pins_set" = 1 ] && echo set || echo untouched)): $(sed 's/.*function \([^ ]*\).*/\1/' <<<"$pins_during" | tr '\n' ' ')" ||
    { fail "GPIO 16, 17 read back, pins set: $pins_set"; printf 'before:\n%s\nduring:\n%s\n' "$pins_before" "$pins_during"; }
  # With an overlay the kernel's pin controller set them at boot, before any server ran.
  if [ -n "$expect_status" ]; then
    local want
    want=$([ "$uart" = pl011 ] && echo alt3 || echo alt5)
    if grep -q "pin 16 .*function $want" <<<"$pins_before" && grep -q "pin 17 .*function $want" <<<"$pins_before"; then
      pass "GPIO 16, 17 in $want from the overlay before the server started"
    else
      fail "GPIO 16, 17 not in $want from the overlay"; printf 'before:\n%s\n' "$pins_before"
    fi
  fi

  # await_banner SECONDS: the banner of a server that starts on the line, as it stands; the
  # bytes before and after it (the pseudo-terminal keeps what came while nobody read) are left.
  await_banner() {
    python3 - "$pty" "$1" <<'EOF'
import os, re, select, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
end, seen = time.monotonic() + float(sys.argv[2]), b""
while time.monotonic() < end:
    if select.select([fd], [], [], max(0, end - time.monotonic()))[0]:
        seen += os.read(fd, 4096)
    found = re.search(rb"\r\nKALVO[0-9]+ [0-9]+[A-Z]\r\n", seen)
    if found:
        print(found.group(0).decode().strip())
        sys.exit(0)
sys.exit(1)
EOF
  }

  # A quit: the service loop starts a new server, whose banner comes at the line's old speed.
  local banner
  status=0
  "${host[@]}" --quit stats >/dev/null 2>&1 || status=$?
  banner=$(await_banner 15) || status=$?
  sleep 0.3
  out=$("${host[@]}" info "$chd" 2>&1) || status=$?
  local letter
  letter=$([ "$pins_set" = 1 ] && echo F || echo N)
  if [ $status -eq 0 ] && [ "$banner" = "KALVO15 3$letter" ]; then
    pass "quit, restart: banner '$banner', the next server serves"
  else
    fail "quit, restart (status $status, banner '${banner:-none}')"; printf '%s\n' "$out"
  fi

  # The server as an ordinary user: no right to the register devices nor to real-time
  # scheduling; it says so and serves. Pins that the device tree set need no right: there the
  # PL011 keeps its flow control.
  guest 20 "stop_service; start_service /dev/$server_tty user" >/dev/null
  local user_banner="KALVO15 3N"
  [ "$expect_status" = 4 ] && user_banner="KALVO15 3F"
  status=0
  banner=$(await_banner 15) || status=$?
  sleep 0.3
  stats=$("${host[@]}" --json stats 2>&1) || status=$?
  out=$("${host[@]}" info "$chd" 2>&1) || status=$?
  if [ $status -eq 0 ] && [ "$banner" = "$user_banner" ] && out=$(python3 -c '
import json, sys
s = json.load(sys.stdin)
print("status %d: %s, errno %d" % (s["hw_status"], s["hw_status_meaning"], s["hw_errno"]))
tree = sys.argv[1] == "4"
sys.exit(0 if (s["hw_status"] == 4 if tree else s["hw_status"] >= 10 and s["hw_errno"] != 0) else 1)' "$expect_status" <<<"$stats"); then
    pass "as an ordinary user: banner '$banner', $out; info served"
  else
    fail "as an ordinary user (status $status, banner '${banner:-none}'): ${out:-}"; printf '%s\n' "$stats"
  fi
  guest 20 "stop_service; start_service /dev/$server_tty" >/dev/null
  await_banner 15 >/dev/null || true
  sleep 0.3

  # A minute without input: the server ends (status 0) and the loop starts the next one.
  local idle_from
  idle_from=$(guest 10 "cut -d' ' -f1 /proc/uptime")
  local waited=0 ended=
  while [ $waited -lt 100 ]; do
    sleep 5
    waited=$((waited + 5))
    ended=$(guest 10 "cat /tmp/service.log" | awk -v from="$idle_from" '$1 > from && $2 == "exit" { print $1, $3; exit }')
    [ -n "$ended" ] && break
  done
  local idle_s=${ended%% *} idle_status=${ended##* }
  if [ -n "$ended" ] && awk -v a="$idle_from" -v b="$idle_s" 'BEGIN { d = b - a; exit !(d >= 59 && d <= 67) }' && [ "$idle_status" = 0 ]; then
    pass "idle end after $(awk -v a="$idle_from" -v b="$idle_s" 'BEGIN { printf "%.1f", b - a }') s without input (status 0)"
  else
    fail "idle end: '${ended:-none within 100 s}' from $idle_from"
    guest 10 "cat /tmp/service.log"
  fi
  sleep 2
  if out=$("${host[@]}" info "$chd" 2>&1); then pass "the next server serves"; else fail "the next server"; printf '%s\n' "$out"; fi

  # The guest kernel's own counters: a byte lost or damaged on the server's line fails.
  local counters port driver
  counters=$(guest 10 'for f in /proc/tty/driver/*; do grep -q " uart:[^u]" "$f" && { echo "${f##*/}"; grep -v "uart:unknown" "$f"; }; done')
  echo "$name: /proc/tty/driver in the guest:"
  sed 's/^/  /' <<<"$counters"
  case $server_tty in
    ttyAMA0) driver=ttyAMA port=0;;
    ttyS1) driver=serial port=1;;
  esac
  local counter_line
  counter_line=$(awk -v d="$driver" -v p="$port:" '
    /^[a-zA-Z_0-9]+$/ { file = $1; next }
    (file == d || (d == "serial" && file == "serial_8250")) && $1 == p { print; exit }' <<<"$counters")
  if [ -z "$counter_line" ]; then
    fail "no counters for $server_tty in /proc/tty/driver"
  elif grep -Eq '(oe|bo|fe|pe|brk):[1-9]' <<<"$counter_line"; then
    fail "bytes lost or damaged on $server_tty: $counter_line"
  else
    pass "driver counters of $server_tty: nothing lost ($(grep -o 'tx:[0-9]* rx:[0-9]*' <<<"$counter_line"))"
  fi

  guest 5 "poweroff -f" >/dev/null || true
  echo "result $name: $passed passed, $failed failed"
  [ $failed -eq 0 ]
)

# ---- the boards -----------------------------------------------------------------------------

prepare_disc
for board in "$@"; do
  prepare "$board"
done
echo "board-test: prepared in $((SECONDS - start_time)) s"

declare -A jobs logs
for board in "$@"; do
  for uart in pl011 mini; do
    logs[$board-$uart]=$(mktemp "${TMPDIR:-/tmp}/kalvo-board-log.XXXXXX")
    run_line "$board" "$uart" "${logs[$board-$uart]}" &
    jobs[$board-$uart]=$!
  done
done
overall=0
passed=0
failed=0
for board in "$@"; do
  for uart in pl011 mini; do
    rc=0
    wait "${jobs[$board-$uart]}" || rc=$?
    cat "${logs[$board-$uart]}"
    read -r p f < <(sed -n 's/^result .*: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "${logs[$board-$uart]}")
    passed=$((passed + ${p:-0}))
    failed=$((failed + ${f:-1}))
    rm -f "${logs[$board-$uart]}"
    [ $rc -eq 0 ] || { overall=1; echo "board-test: $board $uart ended with status $rc"; }
  done
done
echo "board-test: $* in $((SECONDS - start_time)) s"
echo "board-test: $passed passed, $failed failed"
exit $overall
