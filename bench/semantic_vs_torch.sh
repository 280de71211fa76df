#!/usr/bin/env bash
# The sentence encoder's figures beside their floor, in one run: our encoder
# (one thread and every core) then torch on one thread at the same shapes.
# Usage (after a build): bench/semantic_vs_torch.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/build/bench/tolvane_bench" --benchmark_filter='BM_Semantic' --benchmark_counters_tabular=true
if [[ -x /usr/bin/python3 ]]; then
  /usr/bin/python3 "$here/bench/semantic_torch_floor.py"
else
  echo "semantic torch floor: skipped (no /usr/bin/python3)"
fi
