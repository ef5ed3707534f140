#!/usr/bin/env bash
# Builds the system and runs a short demonstration.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cmake_build "$ROOT/build/demo" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_DEMO=ON
# Replays a public conversation trace when one lies beside the project, else a synthetic one.
trace_gz="$ROOT/../shared/traces/conversation_trace.jsonl.gz"
trace=()
if [[ -f "$trace_gz" ]]; then
  (gzip -dc "$trace_gz" || true) | head -n 400 >"$ROOT/build/demo/conversation_trace.jsonl"
  trace=("$ROOT/build/demo/conversation_trace.jsonl")
fi
"$ROOT/build/demo/demo/vantrel_demo" "${trace[@]}"
install_module
"$VENV_PY" "$ROOT/demo/demo.py"
