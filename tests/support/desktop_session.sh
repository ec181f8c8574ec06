#!/bin/sh
# A headless X desktop for tests: Xvfb on the first free display from $1 on, and unless $2 is
# "no-tray", trayer, a panel that hosts tray icons (the XEmbed system-tray protocol). A display is
# ours only when its lock names our server: two tests that start at once never share one. Prints
# "READY :<n>" once the panel is up; everything here ends with the test ($QUAVIR_TEST_PID), even a
# test that could not say so.
set -u
n="$1"
# One test at a time picks its display: two X servers that start at once on a display whose lock
# was left by a killed server can both take it (each removes the stale lock, the second removes the
# first one's), and one loses its socket to the other.
exec 9>"${TMPDIR:-/tmp}/quavir-xsession-$(id -u).lock"
flock 9
# -noreset as display managers start theirs: without it the server resets whenever its last client
# leaves (the check below), and a client that connects then is refused.
while :; do
  Xvfb ":$n" -screen 0 800x600x24 -nolisten tcp -noreset >/dev/null 2>&1 9>&- &
  server=$!
  tries=0
  # Ours once its lock holds its pid; another server's lock (a live one) makes it give up.
  until [ "$(cat "/tmp/.X$n-lock" 2>/dev/null | tr -d ' \n')" = "$server" ]; do
    tries=$((tries + 1))
    if ! kill -0 "$server" 2>/dev/null || [ "$tries" -gt 200 ]; then
      kill "$server" 2>/dev/null
      server=
      break
    fi
    sleep 0.05
  done
  [ -n "$server" ] && break
  n=$((n + 1))
  [ "$n" -gt $(($1 + 50)) ] && { echo "FAILED: no free X display from :$1"; kill 0; }
done
export DISPLAY=":$n"
tries=0
until xwininfo -root >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ "$tries" -gt 600 ] && { echo "FAILED: Xvfb did not answer on $DISPLAY"; kill 0; }
  sleep 0.05
done
exec 9>&-
if [ "${2:-trayer}" != no-tray ]; then
  start_panel() {
    trayer --edge top --align right --widthtype pixel --width 200 --height 40 \
      --transparent false --tint 0x303030 >/dev/null 2>&1 &
    panel=$!
    starts=$((starts + 1))
  }
  starts=0
  start_panel
  # Up to 30 s, and a panel that died on the way is started again (twice at most): on a loaded
  # machine (the sanitizer suites run tests side by side) it can be slow to map.
  tries=0
  until xwininfo -root -children 2>/dev/null | grep -q '("panel" "trayer")'; do
    tries=$((tries + 1))
    if ! kill -0 "$panel" 2>/dev/null && [ "$starts" -lt 3 ]; then
      start_panel
    fi
    [ "$tries" -gt 600 ] && { echo "FAILED: trayer did not start"; kill 0; }
    sleep 0.05
  done
  sleep 0.3  # the panel takes the tray selection right after it maps
fi
echo "READY $DISPLAY"
while kill -0 "$QUAVIR_TEST_PID" 2>/dev/null; do
  sleep 1
done
kill 0
