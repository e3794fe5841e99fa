#!/usr/bin/env bash
# run.sh [BUILD_DIR] [--only codecs|paced|random|open|compare ...] [--repeats N]
# Builds what the end-to-end benchmark needs, makes the fixtures, prints the tables.
# The compare table sets this tree's server beside the one built from KALVO_BEFORE_REF
# (default: where this branch left main; "none" skips it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-bench}
[ $# -gt 0 ] && shift
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target kalvo kalvo-bench-e2e kalvo-gendisc >/dev/null
fixtures=$build/fixtures
bash "$root/tests/fixtures/make_chds.sh" "$fixtures" "$build/tests/fixtures/kalvo-gendisc" >/dev/null
work=$(mktemp -d /tmp/kalvo-bench-XXXXXX)
before_ref=${KALVO_BEFORE_REF:-$(git -C "$root" merge-base HEAD main 2>/dev/null || echo none)}
cleanup() {
  if [ -d "$work/before-src" ]; then git -C "$root" worktree remove --force "$work/before-src" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
before=()
if [ "$before_ref" != none ]; then
  git -C "$root" worktree add --detach -q "$work/before-src" "$before_ref"
  cmake -S "$work/before-src" -B "$work/before-build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/before-build" --target kalvo >/dev/null
  before=(--before "$work/before-build/src/kalvo")
  echo "before: $before_ref $(git -C "$root" log -1 --format=%s "$before_ref")" >&2
fi
"$build/bench/e2e/kalvo-bench-e2e" --server "$build/src/kalvo" --fixtures "$fixtures" \
  --gendisc "$build/tests/fixtures/kalvo-gendisc" --work "$work" "${before[@]}" "$@"
