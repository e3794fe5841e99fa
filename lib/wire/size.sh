#!/usr/bin/env bash
# size.sh — builds the C codec for a Cortex-M0 (arm-none-eabi-gcc, installed when missing) and
# prints its code (text) and RAM (data + bss) size, its largest stack frame, the parser struct's
# size and the buffer it needs. Without that toolchain (and no way to install it) it uses the
# Linux ARM cross compiler with -ffreestanding -nostdlib. Fails if the object needs any symbol from outside.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! command -v arm-none-eabi-gcc >/dev/null && [ "${KALVO_NO_INSTALL:-0}" != 1 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends gcc-arm-none-eabi \
    >/dev/null || true
fi
warnings=(-Wall -Wextra -Werror -std=c99 -pedantic)
if command -v arm-none-eabi-gcc >/dev/null; then
  prefix=arm-none-eabi-
  flags=(-mcpu=cortex-m0 -mthumb -Os -ffreestanding "${warnings[@]}")
elif command -v arm-linux-gnueabihf-gcc >/dev/null; then
  prefix=arm-linux-gnueabihf-
  flags=(-Os -ffreestanding -nostdlib "${warnings[@]}")
else
  echo "size.sh: no ARM cross compiler" >&2
  exit 1
fi

"${prefix}gcc" "${flags[@]}" -fstack-usage -c "$here/kalvo_wire.c" -o "$work/kalvo_codec.o"
# sizeof as a symbol size, so nothing has to run on the target.
printf '#include "kalvo_wire.h"\nkalvo_parser kalvo_parser_size_probe;\n' >"$work/probe.c"
"${prefix}gcc" "${flags[@]}" -I"$here" -c "$work/probe.c" -o "$work/probe.o"

undefined=$("${prefix}nm" -u "$work/kalvo_codec.o")
if [ -n "$undefined" ]; then
  echo "size.sh: the codec needs symbols from outside:" >&2
  echo "$undefined" >&2
  exit 1
fi
read -r text data bss _ < <("${prefix}size" "$work/kalvo_codec.o" | tail -1)
parser=$(( 16#$("${prefix}nm" -S "$work/probe.o" | awk '/kalvo_parser_size_probe/ {print $2}') ))
echo "compiler: ${prefix}gcc ${flags[*]}"
echo "code (text): $text bytes"
echo "RAM (data + bss): $((data + bss)) bytes"
# Each line of the .su file: file:line:column:function, bytes, kind.
stack=$(sort -t$'\t' -k2 -n "$work/kalvo_codec.su" | tail -1 |
  awk -F'\t' '{ n = split($1, where, ":"); print $2 " bytes (" where[n] ")" }')
echo "largest stack frame: $stack"
echo "parser struct: $parser bytes, plus its buffer of 2362 bytes (KALVO_PARSER_BUFFER)"
