#!/bin/bash
# No secret in the process list, as an unprivileged user who scans every
# /proc/PID/cmdline in a tight loop sees it, over a few hundred runs of the
# commands that take one (`register`, `config update`,
# `uninstall --deactivate`), with the service's answers delayed so that
# requests are pending while the scan goes on. Only zarvo-cli's own command
# line, in the first instant before it overwrites the values, may show one:
# never zarvo-cli-commands's (the same process after its exec) nor any
# child's. Given on standard input ("-"), a secret shows nowhere at all.
runs=${1:-30}
secret="PLSECRET-4f1e9a7c3b2d"
agent_key="PLAGENTKEY-8e2d6c0b4a"
node_key="PLNODEKEY-1c5e7a9b3d"
code=$(printf '{"AGENT_KEY": "%s", "OWNER_EMAIL": "o@example.com", "REGION": "eu"}' "$agent_key" |
  base64 -w0)
scanner="$ZARVO_BUILD_DIR/tests/e2e/cmdline_scanner"
sandbox_fixture "{\"queries\": {
  \"select node_key from osquery_info;\": {\"rows\": [{\"node_key\": \"$node_key\"}]},
  \"select uuid from osquery_info;\": {\"rows\": [{\"uuid\": \"DEVICE-UUID\"}]}},
  \"shell\": {\"select uuid from system_info\": {\"rows\": [{\"uuid\": \"HW-1\"}]}}}"
sandbox_start_osqueryd
servicectl state "{\"secret\": \"$secret\", \"email\": \"o@example.com\", \"node_key\": \"$node_key\"}" \
  >/dev/null
config="{\"AGENT_KEY\": \"$agent_key\", \"OWNER_EMAIL\": \"o@example.com\", \"REGION\": \"eu\"}"
sandbox_write_config "$config"
# The web application answers after a pause: the requests stay pending.
delay_graphql() {  # delay_graphql <answer json>
  servicectl script "{\"host\": \"app\", \"method\": \"POST\", \"path\": \"/graphql\",
    \"responses\": [{\"delay\": 0.05, \"body\": $1}]}" >/dev/null
}
registered='{"data": {"registerDeviceBySecret": true}}'
deactivated='{"data": {"deactivateDeviceByNodeKey": {"success": true}}}'
printf '%s\n' "$secret" "$agent_key" "$code" >"$ZARVO_SANDBOX_WORK/needles"

scan_start() {
  "$scanner" 65534 "$ZARVO_SANDBOX_WORK/needles" "$ZARVO_SANDBOX_WORK/scan" &
  SCANNER_PID=$!
  sleep 0.2
}
scan_stop() {  # scan_stop: the report in $SCAN
  kill -TERM "$SCANNER_PID"
  wait "$SCANNER_PID"
  SCAN=$(cat "$ZARVO_SANDBOX_WORK/scan")
}
failed_runs=0
run_counted() {  # run_counted <status wanted> <command...>
  local want=$1
  shift
  run_cmd "$@"
  if [[ $RUN_STATUS -ne $want ]]; then
    failed_runs=$((failed_runs + 1))
    [[ $failed_runs -le 3 ]] && echo "run failed ($RUN_STATUS): ${*:2:1} $RUN_ERR"
  fi
}
scan_verdict() {  # scan_verdict <name> <allowed comm regex, or empty for none>
  local scans hits forbidden
  scans=$(sed -n 's/^scans //p' <<<"$SCAN")
  hits=$(grep -c '^hit ' <<<"$SCAN")
  echo "$1: $scans scans, $hits sightings ($(grep '^hit ' <<<"$SCAN" | sort | uniq -c | xargs))"
  expect_true "$1: the scanner ran" test "${scans:-0}" -gt 100
  expect_true "$1: every run did its work" test "$failed_runs" -eq 0
  if [[ -n "$2" ]]; then
    forbidden=$(grep '^hit ' <<<"$SCAN" | grep -Ev "^hit ($2)\$")
  else
    forbidden=$(grep '^hit ' <<<"$SCAN")
  fi
  expect_true "$1: no secret in a command line but the allowed ones" test -z "$forbidden"
}

# --- secrets on the command line ------------------------------------------------
# "?": the process changed its program between the reads, so either may own it.
scan_start
for ((i = 0; i < runs; i++)); do
  delay_graphql "$registered"
  run_counted 0 "$ZARVO_CLI" register --secret="$secret" --email=o@example.com
  run_counted 0 "$ZARVO_CLI" register --sec "$secret" --email=o@example.com
  run_counted 0 "$ZARVO_CLI" register --registration-key="$code"
  run_counted 0 "$ZARVO_CLI" config update --base64="$code"
  delay_graphql "$deactivated"
  run_counted 0 "$ZARVO_CLI" uninstall --deactivate --secret="$secret"
done
scan_stop
scan_verdict "argv forms" 'zarvo-cli|\?'

# --- secrets on standard input ----------------------------------------------------
failed_runs=0
scan_start
for ((i = 0; i < runs; i++)); do
  delay_graphql "$registered"
  run_counted 0 "$ZARVO_CLI" register --secret=- --email=o@example.com <<<"$secret"
  run_counted 0 "$ZARVO_CLI" register --registration-key - <<<"$code"
  run_counted 0 "$ZARVO_CLI" config update --base64=- <<<"$code"
  delay_graphql "$deactivated"
  run_counted 0 "$ZARVO_CLI" uninstall --deactivate --secret=- <<<"$secret"
done
scan_stop
scan_verdict "standard-input forms" ''
expect_true "the agent key read from standard input was written" \
  grep -qF "\"AGENT_KEY\": \"$agent_key\"" /etc/zarvo.conf
sandbox_stop_osqueryd
finish
