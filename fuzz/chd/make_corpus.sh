#!/usr/bin/env bash
# make_corpus.sh DIR — small seed CHDs for chd_fuzz: every codec, raw and CD,
# compressed and uncompressed maps. Kept tiny so the fuzzer mutates structure.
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
for f in "$out"/*.chd; do
  case $(basename "$f") in unreadable-*) continue ;; esac
  chdman verify -i "$f" >/dev/null 2>&1 || mv -f "$f" "$(dirname "$f")/unreadable-$(basename "$f")"
done
ls -l "$out"
