#!/bin/bash
# warden under stress, with the stand-in launcher at /var/zarvo/launcher:
#   warden_faults_test.sh cycles [count]  restarts of a launcher that ends at
#       once with 79 (default 1000): warden's descriptors, threads, memory and
#       CPU time per restart stay bounded, and the launcher never inherits more;
#   warden_faults_test.sh storm            bursts of SIGTERM and SIGINT, in the
#       middle of restarts, runs and pauses: warden ends once, with 0, without
#       its pid file, and starts nothing afterwards.
WARDEN="$ZARVO_BUILD_DIR/warden/warden"
work=$ZARVO_SANDBOX_WORK
mode=${1:-cycles}

sandbox_fixture '{"shell": {"select uuid from system_info": {"rows": [{"uuid": "HW-UUID-1"}]}}}'
sandbox_write_config '{"AGENT_KEY": "k", "OWNER_EMAIL": "o@example.com", "REGION": "eu"}'

start_warden() {
  (cd /var/tmp && exec "$WARDEN") >"$work/warden.out" 2>"$work/warden.err" &
  WARDEN_PID=$!
}
# Waits for warden; one still there after 10 s is killed and counts as 999.
await_warden() {
  wait_bounded "$WARDEN_PID" 10
  WARDEN_STATUS=$WAITED_STATUS
}
log_count() {  # log_count <python condition over the JSON line d>
  python3 - "$work/warden.err" "$1" <<'PY'
import json, sys
n = 0
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("{"):
        n += bool(eval(sys.argv[2], {}, {"d": json.loads(line)}))
print(n)
PY
}
# Lines on warden's standard error that are neither its JSON log nor the
# launcher's own line: a crash or a library complaint would show here.
foreign_lines() { grep -v -e '^{' -e '^launcher stderr [0-9]*$' "$work/warden.err" | head -5; }
launchers_alive() {  # processes running this round's launcher script
  local pid
  for pid in $(awk '/^run /{print $2}' "$control/runs.log"); do
    if kill -0 "$pid" 2>/dev/null && grep -q launcher "/proc/$pid/cmdline" 2>/dev/null; then
      echo "$pid"
    fi
  done
}
no_launcher_alive() { [[ -z $(launchers_alive) ]]; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
status_value() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
fd_targets() { for fd in /proc/"$1"/fd/*; do readlink "$fd"; done | sort | tr '\n' ' '; }
zombie_children() {
  for stat in /proc/[0-9]*/stat; do cat "$stat" 2>/dev/null; echo; done |
    awk -v p="$1" '$3 == "Z" && $4 == p' | wc -l
}
# The descriptors the n-th launcher run saw, pipe and socket numbers aside.
launcher_fds() {  # launcher_fds <n>
  grep '^run ' "$control/runs.log" | sed -n "$1p" | sed -E 's/.* fds=//; s/(pipe|socket):\[[0-9]+\]/\1/g'
}

if [[ $mode == cycles ]]; then
  cycles=${2:-1000}
  warmup=20
  launcher_prepare status=79
  start_warden
  expect_true "warm-up restarts" wait_until 60 runs_at_least "$warmup"
  start_runs=$(runs)
  fds_before=$(fd_count "$WARDEN_PID")
  targets_before=$(fd_targets "$WARDEN_PID")
  rss_before=$(status_kib "$WARDEN_PID" VmRSS)
  threads_before=$(status_value "$WARDEN_PID" Threads)
  cpu_before=$(cpu_ticks "$WARDEN_PID")
  started=$SECONDS
  # The restarts of a launcher that keeps ending at once are slowed to about
  # one a second; allow twice that.
  expect_true "$cycles further restarts" wait_until $((cycles * 2 + 60)) runs_at_least $((start_runs + cycles))
  elapsed=$((SECONDS - started))
  done_runs=$(($(runs) - start_runs))
  fds_after=$(fd_count "$WARDEN_PID")
  targets_after=$(fd_targets "$WARDEN_PID")
  rss_after=$(status_kib "$WARDEN_PID" VmRSS)
  threads_after=$(status_value "$WARDEN_PID" Threads)
  cpu_after=$(cpu_ticks "$WARDEN_PID")
  ticks=$(getconf CLK_TCK)
  cpu_ms=$(((cpu_after - cpu_before) * 1000 / ticks))
  echo "restart cycles: $done_runs in ${elapsed}s; warden fds $fds_before -> $fds_after," \
    "threads $threads_before -> $threads_after, VmRSS ${rss_before} -> ${rss_after} KiB," \
    "CPU ${cpu_ms} ms; slowing logged $(log_count 'd.get("msg", "").startswith("launcher keeps ending")') times"

  expect_true "descriptors do not grow ($fds_before -> $fds_after)" test "$fds_after" -le "$fds_before"
  expect_true "the same descriptors ($targets_before | $targets_after)" \
    test "$targets_before" = "$targets_after"
  expect_true "threads do not grow ($threads_before -> $threads_after)" \
    test "$threads_after" -le "$threads_before"
  # Restarting keeps no per-run state; a leak of even 1 KiB a run shows.
  # Under the sanitizers their own bookkeeping grows with every allocation
  # site and stack seen, so memory says nothing there.
  if [[ $(cache_value ZARVO_SANITIZE) != ON ]]; then
    expect_true "memory within 512 KiB ($rss_before -> $rss_after KiB)" \
      test $((rss_after - rss_before)) -le 512
  fi
  # Starting and reaping a process costs well under a millisecond; a busy
  # wait or a spinning watcher would cost far more than 20 ms a run.
  expect_true "CPU per restart under 20 ms ($cpu_ms ms for $done_runs)" \
    test "$cpu_ms" -le $((done_runs * 20))
  expect_true "no launcher left unreaped" test "$(zombie_children "$WARDEN_PID")" -le 1
  expect_true "the launcher inherits no more descriptors at the end" \
    test "$(launcher_fds "$warmup")" = "$(launcher_fds "$(runs)")"
  expect_true "nothing reported, no failure pause" \
    test "$(log_count 'd.get("msg") in ("sleeping", "unexpected exit code from launcher")')" -eq 0
  expect_true "nothing but logs on stderr ($(foreign_lines))" test -z "$(foreign_lines)"
  kill -TERM "$WARDEN_PID"
  await_warden
  expect_true "ends with 0 after the cycles (status $WARDEN_STATUS)" test "$WARDEN_STATUS" -eq 0
  expect_true "pid file removed after the cycles" test ! -e /var/run/warden.pid
  expect_true "launchers end by themselves" wait_until 10 no_launcher_alive
  finish
  return
fi

# --- storm -----------------------------------------------------------------
# Two senders, each a burst of alternating SIGTERM and SIGINT as fast as the
# shell sends them, stopping once warden is gone.
storm() {  # storm <pid> <signals per sender>; the senders' ids go to SENDERS
  SENDERS=()
  for _ in 1 2; do
    (
      for ((i = 0; i < $2; i++)); do
        if ((i % 2)); then kill -INT "$1" 2>/dev/null || break; else kill -TERM "$1" 2>/dev/null || break; fi
      done
    ) &
    SENDERS+=($!)
  done
}
# launcher setting | restarts to wait for before the storm | what the storm meets
rounds=(
  "status=79|0|warden just started"
  "status=79|1|the first restarts"
  "status=79|5|restarts at full speed"
  "status=79|12|slowed restarts"
  "status=79|14|slowed restarts"
  "status=0|3|restarts after exit 0"
  "status=0|13|slowed restarts after exit 0"
  "seconds=0.05|8|short runs"
  "status=1|1|the failure pause"
  "signal=KILL|1|the pause after a killed launcher"
  "hang=1|1|a running launcher"
)
for entry in "${rounds[@]}" "${rounds[@]}"; do
  IFS='|' read -r setting restarts what <<<"$entry"
  launcher_prepare "$setting"
  start_warden
  wait_until 10 test -s /var/run/warden.pid
  wait_until 40 runs_at_least "$restarts"
  storm "$WARDEN_PID" 200
  await_warden
  wait "${SENDERS[@]}"
  name="storm during $what (round $launcher_round)"
  expect_true "$name: ended with 0 (status $WARDEN_STATUS)" test "$WARDEN_STATUS" -eq 0
  expect_true "$name: pid file removed" test ! -e /var/run/warden.pid
  expect_true "$name: pid file removed once" \
    test "$(log_count 'd.get("msg") == "could not remove pid file"')" -eq 0
  expect_true "$name: nothing but logs on stderr ($(foreign_lines))" test -z "$(foreign_lines)"
  if [[ $setting == hang=1 ]]; then
    # warden leaves a running launcher alone; the service manager ends it.
    expect_true "$name: the running launcher was not signalled" \
      test "$(grep -c '^got ' "$control/runs.log")" -eq 0
    for pid in $(launchers_alive); do kill -KILL "$pid"; done
  fi
  expect_true "$name: launchers end" wait_until 10 no_launcher_alive
  ended_runs=$(runs)
  sleep 0.5
  expect_true "$name: nothing started after the end ($ended_runs, $(runs))" test "$(runs)" -eq "$ended_runs"
done
finish
