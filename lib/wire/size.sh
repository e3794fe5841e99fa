#!/usr/bin/env bash
# size.sh — builds the wire library for a Cortex-M0 (arm-none-eabi-gcc, installed when missing)
# and prints its code (text) and RAM (data + bss) size, the code a host alone keeps of it (a link
# with --gc-sections of every host-direction function and nothing of the server's side), its
# largest stack frame, the parser struct's size and the buffer it needs. Without that toolchain (and no way to install it) it uses the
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
  flags=(-mcpu=cortex-m0 -mthumb -Os -ffreestanding -ffunction-sections -fdata-sections "${warnings[@]}")
elif command -v arm-linux-gnueabihf-gcc >/dev/null; then
  prefix=arm-linux-gnueabihf-
  flags=(-Os -ffreestanding -nostdlib -ffunction-sections -fdata-sections "${warnings[@]}")
else
  echo "size.sh: no ARM cross compiler" >&2
  exit 1
fi

"${prefix}gcc" "${flags[@]}" -fstack-usage -c "$here/kalvo_wire.c" -o "$work/kalvo_wire.o"
# sizeof as a symbol size, so nothing has to run on the target.
printf '#include "kalvo_wire.h"\nkalvo_parser kalvo_parser_size_probe;\n' >"$work/probe.c"
"${prefix}gcc" "${flags[@]}" -I"$here" -c "$work/probe.c" -o "$work/probe.o"

undefined=$("${prefix}nm" -u "$work/kalvo_wire.o")
if [ -n "$undefined" ]; then
  echo "size.sh: the wire library needs symbols from outside:" >&2
  echo "$undefined" >&2
  exit 1
fi
read -r text data bss _ < <("${prefix}size" "$work/kalvo_wire.o" | tail -1)

# A host's link: every function of the host direction kept alive, the server's encoders (and the
# inbound frame decoder a server uses) left for the linker to drop.
host_api=(kalvo_checksum kalvo_encode_frame kalvo_encode_open kalvo_encode_read_sector
  kalvo_encode_checked_read kalvo_encode_flush kalvo_encode_stats kalvo_encode_quit
  kalvo_encode_file_data kalvo_parser_init kalvo_parser_reset kalvo_parser_feed
  kalvo_decode_banner kalvo_decode_track_list kalvo_decode_file_request kalvo_decode_open_error
  kalvo_decode_flush_ack kalvo_decode_stats kalvo_crc32 kalvo_decode_checked_reply
  kalvo_tracker_init kalvo_tracker_in_flight kalvo_tracker_send kalvo_tracker_reply
  kalvo_tracker_lost kalvo_tracker_abandon kalvo_answer_begin kalvo_answer_done
  kalvo_answer_piece kalvo_answer_next)
{
  printf '#include "kalvo_wire.h"\ntypedef void (*api_fn)(void);\nconst api_fn kalvo_host_api[] = {\n'
  printf '  (api_fn)%s,\n' "${host_api[@]}"
  printf '};\nvoid kalvo_host_entry(void) {}\n'
} >"$work/host.c"
"${prefix}gcc" "${flags[@]}" -I"$here" -c "$work/host.c" -o "$work/host.o"
"${prefix}gcc" "${flags[@]}" -nostdlib -Wl,--gc-sections -Wl,-e,kalvo_host_entry \
  -Wl,--require-defined=kalvo_host_api -o "$work/host.elf" "$work/host.o" "$work/kalvo_wire.o"
# The kept functions and constant tables of the library, the probe's own two symbols left out.
host_text=0
while read -r _ size kind name; do
  case "$kind:$name" in
  [tTrR]:kalvo_host_api | [tTrR]:kalvo_host_entry) ;;
  [tTrR]:*) host_text=$((host_text + 16#$size)) ;;
  esac
done < <("${prefix}nm" -S "$work/host.elf" | awk 'NF == 4')
parser=$(( 16#$("${prefix}nm" -S "$work/probe.o" | awk '/kalvo_parser_size_probe/ {print $2}') ))
echo "compiler: ${prefix}gcc ${flags[*]}"
echo "code (text): $text bytes"
echo "host-only link (--gc-sections): $host_text bytes of code and constants"
echo "RAM (data + bss): $((data + bss)) bytes"
# Each line of the .su file: file:line:column:function, bytes, kind.
stack=$(sort -t$'\t' -k2 -n "$work/kalvo_wire.su" | tail -1 |
  awk -F'\t' '{ n = split($1, where, ":"); print $2 " bytes (" where[n] ")" }')
echo "largest stack frame: $stack"
echo "parser struct: $parser bytes, plus its buffer of 2362 bytes (KALVO_PARSER_BUFFER)"
