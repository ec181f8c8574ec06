# The peers of the at-rest benchmarks, sourced by them: a test authority and a certificate for
# localhost, the fake Bluetooth daemon with one display on a private bus, the loopback cloud over
# TLS and a headless PipeWire with a microphone, all in a folder of their own that goes, with
# everything started here, when the sourcing script exits. Sets: work, bus, base, support,
# settings (the agent's settings file), children (PIDs to end), and the functions wait_for_line,
# start_agent, sample, median and kib.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
support=$here/../tests/support
work=$(mktemp -d)
children=()
pipewire_group=
peers_cleanup() {
  for pid in "${children[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  [[ -n "$pipewire_group" ]] && kill -TERM -- -"$pipewire_group" 2>/dev/null || true
  wait 2>/dev/null || true
  [[ -f "$work/bus.pid" ]] && kill "$(cat "$work/bus.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap peers_cleanup EXIT

# Waits up to 30 s for a line matching $2 in file $1.
wait_for_line() {
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): $1 never said '$2': $(tail -c 400 "$1")" >&2
  exit 1
}

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj /CN=bench-authority 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj /CN=localhost 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1') 2>/dev/null

# The Bluetooth daemon, on a bus of its own.
bus=$(dbus-daemon --config-file="$support/fake_bluez_bus.conf" --print-address=1 --print-pid=3 \
  --fork 3>bus.pid | head -n 1)
cat >bluez.json <<'JSON'
{"devices": [{"address": "C0:FF:EE:00:00:01", "name": "QUAVIR", "rssi": -40, "display": true,
              "battery": 80}]}
JSON
/usr/bin/python3 "$support/fake_bluez.py" --bus "$bus" --config bluez.json --record bluez.jsonl \
  >bluez.out 2>&1 &
children+=($!)
wait_for_line bluez.out READY

# The cloud, over TLS.
cat >cloud.json <<'JSON'
{"/api/v1/agent/live-status": [{"status": 200, "body": {"busy": false}}],
 "/api/v1/agent/presence": [{"status": 201}],
 "/api/v1/agent/battery": [{"status": 200}]}
JSON
python3 "$support/loopback_cloud.py" --script cloud.json --record cloud.jsonl --cert server.pem \
  --key server.key --idle-close 900 >cloud.out 2>&1 &
children+=($!)
wait_for_line cloud.out PORT
cloud_port=$(awk '/^PORT/ { print $2 }' cloud.out)
base="https://localhost:$cloud_port/api/v1"

# A headless PipeWire with a microphone, in a process group of its own: the session ends its
# whole group once the sourcing script is gone.
mkdir -p run config/pipewire/pipewire.conf.d state settings home
chmod 700 run
cat >config/pipewire/pipewire.conf.d/test-microphone.conf <<'CONF'
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink  node.name = "test-microphone"
             media.class = "Audio/Source/Virtual"  audio.position = [ MONO ]  object.linger = true } }
]
CONF
XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state \
  QUAVIR_PW_LOGS=$work QUAVIR_TEST_PID=$$ \
  setsid dbus-run-session -- /bin/sh "$support/pipewire_session.sh" >pipewire.out 2>&1 &
pipewire_group=$!
wait_for_line pipewire.out READY

settings=$work/settings/config.json
cat >"$settings" <<JSON
{"ble": {"device_address": "C0:FF:EE:00:00:01",
         "characteristic_uuid": "a1b2c3d4-e5f6-7890-abcd-ef1234567892"},
 "api": {"url": "$base", "token": "bench-token", "poll_interval_seconds": 5.0}}
JSON

# Starts the agent without a graphical session, linked to the peers, with its output in $1;
# the words after it go before the program (a tool to run it under). Sets agent_pid.
start_agent() {
  local log=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SYSTEM_BUS_ADDRESS="$bus" XDG_RUNTIME_DIR="$work/run" \
    HOME="$work/home" SSL_CERT_FILE="$work/ca.pem" "$@" "$agent" --config "$settings" >"$log" 2>&1 &
  agent_pid=$!
  children+=("$agent_pid")
}

# "cpu_ns wakes" of a process's threads, summed; with a second word, one line per thread.
sample() {
  local pid=$1 per_thread=${2:-}
  for task in /proc/"$pid"/task/*; do
    read -r cpu _ slices <"$task/schedstat" || continue
    echo "${task##*/}:$(tr ' ' '_' <"$task/comm") $cpu $slices"
  done | if [[ -n "$per_thread" ]]; then cat; else awk '{ c += $2; w += $3 } END { print c, w }'; fi
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
kib() { awk -v key="$2" '$1 == key":" { print $2 }' "$1"; }
