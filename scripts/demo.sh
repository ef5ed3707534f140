#!/usr/bin/env bash
# Builds and installs the extension module, then replays a request trace through a scheduler
# from Python: the public conversation trace when it lies beside the project, else a synthetic one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_module
trace="$ROOT/../shared/traces/conversation_trace.jsonl.gz"
trace_args=()
if [[ -f "$trace" ]]; then
  trace_args=(--trace "$trace")
fi
"$VENV_PY" "$ROOT/demo/demo.py" "${trace_args[@]}" "$@"
