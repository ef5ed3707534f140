#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, optionally filtered by name.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cmake_build "$ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCH=ON
filter="${1:-.}"
for b in "$ROOT"/build/bench/bench/*_bench; do
  "$b" --benchmark_filter="$filter"
done
