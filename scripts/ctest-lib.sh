# ctest-lib.sh — sourced (not run) by the scripts that run the suite: one way to run ctest and to
# read what a run did from its output.

# run_ctest LOG ARG... — ctest ARG... in the current directory, its output shown and kept in LOG.
# A run that selects no test fails: a mistyped label or area would otherwise pass empty.
run_ctest() {
  local log=$1
  shift
  ctest --no-tests=error "$@" 2>&1 | tee "$log"
}

# skipped_tests LOG — the tests the run in LOG skipped, one name a line, sorted; a parameterised
# test without the "  # GetParam() = ..." that ctest's name carries.
skipped_tests() {
  sed -n '/^The following tests did not run:$/,/^$/ s/^[[:space:]]*[0-9]\{1,\} - \(.*\) (Skipped)$/\1/p' "$1" |
    sed 's/  # GetParam() = .*//' | LC_ALL=C sort
}

# test_counts LOG — "P passed, F failed, S skipped" from the run's summary ("no summary" when ctest
# stopped before one).
test_counts() {
  local summary total failed skipped
  summary=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$1" | tail -n 1)
  if [ -z "$summary" ]; then
    echo "no summary"
    return
  fi
  read -r failed total <<<"$summary"
  skipped=$(skipped_tests "$1" | wc -l)
  # ctest counts a skipped test among the passed ones.
  echo "$((total - failed - skipped)) tests passed, $failed failed, $skipped skipped"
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
  local skipped
  skipped=$(skipped_tests "$2")
  [ -z "$skipped" ] && return 0
  print_list "$1: as root no test may skip, and these did (ctest -V -R NAME in $(dirname "$2") says why):" "$skipped"
  return 1
}
