# Helpers for test scripts that run inside the sandbox (sourced by run.sh
# before the script; scripts may also source it again themselves).

# The paths of the real programs under test.
ZARVO_CLI="$ZARVO_BUILD_DIR/cli/zarvo-cli"
export ZARVO_CLI

# Writes /etc/zarvo.conf with the given content, owned by root, mode 0600.
sandbox_write_config() {  # sandbox_write_config <json text>
  printf '%s' "$1" >/etc/zarvo.conf
  chown 0:0 /etc/zarvo.conf 2>/dev/null || true
  chmod 0600 /etc/zarvo.conf
}

# Starts the stand-in osqueryd in daemon mode on /var/zarvo/osquery.em with a
# fixture file (default /var/zarvo/osqueryd.fixture.json) and waits for its socket.
sandbox_start_osqueryd() {  # sandbox_start_osqueryd [fixture file]
  local fixture=${1:-/var/zarvo/osqueryd.fixture.json}
  /var/zarvo/osqueryd --extensions_socket /var/zarvo/osquery.em --fixture "$fixture" \
    >"$ZARVO_SANDBOX_WORK/osqueryd.log" 2>&1 &
  SANDBOX_OSQUERYD_PID=$!
  local tries
  for tries in $(seq 100); do
    [[ -S /var/zarvo/osquery.em ]] && return 0
    sleep 0.05
  done
  echo "stand-in osqueryd did not create its socket" >&2
  return 1
}

sandbox_stop_osqueryd() {
  if [[ -n "${SANDBOX_OSQUERYD_PID:-}" ]]; then
    kill "$SANDBOX_OSQUERYD_PID" 2>/dev/null || true
    wait "$SANDBOX_OSQUERYD_PID" 2>/dev/null || true
    SANDBOX_OSQUERYD_PID=
  fi
}

# The stand-in service's control client.
servicectl() { python3 "$ZARVO_SOURCE_DIR/tests/standins/service/servicectl" "$@"; }

# Assertions. Each failure is counted; finish prints the tally and sets the status.
ASSERT_FAILURES=0
ASSERT_PASSES=0
_assert_fail() { echo "FAIL: $*"; ASSERT_FAILURES=$((ASSERT_FAILURES + 1)); }
_assert_pass() { ASSERT_PASSES=$((ASSERT_PASSES + 1)); }

# run_cmd <command...>: runs it, keeping status in $RUN_STATUS and output in
# $RUN_OUT / $RUN_ERR (files $ZARVO_SANDBOX_WORK/out and /err).
run_cmd() {
  "$@" >"$ZARVO_SANDBOX_WORK/out" 2>"$ZARVO_SANDBOX_WORK/err"
  RUN_STATUS=$?
  RUN_OUT=$(cat "$ZARVO_SANDBOX_WORK/out"; echo .)
  RUN_OUT=${RUN_OUT%.}
  RUN_ERR=$(cat "$ZARVO_SANDBOX_WORK/err"; echo .)
  RUN_ERR=${RUN_ERR%.}
}

expect_status() {  # expect_status <name> <status>
  if [[ $RUN_STATUS -eq $2 ]]; then _assert_pass; else _assert_fail "$1: status $RUN_STATUS, want $2"; fi
}
expect_stdout() {  # expect_stdout <name> <exact text>
  if [[ "$RUN_OUT" == "$2" ]]; then _assert_pass; else
    _assert_fail "$1: stdout differs"; diff <(printf '%s' "$2") <(printf '%s' "$RUN_OUT") | head -20
  fi
}
expect_stderr() {  # expect_stderr <name> <exact text>
  if [[ "$RUN_ERR" == "$2" ]]; then _assert_pass; else
    _assert_fail "$1: stderr differs"; diff <(printf '%s' "$2") <(printf '%s' "$RUN_ERR") | head -20
  fi
}
# A fatal end: one line "YYYY/MM/DD HH:MM:SS <message>" on standard error.
expect_fatal() {  # expect_fatal <name> <message>
  local re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)$'
  local line=${RUN_ERR%$'\n'}
  if [[ "$RUN_ERR" == *$'\n' && "$line" != *$'\n'* && "$line" =~ $re && "${BASH_REMATCH[1]}" == "$2" ]]; then
    _assert_pass
  else
    _assert_fail "$1: want fatal '$2', stderr was: $RUN_ERR"
  fi
  expect_status "$1" 1
}
expect_true() {  # expect_true <name> <command...>
  local name=$1; shift
  if "$@"; then _assert_pass; else _assert_fail "$name"; fi
}

wait_until() {  # wait_until <seconds> <command...>: polls until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.1
  done
}

# wait_bounded <pid> <seconds>: waits for <pid>, a child of this shell; one
# still running after <seconds> is killed. Sets WAITED_STATUS to its exit
# status, 999 when it had to be killed.
wait_bounded() {
  local flag
  flag=$(mktemp "$ZARVO_SANDBOX_WORK/watchdog.XXXXXX")
  rm -f "$flag"
  (sleep "$2" && kill -KILL "$1" 2>/dev/null && echo killed >"$flag") &
  local watchdog=$!
  wait "$1"
  WAITED_STATUS=$?
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  if [[ -f "$flag" ]]; then
    WAITED_STATUS=999
    rm -f "$flag"
  fi
}

# The launcher stand-in installed as /var/zarvo/launcher, with a control
# directory of each call's own (launchers of an earlier round may outlive
# their warden), no telemetry history and no pid file; sets $control.
# launcher_prepare [control file=value...]
launcher_round=0
launcher_prepare() {
  launcher_round=$((launcher_round + 1))
  control=/run/zarvo-launcher/$launcher_round
  export ZARVO_LAUNCHER_DIR=$control
  mkdir -p "$control" && : >"$control/runs.log"
  install -m 0755 -o 0 -g 0 "$ZARVO_SOURCE_DIR/tests/standins/launcher/launcher.sh" /var/zarvo/launcher
  local setting
  for setting in "$@"; do printf '%s' "${setting#*=}" >"$control/${setting%%=*}"; done
  rm -f /var/zarvo/lastTelemetryAttempt /var/run/warden.pid
}
# How many launchers the current round started.
runs() { grep -c '^run ' "$control/runs.log" 2>/dev/null; }
runs_at_least() { [[ $(runs) -ge $1 ]]; }

finish() {
  echo "$ASSERT_PASSES passed, $ASSERT_FAILURES failed"
  [[ $ASSERT_FAILURES -eq 0 ]]
}

# Writes the stand-in osqueryd's fixture (daemon and shell answers) atomically.
sandbox_fixture() {  # sandbox_fixture <json text>
  printf '%s' "$1" >/var/zarvo/osqueryd.fixture.json.tmp
  mv /var/zarvo/osqueryd.fixture.json.tmp /var/zarvo/osqueryd.fixture.json
}

# Requests the stand-in service received, filtered by a jq-free Python
# expression over each request `r`, printed one JSON object per line.
service_requests() {  # service_requests [python condition, default True]
  servicectl requests | python3 -c '
import json, sys
cond = sys.argv[1]
for r in json.load(sys.stdin):
    if eval(cond, {}, {"r": r}):
        print(json.dumps(r, sort_keys=True))' "${1:-True}"
}
count_requests() {  # count_requests <python condition>
  service_requests "$1" | wc -l
}

# Installs a .deb with the real dpkg, as on a device: its maintainer scripts
# run and meet the system-program stand-ins. dpkg sees the host's package
# database through an overlay, so dependencies resolve and nothing is written
# back. The package may write only where the sandbox keeps its own layers
# (/etc, /usr/bin, /usr/sbin, /var, /run, and /usr/lib/systemd/system and
# /usr/share, overlaid here); one that reaches elsewhere is refused.
sandbox_install_deb() {  # sandbox_install_deb <deb> [dpkg options...]
  local deb=$1 path
  shift
  while read -r path; do
    path=${path#.}
    [[ -n $path ]] || continue
    case "$path" in
      /etc/* | /usr/bin/* | /usr/sbin/* | /var/* | /run/* | /usr/lib/systemd/system/* | \
        /usr/lib/systemd/system-preset/* | /usr/share/*) ;;
      *) [[ -d "$path" ]] || { echo "refusing $deb: it writes $path outside the sandbox" >&2; return 1; } ;;
    esac
  done < <(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's#/$##')
  local dir
  for dir in /usr/lib/systemd/system /usr/lib/systemd/system-preset /usr/share; do
    # (Made by the host's systemd package; never made here, outside the sandbox.)
    [[ -d $dir ]] || { echo "refusing $deb: the host has no $dir to overlay" >&2; return 1; }
    mountpoint -q "$dir" || sandbox_overlay "$dir" "${dir//\//_}" >/dev/null
  done
  if ! mountpoint -q /var/lib/dpkg; then
    local layers="$ZARVO_SANDBOX_WORK/layers"
    mkdir -p /var/lib/dpkg "$layers/dpkg-upper" "$layers/dpkg-work"
    mount -t overlay sandbox-dpkg -o \
      "lowerdir=$ZARVO_SANDBOX_WORK/host/dpkg-db,upperdir=$layers/dpkg-upper,workdir=$layers/dpkg-work" \
      /var/lib/dpkg
  fi
  "$ZARVO_SANDBOX_WORK/host/dpkg" "$@" -i "$deb"
}
