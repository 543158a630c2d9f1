#!/bin/bash
# warden supervising a launcher, measured inside the test sandbox (it needs
# /var/zarvo/launcher and /var/run of its own):
#   tests/sandbox/run.sh <build dir> bench/warden_bench.sh
# Reports warden's resident memory (VmRSS, VmHWM) and the CPU time it uses
# while the launcher runs (utime + stime over kIdleSeconds), then the restart
# latency: from a launcher's exit with status 79 to the next launcher's start
# (clock_launcher notes both with the monotonic clock).
# Targets: under 3 MiB resident, no CPU while the launcher runs, restart
# within 2 ms; a missed target makes the status 1. The restarts are timed
# again under a shell loop, as the floor the machine's load sets.
idle_seconds=${ZARVO_BENCH_IDLE_SECONDS:-5}
# Rounds of restarts, each fewer than warden's rapid-end limit and followed
# by a pause longer than its window, so that no restart is slowed on purpose.
restarts=9
rounds=${ZARVO_BENCH_RESTART_ROUNDS:-3}
rapid_end_window_seconds=10.5
WARDEN="$ZARVO_BUILD_DIR/warden/warden"
control=/run/zarvo-bench-launcher
export ZARVO_LAUNCHER_DIR=$control
mkdir -p "$control"
: >"$control/times"
echo 0 >"$control/cycles"
install -m 0755 -o 0 -g 0 "$ZARVO_BUILD_DIR/bench/clock_launcher" /var/zarvo/launcher
rm -f /var/run/warden.pid

starts() { grep -c '^start ' "$control/times"; }
wait_for_starts() {  # wait_for_starts <count>: up to 10 s
  local tries=0
  until (($(starts) >= $1)); do
    ((tries++ > 1000)) && { echo "warden_bench: the launcher did not start $1 times" >&2; return 1; }
    sleep 0.01
  done
}
status_field() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
# utime + stime of the whole process (all threads), in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

"$WARDEN" >"$ZARVO_SANDBOX_WORK/warden.out" 2>"$ZARVO_SANDBOX_WORK/warden.err" &
warden=$!
wait_for_starts 1 || exit 1
sleep 0.5  # past warden's own start
ticks_before=$(cpu_ticks "$warden")
sleep "$idle_seconds"
ticks_after=$(cpu_ticks "$warden")
rss=$(status_field "$warden" VmRSS)
hwm=$(status_field "$warden" VmHWM)
threads=$(status_field "$warden" Threads)

for round in $(seq "$rounds"); do
  ((round > 1)) && sleep "$rapid_end_window_seconds"
  echo "$restarts" >"$control/cycles"
  kill -USR1 "$(pgrep -P "$warden")"
  wait_for_starts $((round * (restarts + 1) + 1)) || exit 1
done
hwm_after=$(status_field "$warden" VmHWM)
kill -TERM "$warden"
wait "$warden"

# The same restarts under a shell loop, the simplest supervisor there is:
# the floor that this machine's load sets for a restart.
mv "$control/times" "$control/times.warden"
echo $((rounds * restarts)) >"$control/cycles"
/bin/sh -c 'for run in $(seq "$1"); do /var/zarvo/launcher; done' sh $((rounds * restarts))

ticks_per_second=$(getconf CLK_TCK)
python3 - "$control/times.warden" "$control/times" "$rss" "$hwm" "$hwm_after" "$threads" \
  "$((ticks_after - ticks_before))" "$ticks_per_second" "$idle_seconds" <<'PY'
import statistics, sys
times, reference_times, rss, hwm, hwm_after, threads, ticks, hz, idle = sys.argv[1:]


def restart_gaps(path):
    events = [line.split() for line in open(path)]
    return [(int(b[1]) - int(a[1])) / 1e6
            for a, b in zip(events, events[1:]) if a[0] == "exit" and b[0] == "start"]


gaps = restart_gaps(times)
reference = restart_gaps(reference_times)
cpu_ms = int(ticks) * 1000 / int(hz)
print(f"warden resident: VmRSS {rss} KiB, VmHWM {hwm} KiB ({hwm_after} KiB after the restarts), "
      f"{threads} threads")
print(f"warden CPU while the launcher ran {idle} s: {cpu_ms:.0f} ms")
print(f"restart after exit 79 ({len(gaps)} restarts): median {statistics.median(gaps):.3f} ms, "
      f"max {max(gaps):.3f} ms, min {min(gaps):.3f} ms")
print(f"  reference, a shell loop ({len(reference)} restarts): median "
      f"{statistics.median(reference):.3f} ms, min {min(reference):.3f} ms")
verdicts = [("resident under 3 MiB", int(hwm_after) < 3 * 1024),
            ("no CPU while the launcher runs", int(ticks) == 0),
            ("restart within 2 ms", statistics.median(gaps) <= 2.0)]
for text, met in verdicts:
    print(f"  {'met' if met else 'MISSED'}: {text}")
sys.exit(0 if all(met for _, met in verdicts) else 1)
PY
