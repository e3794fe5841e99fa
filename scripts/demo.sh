#!/usr/bin/env bash
# demo.sh — sees kalvo serve a disc before any host device exists.
#
# Installs what is missing, builds, generates a sample multi-track disc (data, mode 2, audio with
# and without stored pregaps), compresses it with chdman, then lets kalvo-host play the host: it
# starts the server on a pseudo-terminal in a sandbox, shows the track list, and compares every
# sector the server sends with the sample disc. Exits non-zero when anything fails.
#
# DEMO_BUILD_DIR=dir uses (and builds) another build directory instead of build/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${DEMO_BUILD_DIR:-$root/build}

source "$root/scripts/script-lib.sh"
step() { printf '\n== %s\n' "$*"; }

step "installing what is missing"
"$root/scripts/setup.sh"

step "building"
# The build's output (the compiler's errors among it) is shown only when it fails.
if [ -n "${DEMO_BUILD_DIR:-}" ]; then
  quietly "demo: configuring $build" cmake -S "$root" --preset default -B "$build"
  quietly "demo: building $build" cmake --build "$build" -j "$(nproc)"
else
  quietly "demo: building build/ (scripts/build.sh)" "$root/scripts/build.sh"
fi
server=$build/src/kalvo
host=$build/host/kalvo-host
gendisc=$build/tests/fixtures/kalvo-gendisc
for f in "$server" "$host" "$gendisc"; do
  [ -x "$f" ] || { echo "demo: $f was not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvo-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

step "making a sample disc and its CHD"
"$gendisc" "$work" --name sample --only disc --scale 4 >/dev/null
quietly "demo: chdman createcd" chdman createcd -i "$work/sample.cue" -o "$work/sample.chd"
chdman verify -i "$work/sample.chd" >/dev/null 2>&1 ||
  { echo "demo: chdman made a CHD it cannot read back; run the demo again" >&2; exit 1; }
printf 'sample disc: %s bytes, its CHD: %s bytes\n' \
  "$(stat -c %s "$work/sample.bin")" "$(stat -c %s "$work/sample.chd")"

step "kalvo-host info (the server reads the CHD through the line and answers with its tracks)"
"$host" --spawn "$server" --quiet info "$work/sample.chd"

step "kalvo-host verify (every sector, and 500 at random, against the sample disc)"
status=0
"$host" --spawn "$server" --quiet --stats verify "$work/sample.chd" "$work/sample.cue" --random 500 ||
  status=$?

echo
if [ "$status" -eq 0 ]; then
  echo "demo: kalvo served every sector exactly as the sample disc holds it"
else
  echo "demo: verification FAILED (kalvo-host exit status $status)" >&2
fi
exit "$status"
