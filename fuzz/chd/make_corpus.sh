#!/usr/bin/env bash
# make_corpus.sh DIR — small seed CHDs for chd_fuzz (and, the CD ones, fuzz_open_path): every
# codec, raw and CD, compressed and uncompressed maps. Kept tiny so the fuzzer mutates structure.
# chdman 0.251 writes some small files it cannot read back itself; those are
# kept too, named unreadable-*, as seeds for the damaged-map paths.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
out=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 4 x 6 hunks of 4096: text, zeros, noise, a repeat of the text, a 0x55 run,
# a four-letter alphabet.
for _ in 1 2 3 4; do
  text=$(printf 'kalvo fuzz seed text line %04d\n' $(seq 1 200))
  printf '%s' "$text" | head -c 4096
  head -c 4096 /dev/zero
  head -c 4096 /dev/urandom
  printf '%s' "$text" | head -c 4096
  head -c 4096 /dev/zero | tr '\0' 'U'
  head -c 4096 /dev/urandom | tr -c 'a-d' 'a'
done >raw.bin
for codec in zlib lzma huff flac none; do
  chdman createraw -i raw.bin -o "$out/raw-$codec.chd" -hs 4096 -us 512 -c $codec -f >/dev/null 2>&1
done

# A 40-sector disc: a mode-1 data track of 20 sectors, an audio track of 20.
{ head -c $((20 * 2352)) /dev/zero; head -c $((20 * 2352)) /dev/urandom; } >disc.bin
cat >disc.cue <<'CUE'
FILE "disc.bin" BINARY
  TRACK 01 MODE1/2352
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    INDEX 01 00:00:20
CUE
for codec in cdzl cdlz cdfl; do
  chdman createcd -i disc.cue -o "$out/cd-$codec.chd" -c $codec -hs 4896 -f >/dev/null 2>&1
done

# Four tracks of every kind (mode 1, mode 2, audio), a stored pregap (INDEX 00), a PREGAP and a
# POSTGAP command, and a one-track mode-1/2048 disc: seeds for the server's open path too.
{ head -c $((10 * 2352)) /dev/urandom; head -c $((8 * 2352)) /dev/zero; head -c $((9 * 2352)) /dev/urandom; } >multi.bin
cat >multi.cue <<'CUE'
FILE "multi.bin" BINARY
  TRACK 01 MODE1/2352
    INDEX 01 00:00:00
    POSTGAP 00:00:02
  TRACK 02 MODE2/2352
    PREGAP 00:00:03
    INDEX 01 00:00:10
  TRACK 03 AUDIO
    INDEX 00 00:00:14
    INDEX 01 00:00:18
  TRACK 04 AUDIO
    INDEX 01 00:00:23
CUE
for codec in cdzl cdlz cdfl none; do
  chdman createcd -i multi.cue -o "$out/cd-multi-$codec.chd" -c $codec -hs 9792 -f >/dev/null 2>&1
done
head -c $((12 * 2048)) /dev/urandom >data.iso
printf 'FILE "data.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n' >iso.cue
chdman createcd -i iso.cue -o "$out/cd-iso.chd" -c cdzl -hs 4896 -f >/dev/null 2>&1
for f in "$out"/*.chd; do
  case $(basename "$f") in unreadable-*) continue ;; esac
  chdman verify -i "$f" >/dev/null 2>&1 || mv -f "$f" "$(dirname "$f")/unreadable-$(basename "$f")"
done
ls -l "$out"
