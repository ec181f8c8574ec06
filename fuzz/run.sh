#!/usr/bin/env bash
# Runs every fuzzer of a built `fuzz` preset for a while from its seed corpus:
#   fuzz/run.sh [seconds per target, default 30] [target ...]
# New inputs go to a temporary corpus (the seeds in fuzz/corpus/ stay as they are); a crash is
# kept in build/fuzz/artifacts/ and fails the run. Prints each target's executions.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(settings_fuzz cloud_answers_fuzz retry_after_fuzz hex_payload_fuzz event_text_fuzz
           media_node_fuzz proxy_settings_fuzz)
fi

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
total=0
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  log="$work/$target.log"
  if ! build/fuzz/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $target failed; the input is in $artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  total=$((total + runs))
  printf 'fuzz: %-20s %12d executions in %d s, no failure\n' "$target" "$runs" "$seconds"
done
printf 'fuzz: %-20s %12d executions\n' "all" "$total"
