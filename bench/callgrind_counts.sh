#!/usr/bin/env bash
# Instructions that callgrind counts inside each named out-of-line function (inclusive) over one
# run of a benchmark program.
#
#   bash bench/callgrind_counts.sh BINARY FILTER FUNCTION...
#
# e.g. bash bench/callgrind_counts.sh build/bench/bench/scheduler_step_bench \
#        '^BM_AdmitBurstAgainstHashing' AdmitOneBurst HashOneBurst
# Each FUNCTION is a substring of the function's name; a name must not occur in the name of a
# function that calls it, or callgrind's collection toggles off inside.
set -euo pipefail
binary="$1"
filter="$2"
shift 2
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
toggles=()
for f in "$@"; do
  toggles+=("--toggle-collect=*$f*")
done
valgrind --tool=callgrind --callgrind-out-file="$out" "${toggles[@]}" \
  "$binary" --benchmark_filter="$filter" >/dev/null 2>&1
annotated="$(callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null)"
for f in "$@"; do
  count="$({ grep -F "$f(" <<<"$annotated" || true; } | head -1 | awk '{gsub(",", "", $1); print $1}')"
  printf '%-24s %16s\n' "$f" "${count:-0}"
done
