#!/bin/bash
# The real warden against a stand-in launcher at /var/zarvo/launcher, the
# stand-in service (telemetry) and the stand-in osqueryd (hardware UUID).
WARDEN="$ZARVO_BUILD_DIR/warden/warden"
work=$ZARVO_SANDBOX_WORK

sandbox_fixture '{"shell": {"select uuid from system_info": {"rows": [{"uuid": "HW-UUID-1"}]}}}'
sandbox_write_config '{"AGENT_KEY": "k", "OWNER_EMAIL": "o@example.com", "REGION": "eu"}'

telemetry_posts() { count_requests 'r["path"] == "/betatelemetry"'; }
posts_at_least() { [[ $(telemetry_posts) -ge $1 ]]; }
# The data of the first telemetry message, one field.
report_field() {
  service_requests 'r["path"] == "/betatelemetry"' | head -1 |
    python3 -c 'import json,sys; print(json.loads(json.load(sys.stdin)["body"])["data"].get(sys.argv[1], "<absent>"))' "$1"
}
# One header of the first telemetry request.
report_header() {
  service_requests 'r["path"] == "/betatelemetry"' | head -1 |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["headers"].get(sys.argv[1], "<absent>"))' "$1"
}
# How many of warden's JSON log lines satisfy a Python condition over `d`.
log_count() {
  python3 - "$work/warden.err" "$1" <<'PY'
import json, sys
n = 0
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("{"):
        d = json.loads(line)
        n += bool(eval(sys.argv[2], {}, {"d": d}))
print(n)
PY
}
logged() { [[ $(log_count "$1") -ge 1 ]]; }

# A fresh launcher and a service with no requests recorded.
prepare() {  # prepare [control file=value...]
  launcher_prepare "$@"
  servicectl reset >/dev/null
}
start_warden() {
  (cd /var/tmp && ZARVO_LAUNCHER_MARK=inherited exec "$WARDEN") \
    >"$work/warden.out" 2>"$work/warden.err" &
  WARDEN_PID=$!
}
# Sends the signal and waits for warden; a warden still there after 5 s is
# killed and counts as status 999.
stop_warden() {  # stop_warden <signal>
  kill -s "$1" "$WARDEN_PID"
  wait_bounded "$WARDEN_PID" 5
  WARDEN_STATUS=$WAITED_STATUS
}
# Ends the launchers that outlived warden, by the ids they logged.
kill_launchers() {
  local pid
  for pid in $(awk '/^run /{print $2}' "$control/runs.log"); do kill -KILL "$pid" 2>/dev/null; done
  true
}
expect_clean_exit() {  # expect_clean_exit <name>
  expect_true "$1: warden ended at once with 0 (status $WARDEN_STATUS)" test "$WARDEN_STATUS" -eq 0
  expect_true "$1: pid file removed" test ! -e /var/run/warden.pid
}

# --- A launcher that ends with 0: restarted at once, nothing reported -------
prepare status=0
start_warden
expect_true "exit 0: launcher restarted again and again" wait_until 20 runs_at_least 14
pid_text=$(cat /var/run/warden.pid; echo .)
expect_true "pid file holds only warden's digits" test "$pid_text" = "$WARDEN_PID."
expect_true "pid file mode 0644" test "$(stat -c %a /var/run/warden.pid)" = 644
first=$(grep -m1 '^run ' "$control/runs.log")
expect_true "launcher started without arguments, stdin from nothing, warden's cwd and environment" \
  grep -q "args=0 stdin=/dev/null cwd=/var/tmp mark=inherited " <<<"$first"
expect_true "launcher does not inherit the pid file" \
  test "$(grep -c 'warden.pid' "$control/runs.log")" -eq 0
launcher_pid=$(awk '{print $2; exit}' <<<"$first")
expect_true "launcher writes to warden's stdout" grep -qx "launcher stdout $launcher_pid" "$work/warden.out"
expect_true "launcher writes to warden's stderr" grep -qx "launcher stderr $launcher_pid" "$work/warden.err"
expect_true "rapid ends slow restarts down, logged once" \
  test "$(log_count 'd.get("msg") == "launcher keeps ending at once; slowing its restarts"')" -eq 1
fds_before=$(ls /proc/"$WARDEN_PID"/fd | wc -l)
wait_until 20 runs_at_least 18
fds_after=$(ls /proc/"$WARDEN_PID"/fd | wc -l)
expect_true "warden's descriptors stay put across restarts ($fds_before, $fds_after)" \
  test "$fds_before" -eq "$fds_after"
zombies=$(for stat in /proc/[0-9]*/stat; do cat "$stat" 2>/dev/null; echo; done |
  awk -v p="$WARDEN_PID" '$3 == "Z" && $4 == p' | wc -l)
expect_true "no launcher is left unreaped ($zombies)" test "$zombies" -le 1
expect_true "exit 0: nothing reported" test "$(telemetry_posts)" -eq 0
expect_true "exit 0: no pause" test "$(log_count 'd.get("msg") == "sleeping"')" -eq 0
expect_true "every log line is warden's" \
  test "$(log_count 'd.get("proc") != "warden"')" -eq 0
stop_warden TERM
expect_clean_exit "SIGTERM between rapid restarts"

# --- Exit status 79: the same, ended by SIGINT -------------------------------
prepare status=79 seconds=0.3
start_warden
expect_true "exit 79: launcher restarted at once" wait_until 20 runs_at_least 4
expect_true "exit 79: nothing reported" test "$(telemetry_posts)" -eq 0
expect_true "exit 79: no pause" test "$(log_count 'd.get("msg") == "sleeping"')" -eq 0
stop_warden INT
expect_clean_exit "SIGINT"

# --- Exit status 1: one report, then the ten-minute pause --------------------
prepare status=1
start_warden
expect_true "exit 1: reported" wait_until 20 posts_at_least 1
expect_true "exit 1: message" test "$(report_field message)" = "unexpected exit code from launcher"
expect_true "exit 1: exitStatus" test "$(report_field exitStatus)" = 1
expect_true "exit 1: severity" test "$(report_field severity)" = error
expect_true "exit 1: error" test "$(report_field error)" = "exit status 1"
expect_true "exit 1: hardware UUID from osqueryd's shell" test "$(report_field hardware_uuid)" = HW-UUID-1
expect_true "exit 1: posted as JSON" test "$(report_header Content-Type)" = application/json
expect_true "exit 1: with the agent headers" test "$(report_header X-Zarvo-Agent-Os)" = linux
# The report went through zarvo-post: warden itself maps no TLS, HTTP or
# Thrift library, nor (except in the sanitizer builds) a shared C++ runtime.
maps=$(cat /proc/"$WARDEN_PID"/maps)
expect_true "warden maps no libcurl, OpenSSL or Thrift" \
  test "$(grep -cE 'libcurl|libssl|libcrypto|libthrift' <<<"$maps")" -eq 0
if ! grep -qE 'lib[at]san' <<<"$maps"; then
  expect_true "warden maps no shared libstdc++ or libfmt" \
    test "$(grep -cE 'libstdc\+\+|libfmt' <<<"$maps")" -eq 0
fi
expect_true "no poster is left behind" test -z "$(pgrep -f zarvo-post)"
expect_true "exit 1: logged as an error" logged \
  'd.get("msg") == "unexpected exit code from launcher" and d.get("error") == "exit status 1"'
expect_true "exit 1: pause of ten minutes logged" logged 'd.get("msg") == "sleeping" and d.get("time") == "10m0s"'
sleep 3
expect_true "exit 1: not restarted during the pause" test "$(runs)" -eq 1
expect_true "exit 1: one report" test "$(telemetry_posts)" -eq 1
stop_warden TERM
expect_clean_exit "SIGTERM during the pause"

# --- Killed by SIGKILL: exitStatus -1 ----------------------------------------
prepare hang=1
start_warden
wait_until 10 runs_at_least 1
kill -KILL "$(awk '/^run /{print $2; exit}' "$control/runs.log")"
expect_true "SIGKILL: reported" wait_until 20 posts_at_least 1
expect_true "SIGKILL: exitStatus -1" test "$(report_field exitStatus)" = -1
expect_true "SIGKILL: error" test "$(report_field error)" = "signal: killed"
expect_true "SIGKILL: pause logged" logged 'd.get("msg") == "sleeping"'
sleep 2
expect_true "SIGKILL: one run, one report" test "$(runs):$(telemetry_posts)" = 1:1
stop_warden TERM
expect_clean_exit "SIGTERM after SIGKILL"

# --- SIGTERM while the launcher runs: warden ends without waiting for it ----
prepare seconds=1000
start_warden
wait_until 10 runs_at_least 1
launcher_pid=$(awk '/^run /{print $2; exit}' "$control/runs.log")
stop_warden TERM
expect_clean_exit "SIGTERM during a run"
sleep 1
expect_true "SIGTERM during a run: the launcher was not signalled" \
  test "$(grep -c '^got ' "$control/runs.log")" -eq 0
expect_true "SIGTERM during a run: the launcher still runs" kill -0 "$launcher_pid"
expect_true "SIGTERM during a run: nothing reported" test "$(telemetry_posts)" -eq 0
kill_launchers

# --- A group-writable launcher is never started ------------------------------
prepare status=0
chmod 0775 /var/zarvo/launcher
start_warden
expect_true "refused launcher: reported" wait_until 20 posts_at_least 1
expect_true "refused launcher: message" test "$(report_field message)" = "could not start the launcher cmd"
expect_true "refused launcher: vetting error" test "$(report_field error)" = "file is writable by non-root"
expect_true "refused launcher: pause logged" logged 'd.get("msg") == "sleeping" and d.get("time") == "10m0s"'
expect_true "refused launcher: never started" test "$(runs)" -eq 0
stop_warden TERM
expect_clean_exit "SIGTERM after a refusal"

# --- A launcher that passes the vetting but cannot be started ---------------
prepare
printf '#!/nonexistent/interpreter\n' >/var/zarvo/launcher
start_warden
expect_true "unstartable launcher: reported" wait_until 20 posts_at_least 1
expect_true "unstartable launcher: message" test "$(report_field message)" = "could not start the launcher"
expect_true "unstartable launcher: start error" \
  test "$(report_field error)" = "fork/exec /var/zarvo/launcher: no such file or directory"
expect_true "unstartable launcher: pause logged" logged 'd.get("msg") == "sleeping"'
stop_warden TERM
expect_clean_exit "SIGTERM after a failed start"

# --- /var/run not writable: reported, the launcher still runs ----------------
prepare hang=1
mount --bind /var/run /var/run && mount -o remount,bind,ro /var/run
start_warden
expect_true "read-only /var/run: launcher runs" wait_until 10 runs_at_least 1
expect_true "read-only /var/run: reported" wait_until 20 posts_at_least 1
expect_true "read-only /var/run: message" test "$(report_field message)" = "could not create pid file"
expect_true "read-only /var/run: error" \
  test "$(report_field error)" = "open /var/run/warden.pid: read-only file system"
stop_warden TERM
expect_true "read-only /var/run: warden still ends with 0" test "$WARDEN_STATUS" -eq 0
expect_true "read-only /var/run: no pid file to remove, nothing logged" \
  test "$(log_count 'd.get("msg") == "could not remove pid file"')" -eq 0
umount /var/run
kill_launchers

finish
