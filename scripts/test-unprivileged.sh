#!/usr/bin/env bash
# test-unprivileged.sh — the host-tool and end-to-end tests once more as an ordinary user, as people
# run kalvo-host: no root, the spawned server in a user namespace, the default memlock limit. Runs
# on a tree that scripts/test.sh has built (its fixtures included): as root it drops to
# KALVO_TEST_USER (default nobody) for the tests; as an ordinary user it runs them as that user.
# Where the user may make user namespaces no test may skip; where it may not (a machine that
# forbids them), the tests that need one skip, and the run says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ctest-lib.sh"
build=${KALVO_BUILD_DIR:-$root/build}
[ -d "$build/fixtures/chd" ] || { echo "test-unprivileged: no fixtures in $build; run scripts/test.sh first" >&2; exit 2; }
cd "$build"

logs=$build/Testing/unprivileged
if [ "$(id -u)" -eq 0 ]; then
  user=${KALVO_TEST_USER:-nobody}
  group=$(id -gn "$user")
  ctest_runner=(setpriv --reuid="$user" --regid="$group" --clear-groups env HOME=/tmp TMPDIR=/tmp)
  # ctest writes the test lists it discovers at test time into the build tree: brought up to date
  # here, as the owner, so that the user only reads them (after a reconfigure too).
  ctest -N >/dev/null
  # ctest keeps its logs in the build tree; the fixtures are made already and only read.
  mkdir -p "$build/Testing/Temporary" "$logs"
  chmod -R a+rwX "$build/Testing"
else
  user=$(id -un)
  logs=$(mktemp -d "${TMPDIR:-/tmp}/kalvo-unprivileged.XXXXXX")
fi

run_ctest "$logs/ctest.log" -L 'host|e2e' -FS chd_images --output-on-failure -j "$(nproc)" --timeout 600
echo "test-unprivileged: as $user: $(test_counts "$logs/ctest.log")"
if "${ctest_runner[@]}" unshare --user --map-root-user true 2>/dev/null; then
  no_skips "test-unprivileged: $user may make user namespaces here, so no test may skip" "$logs/ctest.log"
elif [ -n "$(skipped_tests "$logs/ctest.log")" ]; then
  print_list "test-unprivileged: $user may not make user namespaces here; these tests could not start a sandboxed server:" \
    "$(skipped_tests "$logs/ctest.log")"
fi
