#!/usr/bin/env bash
# Whole-process cost of the offline simulation: wall time (hyperfine, no shell in between) and
# peak resident memory (/usr/bin/time) of `quavir-agent --simulate --delay-scale 0` over
# repeated runs, as median, min and max.
# Usage: bench/process.sh [path/to/quavir-agent] [runs]
set -euo pipefail

agent=${1:-build/bench/src/app/quavir-agent}
runs=${2:-50}
[[ -x "$agent" ]] || { echo "process.sh: no program at $agent (run make bench)" >&2; exit 1; }
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "process.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

stats() {  # reads numbers, prints "median min max"
  sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR] }'
}

times=$(mktemp)
trap 'rm -f "$times"' EXIT
hyperfine --style none --shell=none --warmup 3 --runs "$runs" --export-json "$times" \
  "$agent --simulate --delay-scale 0" >/dev/null
read -r wm wn wx < <(awk '/"times": \[/ { on = 1; next } on && /\]/ { on = 0 }
  on { gsub(/[ ,]/, ""); printf "%.2f\n", $0 * 1000 }' "$times" | stats)

rss_kb=()
for _ in $(seq "$runs"); do
  rss_kb+=("$(/usr/bin/time -f '%M' "$agent" --simulate --delay-scale 0 2>&1 >/dev/null | tail -n 1)")
done
read -r rm rn rx < <(printf '%s\n' "${rss_kb[@]}" | stats)

echo "quavir-agent --simulate --delay-scale 0, $runs runs"
echo "  wall time (ms):  median $wm  min $wn  max $wx"
echo "  peak RSS (KiB):  median $rm  min $rn  max $rx"
