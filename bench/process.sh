#!/usr/bin/env bash
# Whole-process cost of the offline simulation: wall time and peak resident memory of
# `quavir-agent --simulate --delay-scale 0` over repeated runs (median, min, max).
# Usage: bench/process.sh [path/to/quavir-agent] [runs]
set -euo pipefail

agent=${1:-build/bench/src/app/quavir-agent}
runs=${2:-50}
[[ -x "$agent" ]] || { echo "process.sh: no program at $agent (run make bench)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "process.sh: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

stats() {  # reads numbers, prints "median min max"
  sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR] }'
}

"$agent" --simulate --delay-scale 0 >/dev/null 2>&1  # warm the page cache
wall_ms=()
rss_kb=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  rss=$(/usr/bin/time -f '%M' "$agent" --simulate --delay-scale 0 2>&1 >/dev/null | tail -n 1)
  end=$(date +%s%N)
  wall_ms+=("$(awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e6 }')")
  rss_kb+=("$rss")
done

read -r wm wn wx < <(printf '%s\n' "${wall_ms[@]}" | stats)
read -r rm rn rx < <(printf '%s\n' "${rss_kb[@]}" | stats)
echo "quavir-agent --simulate --delay-scale 0, $runs runs"
echo "  wall time (ms, including /usr/bin/time): median $wm  min $wn  max $wx"
echo "  peak RSS (KiB):                          median $rm  min $rn  max $rx"
