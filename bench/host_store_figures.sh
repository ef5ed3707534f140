#!/usr/bin/env bash
# The demo's replay with host tiers of growing size: the planning time of the steps that write
# back 200 pages or more, and with the host tier written full first for the two largest; then
# the demo's own planning-time line with its defaults. Builds and installs the module first.
#
#   bash bench/host_store_figures.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"

install_module
trace="$ROOT/../shared/traces/conversation_trace.jsonl.gz"
trace_args=()
if [[ -f "$trace" ]]; then
  trace_args=(--trace "$trace")
fi
demo() { "$VENV_PY" "$ROOT/demo/demo.py" "${trace_args[@]}" "$@" | grep -E '^(Planning|Steps|Host)'; }
for blocks in 2048 8192 16384 65536; do
  echo "== host tier of $blocks LCM blocks"
  demo --host-blocks "$blocks" --report-store-steps 200
done
for blocks in 16384 65536; do
  echo "== host tier of $blocks LCM blocks, filled first"
  demo --host-blocks "$blocks" --fill-host --report-store-steps 200
done
echo "== defaults"
demo
