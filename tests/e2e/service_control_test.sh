#!/bin/bash
# `zarvo-cli status`, `start`, `stop`, `reset` and `uninstall` with the real
# warden, the system-program stand-ins, the stand-in osqueryd and service.
WARDEN="$ZARVO_BUILD_DIR/warden/warden"
calls=$ZARVO_STANDIN_DIR/calls.log
not_running="Zarvo Device Monitor is not currently running."

sandbox_fixture '{
  "queries": {"select node_key from osquery_info;": {"rows": [{"node_key": "NODE-KEY-1"}]}},
  "shell": {"select uuid from system_info": {"rows": [{"uuid": "HW-1"}]}}
}'
sandbox_write_config '{"AGENT_KEY": "ORG-SECRET", "OWNER_EMAIL": "owner@example.com", "REGION": "eu"}'
servicectl state '{"secret": "ORG-SECRET", "node_key": "NODE-KEY-1"}' >/dev/null

# Runs zarvo-cli as root, or as nobody with "as-user" first ("as-root" may be given).
cli() {
  case $1 in
    as-user)
      shift
      run_cmd setpriv --reuid=65534 --regid=65534 --clear-groups "$ZARVO_CLI" "$@"
      return
      ;;
    as-root) shift ;;
  esac
  run_cmd "$ZARVO_CLI" "$@"
}
users=(as-root)
if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  users+=(as-user)
else
  echo "SKIP status as an unprivileged user: no other user in this sandbox"
fi
stand_in() {  # stand_in <program> <status>: the stand-in's exit status from now on
  echo "$2" >"$ZARVO_STANDIN_DIR/$1.status"
}
expect_calls() {  # expect_calls <name> <lines>: the stand-in calls since the last check
  local got
  got=$(cat "$calls" 2>/dev/null)
  if [[ "$got" == "$2" ]]; then _assert_pass; else
    _assert_fail "$1: calls differ"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$got") | head -10
  fi
  rm -f "$calls"
}

# --- status -------------------------------------------------------------------
# The agent is the pid file's process only when it runs /var/zarvo/warden as
# root. Root can tell by the program; another user cannot see where root's
# processes' programs lie and goes by the command line's first word.
check_failed="Failed to check agent status."
mkdir -p /run/zarvo-launcher && echo 1 >/run/zarvo-launcher/hang
install -m 0755 -o 0 -g 0 "$ZARVO_SOURCE_DIR/tests/standins/launcher/launcher.sh" /var/zarvo/launcher
install -m 0755 -o 0 -g 0 "$WARDEN" /var/zarvo/warden
/var/zarvo/warden >/dev/null 2>"$ZARVO_SANDBOX_WORK/warden.err" &
warden=$!
for _ in $(seq 100); do [[ -s /var/run/warden.pid ]] && break; sleep 0.05; done
sleep 1000 &
other=$!
# Processes merely named warden: root's, and an unprivileged user's.
mkdir -p "$ZARVO_SANDBOX_WORK/named"
install -m 0755 /bin/sleep "$ZARVO_SANDBOX_WORK/named/warden"
"$ZARVO_SANDBOX_WORK/named/warden" 1000 &
named_root=$!
users_named=
if [[ ${#users[@]} -gt 1 ]]; then
  setpriv --reuid=65534 --regid=65534 --clear-groups "$ZARVO_SANDBOX_WORK/named/warden" 1000 &
  users_named=$!
fi

cli status
expect_status "root: warden running" 0
expect_stdout "root: running line" $'Zarvo Device Monitor is currently running.\n'
expect_stderr "root: running quiet" ""
if [[ ${#users[@]} -gt 1 ]]; then
  # Root's program is hidden from the user; its command line tells.
  cli as-user status
  expect_status "user: warden running" 0
  expect_stdout "user: running line" $'Zarvo Device Monitor is currently running.\n'
fi

saved=$(cat /var/run/warden.pid)
status_case() {  # status_case <name> <pid file content>: not running for every user
  printf '%s' "$2" >/var/run/warden.pid
  for user in "${users[@]}"; do
    cli "$user" status
    expect_status "$user: $1" 2
    expect_stdout "$user: $1 output" "$not_running"$'\n'
  done
}
status_case "line feed after the digits" "$warden"$'\n'
status_case "leading space" " $warden"
status_case "zero" 0
status_case "negative" "-$warden"
status_case "warden's id plus 2^32" "$((warden + 4294967296))"
status_case "empty" ""
[[ -n $users_named ]] && status_case "a user's process named warden" "$users_named"
# Root's processes that are not the agent: root tells them apart by their
# program, users by their command line.
for case in "live process of another name:$other" "root's process named warden:$named_root"; do
  printf '%s' "${case#*:}" >/var/run/warden.pid
  cli status
  expect_status "root: ${case%%:*}" 2
  expect_stdout "root: ${case%%:*} output" "$not_running"$'\n'
  if [[ ${#users[@]} -gt 1 ]]; then
    cli as-user status
    expect_status "user: ${case%%:*}" 2
    expect_stdout "user: ${case%%:*} output" "$not_running"$'\n'
  fi
done
rm -f /var/run/warden.pid
for user in "${users[@]}"; do
  cli "$user" status
  expect_status "$user: no pid file" 2
done
printf '%s' "$saved" >/var/run/warden.pid
cli status
expect_status "restored pid file" 0

# /proc hiding other users' processes: root still sees warden; another user
# gets a failed check, and "not running" only for a pid that is free.
if [[ ${#users[@]} -gt 1 ]] && mount -o remount,hidepid=invisible /proc 2>/dev/null; then
  cli status
  expect_status "hidepid: root sees warden running" 0
  cli as-user status
  expect_fatal "hidepid: user cannot tell" "$check_failed"
  printf '%s' 2147483646 >/var/run/warden.pid
  cli as-user status
  expect_status "hidepid: a free pid is not running" 2
  printf '%s' "$saved" >/var/run/warden.pid
  mount -o remount,hidepid=off /proc
else
  echo "SKIP status under hidepid: no other user, or /proc cannot be remounted"
fi

kill -KILL "$named_root" $users_named
{ wait "$named_root" $users_named; } 2>/dev/null
kill -TERM "$warden"
wait "$warden"
expect_true "warden ended with 0" test $? -eq 0
kill -KILL "$other" $(awk '/^run /{print $2}' /run/zarvo-launcher/runs.log)
wait "$other" 2>/dev/null
for user in "${users[@]}"; do
  cli "$user" status
  expect_status "$user: after warden ended" 2
  expect_stdout "$user: after warden ended, output" "$not_running"$'\n'
done

# --- start and stop -------------------------------------------------------------
rm -f "$calls"
while IFS='|' read -r command systemctl service want_status calls_text out; do
  stand_in systemctl "$systemctl"
  stand_in service "$service"
  cli "$command"
  label="$command (systemctl $systemctl, service $service)"
  expect_calls "$label" "$(printf "$calls_text")"
  if [[ $want_status -eq 0 ]]; then
    expect_status "$label" 0
    expect_stdout "$label output" "$(printf "$out")"$'\n'
  else
    expect_fatal "$label" "Could not $command Zarvo Device Monitor."
    expect_stdout "$label output" "$(printf "$out")"$'\n'
  fi
done <<'CASES'
start|0|0|0|systemctl start zarvo.service|Starting Zarvo Device Monitor...\nStarted Zarvo Device Monitor
start|1|0|0|systemctl start zarvo.service\nservice zarvo start|Starting Zarvo Device Monitor...\nStarted Zarvo Device Monitor
start|1|1|1|systemctl start zarvo.service\nservice zarvo start|Starting Zarvo Device Monitor...
stop|0|0|0|systemctl stop zarvo.service|Stopping Zarvo Device Monitor...\nStopped Zarvo Device Monitor
stop|1|0|0|systemctl stop zarvo.service\nservice zarvo stop|Stopping Zarvo Device Monitor...\nStopped Zarvo Device Monitor
stop|1|1|1|systemctl stop zarvo.service\nservice zarvo stop|Stopping Zarvo Device Monitor...
CASES
stand_in systemctl 0
stand_in service 0

# A directory a user can write, ahead of the system's in root's PATH: its
# systemctl is refused, and the vetted one behind it runs.
userbin="$ZARVO_SANDBOX_WORK/userbin"
mkdir -p "$userbin" && chmod 0777 "$userbin"
printf '#!/bin/sh\necho "$0 $*" >>%s\n' "$ZARVO_SANDBOX_WORK/impostor-ran" >"$userbin/systemctl"
chmod 0777 "$userbin/systemctl"
run_cmd env PATH="$userbin:$PATH" "$ZARVO_CLI" start
expect_status "user's systemctl ahead in PATH: start" 0
expect_calls "user's systemctl ahead in PATH: the system's ran" "systemctl start zarvo.service"
expect_true "user's systemctl ahead in PATH: it did not run" test ! -e "$ZARVO_SANDBOX_WORK/impostor-ran"
rm -rf "$userbin"

# --- reset ----------------------------------------------------------------------
mkdir -p /var/zarvo/osquery.db/sub && echo data >/var/zarvo/osquery.db/sub/000001.log
begin=$SECONDS
cli reset
elapsed=$((SECONDS - begin))
expect_status "reset" 0
expect_stdout "reset output" "Stopping Zarvo Device Monitor...
Stopped Zarvo Device Monitor
Removing cache...
Starting Zarvo Device Monitor...
Started Zarvo Device Monitor
"
expect_calls "reset" $'systemctl stop zarvo.service\nsystemctl start zarvo.service'
expect_true "reset removed osquery's database" test ! -e /var/zarvo/osquery.db
expect_true "reset waited twice 5 s (took ${elapsed}s)" test "$elapsed" -ge 10

mkdir -p /var/zarvo/osquery.db
stand_in systemctl 1
stand_in service 1
cli reset
expect_fatal "reset with a failing stop" "Could not stop Zarvo Device Monitor."
expect_calls "reset with a failing stop" $'systemctl stop zarvo.service\nservice zarvo stop'
expect_true "nothing deleted when the stop fails" test -d /var/zarvo/osquery.db
stand_in systemctl 0
stand_in service 0

# --- uninstall ------------------------------------------------------------------
removed=$'Uninstalling Zarvo Device Monitor...\nUninstall successful.\n'
cli uninstall
expect_status "uninstall with dpkg and rpm" 0
expect_stdout "uninstall output" "$removed"
expect_calls "both package managers: dpkg purges" "dpkg -P zarvo"

stand_in dpkg 1
cli uninstall
expect_fatal "failing dpkg" "Error uninstalling Zarvo Device Monitor exit status 1"
expect_calls "failing dpkg" "dpkg -P zarvo"
stand_in dpkg 0

# --- uninstall --deactivate -------------------------------------------------------
sandbox_start_osqueryd
graphql() { service_requests 'r["path"] == "/graphql"'; }

cli uninstall --deactivate --secret=ORG-SECRET
expect_status "deactivate and uninstall" 0
expect_stdout "deactivate and uninstall output" "Deactivating Zarvo Device Monitor...
Agent deactivated successfully
$removed"
expect_calls "deactivated, then removed" "dpkg -P zarvo"
expect_true "one mutation to the eu web application" \
  test "$(count_requests 'r["host"].startswith("app.eu.") and r["path"] == "/graphql"')" -eq 1
body=$(graphql | python3 -c 'import json,sys; print(json.load(sys.stdin)["body"])')
expected=$(python3 -c '
import json
doc = ("\n    mutation deactivateDeviceByNodeKey($secret: String!, $nodeKey: String!) {\n"
       "        deactivateDeviceByNodeKey(input: { secret: $secret, nodeKey: $nodeKey }) {\n"
       "\t\t\t... on DeactivateDeviceByNodeKeySuccess {\n\t\t\t\tsuccess\n\t\t\t}\n\t\t}\n    }")
assert len(doc) == 233
print(json.dumps({"query": doc, "variables": {"nodeKey": "NODE-KEY-1", "secret": "ORG-SECRET"}},
                 separators=(",", ":")))')
expect_true "mutation body" test "$body" = "$expected"

servicectl reset >/dev/null
servicectl script '{"host": "app", "path": "/graphql", "responses": [{"body": {"data": {"deactivateDeviceByNodeKey": {"__typename": "DeactivateDeviceByNodeKeyFailure"}}}}]}' >/dev/null
cli uninstall --deactivate --secret=ORG-SECRET
expect_fatal "other union member" "unable to deactivate device with provided credentials"
expect_stdout "other union member output" $'Deactivating Zarvo Device Monitor...\n'
expect_calls "other union member: nothing removed" ""
servicectl reset >/dev/null

cli uninstall --deactivate --secret=WRONG
expect_fatal "graphql error" "graphql: invalid secret or node key"
expect_calls "graphql error: nothing removed" ""

servicectl reset >/dev/null
cli uninstall --deactivate --secret=
expect_fatal "no secret" "unable to deactivate agent if secret is not provided"
expect_calls "no secret: nothing removed" ""

sandbox_fixture '{"queries": {"select node_key from osquery_info;": {"rows": [{"node_key": ""}]}}}'
cli uninstall --deactivate --secret=ORG-SECRET
expect_fatal "no node key" "unable to deactivate agent since agent is not yet enrolled"
expect_stdout "no node key output" $'Deactivating Zarvo Device Monitor...\n'
expect_calls "no node key: nothing removed" ""
expect_true "no node key: nothing sent" test "$(graphql | wc -l)" -eq 0

sandbox_fixture '{"queries": {"select node_key from osquery_info;": {"rows": [{"node_key": "NODE-KEY-1"}]}}}'
rm -f /etc/zarvo.conf
cli uninstall --deactivate --secret=ORG-SECRET
expect_fatal "no configuration" "Failed to read config."
expect_calls "no configuration: nothing removed" ""
sandbox_stop_osqueryd

# --- uninstall without dpkg, then without either package manager ---------------
rm -f /usr/bin/dpkg /usr/sbin/dpkg
cli uninstall
expect_status "uninstall with rpm only" 0
expect_calls "rpm only" "rpm -e zarvo"
rm -f /usr/bin/rpm /usr/sbin/rpm
cli uninstall
expect_fatal "no package manager" "Unknown package manager for uninstall"
expect_stdout "no package manager output" $'Uninstalling Zarvo Device Monitor...\n'
expect_calls "no package manager" ""

finish
