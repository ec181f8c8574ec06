#!/bin/sh
# A headless PipeWire for tests: started by the HeadlessPipeWire fixture under dbus-run-session,
# with XDG_RUNTIME_DIR, XDG_CONFIG_HOME (a drop-in that defines the test microphone) and
# XDG_STATE_HOME pointing into a temporary folder. Prints READY once the test microphone exists
# and WirePlumber's policy runs (its "route-settings" metadata is among the last things it makes),
# so that a new stream is linked at once.
set -u
pipewire >"$QUAVIR_PW_LOGS/pipewire.log" 2>&1 &
wireplumber >"$QUAVIR_PW_LOGS/wireplumber.log" 2>&1 &
tries=0
until pw-cli ls Node 2>/dev/null | grep -q '"test-microphone"' &&
  pw-cli ls Metadata 2>/dev/null | grep -q '"route-settings"'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ]; then
    echo "FAILED: PipeWire did not start: $(tail -c 400 "$QUAVIR_PW_LOGS/pipewire.log" | tr '\n' ' ')" \
      "| $(tail -c 400 "$QUAVIR_PW_LOGS/wireplumber.log" | tr '\n' ' ')" \
      "| nodes: $(pw-cli ls Node 2>&1 | grep -c node.name) metadata: $(pw-cli ls Metadata 2>&1 | grep metadata.name | tr -d '\n\t ')"
    kill 0
  fi
  sleep 0.05
done
echo READY
# Everything here ends with the test, even a test that could not say so.
while kill -0 "$QUAVIR_TEST_PID" 2>/dev/null; do
  sleep 1
done
kill 0
