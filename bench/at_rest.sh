#!/usr/bin/env bash
# The whole agent at rest, as a user lives with it: the built quavir-agent linked to the fake
# Bluetooth daemon's display (on a private bus), polling the loopback cloud over HTTPS every 5 s,
# and watching a headless PipeWire, with no graphical session. After a warm-up, CPU time and wakes
# (scheduler statistics of every thread, /proc/PID/task/*/schedstat) are read once a window, with
# the resident and proportional memory; a Python stand-in that does only the cloud part of the job
# (cloud_standin.py) runs beside it in the same run, as the baseline. Prints the median of the
# windows and each thread's share.
# Usage: bench/at_rest.sh [path/to/quavir-agent]
# Environment: BENCH_WARMUP (s, default 30), BENCH_WINDOW (s, default 60), BENCH_WINDOWS (default 3).
set -euo pipefail

agent=$(realpath "${1:-build/bench/src/app/quavir-agent}")
warmup=${BENCH_WARMUP:-30}
window=${BENCH_WINDOW:-60}
windows=${BENCH_WINDOWS:-3}
here=$(cd "$(dirname "$0")" && pwd)
[[ -x "$agent" ]] || { echo "at_rest.sh: no program at $agent (run make bench)" >&2; exit 1; }

source "$here/peers.sh"
start_agent agent.log
/usr/bin/python3 "$here/cloud_standin.py" "$base" bench-token "$work/ca.pem" >standin.log 2>&1 &
standin_pid=$!
children+=("$standin_pid")

echo "at rest: warm-up ${warmup} s, then ${windows} windows of ${window} s"
sleep "$warmup"
grep -q '"hex"' bluez.jsonl || { echo "at_rest.sh: the agent never wrote to the display:" >&2; tail -n 20 agent.log >&2; exit 1; }

read -r a_cpu a_wakes < <(sample "$agent_pid")
read -r s_cpu s_wakes < <(sample "$standin_pid")
threads_before=$(sample "$agent_pid" per-thread)
a_cpus=() a_wake_counts=() s_cpus=() s_wake_counts=()
for i in $(seq "$windows"); do
  sleep "$window"
  read -r cpu wakes < <(sample "$agent_pid")
  a_cpus+=("$(awk -v d=$((cpu - a_cpu)) -v w="$window" 'BEGIN { printf "%.2f", d / 1e6 * 60 / w }')")
  a_wake_counts+=("$(awk -v d=$((wakes - a_wakes)) -v w="$window" 'BEGIN { printf "%.1f", d * 60 / w }')")
  a_cpu=$cpu a_wakes=$wakes
  read -r cpu wakes < <(sample "$standin_pid")
  s_cpus+=("$(awk -v d=$((cpu - s_cpu)) -v w="$window" 'BEGIN { printf "%.2f", d / 1e6 * 60 / w }')")
  s_wake_counts+=("$(awk -v d=$((wakes - s_wakes)) -v w="$window" 'BEGIN { printf "%.1f", d * 60 / w }')")
  s_cpu=$cpu s_wakes=$wakes
  echo "  window $i: agent ${a_cpus[-1]} ms CPU, ${a_wake_counts[-1]} wakes; stand-in ${s_cpus[-1]} ms CPU, ${s_wake_counts[-1]} wakes (a minute)"
done
threads_after=$(sample "$agent_pid" per-thread)
kill -0 "$agent_pid" || { echo "at_rest.sh: the agent ended:" >&2; tail -n 20 agent.log >&2; exit 1; }

minutes=$(awk -v n="$windows" -v w="$window" 'BEGIN { print n * w / 60 }')
a_med=$(printf '%s\n' "${a_cpus[@]}" | median)
s_med=$(printf '%s\n' "${s_cpus[@]}" | median)
echo
echo "quavir-agent at rest (display linked, cloud every 5 s over HTTPS, PipeWire watched)"
echo "  CPU (ms a minute):    median $a_med   [$(IFS=' '; echo "${a_cpus[*]}")]"
echo "  wakes a minute:       median $(printf '%s\n' "${a_wake_counts[@]}" | median)   [$(IFS=' '; echo "${a_wake_counts[*]}")]"
echo "  resident (KiB):       $(kib "/proc/$agent_pid/status" VmRSS)"
echo "  proportional (KiB):   $(kib "/proc/$agent_pid/smaps_rollup" Pss)"
echo "  Qt libraries mapped:  $(grep -c 'libQt6' "/proc/$agent_pid/maps" || true)"
echo "  per thread (ms CPU and wakes a minute):"
join <(sort <<<"$threads_before") <(sort <<<"$threads_after") |
  awk -v m="$minutes" '{ printf "    %-18s %7.2f ms  %6.1f wakes\n", $1, ($4 - $2) / 1e6 / m, ($5 - $3) / m }'
echo "Python stand-in, the cloud part only"
echo "  CPU (ms a minute):    median $s_med   [$(IFS=' '; echo "${s_cpus[*]}")]"
echo "  wakes a minute:       median $(printf '%s\n' "${s_wake_counts[@]}" | median)"
echo "  resident (KiB):       $(kib "/proc/$standin_pid/status" VmRSS)"
echo "agent / stand-in CPU:   $(awk -v a="$a_med" -v s="$s_med" 'BEGIN { printf "%.2f", (s > 0) ? a / s : 0 }')"
