#!/bin/sh
# The loopback cloud (plain HTTP on 127.0.0.1) for the Windows tests under Wine, which reach it as
# any Windows program reaches a local server:
#   windows_cloud.sh up DIR    starts it in the background: DIR/port holds its port, DIR/script.json
#                              its script (the tests write it), DIR/record.jsonl what it received
#   windows_cloud.sh down DIR  stops it
set -u
dir="$2"
case "$1" in
  up)
    mkdir -p "$dir"
    echo '{}' > "$dir/script.json"
    : > "$dir/record.jsonl"
    rm -f "$dir/port" "$dir/out"
    # No descriptor of the caller's: the test runner waits for its pipes to close.
    setsid /usr/bin/python3 "$(dirname "$0")/loopback_cloud.py" --plain \
      --script "$dir/script.json" --record "$dir/record.jsonl" \
      </dev/null >"$dir/out" 2>&1 &
    echo $! > "$dir/pid"
    tries=0
    until grep -q '^PORT ' "$dir/out" 2>/dev/null; do
      tries=$((tries + 1))
      [ "$tries" -gt 200 ] && { echo "the loopback cloud did not start"; cat "$dir/out"; exit 1; }
      sleep 0.05
    done
    sed -n 's/^PORT //p' "$dir/out" > "$dir/port"
    ;;
  down)
    [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null
    rm -f "$dir/pid"
    ;;
esac
exit 0
