#!/usr/bin/env bash
# test-unprivileged.sh — the host-tool and end-to-end tests once more as an ordinary user, as people
# run kalvo-host: no root, the spawned server in a user namespace, the default memlock limit. Runs
# as root on a tree that scripts/test.sh has built (its fixtures included) and drops to
# KALVO_TEST_USER (default nobody) for the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALVO_BUILD_DIR:-$root/build}
user=${KALVO_TEST_USER:-nobody}
if [ "$(id -u)" -ne 0 ]; then
  echo "test-unprivileged: already an ordinary user ($(id -un)): scripts/test.sh ran these tests so"
  exit 0
fi
[ -d "$build/fixtures/chd" ] || { echo "test-unprivileged: no fixtures in $build; run scripts/test.sh first" >&2; exit 2; }
group=$(id -gn "$user")

# ctest keeps its logs in the build tree; the fixtures are made already (by root) and only read.
mkdir -p "$build/Testing/Temporary"
chmod -R a+rwX "$build/Testing"
cd "$build"
setpriv --reuid="$user" --regid="$group" --clear-groups env HOME=/tmp TMPDIR=/tmp \
  ctest --no-tests=error -L 'host|e2e' -FS chd_images --output-on-failure -j "$(nproc)" --timeout 600
