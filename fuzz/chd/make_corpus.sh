#!/usr/bin/env bash
# make_corpus.sh DIR — small seed CHDs for chd_fuzz: every codec, raw and CD,
# compressed and uncompressed maps. Kept tiny so the fuzzer mutates structure.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
out=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 6 hunks of 4096: text, zeros, noise, a repeat of the text, a 0x55 run, a ramp.
{
  yes 'kalvo fuzz seed text line' | head -c 4096
  head -c 4096 /dev/zero
  head -c 4096 /dev/urandom
  yes 'kalvo fuzz seed text line' | head -c 4096
  head -c 4096 /dev/zero | tr '\0' 'U'
  for i in $(seq 0 255); do printf "\\$(printf %03o $((i % 256)))"; done | head -c 256
  head -c 3840 /dev/zero
} >raw.bin
for codec in zlib lzma huff flac none; do
  chdman createraw -i raw.bin -o "$out/raw-$codec.chd" -hs 4096 -us 512 -c $codec -f >/dev/null 2>&1
done

# An 8-sector disc: one mode-1 data track of 4 sectors, one audio track of 4.
head -c $((4 * 2352)) /dev/urandom >audio.bin
{ head -c $((4 * 2352)) /dev/zero; cat audio.bin; } >disc.bin
cat >disc.cue <<'CUE'
FILE "disc.bin" BINARY
  TRACK 01 MODE1/2352
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    INDEX 01 00:00:04
CUE
for codec in cdzl cdlz cdfl; do
  chdman createcd -i disc.cue -o "$out/cd-$codec.chd" -c $codec -hs 4896 -f >/dev/null 2>&1
done
ls -l "$out"
