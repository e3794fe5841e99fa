#!/usr/bin/env bash
# run.sh [BUILD_DIR] [--only codecs|paced|random|open ...]
# Builds what the end-to-end benchmark needs, makes the fixtures, prints one table.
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
trap 'rm -rf "$work"' EXIT
"$build/bench/e2e/kalvo-bench-e2e" --server "$build/src/kalvo" --fixtures "$fixtures" \
  --gendisc "$build/tests/fixtures/kalvo-gendisc" --work "$work" "$@"
