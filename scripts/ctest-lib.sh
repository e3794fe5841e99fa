# ctest-lib.sh — sourced (not run) by the scripts that run the suite: one way to run ctest and to
# read what a run did. What a run did is read from the JUnit file ctest writes beside its log, not
# from its display text, which is meant for people and changes between ctest versions.

# Put before ctest by run_ctest (for example setpriv and its arguments, to run as another user).
ctest_runner=()

# The JUnit file of the run whose output is in LOG.
junit_of() { echo "${1%.log}.xml"; }

# run_ctest LOG ARG... — ctest ARG... in the current directory, its output shown and kept in LOG,
# its results in LOG's JUnit file (both in a directory the runner may write). A run that selects
# no test fails: a mistyped label or area would otherwise pass empty.
run_ctest() {
  local log=$1 junit
  shift
  junit=$(junit_of "$(cd "$(dirname "$log")" && pwd)/$(basename "$log")")
  rm -f "$junit"
  "${ctest_runner[@]}" ctest --no-tests=error --output-junit "$junit" "$@" 2>&1 | tee "$log"
}

# junit_results LOG — one line a test of the run in LOG: its outcome (passed, failed, skipped) and
# its name, without the "  # GetParam() = ..." that a parameterised test's name carries. A test
# that ctest did not run for another reason than a skip (a missing fixture, a missing program) is
# failed, as ctest counts it.
junit_results() {
  local junit
  junit=$(junit_of "$1")
  [ -s "$junit" ] || return 0
  python3 - "$junit" <<'EOF'
import sys
import xml.etree.ElementTree as ET
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    name = case.get("name", "").split("  # GetParam() = ")[0]
    if case.find("skipped") is not None:
        outcome = "skipped"
    elif case.find("failure") is not None or case.get("status") != "run":
        outcome = "failed"
    else:
        outcome = "passed"
    print(outcome, name)
EOF
}

# skipped_tests LOG — the tests the run in LOG skipped, one name a line, sorted.
skipped_tests() {
  junit_results "$1" | sed -n 's/^skipped //p' | LC_ALL=C sort
}

# test_counts LOG — "P passed, F failed, S skipped" for the run in LOG ("no results" when ctest
# stopped before it wrote any).
test_counts() {
  local results
  results=$(junit_results "$1")
  if [ -z "$results" ]; then
    echo "no results"
    return
  fi
  echo "$(grep -c '^passed ' <<<"$results") passed, $(grep -c '^failed ' <<<"$results") failed," \
    "$(grep -c '^skipped ' <<<"$results") skipped"
}

# print_list HEADING LINES — HEADING, then each line indented, on standard error.
print_list() {
  echo "$1" >&2
  sed 's/^/  /' <<<"$2" >&2
}

# no_skips_as_root WHO LOG — fails, naming them, when run as root and the run in LOG skipped
# tests. Root has the privileges for the sandbox of the tests that start the server (the only
# natural reason to skip natively), so a skip there means that a test lost what it checks and
# would pass empty.
no_skips_as_root() {
  [ "$(id -u)" -eq 0 ] || return 0
  no_skips "$1: as root no test may skip" "$2"
}

# no_skips WHAT LOG — fails, naming them, when the run in LOG skipped tests.
no_skips() {
  local skipped
  skipped=$(skipped_tests "$2")
  [ -z "$skipped" ] && return 0
  print_list "$1, and these did (ctest -V -R NAME in $(dirname "$2") says why):" "$skipped"
  return 1
}
