#!/usr/bin/env bash
# Builds everything and runs every test: C++ tests in a normal build and under
# AddressSanitizer with UndefinedBehaviorSanitizer, then the Python tests. Each part runs even
# when an earlier one failed; the last line says which passed and which failed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# errexit does not apply inside a command tested by `if`, so every step is chained with &&.
cxx_tests() {
  cmake_build "$ROOT/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=ON \
    -DVANTREL_BUILD_BENCH=ON &&
    ctest --test-dir "$ROOT/build/test" -j "$JOBS" --output-on-failure
}

sanitized_cxx_tests() {
  cmake_build "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DVANTREL_BUILD_TESTS=ON \
    -DVANTREL_SANITIZE=ON &&
    ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ctest --test-dir "$ROOT/build/asan" -j "$JOBS" --output-on-failure
}

python_tests() {
  install_module && cd "$ROOT" && "$VENV_PY" -m pytest -q "$ROOT/tests/python"
}

# What a part's runner said of its tests, from its summary line: ctest's "100% tests passed out
# of T" or "N% tests passed, F tests failed out of T", pytest's "F failed, P passed in S s".
tally() {
  local line
  line="$(grep -E '% tests passed(, [0-9]+ tests? failed)? out of [0-9]+' "$1" | tail -n 1 || true)"
  if [[ -n "$line" ]]; then
    sed -E -e 's/.* (tests passed|0 tests failed) out of ([0-9]+).*/\2 tests/' \
      -e 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 of \2 failed/' <<<"$line"
    return
  fi
  line="$(grep -E '^(=+ )?[0-9]+ (passed|failed|errors?|skipped)' "$1" | tail -n 1 || true)"
  if [[ -n "$line" ]]; then
    sed -E 's/^=+ //; s/ in [0-9.]+s.*//' <<<"$line"
  else
    echo "no test ran"
  fi
}

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
passed=()
failed=()
for part in "cxx_tests:C++ tests in the normal build" \
  "sanitized_cxx_tests:C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer" \
  "python_tests:Python tests"; do
  name="${part#*:}"
  echo "[test] $name"
  if (${part%%:*}) 2>&1 | tee "$log"; then
    passed+=("$name ($(tally "$log"))")
  else
    failed+=("$name ($(tally "$log"))")
  fi
done

join() {
  local IFS=";"
  echo "$*" | sed 's/;/; /g'
}
if ((${#failed[@]})); then
  echo "[test] FAILED: $(join "${failed[@]}")${passed:+. Passed: $(join "${passed[@]}")}"
  exit 1
fi
echo "[test] All passed: $(join "${passed[@]}")"
