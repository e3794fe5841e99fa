#!/usr/bin/env bash
# run.sh GENDISC DECODE_BENCH [SCALE] — our full decode against chdman extractcd.
#
# Generates one larger test disc (ISO data, mode 2 data, music-like audio)
# with the fixture generator, compresses it once per CD codec, then times a
# full decode by chd_decode_bench and by `chdman extractcd` of the same file,
# best of three runs each, and prints a table. Targets: cdzl at most 0.5 of
# chdman's time, cdfl at most 0.8, cdlz at most 1.0. Wall times of whole
# processes: ours includes loading the file into memory, chdman's writing
# the extracted .bin (to the work directory; put TMPDIR on tmpfs to keep disk
# speed out of it). Example, from a build directory:
#   ../bench/chd/run.sh tests/fixtures/kalvo-gendisc bench/chd/chd_decode_bench 20
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 GENDISC DECODE_BENCH [SCALE]" >&2
  exit 2
fi
gendisc=$(realpath "$1")
bench=$(realpath "$2")
scale=${3:-20}
work=$(mktemp -d "${TMPDIR:-/tmp}/chd-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$gendisc" . --only disc --scale "$scale" >/dev/null
bin_bytes=$(stat -c %s disc.bin)

best_of_three() {
  local best= t
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

printf '%-6s %10s %10s %10s %10s %8s %7s %s\n' codec chd_bytes hunks ours_s chdman_s ratio target result
for codec in cdzl cdlz cdfl; do
  case $codec in
    cdzl) target=0.5 ;;
    cdfl) target=0.8 ;;
    cdlz) target=1.0 ;;
  esac
  chdman createcd -i disc.cue -o $codec.chd -c $codec -f >/dev/null 2>&1
  hunks=$("$bench" $codec.chd 1 | sed -n 's/.*hunks=\([0-9]*\).*/\1/p')
  ours=$(best_of_three "$bench" $codec.chd 1)
  theirs=$(best_of_three chdman extractcd -i $codec.chd -o out.cue -ob out.bin -f)
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
  result=met
  awk -v r="$ratio" -v t="$target" 'BEGIN { exit !(r <= t) }' || result=MISSED
  printf '%-6s %10s %10s %10.3f %10.3f %8.3f %7s %s\n' $codec "$(stat -c %s $codec.chd)" "$hunks" \
    "$ours" "$theirs" "$ratio" "$target" "$result"
  rm -f out.bin out.cue
done
echo "source disc: $bin_bytes bytes ($((bin_bytes / 2352)) sectors), scale $scale"
