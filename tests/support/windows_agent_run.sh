#!/bin/sh
# The Windows agent under Wine against the loopback cloud (windows_cloud.sh) on 127.0.0.1:
# windows_agent_run.sh WINE_RUN PREFIX AGENT CLOUD_DIR. It is given a settings file with a token and
# the cloud's address, runs for 15 s (then is ended: Wine passes no console signal here), and must
# have polled the live status with its token and reported its presence.
set -u
wine_run="$1" prefix="$2" agent="$3" cloud="$4"
run="$cloud/agent-run"
rm -rf "$run"
mkdir -p "$run"
port=$(cat "$cloud/port")
cat > "$cloud/script.json" <<JSON
{"/api/v1/agent/live-status": [{"status": 200, "body": {"busy": true, "payload": "In a meeting"}}],
 "/api/v1/agent/presence": [{"status": 201}],
 "/api/v1/agent/config": [{"status": 404}]}
JSON
cat > "$run/config.json" <<JSON
{"api": {"url": "http://127.0.0.1:$port/api/v1", "token": "wine-agent-token",
         "poll_interval_seconds": 2}}
JSON
: > "$cloud/record.jsonl"
timeout -s KILL 15 "$wine_run" "$prefix" "$agent" --config "$run/config.json" --verbose \
  > "$run/agent.log" 2>&1
cat "$run/agent.log"
echo "--- what the cloud received"
cat "$cloud/record.jsonl"
fail() { echo "FAILED: $1"; exit 1; }
grep -q '"method": "GET", "path": "/api/v1/agent/live-status"' "$cloud/record.jsonl" ||
  fail "no live-status poll"
grep '/api/v1/agent/live-status' "$cloud/record.jsonl" | grep -q '"x-agent-key": "wine-agent-token"' ||
  fail "the poll did not carry the token"
grep -q '"method": "POST", "path": "/api/v1/agent/presence"' "$cloud/record.jsonl" ||
  fail "no presence report"
grep -q "event=app.started" "$run/agent.log" || fail "the agent did not start"
echo "the Windows agent polled the cloud with its token and reported its presence"
