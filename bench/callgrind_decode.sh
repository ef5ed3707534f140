#!/usr/bin/env bash
# Instructions per request per step of the floor's decode step and of the scheduler's decode
# cycle (planning and Advance, without the model's reports), counted by callgrind in one run of
# the side-by-side benchmark.
#
#   bash bench/callgrind_decode.sh [BINARY] [REQUESTS...]
#
# BINARY defaults to build/bench/bench/decode_floor_bench (the Release bench build); REQUESTS
# to 64 and 1024. Both layouts (one group, full plus window) are counted for each, with the plan's
# block tables as rows and flat buffers, then ("flat") as the flat buffers only.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="${1:-$root/build/bench/bench/decode_floor_bench}"
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(64 1024)
steps=512 # the benchmark's iterations
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

printf '%-14s %8s %12s %12s %12s %12s %7s\n' layout requests floor plan advance cycle ratio
for layout in BM_DecodeFloorVsCycle BM_DecodeFloorVsCycleTwoGroups BM_DecodeFloorVsCycleFlatOnly \
  BM_DecodeFloorVsCycleTwoGroupsFlatOnly; do
  for n in "${sizes[@]}"; do
    file="$out/$layout.$n"
    valgrind --tool=callgrind --callgrind-out-file="$file" \
      --toggle-collect='*DecodeFloor*Step*' --toggle-collect='*OneDecodeStepPlan*' \
      --toggle-collect='*OneDecodeStepAdvance*' \
      "$binary" --benchmark_filter="^$layout/requests:$n/" >/dev/null 2>&1
    callgrind_annotate --inclusive=yes --threshold=100 "$file" 2>/dev/null | awk -v n="$n" -v steps="$steps" \
      -v layout="$([[ $layout == *TwoGroups* ]] && echo full+swa || echo full)$([[ $layout == *FlatOnly ]] && echo ' flat')" '
      function count(line) { split(line, f, " "); gsub(",", "", f[1]); return f[1] / (n * steps) }
      /DecodeFloor::Step\(/ { floor = count($0) }
      /OneDecodeStepPlan\(/ { plan = count($0) }
      /OneDecodeStepAdvance\(/ { advance = count($0) }
      END { printf "%-14s %8d %12.0f %12.0f %12.0f %12.0f %6.2fx\n", layout, n, floor, plan,
            advance, plan + advance, (plan + advance) / floor }'
  done
done
