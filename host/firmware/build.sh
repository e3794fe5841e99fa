#!/usr/bin/env bash
# build.sh GCC OUTPUT.elf — builds the reference host firmware for the BBC micro:bit (nRF51822,
# Cortex-M0) with arm-none-eabi-gcc, freestanding (no libc: the codec and the host need none), and prints
# what it takes of the part: flash (code, constants and the data's initial values) and RAM
# (data, zeroed data and the stack the linker script reserves).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
gcc=${1:?usage: build.sh GCC OUTPUT.elf}
out=${2:?usage: build.sh GCC OUTPUT.elf}
prefix=${gcc%gcc}
flags=(-mcpu=cortex-m0 -mthumb -Os -g -std=c99 -pedantic -Wall -Wextra -Werror -ffreestanding
  -ffunction-sections -fdata-sections -nostdlib)
tmp=$out.tmp
"$gcc" "${flags[@]}" -I"$here/../../lib/wire" -T "$here/nrf51_microbit.ld" -Wl,--gc-sections \
  -Wl,-Map="$out.map" -o "$tmp" \
  "$here/nrf51_microbit.c" "$here/semihost.c" "$here/fw_host.c" "$here/fw_cache.c" "$here/../../lib/wire/kalvo_wire.c" -lgcc
mv -f "$tmp" "$out"
section() { "${prefix}size" -A "$out" | awk -v name="$1" '$1 == name {print $2}'; }
text=$(section .text) data=$(section .data) bss=$(section .bss) stack=$(section .stack)
echo "firmware: $out"
echo "flash: $((text + data)) bytes (code and constants $text, initial data $data)"
echo "RAM: $((data + bss + stack)) bytes (data $data, zeroed $bss, stack $stack)"
