#!/bin/sh
# A headless PipeWire for tests: started by the HeadlessPipeWire fixture under dbus-run-session,
# with XDG_RUNTIME_DIR, XDG_CONFIG_HOME (a drop-in that defines the test microphone) and
# XDG_STATE_HOME pointing into a temporary folder. Prints READY once the test microphone exists
# and WirePlumber's policy runs (its "route-settings" metadata is among the last things it makes),
# so that a new stream is linked at once.
set -u

# Waits up to 30 s for `$1` to succeed; otherwise says why, with the daemons' last words.
wait_for() {
  tries=0
  until eval "$1"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
      echo "FAILED: $2: $(tail -c 300 "$QUAVIR_PW_LOGS/pipewire.log" | tr '\n' ' ')" \
        "| $(tail -c 300 "$QUAVIR_PW_LOGS/wireplumber.log" 2>/dev/null | tr '\n' ' ')"
      kill 0
    fi
    sleep 0.05
  done
}

pipewire >"$QUAVIR_PW_LOGS/pipewire.log" 2>&1 &
wait_for "pw-cli ls Node 2>/dev/null | grep -q '\"test-microphone\"'" "PipeWire did not start"
# WirePlumber gives up when PipeWire is not there yet: it starts only now.
wireplumber >"$QUAVIR_PW_LOGS/wireplumber.log" 2>&1 &
wait_for "pw-cli ls Metadata 2>/dev/null | grep -q '\"route-settings\"'" "WirePlumber did not start"
echo READY
# Everything here ends with the test, even a test that could not say so.
while kill -0 "$QUAVIR_TEST_PID" 2>/dev/null; do
  sleep 1
done
kill 0
