#!/usr/bin/env bash
# The whole agent at rest, counted rather than timed: what a program does at rest is the same
# from one run to the next, while the CPU time it takes on a shared virtual machine is not.
# Three programs do the same job side by side in the same run, against the same peers (peers.sh):
# the built quavir-agent (its display linked to the fake Bluetooth daemon, the live status polled
# every 5 s over HTTPS, a headless PipeWire watched, no graphical session); the Python stand-in
# (cloud_standin.py, the cloud part only); and the floor (floor_client.cpp: the same request bytes
# and the display's keepalive with OpenSSL and sd-bus alone, on one kept-alive connection).
#
# First natively, after a warm-up: wakes of each thread (/proc/PID/task/*/schedstat) over a window,
# resident and proportional memory, then system calls by kind (strace -c, attached) over a second
# window. Then under callgrind, started again: user-space instructions and the exceptions thrown
# (calls of _Unwind_RaiseException) over a window long enough to hold a battery report (600 s), and where the
# agent's instructions go.
# Usage: bench/at_rest_counts.sh [path/to/quavir-agent [path/to/quavir_floor_client]]
# Environment: BENCH_WARMUP (s, default 30), BENCH_WINDOW (s, default 60),
# BENCH_INSTRUCTIONS_WINDOW (s, default 600; shorter leaves the battery report out),
# BENCH_CALLGRIND_OUT (a file to keep the agent's callgrind dump in, for callgrind_annotate).
set -euo pipefail

agent=$(realpath "${1:-build/bench/src/app/quavir-agent}")
floor=$(realpath "${2:-build/bench/bench/quavir_floor_client}")
warmup=${BENCH_WARMUP:-30}
window=${BENCH_WINDOW:-60}
instructions_window=${BENCH_INSTRUCTIONS_WINDOW:-600}
here=$(cd "$(dirname "$0")" && pwd)
for program in "$agent" "$floor"; do
  [[ -x "$program" ]] || { echo "at_rest_counts.sh: no program at $program (run make bench)" >&2; exit 1; }
done
for tool in strace valgrind callgrind_control; do
  command -v "$tool" >/dev/null || { echo "at_rest_counts.sh: $tool is missing (scripts/setup.sh bench)" >&2; exit 1; }
done

source "$here/peers.sh"

# The display's characteristic, for the floor's keepalive (there once the agent has linked it).
find_characteristic() {
  characteristic=$(/usr/bin/python3 - "$bus" <<'EOF'
import sys, dbus
objects = dbus.bus.BusConnection(sys.argv[1]).get_object("org.bluez", "/").GetManagedObjects(
    dbus_interface="org.freedesktop.DBus.ObjectManager")
for path, interfaces in objects.items():
    found = interfaces.get("org.bluez.GattCharacteristic1", {})
    if str(found.get("UUID", "")) == "a1b2c3d4-e5f6-7890-abcd-ef1234567892":
        print(path)
EOF
)
  [[ -n "$characteristic" ]] || { echo "at_rest_counts.sh: the fake display has no characteristic" >&2; exit 1; }
}

characteristic=
host=localhost
path=/api/v1
pids=()
payload=
names=(agent stand-in floor)
# Starts the three programs, each after the words given (a tool to run it under); sets pids.
start_all() {
  start_agent "agent-$phase.log" "$@"
  # What the display shows at rest, for the floor's keepalive: the agent's first write.
  wait_for_line bluez.jsonl '"hex"'
  [[ -n "$payload" ]] || payload=$(python3 -c 'import json, sys; print(bytes.fromhex([json.loads(l) for l in open(sys.argv[1]) if "hex" in l][0]["hex"]).decode())' bluez.jsonl)
  [[ -n "$characteristic" ]] || find_characteristic
  "$@" /usr/bin/python3 "$here/cloud_standin.py" "$base" bench-token "$work/ca.pem" >"standin-$phase.log" 2>&1 &
  local standin=$!
  "$@" "$floor" "$host" "$cloud_port" "$path" bench-token "$work/ca.pem" "$bus" "$characteristic" \
    "$payload" >"floor-$phase.log" 2>&1 &
  local floor_pid=$!
  children+=("$standin" "$floor_pid")
  pids=("$agent_pid" "$standin" "$floor_pid")
}
stop_all() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
per_minute() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n * 60 / s }'; }

echo "counted at rest: warm-up ${warmup} s; wakes and memory over ${window} s, system calls over ${window} s (natively); instructions over ${instructions_window} s (callgrind)"
phase=native
start_all
sleep "$warmup"
declare -A before after wakes rss pss syscalls syscall_kinds threads
for i in 0 1 2; do before[$i]=$(sample "${pids[$i]}" per-thread); done
sleep "$window"
for i in 0 1 2; do
  after[$i]=$(sample "${pids[$i]}" per-thread)
  wakes[$i]=$(join <(sort <<<"${before[$i]}") <(sort <<<"${after[$i]}") |
    awk -v w="$window" '{ d += $5 - $3 } END { printf "%.1f", d * 60 / w }')
  threads[$i]=$(join <(sort <<<"${before[$i]}") <(sort <<<"${after[$i]}") |
    awk -v w="$window" '{ sub(/^[0-9]+:/, "", $1); printf "%s %.1f, ", $1, ($5 - $3) * 60 / w }')
  rss[$i]=$(kib "/proc/${pids[$i]}/status" VmRSS)
  pss[$i]=$(kib "/proc/${pids[$i]}/smaps_rollup" Pss)
done
tracers=()
for i in 0 1 2; do
  strace -f -c -S calls -o "strace-$i.txt" -p "${pids[$i]}" 2>/dev/null &
  tracers+=($!)
done
sleep "$window"
for pid in "${tracers[@]}"; do kill -INT "$pid"; done
for pid in "${tracers[@]}"; do wait "$pid" 2>/dev/null || true; done
for i in 0 1 2; do
  syscalls[$i]=$(awk -v w="$window" '$NF == "total" { printf "%.1f", $4 * 60 / w }' "strace-$i.txt")
  syscall_kinds[$i]=$(awk -v w="$window" '$1 ~ /^[0-9.]+$/ && $NF != "total" {
      printf "%s %.1f, ", $NF, $4 * 60 / w }' "strace-$i.txt")
done
kill -0 "${pids[0]}" || { echo "at_rest_counts.sh: the agent ended:" >&2; tail -n 20 agent-native.log >&2; exit 1; }
stop_all

phase=callgrind
start_all valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p" -q
sleep "$warmup"
for pid in "${pids[@]}"; do callgrind_control -z "$pid" >/dev/null 2>&1; done
sleep "$instructions_window"
for pid in "${pids[@]}"; do callgrind_control -d "$pid" >/dev/null 2>&1; done
kill -0 "${pids[0]}" || { echo "at_rest_counts.sh: the agent ended under callgrind:" >&2; tail -n 20 agent-callgrind.log >&2; exit 1; }
stop_all
[[ -z "${BENCH_CALLGRIND_OUT:-}" ]] || cp "$work/callgrind.${pids[0]}.1" "$BENCH_CALLGRIND_OUT"
declare -A instructions throws shares
for i in 0 1 2; do
  read -r instructions[$i] throws[$i] shares[$i] < <(python3 - "$work/callgrind.${pids[$i]}.1" <<'EOF'
import re, sys
# Self cost by function and the exceptions thrown, from a callgrind dump (one event: Ir). Every
# throw, a rethrow of a stored exception included, raises it through _Unwind_RaiseException.
names, self_cost, total, throws = {}, {}, 0, 0
function = callee = None
after_calls = False
for line in open(sys.argv[1], errors="replace"):
    match = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
    if match:
        kind, number, name = match.groups()
        if name:
            names[number] = name.strip()
        if kind == "fn":
            function = names.get(number, "?")
        else:
            callee = names.get(number, "?")
        continue
    if line.startswith("summary:") or line.startswith("totals:"):
        total = int(line.split()[1])
    elif line.startswith("calls="):
        if callee in ("_Unwind_RaiseException", "_Unwind_Resume_or_Rethrow"):
            throws += int(line[6:].split()[0])
        after_calls = True
    elif line[:1].isdigit() or line[:1] in "+-*":
        if after_calls:
            after_calls = False  # the inclusive cost of a call, not the caller's own
        elif function:
            self_cost[function] = self_cost.get(function, 0) + int(line.split()[-1])
kinds = [("Asio", r"boost::asio|asio::"), ("Beast", r"boost::beast"),
         ("TLS", r"^(SSL_|ssl|tls|ossl_|EVP_|BIO_|CRYPTO_|OPENSSL_|ERR_|ASN1_|X509|EC_|bn_|BN_|sha|aes|gcm|chacha|poly1305|x25519|ecp_|ct_|HMAC|OBJ_|PEM_|RAND_|PKCS|OSSL_|evp_|asn1|x509|ec_|rsa|RSA_|DH_|dh_|ERR)"),
         ("exceptions", r"__cxa_|_Unwind|__gxx_personality|uw_|execute_cfa|search_object|_dl_find_object|__register_frame|linear_search_fdes|binary_search|read_encoded|frame_"),
         ("malloc/free", r"malloc|free|operator new|operator delete|realloc|calloc|_int_|tcache"),
         ("sd-bus", r"^(sd_bus|bus_|message_|sd_event|json_|hashmap|set_|strv_|log_)"),
         ("PipeWire", r"^(pw_|spa_|pipewire)"),
         ("the agent", r"quavir_agent::")]
share = {name: 0 for name, _ in kinds}
share["other"] = 0
for function, cost in self_cost.items():
    for name, pattern in kinds:
        if re.search(pattern, function):
            share[name] += cost
            break
    else:
        share["other"] += cost
counted = sum(share.values()) or 1
print(total, throws, ",".join("%s_%.1f%%" % (name, 100.0 * cost / counted)
                              for name, cost in share.items() if cost))
EOF
  )
done

minutes=$(awk -v s="$instructions_window" 'BEGIN { print s / 60 }')
row() { printf '  %-30s %16s %16s %16s   %s\n' "$@"; }
echo
echo "At rest, a minute (agent: display linked, cloud every 5 s over HTTPS, PipeWire watched)"
row "" agent stand-in floor target
row "user-space instructions (M)" \
  "$(awk -v n="${instructions[0]}" -v m="$minutes" 'BEGIN { printf "%.3f", n / m / 1e6 }')" \
  "$(awk -v n="${instructions[1]}" -v m="$minutes" 'BEGIN { printf "%.3f", n / m / 1e6 }')" \
  "$(awk -v n="${instructions[2]}" -v m="$minutes" 'BEGIN { printf "%.3f", n / m / 1e6 }')" "≤ 0.45"
row "exceptions thrown" "$(per_minute "${throws[0]}" "$instructions_window")" "(Python)" \
  "$(per_minute "${throws[2]}" "$instructions_window")" "0"
row "system calls" "${syscalls[0]}" "${syscalls[1]}" "${syscalls[2]}" "≤ 100"
row "wakes" "${wakes[0]}" "${wakes[1]}" "${wakes[2]}" "≤ the floor's"
row "resident memory (KiB)" "${rss[0]}" "${rss[1]}" "${rss[2]}" "≤ 16384 (agent)"
row "proportional memory (KiB)" "${pss[0]}" "${pss[1]}" "${pss[2]}" ""
((instructions_window >= 600)) || echo "  (the instructions' window is shorter than 600 s: no battery report in it)"
echo "the agent's instructions by where they go (own cost of each function):"
echo "  ${shares[0]//_/ }" | sed 's/,/, /g'
echo "wakes by thread:"
for i in 0 1 2; do echo "  ${names[$i]}: ${threads[$i]%, }"; done
echo "system calls by kind:"
for i in 0 1 2; do echo "  ${names[$i]}: ${syscall_kinds[$i]%, }"; done
