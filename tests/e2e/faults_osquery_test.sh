#!/bin/bash
# Faults of osquery, end to end: the real zarvo-cli against the stand-in
# osquery daemon closing the connection mid-call, cutting its answer,
# answering garbage, hanging, stopped, killed and absent, and against a shell
# run that prints garbage or hangs, and the extension against a daemon whose
# registration or ping fails that way. Each case: no crash, the message for that
# failure, the agent's files unchanged, no secret in the output. Cases of one
# round share the daemon's answers and run side by side.
# shellcheck source=faults_lib.sh
source "$ZARVO_SOURCE_DIR/tests/e2e/faults_lib.sh"
PACKAGES_QUERY=$'\n\t\tSELECT * FROM (\n\t\t\tSELECT name, version, source, size, arch, status, "" as epoch\n\t\t\t\tFROM deb_packages\n\t\t\t\twhere ((status LIKE "% installed") or (status LIKE "% half-installed") or (status LIKE "% half-configured"))\n\t\t\tUNION\n\t\t\tSELECT name, (version || \'-\' || release) as version, source, size, arch, "" as status, epoch\n\t\t\t\tFROM rpm_packages\n\t\t) ORDER BY lower(name);\n\t\t'
SCHEDULE_QUERY="select name, query, blacklisted, executions, interval, last_executed from osquery_schedule;"
export PACKAGES_QUERY SCHEDULE_QUERY
for name in launcher warden osquery-zarvo.ext zarvo-cli; do : >"/var/zarvo/$name"; done

# answers <node key> <uuid> <packages> <schedule> <shell uuid>: the daemon's
# answer to each query the commands send (JSON fixture entries).
answers() {
  sandbox_fixture "$(python3 - "$@" <<'PY'
import json, os, sys
node_key, uuid, packages, schedule, shell = (json.loads(a) for a in sys.argv[1:])
print(json.dumps({
  "queries": {
    "select node_key from osquery_info;": node_key,
    "select uuid from osquery_info;": uuid,
    os.environ["PACKAGES_QUERY"]: packages,
    os.environ["SCHEDULE_QUERY"]: schedule,
  },
  "shell": {"select uuid from system_info": shell},
}))
PY
)"
}
GOOD_KEY='{"rows": [{"node_key": "NODE-KEY-1"}]}'
GOOD_UUID='{"rows": [{"uuid": "DEVICE-UUID"}]}'
GOOD_PACKAGES='{"rows": [{"name": "bash", "version": "5.2", "source": "", "size": "1", "arch": "amd64", "status": "install ok installed", "epoch": ""}]}'
GOOD_SCHEDULE='{"rows": []}'
GOOD_SHELL='{"rows": [{"uuid": "HW-1"}]}'
fault_network_device >/dev/null  # configuration, service state; starts the daemon
answers "$GOOD_KEY" "$GOOD_UUID" "$GOOD_PACKAGES" "$GOOD_SCHEDULE" "$GOOD_SHELL"

TRANSPORT="transport error in query: *"
LIST_FAILED="Error executing query: Error communicating with osqueryd.: $TRANSPORT"
SCHEDULE_FAILED="Error communicating with osqueryd: $TRANSPORT"
UUID_FAILED="Error when communicating with Zarvo Device Monitor: $TRANSPORT"

fault_case "baseline list packages" 0 "| bash | 5.2     |" "$ZARVO_CLI" list packages

# round <name>: runs the started cases of a round and checks the files.
round_before=
round_start() { round_before=$(fault_snapshot); }
round_end() { fault_wait; fault_expect_unchanged "$1" "$round_before"; }

# --- round 1: closed mid-call, cut answers, garbage --------------------------
answers '{"fault": "close"}' '{"fault": "garbage"}' '{"fault": "cut", "rows": [{"name": "bash", "version": "5.2"}]}' \
  '{"fault": "close"}' '{"stdout": "<html>not json</html>"}'
round_start
fault_start "close: register enrolment check" 60 \
  "$ZARVO_CLI" register --secret="$FAULT_SECRET" --email=owner@example.com
fault_start "cut: list packages" 30 "$ZARVO_CLI" list packages
fault_start "close: schedule" 30 "$ZARVO_CLI" schedule
fault_start "garbage: check-registration uuid" 40 "$ZARVO_CLI" check-registration
fault_start "shell garbage: update --auto" 30 "$ZARVO_CLI" update --auto
fault_start "shell garbage: telemetry" 30 "$ZARVO_CLI" telemetry --metadata='{"step":"install"}'
round_end "round 1"
fault_check "close: register enrolment check" 1 "Cannot register agent before it is enrolled"
expect_true "ten enrolment attempts" \
  test "$(grep -c '^Attempting to get node key' <<<"$RUN_OUT")" -eq 10
fault_check "cut: list packages" 1 "$LIST_FAILED"
fault_check "close: schedule" 1 "$SCHEDULE_FAILED"
fault_check "garbage: check-registration uuid" 101 \
  "could not check registration: failed to get uuid - $UUID_FAILED"
fault_check "shell garbage: update --auto" 1 "Failed to check the target version."
fault_check "shell garbage: telemetry" 0 "Reported telemetry."

# --- round 2: the other faults on each query ---------------------------------
answers '{"fault": "garbage"}' '{"fault": "cut", "rows": [{"uuid": "DEVICE-UUID"}]}' '{"fault": "garbage"}' \
  '{"fault": "cut", "rows": [{"name": "n"}]}' '{"exit": 0, "stdout": "[{\"uuid\": \"HW-1\"}"}'
round_start
fault_start "garbage: list packages" 30 "$ZARVO_CLI" list packages
fault_start "cut: schedule" 30 "$ZARVO_CLI" schedule
fault_start "cut: check-registration uuid" 40 "$ZARVO_CLI" check-registration
fault_start "garbage: doctor node key" 90 "$ZARVO_CLI" doctor --no-color
fault_start "shell cut: update --auto" 30 "$ZARVO_CLI" update --auto
round_end "round 2"
fault_check "garbage: list packages" 1 "$LIST_FAILED"
fault_check "cut: schedule" 1 "$SCHEDULE_FAILED"
fault_check "cut: check-registration uuid" 101 \
  "could not check registration: failed to get uuid - $UUID_FAILED"
fault_check "garbage: doctor node key" exit1 "ERROR: Error communicating with osqueryd.: $TRANSPORT"
fault_check "shell cut: update --auto" 1 "Failed to check the target version."

# --- round 3: registration's UUID lookup and node key; hanging answers --------
answers "$GOOD_KEY" '{"fault": "close"}' '{"hang": true}' '{"hang": true}' '{"hang": true}'
round_start
fault_start "close: register uuid lookup" 40 \
  "$ZARVO_CLI" register --secret="$FAULT_SECRET" --email=owner@example.com
# The daemon client's 10 s read bound ends a query that gets no answer.
fault_start "hang: list packages" 30 "$ZARVO_CLI" list packages
fault_start "hang: schedule" 30 "$ZARVO_CLI" schedule
# A shell run is killed at its 10 s deadline.
fault_start "shell hang: update --auto" 30 "$ZARVO_CLI" update --auto
round_end "round 3"
fault_check "close: register uuid lookup" 1 "$UUID_FAILED"
fault_check "hang: list packages" 1 "$LIST_FAILED"
fault_check "hang: schedule" 1 "$SCHEDULE_FAILED"
fault_check "shell hang: update --auto" 1 "Failed to check the target version."
expect_true "no registration without a UUID" test "$(count_requests 'r["path"] == "/graphql"')" -eq 0

# --- a daemon that is stopped, killed, absent ---------------------------------
answers "$GOOD_KEY" "$GOOD_UUID" "$GOOD_PACKAGES" "$GOOD_SCHEDULE" "$GOOD_SHELL"
kill -STOP "$SANDBOX_OSQUERYD_PID"
round_start
fault_start "stopped: list packages" 30 "$ZARVO_CLI" list packages
fault_start "stopped: check-registration" 120 "$ZARVO_CLI" check-registration
round_end "stopped daemon"
fault_check "stopped: list packages" 1 "$LIST_FAILED"
fault_check "stopped: check-registration" 101 "could not check registration: failed to get uuid - *"
kill -KILL "$SANDBOX_OSQUERYD_PID"
wait "$SANDBOX_OSQUERYD_PID" 2>/dev/null
SANDBOX_OSQUERYD_PID=
# Killed: the socket file stays, connections are refused.
fault_case "killed: list packages" 1 \
  "Error executing query: Unable to connect to osquery.: opening socket transport: *" \
  "$ZARVO_CLI" list packages
fault_case "killed: schedule" 1 "Error creating Thrift client: *" "$ZARVO_CLI" schedule
expect_true "killed: four attempt lines" \
  test "$(grep -c '^Attempt to get new osquery client did not succeed ' <<<"$RUN_OUT")" -eq 4
# Absent: no socket at all; the 10 s wait for it is the bound.
rm -f /var/zarvo/osquery.em
fault_case "absent: list packages" 1 \
  "Error executing query: Unable to connect to osquery.: waiting for unix socket to be available: /var/zarvo/osquery.em: *" \
  "$ZARVO_CLI" list packages
# No osqueryd executable for the shell run.
mv /var/zarvo/osqueryd "$ZARVO_SANDBOX_WORK/osqueryd.moved"
fault_case "no executable: update --auto" 1 "Failed to check the target version." "$ZARVO_CLI" update --auto
fault_case "no executable: telemetry" 0 "Reported telemetry." \
  "$ZARVO_CLI" telemetry --metadata='{"step":"install"}'
mv "$ZARVO_SANDBOX_WORK/osqueryd.moved" /var/zarvo/osqueryd

# --- the extension where it meets the daemon ------------------------------------
# A registration or a ping that ends in a closed connection or garbage ends
# the extension with its message; it leaves no socket behind.
EXT="$ZARVO_BUILD_DIR/extension/osquery-zarvo.ext"
# extension_case <name> <fixture> <message>: against a fresh daemon, since one
# whose ping failed cannot be told to forget the extension (its watcher does
# that a few seconds later, as osquery's does).
extension_case() {
  sandbox_stop_osqueryd
  sandbox_fixture "$2"
  sandbox_start_osqueryd
  fault_case "$1" 1 "$3" "$EXT" --socket /var/zarvo/osquery.em --timeout 3 --interval 3
}
for fault in close garbage; do
  extension_case "$fault: extension registration" "{\"registerExtension\": {\"fault\": \"$fault\"}}" \
    "registering extension: transport error in registerExtension: *"
  extension_case "$fault: extension ping" "{\"ping\": {\"fault\": \"$fault\"}}" \
    "extension ping failed: transport error in ping: *"
done
extension_case "hang: extension ping" '{"ping": {"hang": true}}' \
  "extension ping failed: transport error in ping: *"

# Nothing was lost: a restarted daemon serves the same device.
sandbox_stop_osqueryd
answers "$GOOD_KEY" "$GOOD_UUID" "$GOOD_PACKAGES" "$GOOD_SCHEDULE" "$GOOD_SHELL"
sandbox_start_osqueryd
fault_case "after the faults: list packages" 0 "| bash | 5.2     |" "$ZARVO_CLI" list packages
fault_case "after the faults: check-registration" 0 "This agent is registered ✓" \
  "$ZARVO_CLI" check-registration
fault_expect_no_secret_in_telemetry "osquery faults"
sandbox_stop_osqueryd
finish
