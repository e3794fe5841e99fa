#!/usr/bin/env bash
# fuzz.sh [TARGET...] — builds the libFuzzer targets with clang into build-fuzz/, makes their
# seed corpora, runs each over its corpus and then for FUZZ_SECONDS more (default 30; 0 runs the
# corpus only), FUZZ_JOBS targets at a time. Any crash, sanitizer report, time-out or leak is a
# finding: its input is kept under build-fuzz/findings/ and the run fails. Prints each target's
# executions. fuzz/README.md says how to run for hours.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
all_targets=(chd_fuzz fuzz_frame_parser fuzz_command_path fuzz_remote_file fuzz_open_path fuzz_text_parsers fuzz_host_codec_c)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

source "$root/scripts/script-lib.sh"
"$root/scripts/setup.sh" clang libclang-rt-14-dev

cmake -S "$root" --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" kalvo-fuzz-seeds

# The seeds are written afresh into each corpus every run, so a seed added to the scripts reaches
# a corpus kept from earlier runs; what the fuzzer added to a corpus stays (fuzz/README.md).
corpus=$build/corpus
findings=$build/findings
mkdir -p "$findings" "$build/fuzz-logs"
for t in "${targets[@]}"; do
  dir=$corpus/$t
  mkdir -p "$dir"
  case $t in
    chd_fuzz | fuzz_open_path) seeds=(bash "$root/fuzz/chd/make_corpus.sh" "$dir") ;;
    fuzz_frame_parser) seeds=("$build/fuzz/kalvo-fuzz-seeds" frame_parser "$dir") ;;
    fuzz_command_path) seeds=("$build/fuzz/kalvo-fuzz-seeds" command_path "$dir") ;;
    fuzz_remote_file) seeds=("$build/fuzz/kalvo-fuzz-seeds" remote_file "$dir") ;;
    fuzz_text_parsers) seeds=("$build/fuzz/kalvo-fuzz-seeds" text_parsers "$dir") ;;
    fuzz_host_codec_c) seeds=("$build/fuzz/kalvo-fuzz-seeds" host_codec "$dir") ;;
  esac
  quietly "fuzz: making the seeds of $t" "${seeds[@]}"
  # The open path takes CD images only.
  [ "$t" != fuzz_open_path ] || rm -f "$dir"/*raw-*
done

# The longest input each target takes seriously: CHD seeds are tens of KiB.
max_len() {
  case $1 in
    chd_fuzz | fuzz_open_path) echo 100000 ;;
    fuzz_text_parsers) echo 1024 ;;
    fuzz_host_codec_c) echo 8000 ;;
    *) echo 4200 ;;
  esac
}

run_one() {
  local t=$1 log=$build/fuzz-logs/$1.log
  local limit=(-max_total_time="$seconds")
  [ "$seconds" -eq 0 ] && limit=(-runs=0)
  if "$build/fuzz/$t" "${limit[@]}" -max_len="$(max_len "$t")" -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" "$corpus/$t" >"$log" 2>&1; then
    echo "$t ok"
  else
    echo "$t FAILED"
  fi
}
export -f run_one max_len
export build seconds corpus findings
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' >"$build/fuzz-logs/summary"

status=0
printf '%-20s %-7s %12s %10s %8s\n' target result executions exec/s corpus
for t in "${targets[@]}"; do
  log=$build/fuzz-logs/$t.log
  result=$(grep -E "^$t " "$build/fuzz-logs/summary" | awk '{print $2}')
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-20s %-7s %12s %10s %8s\n' "$t" "$result" "${runs:-?}" "${rate:-?}" "$(ls "$corpus/$t" | wc -l)"
  if [ "$result" != ok ]; then
    status=1
    echo "--- $t: the finding, from its log ($log)"
    if grep -q "ERROR" "$log"; then
      sed -n '/ERROR/,$p' "$log" | head -n 80
    else
      tail -n 60 "$log"
    fi
  fi
done
if [ -n "$(ls -A "$findings")" ]; then
  echo "fuzz: findings under $findings:"
  ls -l "$findings"
  status=1
fi
exit $status
