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
support=$here/../tests/support
[[ -x "$agent" ]] || { echo "at_rest.sh: no program at $agent (run make bench)" >&2; exit 1; }

work=$(mktemp -d)
children=()
pipewire_group=
cleanup() {
  for pid in "${children[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  [[ -n "$pipewire_group" ]] && kill -TERM -- -"$pipewire_group" 2>/dev/null || true
  wait 2>/dev/null || true
  [[ -f "$work/bus.pid" ]] && kill "$(cat "$work/bus.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 30 s for a line matching $2 in file $1.
wait_for_line() {
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "at_rest.sh: $1 never said '$2': $(tail -c 400 "$1")" >&2
  exit 1
}

cd "$work"
# A test authority and a certificate for localhost.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj /CN=bench-authority 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj /CN=localhost 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1') 2>/dev/null

# The Bluetooth daemon, on a bus of its own.
bus=$(dbus-daemon --config-file="$support/fake_bluez_bus.conf" --print-address=1 --print-pid=3 \
  --fork 3>bus.pid | head -n 1)
cat >bluez.json <<'EOF'
{"devices": [{"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true,
              "battery": 80}]}
EOF
/usr/bin/python3 "$support/fake_bluez.py" --bus "$bus" --config bluez.json --record bluez.jsonl \
  >bluez.out 2>&1 &
children+=($!)
wait_for_line bluez.out READY

# The cloud, over TLS.
cat >cloud.json <<'EOF'
{"/api/v1/agent/live-status": [{"status": 200, "body": {"busy": false}}],
 "/api/v1/agent/presence": [{"status": 201}],
 "/api/v1/agent/battery": [{"status": 200}]}
EOF
python3 "$support/loopback_cloud.py" --script cloud.json --record cloud.jsonl --cert server.pem \
  --key server.key --idle-close 600 >cloud.out 2>&1 &
children+=($!)
wait_for_line cloud.out PORT
base="https://localhost:$(awk '/^PORT/ { print $2 }' cloud.out)/api/v1"

# A headless PipeWire with a microphone.
mkdir -p run config/pipewire/pipewire.conf.d state settings
chmod 700 run
cat >config/pipewire/pipewire.conf.d/test-microphone.conf <<'EOF'
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink  node.name = "test-microphone"
             media.class = "Audio/Source/Virtual"  audio.position = [ MONO ]  object.linger = true } }
]
EOF
# In a process group of its own: the session ends its whole group once this script is gone.
XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state \
  QUAVIR_PW_LOGS=$work QUAVIR_TEST_PID=$$ \
  setsid dbus-run-session -- /bin/sh "$support/pipewire_session.sh" >pipewire.out 2>&1 &
pipewire_group=$!
wait_for_line pipewire.out READY

cat >settings/config.json <<EOF
{"ble": {"device_address": "C0:FF:EE:00:00:01",
         "characteristic_uuid": "a1b2c3d4-e5f6-7890-abcd-ef1234567892"},
 "api": {"url": "$base", "token": "bench-token", "poll_interval_seconds": 5.0}}
EOF
mkdir -p home
env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SYSTEM_BUS_ADDRESS="$bus" XDG_RUNTIME_DIR="$work/run" \
  HOME="$work/home" SSL_CERT_FILE="$work/ca.pem" "$agent" --config settings/config.json >agent.log 2>&1 &
agent_pid=$!
children+=("$agent_pid")
python3 "$here/cloud_standin.py" "$base" bench-token "$work/ca.pem" >standin.log 2>&1 &
standin_pid=$!
children+=("$standin_pid")

echo "at rest: warm-up ${warmup} s, then ${windows} windows of ${window} s"
sleep "$warmup"
grep -q '"hex"' bluez.jsonl || { echo "at_rest.sh: the agent never wrote to the display:" >&2; tail -n 20 agent.log >&2; exit 1; }

# "cpu_ns wakes" of a process's threads, summed; with a name, one line per thread.
sample() {
  local pid=$1 per_thread=${2:-}
  for task in /proc/"$pid"/task/*; do
    read -r cpu _ slices <"$task/schedstat" || continue
    echo "${task##*/}:$(tr ' ' '_' <"$task/comm") $cpu $slices"
  done | if [[ -n "$per_thread" ]]; then cat; else awk '{ c += $2; w += $3 } END { print c, w }'; fi
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
kib() { awk -v key="$2" '$1 == key":" { print $2 }' "$1"; }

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
