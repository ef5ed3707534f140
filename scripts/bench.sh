#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, then the Python cycle benchmark, which runs the
# C++ step benchmark again for its ratio, and the Python token-array benchmark. A name filter (a
# regular expression, as Google Benchmark takes it) runs only the programs that list a benchmark
# matching it, and a Python benchmark only when its name (python_cycle, python_token_arrays)
# matches.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cmake_build "$ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCH=ON
filter="${1:-}"
for b in "$ROOT"/build/bench/bench/*_bench; do
  if [[ -z "$filter" ]]; then
    "$b"
  elif [[ -n "$("$b" --benchmark_list_tests --benchmark_filter="$filter" 2>/dev/null || true)" ]]; then
    "$b" --benchmark_filter="$filter"
  fi
done
python_wanted() { [[ -z "$filter" ]] || grep -qE -- "$filter" <<<"$1"; }
if python_wanted python_cycle || python_wanted python_token_arrays; then
  install_module
fi
if python_wanted python_cycle; then
  "$VENV_PY" "$ROOT/bench/python_cycle_bench.py" --cxx-bench "$ROOT/build/bench/bench/scheduler_step_bench"
fi
if python_wanted python_token_arrays; then
  "$VENV_PY" "$ROOT/bench/python_token_arrays_bench.py"
fi
