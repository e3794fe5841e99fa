#!/usr/bin/env bash
# make-vectors.sh [BUILD_DIR] — regenerates the test vectors in this directory: the tiny disc,
# its CHD (tiny.chd) and the recorded session (session.json).
#
# The disc is cut from kalvo-gendisc's two-track disc: the first 20 frames of its MODE1/2352
# track and 10 frames of its audio track behind a PREGAP of 2 frames that the file does not
# hold. chdman compresses it; kalvo-record-vectors then runs the real server in its
# sandbox against the host library, checks every sector reply against the disc and writes what
# crossed the line. Everything is written under a temporary name and renamed when complete.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath "${1:-$root/build}")
gendisc=$build/tests/fixtures/kalvo-gendisc
recorder=$build/tests/hostlib/kalvo-record-vectors
server=$build/src/kalvo
for f in "$gendisc" "$recorder" "$server"; do
  [ -x "$f" ] || { echo "make-vectors: $f is not built (cmake --build $build)" >&2; exit 1; }
done
command -v chdman >/dev/null || { echo "make-vectors: chdman is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvo-vectors.XXXXXX")
trap 'rm -rf "$work"' EXIT

DATA_FRAMES=20
AUDIO_FRAMES=10
"$gendisc" "$work/src" --name two --only disc --tracks 2 >/dev/null
# Track 2 of the generated disc begins at its INDEX 01 in the cue.
audio_at=$(awk '/INDEX 01/ { split($3, t, ":"); at = (t[1] * 60 + t[2]) * 75 + t[3] } END { print at }' \
  "$work/src/two.cue")
{
  dd if="$work/src/two.bin" bs=2352 count=$DATA_FRAMES status=none
  dd if="$work/src/two.bin" bs=2352 skip="$audio_at" count=$AUDIO_FRAMES status=none
} >"$work/tiny.bin"
cat >"$work/tiny.cue" <<CUE
FILE "tiny.bin" BINARY
  TRACK 01 MODE1/2352
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    PREGAP 00:00:02
    INDEX 01 00:00:$(printf %02d $DATA_FRAMES)
CUE

# Two frames a hunk: with its default 8-frame hunks chdman 0.251 wrote this disc as a CHD that
# it could not read back (as every disc of under about a dozen hunks tried); 16 hunks it reads.
chdman createcd -i "$work/tiny.cue" -o "$work/tiny.chd" -hs 4896 >"$work/chdman.log" 2>&1 ||
  { cat "$work/chdman.log" >&2; echo "make-vectors: chdman createcd failed" >&2; exit 1; }
chdman verify -i "$work/tiny.chd" >>"$work/chdman.log" 2>&1 ||
  { echo "make-vectors: chdman made a CHD it cannot read back; run again" >&2; exit 1; }

"$recorder" "$server" "$work/tiny.chd" "$work/tiny.cue" "$work/session.json"

cp "$work/tiny.chd" "$here/tiny.chd.tmp" && mv -f "$here/tiny.chd.tmp" "$here/tiny.chd"
cp "$work/session.json" "$here/session.json.tmp" && mv -f "$here/session.json.tmp" "$here/session.json"
printf 'make-vectors: tiny.chd %s bytes, session.json %s bytes\n' \
  "$(stat -c %s "$here/tiny.chd")" "$(stat -c %s "$here/session.json")"
