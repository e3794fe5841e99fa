#!/usr/bin/env bash
# run.sh [BUILD_DIR] [--only codecs|mode1|paced|random|open|compare|damage|slowcpu|zero ...] [--repeats N] [...]
# Builds what the end-to-end benchmark needs, makes the fixtures, prints the tables; every
# further option goes to kalvo-bench-e2e (--help lists them).
# The compare and slow-CPU tables set this tree's server beside the one built from
# KALVO_BEFORE_REF (default: where this branch left main; "none" skips it). The slow-CPU part
# also runs armel builds of both under qemu-arm where scripts/cross-setup.sh armel has been run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The Zero's row: the armel server on an emulated Zero under Debian's own kernel, measured by the
# board test on its instruction-counted clock (its other rows need no emulated board).
if [[ " $* " == *" --only zero "* ]]; then
  bash "$root/scripts/board-test.sh" raspi0 | grep '^bench '
  exit "${PIPESTATUS[0]}"
fi
build=${1:-$root/build-bench}
[ $# -gt 0 ] && shift
jobs=${KALVO_BENCH_JOBS:-6}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" --preset bench -B "$build" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target kalvo kalvo-bench-e2e kalvo-gendisc >/dev/null
fixtures=$build/fixtures
bash "$root/tests/fixtures/make_chds.sh" "$fixtures" "$build/tests/fixtures/kalvo-gendisc" >/dev/null
work=$(mktemp -d /tmp/kalvo-bench-XXXXXX)
before_ref=${KALVO_BEFORE_REF:-$(git -C "$root" merge-base HEAD main 2>/dev/null || echo none)}
cleanup() {
  if [ -d "$work/before-src" ]; then git -C "$root" worktree remove --force "$work/before-src" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The slow-CPU part runs unless --only names other parts alone.
slowcpu=true
if [[ " $* " == *" --only "* ]] && [[ " $* " != *" slowcpu "* ]]; then slowcpu=false; fi
armel_sysroot=${KALVO_ARMEL_SYSROOT:-/opt/kalvo/sysroot-armel}
armel_missing=""
[ -e "$armel_sysroot/.complete" ] || armel_missing="no armel sysroot at $armel_sysroot"
command -v arm-linux-gnueabi-g++ >/dev/null || armel_missing="no arm-linux-gnueabi-g++"
command -v qemu-arm-static >/dev/null || armel_missing="no qemu-arm-static"
# build_armel SOURCE BUILD: the server alone, cross-built for armel.
build_armel() {
  cmake -S "$1" --preset bench-armel -B "$2" >/dev/null
  cmake --build "$2" -j "$jobs" --target kalvo >/dev/null
}
armel=()
if $slowcpu && [ -z "$armel_missing" ]; then
  build_armel "$root" "$build/armel"
  armel=(--armel-server "$build/armel/src/kalvo" --qemu "$(command -v qemu-arm-static)")
elif $slowcpu; then
  echo "armel row skipped: $armel_missing (scripts/cross-setup.sh armel)" >&2
fi

before=()
if [ "$before_ref" != none ]; then
  git -C "$root" worktree add --detach -q "$work/before-src" "$before_ref"
  # Both servers are built alike, from this tree's presets: a revision older than them has none.
  cp "$root/CMakePresets.json" "$work/before-src/"
  cmake -S "$work/before-src" --preset bench -B "$work/before-build" >/dev/null
  cmake --build "$work/before-build" -j "$jobs" --target kalvo >/dev/null
  before=(--before "$work/before-build/src/kalvo")
  if [ ${#armel[@]} -gt 0 ]; then
    build_armel "$work/before-src" "$work/before-armel"
    armel+=(--armel-before "$work/before-armel/src/kalvo")
  fi
  echo "before: $before_ref $(git -C "$root" log -1 --format=%s "$before_ref")" >&2
fi
"$build/bench/e2e/kalvo-bench-e2e" --server "$build/src/kalvo" --fixtures "$fixtures" \
  --gendisc "$build/tests/fixtures/kalvo-gendisc" --work "$work" "${before[@]}" "${armel[@]}" "$@"
