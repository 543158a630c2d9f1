#!/usr/bin/env bash
# Runs one fuzz target over a scratch copy of its seed corpus for a bounded
# time and prints one summary line:
#   <target>: <runs> runs, <n> exec/s, cov <c> ft <f>, corpus <files> files, <k> findings
# Usage: run.sh <fuzz target> <seed corpus dir> <work dir> <seconds>
# The work dir is emptied first; findings (crash-*, leak-*, timeout-*, oom-*)
# and the whole log stay in it. Fails when the target found anything.
set -euo pipefail

if (($# != 4)); then
  echo "usage: run.sh <fuzz target> <seed corpus dir> <work dir> <seconds>" >&2
  exit 2
fi
target=$1 seeds=$2 work=$3 seconds=$4
name=$(basename "$target")

# One input may take this long before it counts as a hang; memory beyond the
# bound counts as a finding too.
readonly input_timeout_seconds=10
readonly rss_limit_mb=2048

rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
cp -R "$seeds"/. "$work/corpus/"

status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$target" -max_total_time="$seconds" -timeout="$input_timeout_seconds" \
  -rss_limit_mb="$rss_limit_mb" -print_final_stats=1 \
  -artifact_prefix="$work/findings/" "$work/corpus" >"$work/log" 2>&1 || status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n1)
last=$(grep -E '^#[0-9]+' "$work/log" | tail -n1 || true)
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
files=$(find "$work/corpus" -type f | wc -l)
findings=$(find "$work/findings" -type f | wc -l)

echo "$name: ${runs:-?} runs, ${speed:-?} exec/s, cov ${cov:-?} ft ${ft:-?}," \
  "corpus $files files, $findings findings"

if ((status != 0 || findings != 0)); then
  echo "$name: exit status $status; findings and log in $work" >&2
  find "$work/findings" -type f >&2
  # The report of the finding ends the log.
  tail -n 60 "$work/log" >&2
  exit 1
fi
