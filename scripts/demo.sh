#!/usr/bin/env bash
# Builds the system and runs a short demonstration.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cmake_build "$ROOT/build/demo" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_DEMO=ON
"$ROOT/build/demo/demo/vantrel_demo"
install_module
"$VENV_PY" "$ROOT/demo/demo.py"
