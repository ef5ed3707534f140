#!/usr/bin/env bash
# Shared set-up for the demo and test commands: installs what is missing,
# then exports ROOT, VENV_PY and JOBS. Meant to be sourced.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
VENV="$ROOT/.venv"
export ROOT JOBS

APT_PACKAGES=(g++ cmake ninja-build pkg-config libspdlog-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "[setup] installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# First interpreter of 3.12 or later; pyenv shims that are not active are skipped.
python_ok() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' >/dev/null 2>&1; }
find_python() {
  local cand
  for cand in python3.13 python3.12 python3; do
    if command -v "$cand" >/dev/null 2>&1 && python_ok "$cand"; then
      command -v "$cand"
      return 0
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    for cand in "$(pyenv root)"/versions/3.13*/bin/python3.13 "$(pyenv root)"/versions/3.12*/bin/python3.12; do
      if [[ -x "$cand" ]] && python_ok "$cand"; then
        echo "$cand"
        return 0
      fi
    done
  fi
  return 1
}

if [[ ! -x "$VENV/bin/python" ]] || ! python_ok "$VENV/bin/python"; then
  PY="$(find_python)" || { echo "[setup] no Python 3.12 or later found" >&2; exit 1; }
  echo "[setup] creating virtual environment with $PY"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
fi
VENV_PY="$VENV/bin/python"
export VENV_PY

# Python requirements live in pyproject.toml only; reinstall when it changes.
stamp="$VENV/.deps-$(sha256sum "$ROOT/pyproject.toml" | cut -c1-16)"
if [[ ! -f "$stamp" ]]; then
  mapfile -t reqs < <("$VENV_PY" - "$ROOT/pyproject.toml" <<'PYEOF'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    data = tomllib.load(f)
reqs = list(data["build-system"]["requires"]) + data["project"].get("dependencies", [])
for group in data["project"].get("optional-dependencies", {}).values():
    reqs.extend(group)
print("\n".join(reqs))
PYEOF
  )
  echo "[setup] installing Python packages: ${reqs[*]}"
  "$VENV_PY" -m pip install -q --upgrade pip
  "$VENV_PY" -m pip install -q "${reqs[@]}"
  rm -f "$VENV"/.deps-*
  touch "$stamp"
fi

# Configure (once) and build one CMake tree: cmake_build DIR [cmake args...]
cmake_build() {
  local dir="$1"
  shift
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$JOBS"
}

# Build and install the extension module into the virtual environment.
install_module() {
  echo "[setup] building the extension module ..."
  CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" \
    "$VENV_PY" -m pip install -q --no-build-isolation --no-deps "$ROOT"
}
