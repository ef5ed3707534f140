#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, optionally filtered by name, then the Python
# cycle benchmark, which runs the C++ step benchmark again for its ratio.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cmake_build "$ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCH=ON
filter="${1:-.}"
for b in "$ROOT"/build/bench/bench/*_bench; do
  "$b" --benchmark_filter="$filter"
done
install_module
"$VENV_PY" "$ROOT/bench/python_cycle_bench.py" --cxx-bench "$ROOT/build/bench/bench/scheduler_step_bench"
