#!/bin/sh
# A headless X desktop for tests on display $1: Xvfb, and unless $2 is "no-tray", trayer, a panel
# that hosts tray icons (the XEmbed system-tray protocol). Prints READY once the panel is up;
# everything here ends with the test ($QUAVIR_TEST_PID), even a test that could not say so.
set -u
export DISPLAY="$1"
Xvfb "$1" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
tries=0
until xwininfo -root >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ "$tries" -gt 200 ] && { echo "FAILED: Xvfb did not start on $1"; kill 0; }
  sleep 0.05
done
if [ "${2:-trayer}" = no-tray ]; then
  echo READY
  while kill -0 "$QUAVIR_TEST_PID" 2>/dev/null; do
    sleep 1
  done
  kill 0
fi
trayer --edge top --align right --widthtype pixel --width 200 --height 40 \
  --transparent false --tint 0x303030 >/dev/null 2>&1 &
tries=0
until xwininfo -root -children 2>/dev/null | grep -q '("panel" "trayer")'; do
  tries=$((tries + 1))
  [ "$tries" -gt 200 ] && { echo "FAILED: trayer did not start"; kill 0; }
  sleep 0.05
done
sleep 0.3  # the panel takes the tray selection right after it maps
echo READY
while kill -0 "$QUAVIR_TEST_PID" 2>/dev/null; do
  sleep 1
done
kill 0
