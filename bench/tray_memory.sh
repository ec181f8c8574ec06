#!/usr/bin/env bash
# The agent's memory and threads with its tray shown, beside the same agent without a graphical
# session, against the same peers (bench/peers.sh): on an X server (Xvfb) with Debian's
# xfce4-panel, a StatusNotifierItem host, on a session bus of its own; and with trayer, a panel
# that shows only the older XEmbed tray, where Qt draws the icon. Each agent runs alone, is read
# after a warm-up, then stopped. Also prints whether a Qt library is mapped and the wakes of a
# minute at rest (schedstat).
# Usage: bench/tray_memory.sh [path/to/quavir-agent]
# Environment: BENCH_WARMUP (s, default 20), BENCH_WINDOW (s, default 60).
set -euo pipefail

agent=$(realpath "${1:-build/bench/src/app/quavir-agent}")
warmup=${BENCH_WARMUP:-20}
window=${BENCH_WINDOW:-60}
here=$(cd "$(dirname "$0")" && pwd)
[[ -x "$agent" ]] || { echo "tray_memory.sh: no program at $agent (run make bench)" >&2; exit 1; }

source "$here/peers.sh"

# An X server of its own, on the first free display from :150.
display=150
while [[ -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 800x200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
children+=($!)
for _ in $(seq 100); do xwininfo -display ":$display" -root >/dev/null 2>&1 && break; sleep 0.1; done

# Runs the agent with the environment words given, reads it after the warm-up, stops it, and
# prints one row: the case, resident and proportional memory (MiB), threads, Qt mapped, wakes.
measure() {
  local name=$1
  shift
  start_agent "agent-$name.log" env "$@"
  sleep "$warmup"
  local status rss pss threads qt wakes_before wakes_after
  status=$(env "$@" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" "$agent" --status --json \
    --config "$settings" | python3 -c 'import json, sys; t = json.load(sys.stdin)["tray"]; print("shown" if t["shown"] else t["why_not"])')
  rss=$(kib "/proc/$agent_pid/status" VmRSS)
  pss=$(kib "/proc/$agent_pid/smaps_rollup" Pss)
  threads=$(kib "/proc/$agent_pid/status" Threads)
  qt=no
  grep -q libQt6 "/proc/$agent_pid/maps" && qt=yes
  read -r _ wakes_before < <(sample "$agent_pid")
  sleep "$window"
  read -r _ wakes_after < <(sample "$agent_pid")
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  printf '%-34s %8.1f %8.1f %8s %6s %8.1f   %s\n' "$name" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$pss" 'BEGIN { print k / 1024 }')" "$threads" "$qt" \
    "$(awk -v d=$((wakes_after - wakes_before)) -v w="$window" 'BEGIN { print d * 60 / w }')" "$status"
}

printf '%-34s %8s %8s %8s %6s %8s   %s\n' case "RSS MiB" "PSS MiB" threads Qt wakes/min tray
measure headless DISPLAY=

# xfce4-panel on a session bus of its own.
session=$(dbus-daemon --config-file="$support/fake_bluez_bus.conf" --print-address=1 \
  --print-pid=3 --fork 3>session.pid | head -n 1)
mkdir -p panel-home
# In a process group of its own, which is ended whole.
QUAVIR_TEST_PID=$$ DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$session" \
  setsid /bin/sh "$support/xfce_panel.sh" "$work/panel-home" >panel.out 2>&1 &
panel=$!
wait_for_line panel.out READY
measure "StatusNotifierItem (xfce4-panel)" DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$session"
kill -TERM -- -"$panel" 2>/dev/null || true
kill "$(cat session.pid)" 2>/dev/null || true

# trayer, with no session bus: Qt's XEmbed tray.
DISPLAY=":$display" trayer --edge top --align right --widthtype pixel --width 200 --height 40 \
  >/dev/null 2>&1 &
children+=($!)
sleep 2
measure "XEmbed tray, Qt (trayer)" DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
