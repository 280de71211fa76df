#!/usr/bin/env bash
# The sentence encoder's figures beside their floors, in one run: our
# encoder on every core once (and the memory a model holds), then ROUNDS
# alternating rounds of our encoder on one thread and torch on one thread
# on the same weights (bench/semantic_torch_floor.py, where torch is
# installed), then the medians: sentences per second, the ratio to torch,
# and the share of one core's float peak. The machine's load average is
# printed with each round: on a shared machine, read the medians.
# Usage (after a build): bench/semantic_vs_torch.sh [ROUNDS]   (default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bench="$here/build/bench/tolvane_bench"
rounds=${1:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --benchmark_filter='BM_SemanticLoad|BM_SemanticEmbed/.*/threads' --benchmark_counters_tabular=true
model="$here/build/bench-cache/semantic-minilm-shape/model.safetensors"

have_torch=0
if [[ -x /usr/bin/python3 ]] && /usr/bin/python3 -c 'import torch' 2>/dev/null; then
  have_torch=1
else
  echo "semantic torch floor: skipped (python3-torch is not installed)"
fi

for round in $(seq 1 "$rounds"); do
  echo "round $round: load $(cut -d' ' -f1-3 /proc/loadavg)"
  "$bench" --benchmark_filter='BM_FloatPeak|BM_SemanticEmbed/[0-9]+/[0-9]+/real_time$' \
    --benchmark_format=json >"$work/ours-$round.json"
  if [[ $have_torch == 1 ]]; then
    /usr/bin/python3 "$here/bench/semantic_torch_floor.py" "$model" 2 >"$work/torch-$round.jsonl"
  fi
done

[[ -x /usr/bin/python3 ]] || { echo "no /usr/bin/python3: raw results not summarised"; exit 0; }
/usr/bin/python3 - "$work" "$rounds" <<'EOF'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
ours, torch, share, peak = {}, {}, {}, []
for r in range(1, rounds + 1):
    for b in json.load(open(f"{work}/ours-{r}.json"))["benchmarks"]:
        if b["name"].startswith("BM_FloatPeak"):
            peak.append(b["GFLOP/s"])
            continue
        shape = tuple(int(x) for x in b["name"].split("/")[1:3])
        ours.setdefault(shape, []).append(b["items_per_second"])
        share.setdefault(shape, []).append(b["peak_share"])
    try:
        for line in open(f"{work}/torch-{r}.jsonl"):
            row = json.loads(line)
            if row["variant"] == "floor":
                torch.setdefault((row["batch"], row["tokens"]), []).append(row["rate"])
    except FileNotFoundError:
        pass
med = statistics.median
print(f"one core's float peak: {med(peak):.1f} GFLOP/s (median of {len(peak)})")
print(f"{'shape':>10} {'ours/s':>9} {'torch/s':>9} {'ratio':>6} {'paired':>7} {'of peak':>8}   (medians of {rounds} rounds)")
for shape in sorted(ours):
    o, t = med(ours[shape]), med(torch[shape]) if shape in torch else None
    ratio = f"{o / t:6.2f}" if t else "     -"
    # The median of each round's own ratio: both sides of a pair ran
    # minutes apart at most, under much the same load.
    paired = f"{med([a / b for a, b in zip(ours[shape], torch[shape])]):7.2f}" if t else "      -"
    tt = f"{t:9.1f}" if t else "        -"
    print(f"{shape[0]:>4} x {shape[1]:<3} {o:9.1f} {tt} {ratio} {paired} {100 * med(share[shape]):7.1f}%")
    print(f"{'':>10} ours  {' '.join(f'{v:.1f}' for v in ours[shape])}")
    if t:
        print(f"{'':>10} torch {' '.join(f'{v:.1f}' for v in torch[shape])}")
EOF
