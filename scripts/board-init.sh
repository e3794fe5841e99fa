#!/bin/busybox sh
# board-init.sh — /init of the emulated board's initramfs (scripts/board-test.sh): mounts the
# kernel's file systems, then takes one shell command a line from the console and answers each
# with its output and "@@DONE status". start_service stands in for systemd's kalvo@.service:
# the server on the line as its standard input and output, started again a second after it ends.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t debugfs debugfs /sys/kernel/debug
exec 0</dev/console 1>/dev/console 2>&1
stty -echo -onlcr
# The boot's messages are on the console; from here only emergencies, so that the kernel's
# warnings do not mix with the answers (dmesg keeps them).
echo 1 >/proc/sys/kernel/printk

# The old settings a server finds and puts back: raw at 115,200 baud, as a getty-free line is.
line_raw() { stty -F "$1" 115200 raw -echo -echoe -echok -echoctl -echoke; }

# start_service DEVICE [USER]: the service loop on DEVICE, the server as USER when given;
# each end is logged in /tmp/service.log with the uptime and the exit status.
start_service() {
  line_raw "$1"
  (
    while :; do
      echo "$(cut -d' ' -f1 /proc/uptime) start" >>/tmp/service.log
      if [ -n "$2" ]; then
        su -s /bin/kalvo "$2" <>"$1" >&0 &
      else
        /bin/kalvo <>"$1" >&0 &
      fi
      server=$!
      case $1 in *ttyS*) wake_mini_uart "$1";; esac
      wait $server
      echo "$(cut -d' ' -f1 /proc/uptime) exit $?" >>/tmp/service.log
      sleep 1
    done
  ) </dev/null >/dev/null 2>&1 &
  echo $! >/tmp/service.pid
}

# qemu's mini UART takes no notice of the divisor latch bit: the divisor's high byte, written
# after the 8250 driver has set the interrupt enables, lands in the interrupt-enable register, and
# at 3,000,000 baud (divisor 10) that turns the receive interrupt off until the driver next
# rewrites the register, when it starts to transmit. One zero byte out after the server's speed
# switch does that, at once, so that the host takes it with the divisor's low byte (which qemu
# sends as data) for one burst of bytes out of step. A board's mini UART has no such fault.
wake_mini_uart() {
  tries=0
  while [ "$(stty -F "$1" speed 2>/dev/null)" != 3000000 ] && [ $tries -lt 500 ]; do
    usleep 10000
    tries=$((tries + 1))
  done
  printf '\0' >"$1"
}

stop_service() {
  kill "$(cat /tmp/service.pid)" 2>/dev/null
  killall kalvo 2>/dev/null
  while pidof kalvo >/dev/null; do usleep 100000; done
  rm -f /tmp/service.pid
}

# The function of GPIO 16 and 17 as the pin controller reads them from GPFSEL1.
pin_functions() {
  grep -E '^pin 1[67] ' /sys/kernel/debug/pinctrl/*gpio*/pins
}

# cpu_times: the server's time on a CPU in nanoseconds, all its threads (schedstat), then the
# system's aggregate cpu line of /proc/stat (clock ticks).
cpu_times() {
  cat /proc/"$(pidof kalvo)"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'
  echo " $(head -n 1 /proc/stat)"
}

echo "@@READY $(uname -r), $(nproc) core(s) online"
while IFS= read -r command; do
  eval "$command"
  echo "@@DONE $?"
done
