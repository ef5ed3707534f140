#!/usr/bin/env bash
# The demo's replay with host tiers of growing size: the planning time of the steps that write
# back 200 pages or more, and with the host tier written full first for the two largest; then
# the demo's own planning-time line with its defaults. Builds and installs the module first.
#
#   bash bench/host_store_figures.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"

# The demo as its script runs it, with the trace it finds; the script keeps the module current.
demo() { bash "$ROOT/scripts/demo.sh" "$@" | grep -E '^(Planning|Steps|Host)'; }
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
