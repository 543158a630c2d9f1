#!/bin/bash
# `zarvo-cli doctor` against the stand-in service, the stand-in osquery daemon
# and the stand-in service programs: whole transcripts of a healthy device in
# both colour modes, the restart after a failed first round, and the findings
# and advice of each checkup's failures.

# --- The installation ------------------------------------------------------
NODE_KEY='NODE KEY/1+x'  # escaping of the "/doctor" query matters
for name in launcher warden osquery-zarvo.ext zarvo-cli; do : >"/var/zarvo/$name"; done
make_logs() {
  rm -rf /var/zarvo/log
  mkdir -p /var/zarvo/log/archive
  printf '%042d' 0 >/var/zarvo/log/osqueryd.results.log
  printf '%07d' 0 >/var/zarvo/log/osqueryd.INFO
  # The same time as the results log: the first name wins.
  touch -d "2024-03-05 13:07:09 UTC" /var/zarvo/log/osqueryd.results.log /var/zarvo/log/osqueryd.INFO
  touch -d "2024-03-06 10:00:00 UTC" /var/zarvo/log/archive  # newer, but a directory
}
make_logs
export TZ=Europe/Berlin
sandbox_fixture "{
  \"queries\": {
    \"select uuid from osquery_info;\": {\"rows\": [{\"uuid\": \"DEVICE-UUID\"}]},
    \"select node_key from osquery_info;\": {\"rows\": [{\"node_key\": \"$NODE_KEY\"}]}
  },
  \"shell\": {\"select uuid from system_info\": {\"rows\": [{\"uuid\": \"HW-1\"}]}}
}"
sandbox_start_osqueryd
GOOD_CONFIG='{"AGENT_KEY": "ORG-SECRET-123456", "OWNER_EMAIL": "owner@example.com", "NEEDS_OWNER": false, "REGION": "eu"}'
sandbox_write_config "$GOOD_CONFIG"
servicectl state "{\"node_key\": \"$NODE_KEY\"}" >/dev/null
VERSION=$(cache_value Version)
ENVIRONMENT=$(cache_value Environment)
APP_HOST="$(cache_value WebAppHostLabel).$(cache_value BaseDomain)"
SUPPORT=$(cache_value SupportEmail)

ADVICE_REINSTALL="Try reinstalling the agent from $APP_HOST."
ADVICE_REGISTRATION_KEY="Try running \`sudo zarvo-cli register --registration-key {REGISTRATION_KEY}\` with the value found at https://$APP_HOST/onboarding"
ADVICE_RERUN="This might be an internal error; try re-running \`sudo zarvo-cli doctor\`."
ADVICE_CONTACT="Zarvo wasn't able to respond to your request. If this persists, contact $SUPPORT"
ADVICE_UPDATE="Try running \`sudo zarvo-cli update --auto\`."
ADVICE_RESTART="Try running \`sudo zarvo-cli stop\` then \`sudo zarvo-cli start\` to restart the agent."
ADVICE_UNEXPECTED="This error is unexpected; contact $SUPPORT."
ADVICE_REGISTER_SECRET="Try running \`sudo zarvo-cli register --secret {ZARVO_KEY}\` with the value found at https://$APP_HOST/computers?tab=unmonitored"

# --- The expected output, written to $WANT, in the mode set by COLOR ---------
WANT="$ZARVO_SANDBOX_WORK/want"
COLOR=1
ESC=$'\e'
w() { printf '%s' "$@" >>"$WANT"; }
paint() { if ((COLOR)); then w "$ESC[$1m$2$ESC[0m"; else w "$2"; fi; }
healthy() { if ((COLOR)); then paint 36 "✅  $1"; else w "SUCCESS: $1"; fi; w $'\n'; }
warning() { if ((COLOR)); then paint 33 "⚠️  $1"; else w "WARNING: $1"; fi; w $'\n'; }
error() { if ((COLOR)); then paint 31 "$1"; else w "ERROR: $1"; fi; w $'\n'; }
kv() { if ((COLOR)); then w "    $1: $2"$'\n'; else w "INFO: $1: $2"$'\n'; fi; }
round() { w $'Succeeded in creating a new osquery client\n'; paint 94 $'Running checkups for machine: DEVICE-UUID...\n'; w $'\n'; }
checkup() { paint 94 "Running checkup:"; w " "; paint 1 "$1"; w $'\n'; }
passed() { paint 92 "✔ Checkup passed!"; w $'\n\n'; }
failed() { paint 31 "✗ Checkup failed. See above for what went wrong."; w $'\n'; paint 95 "$1"; w $'\n'; }

platform() { checkup "Check platform"; healthy "Platform: Linux"; passed; }
contents_found() {
  checkup "Directory contents"
  for name in cert.pem launcher osquery-zarvo.ext osqueryd warden zarvo-cli; do healthy "$name found"; done
  passed
}
config_block() {  # config_block <key shown> <email shown>
  checkup "Check config file"
  kv "Config file path" /etc/zarvo.conf
  kv "Agent key" "$1"
  kv "Owner email" "$2"
  kv "Needs owner" false
  kv "Hidden" false
  kv "Region" eu
}
config_ok() { config_block "*************3456" owner@example.com; healthy "Read config file with no errors."; passed; }
communication_ok() { checkup "Check communication with Zarvo"; healthy "Successfully communicated with Zarvo's servers"; passed; }
version_ok() { checkup "Check version"; kv "Current version" "$VERSION"; kv "Target version" "$VERSION"; healthy "Up to date!"; passed; }
logs_ok() {
  checkup "Check logs"
  healthy "OSQuery logs exist"
  kv "Most recent log file" osqueryd.INFO
  kv "Latest modification" "2024-03-05 14:07:09 +0100 CET"
  kv "File size (B)" 7
  passed
}
node_key_ok() { checkup "Check node key"; healthy "Node key: ********/1+x"; passed; }
metadata_ok() {
  checkup "Check Zarvo endpoint metadata"
  healthy "Agent is enrolled."
  kv "Domain name" example.com
  kv "User email" owner@example.com
  passed
}
restart() {
  paint 33 "Discovered an error running initial round of checkups. Restarting Zarvo Device Monitor and trying again, as this often resolves issues..."
  w $'\n'
  w $'Stopping Zarvo Device Monitor...\nStopped Zarvo Device Monitor\n'
  w $'Starting Zarvo Device Monitor...\nStarted Zarvo Device Monitor\n'
  w $'Agent restarted.\n'
}
all_passed() { if ((COLOR)); then paint "1;92" "All checkups passed! Your Zarvo should be good to go."; else w "All checkups passed! Your Zarvo should be good to go."; fi; w $'\n'; }
some_issues() { if ((COLOR)); then paint "1;31" "zarvo-cli doctor may have found some issues; see above for more details."; else w "zarvo-cli doctor may have found some issues; see above for more details."; fi; w $'\n'; }

expect_transcript() {  # expect_transcript <name>: stdout equals $WANT
  local want
  want=$(cat "$WANT"; echo .)
  expect_stdout "$1" "${want%.}"
}
expect_block() {  # expect_block <name>: stdout contains $WANT
  local want
  want=$(cat "$WANT"; echo .)
  want=${want%.}
  if [[ "$RUN_OUT" == *"$want"* ]]; then _assert_pass; else
    _assert_fail "$1: output lacks:"; printf '%s' "$want"; echo "--- output was:"; printf '%s' "$RUN_OUT"
  fi
}
service_calls() { cat /run/zarvo-standins/calls.log 2>/dev/null; }
doctor() {  # doctor [--no-color]: runs it; the service programs' log starts empty
  rm -f /run/zarvo-standins/calls.log
  run_cmd "$ZARVO_CLI" doctor "$@"
}
script_agent() {  # script_agent <path> <responses json>
  servicectl script "{\"host\": \"agent\", \"method\": \"GET\", \"path\": \"$1\", \"responses\": $2}" >/dev/null
}

# --- A healthy device: one round, no restart, status 0 ----------------------
healthy_round() {
  round; platform; contents_found; config_ok; communication_ok; version_ok; logs_ok; node_key_ok
  metadata_ok
}
for COLOR in 1 0; do
  : >"$WANT"
  healthy_round
  all_passed
  if ((COLOR)); then doctor; else doctor --no-color; fi
  expect_status "healthy (colour $COLOR)" 0
  expect_transcript "healthy transcript (colour $COLOR)"
  expect_stderr "healthy quiet (colour $COLOR)" ""
  expect_true "healthy run restarts nothing (colour $COLOR)" test -z "$(service_calls)"
done
expect_true "plain output has no escape sequences" test "${RUN_OUT//$ESC/}" = "$RUN_OUT"
expect_true "doctor telemetry sent" \
  grep -qF 'Running zarvo-cli doctor' <(service_requests 'r["path"] == "/betatelemetry"')
expect_true "/doctor asked with the escaped node key" \
  test "$(service_requests 'r["path"] == "/doctor"' | python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["query"])')" = \
  "node_key=NODE+KEY%2F1%2Bx"

# --- The third checkup fails in both rounds ---------------------------------
# The first round stops there; the restart goes through the service programs;
# the second round runs all eight, and its contents checkup looks for nothing
# because the first round found every required file.
COLOR=0
sandbox_write_config '{"AGENT_KEY": "", "OWNER_EMAIL": "", "NEEDS_OWNER": false, "REGION": "eu"}'
config_missing() {
  config_block "[none]" "[none]"
  error "Missing required config values: [AGENT_KEY OWNER_EMAIL]"
  failed "$ADVICE_REGISTRATION_KEY"
}
: >"$WANT"
round; platform; contents_found; config_missing
restart
round; platform; checkup "Directory contents"; passed; config_missing; w $'\n'
communication_ok; version_ok; logs_ok; node_key_ok; metadata_ok
some_issues
doctor --no-color
expect_status "config failure" 1
expect_transcript "config failure transcript"
expect_true "one restart: stop, then start" test "$(service_calls)" = \
  "systemctl stop zarvo.service
systemctl start zarvo.service"
sandbox_write_config "$GOOD_CONFIG"

# --- A fault the restart cures: status 0 after the second round -------------
servicectl reset >/dev/null
script_agent / '[{"status": 503}, {"status": 200, "body": "OK"}]'
COLOR=1
: >"$WANT"
checkup "Check communication with Zarvo"
error "Bad response from Zarvo: 503 Service Unavailable"
failed "$ADVICE_CONTACT"
restart
round; platform; checkup "Directory contents"; passed; config_ok; communication_ok
doctor
expect_status "cured by the restart" 0
expect_block "503 then restart"
[[ "$RUN_OUT" == *"$ESC[1;92mAll checkups passed! Your Zarvo should be good to go.$ESC[0m"$'\n' ]] &&
  _assert_pass || _assert_fail "cured run ends with the success line"

# --- Failure paths of the checkups (second rounds show them all) ------------
COLOR=0
servicectl reset >/dev/null

# Missing file; target 2.19.0; log directory missing; "/doctor" 400.
mv /var/zarvo/warden "$ZARVO_SANDBOX_WORK/warden"
rm -rf /var/zarvo/log
script_agent /target '[{"body": {"target": "2.19.0"}}]'
script_agent /doctor '[{"status": 400, "body": "bad node key"}]'
doctor --no-color
expect_status "failures A" 1
: >"$WANT"
checkup "Directory contents"
for name in cert.pem launcher osquery-zarvo.ext osqueryd zarvo-cli; do healthy "$name found"; done
warning "Missing file: warden"
failed "$ADVICE_REINSTALL"
restart
expect_block "missing warden stops the first round"
: >"$WANT"
restart
round; platform
checkup "Directory contents"; warning "Missing file: warden"; failed "$ADVICE_REINSTALL"; w $'\n'
config_ok; communication_ok
checkup "Check version"; kv "Current version" "$VERSION"; kv "Target version" 2.19.0
if [[ "$ENVIRONMENT" == dev ]]; then
  warning "Suppressing version mismatch in dev"; passed
else
  error "Your Zarvo Device Monitor version may be outdated."; failed "$ADVICE_UPDATE"; w $'\n'
fi
checkup "Check logs"; error "/var/zarvo/log not found"; failed "$ADVICE_RERUN"; w $'\n'
node_key_ok
checkup "Check Zarvo endpoint metadata"; error "Invalid node key."; failed "$ADVICE_RESTART"; w $'\n'
some_issues
expect_block "second round after a missing file"
mv "$ZARVO_SANDBOX_WORK/warden" /var/zarvo/warden
servicectl reset >/dev/null

# Log directory empty; base address 503 throughout; "/doctor" without "domainName".
mkdir -p /var/zarvo/log
script_agent / '[{"status": 503}]'
script_agent /doctor '[{"body": {"isEnrolled": true, "userEmail": "owner@example.com"}}]'
doctor --no-color
expect_status "failures B" 1
: >"$WANT"
checkup "Check communication with Zarvo"
error "Bad response from Zarvo: 503 Service Unavailable"
failed "$ADVICE_CONTACT"; w $'\n'
version_ok
checkup "Check logs"; error "/var/zarvo/log does not contain any files"; failed "$ADVICE_RESTART"; w $'\n'
node_key_ok
checkup "Check Zarvo endpoint metadata"
healthy "Agent is enrolled."
kv "User email" owner@example.com
error "Agent is not associated with a domain"
failed "$ADVICE_REGISTER_SECRET"; w $'\n'
some_issues
expect_block "second round B"
servicectl reset >/dev/null

# Log directory holding only subdirectories; "/doctor" 200 that is not JSON.
mkdir -p /var/zarvo/log/a /var/zarvo/log/b
script_agent /doctor '[{"body": "<html>Gateway</html>"}]'
doctor --no-color
expect_status "failures C" 1
: >"$WANT"
checkup "Check logs"; error "Failed to find most recent log file in /var/zarvo/log"; failed "$ADVICE_RERUN"; w $'\n'
node_key_ok
checkup "Check Zarvo endpoint metadata"; error "Could not parse response from Zarvo's servers"; failed "$ADVICE_UNEXPECTED"; w $'\n'
some_issues
expect_block "second round C"

# "/doctor" 200 with a body of JSON null: no record, so it cannot be used.
make_logs
script_agent /doctor '[{"body": "null"}]'
doctor --no-color
expect_status "null answer" 1
: >"$WANT"
checkup "Check Zarvo endpoint metadata"; error "Could not parse response from Zarvo's servers"; failed "$ADVICE_UNEXPECTED"; w $'\n'
some_issues
expect_block "null answer"
servicectl reset >/dev/null

# "/doctor" 200 whose body breaks off, or is far larger than any answer: the
# answer came, its body could not be read.
for body in '"body": {"isEnrolled": true}, "cut_after": 5' '"body_size": 5000000'; do
  script_agent /doctor "[{$body}]"
  doctor --no-color
  expect_status "unreadable answer ($body)" 1
  : >"$WANT"
  checkup "Check Zarvo endpoint metadata"; error "Could not read response from Zarvo's servers"; failed "$ADVICE_UNEXPECTED"; w $'\n'
  some_issues
  expect_block "unreadable answer ($body)"
done
servicectl reset >/dev/null

# "/doctor" dropped without an answer: the transport's error names the URL,
# whose node key shows masked like every finding of it.
script_agent /doctor '[{"drop": true}]'
doctor --no-color
expect_status "dropped answer" 1
expect_true "dropped answer: the URL's node key masked" \
  grep -qE '^ERROR: Get "https://[^"]*/doctor\?node_key=\*{12}%2Bx": ' <<<"$RUN_OUT"
expect_true "dropped answer: rerun advice" grep -qxF "$ADVICE_RERUN" <<<"$RUN_OUT"
expect_true "dropped answer: the node key shows nowhere" \
  test "${RUN_OUT//NODE[+ ]KEY/}${RUN_ERR//NODE[+ ]KEY/}" = "$RUN_OUT$RUN_ERR"
servicectl reset >/dev/null

# --- osquery down: the yellow heading, and the checkups still run -----------
kill -KILL "$SANDBOX_OSQUERYD_PID"; wait "$SANDBOX_OSQUERYD_PID" 2>/dev/null
SANDBOX_OSQUERYD_PID=
COLOR=1
doctor
expect_status "osquery down" 1
refused="Couldn't communicate with Zarvo Device Monitor: opening socket transport:"
heading_count=$(grep -c "^$ESC\[93mFailed to get UUID: $refused" <<<"$RUN_OUT")
expect_true "yellow heading in both rounds" test "$heading_count" -eq 2
expect_true "the client's 40 failed attempts are shown" \
  test "$(grep -c '^Attempt to get new osquery client did not succeed' <<<"$RUN_OUT")" -eq 40
: >"$WANT"
w $'. Continuing with checkups...\n'; w "$ESC[0m"$'\n'
checkup "Check platform"
expect_block "checkups run after the heading"
expect_true "node key error and advice" grep -qzF "$ESC[31mUnable to connect to osquery.: opening socket transport: " <<<"$RUN_OUT"
expect_true "node key advice" test "$(grep -cF "$ESC[95m$ADVICE_RESTART$ESC[0m" <<<"$RUN_OUT")" -eq 3

finish
