#!/usr/bin/env bash
# Builds everything and runs every test: C++ tests in a normal build and under
# AddressSanitizer with UndefinedBehaviorSanitizer, then the Python tests.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

echo "[test] C++ tests"
cmake_build "$ROOT/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_BENCH=ON
ctest --test-dir "$ROOT/build/test" -j "$JOBS" --output-on-failure

echo "[test] C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake_build "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DVANTREL_BUILD_TESTS=ON -DVANTREL_SANITIZE=ON
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$ROOT/build/asan" -j "$JOBS" --output-on-failure

echo "[test] Python tests"
install_module
cd "$ROOT"
"$VENV_PY" -m pytest -q "$ROOT/tests/python"
