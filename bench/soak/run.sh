#!/usr/bin/env bash
# run.sh [SECONDS] — the fault soak: builds into build/ (or SOAK_BUILD_DIR), makes two discs of the
# same layout with different bytes and their CHDs (padded to one size, so that a swap is a
# same-size re-open), and runs kalvo-soak against the real server for SECONDS (default 120) over
# a line paced at 3,000,000 baud. Prints one table; exits non-zero on a wrong sector, a zero fill
# while the host answered, or a stall.
#
# A swap between two -c none images of the same size is part of it; SOAK_NONE_SWAP=0 leaves it out.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-120}
build=${SOAK_BUILD_DIR:-$root/build}
source "$root/scripts/script-lib.sh"
if [ -z "${SOAK_BUILD_DIR:-}" ]; then
  "$root/scripts/setup.sh"
  quietly "soak: building build/ (scripts/build.sh)" "$root/scripts/build.sh"
fi
for f in "$build/src/kalvo" "$build/tests/fixtures/kalvo-gendisc" "$build/bench/soak/kalvo-soak"; do
  [ -x "$f" ] || { echo "soak: $f was not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvo-soak.XXXXXX")
trap 'rm -rf "$work"' EXIT
gendisc=$build/tests/fixtures/kalvo-gendisc
"$gendisc" "$work" --name a --only disc >/dev/null
"$gendisc" "$work" --name b --only disc --variant 3 >/dev/null
for d in a b; do
  quietly "soak: chdman createcd of $d" chdman createcd -i "$work/$d.cue" -o "$work/$d.chd"
  chdman verify -i "$work/$d.chd" >/dev/null 2>&1 || { echo "soak: chdman made an unreadable $d.chd; run again" >&2; exit 1; }
  quietly "soak: chdman createcd -c none of $d" chdman createcd -i "$work/$d.cue" -o "$work/$d-none.chd" -c none
done
# Bytes after the last hunk are never read; padding makes the two compressed images one size.
size=$(stat -c %s "$work/a.chd")
[ "$(stat -c %s "$work/b.chd")" -gt "$size" ] && size=$(stat -c %s "$work/b.chd")
truncate -s "$size" "$work/a.chd" "$work/b.chd"

none=()
[ "${SOAK_NONE_SWAP:-1}" = 1 ] && none=(--none-a "$work/a-none.chd" --none-b "$work/b-none.chd")
"$build/bench/soak/kalvo-soak" --server "$build/src/kalvo" --seconds "$seconds" --seed "${SOAK_SEED:-$RANDOM}" \
  --cue-a "$work/a.cue" --chd-a "$work/a.chd" --cue-b "$work/b.cue" --chd-b "$work/b.chd" "${none[@]}"
