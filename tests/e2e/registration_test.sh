#!/bin/bash
# `zarvo-cli register` and `zarvo-cli check-registration` against the
# stand-in service and the stand-in osquery daemon.
b64() { printf '%s' "$1" | base64 -w0; }
fixture() {  # fixture <node key json value> [uuid-query entry]
  local uuid_entry='{"rows": [{"uuid": "DEVICE-UUID"}]}'
  [[ $# -ge 2 ]] && uuid_entry=$2
  sandbox_fixture "{
    \"queries\": {
      \"select node_key from osquery_info;\": {\"rows\": [{\"node_key\": $1}]},
      \"select uuid from osquery_info;\": $uuid_entry
    },
    \"shell\": {\"select uuid from system_info\": {\"rows\": [{\"uuid\": \"HW-1\"}]}}
  }"
}
fixture '"NODE-KEY-1"'
sandbox_start_osqueryd
servicectl state '{"secret": "ORG-SECRET", "email": "owner@example.com", "uuid": "DEVICE-UUID", "node_key": "NODE-KEY-1"}' >/dev/null
sandbox_write_config '{"AGENT_KEY": "ORG-SECRET", "OWNER_EMAIL": "owner@example.com", "REGION": "eu"}'
attempt_line="Attempting to get node key to verify that agent is enrolled"
graphql_posts() { count_requests 'r["path"] == "/graphql"'; }

run_cmd "$ZARVO_CLI" register --secret=ORG-SECRET --email=owner@example.com
expect_status "register" 0
expect_stdout "register output" "$attempt_line
Succeeded in creating a new osquery client
Successfully registered this computer to owner@example.com
"
expect_stderr "register quiet" ""
expect_true "mutation went to the eu web application" \
  test "$(count_requests 'r["host"].startswith("app.eu.") and r["path"] == "/graphql"')" -eq 1
expect_true "graphql content headers" test "$(service_requests 'r["path"] == "/graphql"' |
  python3 -c 'import json,sys; h=json.load(sys.stdin)["headers"]; print(h["Content-Type"], "|", h["Accept"])')" = \
  "application/json; charset=utf-8 | application/json; charset=utf-8"

run_cmd "$ZARVO_CLI" register --secret=WRONG --email=owner@example.com
expect_fatal "wrong secret" \
  "Error registering device: unable to register device with provided credentials"

for answer in '{"data":{"registerDeviceBySecret":false}}' '{"data":{"registerDeviceBySecret":null}}' \
  '{"data":{}}' '{"errors":[{"message":"denied"}]}'; do
  servicectl script "{\"host\": \"app\", \"path\": \"/graphql\", \"responses\": [{\"status\": 200, \"body\": $(printf '%s' "$answer" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')}]}" >/dev/null
  run_cmd "$ZARVO_CLI" register --secret=ORG-SECRET --email=owner@example.com
  expect_fatal "answer $answer" "Error registering device: unable to register device with provided credentials"
done
servicectl script '{"host": "app", "path": "/graphql", "responses": [{"status": 500, "body": {"data": {"registerDeviceBySecret": true}}}]}' >/dev/null
run_cmd "$ZARVO_CLI" register --secret=ORG-SECRET --email=owner@example.com
expect_status "500 with true registers" 0
servicectl reset >/dev/null

# Inputs refused before anything is sent.
before=$(graphql_posts)
run_cmd "$ZARVO_CLI" register --secret=ORG-SECRET
expect_fatal "no e-mail" "Invalid input: email is required when registration key is not provided"
run_cmd "$ZARVO_CLI" register --secret=
expect_fatal "empty secret" "Invalid input: secret is required when registration key is not provided"
run_cmd "$ZARVO_CLI" register --secret=DUMMY_TOKEN
expect_status "dummy token" 0
expect_stdout "dummy token output" $'Fake secret specified; skipping registration\n'
run_cmd "$ZARVO_CLI" register --secret=DUMMY_TOKEN --email=x
expect_stdout "dummy token with email" $'Fake secret specified; skipping registration\n'
expect_true "nothing sent for refused inputs" test "$(graphql_posts)" -eq "$before"

# The registration key path.
key=$(b64 '{"AGENT_KEY": "ORG-SECRET", "OWNER_EMAIL": "owner@example.com", "REGION": "eu"}')
run_cmd "$ZARVO_CLI" register --registration-key="$key"
expect_status "registration key" 0
expect_true "key's owner shown" grep -qx "Successfully registered this computer to owner@example.com" <<<"$RUN_OUT"
aus_key=$(b64 '{"AGENT_KEY": "ORG-SECRET", "OWNER_EMAIL": "owner@example.com", "REGION": "aus"}')
run_cmd "$ZARVO_CLI" register --registration-key="$aus_key"
expect_fatal "key region differs" \
  "Invalid registration key: registration key region aus does not match config region eu"
run_cmd "$ZARVO_CLI" register --registration-key=garbage
expect_fatal "undecodable key" "Invalid registration key: please check your registration key and try again"

# Region aus reaches the aus host.
sandbox_write_config '{"AGENT_KEY": "ORG-SECRET", "OWNER_EMAIL": "owner@example.com", "REGION": "aus"}'
servicectl reset >/dev/null
run_cmd "$ZARVO_CLI" register --secret=ORG-SECRET --email=owner@example.com
expect_status "aus register" 0
expect_true "aus host" test "$(count_requests 'r["host"].startswith("app.aus.") and r["path"] == "/graphql"')" -eq 1

rm -f /etc/zarvo.conf
run_cmd "$ZARVO_CLI" register --secret=ORG-SECRET --email=owner@example.com
expect_fatal "no configuration" "Error reading config, unable to register"

# osquery without a node key: ten attempts with real 3 s pauses, then refusal.
sandbox_write_config '{"AGENT_KEY": "ORG-SECRET", "OWNER_EMAIL": "owner@example.com", "REGION": "eu"}'
fixture '""'
run_cmd "$ZARVO_CLI" register --secret=ORG-SECRET --email=owner@example.com
expect_fatal "not enrolled" "Cannot register agent before it is enrolled"
expect_true "ten attempt lines" test "$(grep -cx "$attempt_line" <<<"$RUN_OUT")" -eq 10

# --- check-registration ---------------------------------------------------
fixture '"NODE-KEY-1"'
check() {  # check <responses json> [attempts]
  servicectl reset >/dev/null
  servicectl script "{\"host\": \"agent\", \"path\": \"/check-registration\", \"responses\": $1}" >/dev/null
  run_cmd "$ZARVO_CLI" check-registration ${2:+--attempts=$2}
}
not_registered="This agent is not registered. Run 'zarvo-cli register' to start sending data to Zarvo."
head_lines=$'Succeeded in creating a new osquery client\nComputer UUID: DEVICE-UUID\n'

check '[{"status": 200, "body": "{}"}]'
expect_status "registered" 0
expect_stdout "registered output" "${head_lines}This agent is registered ✓
"
body=$(service_requests 'r["path"] == "/check-registration"' | python3 -c 'import json,sys; print(json.load(sys.stdin)["body"])')
expect_true "request body" test "$body" = \
  '{"activation_requested_nonce":"0","enroll_secret":"ORG-SECRET","hardware_uuid":"DEVICE-UUID","node_key":"NODE-KEY-1","owner_email":"owner@example.com"}'
expect_true "sent to the eu agent API" test "$(count_requests 'r["host"].startswith("agent.eu.") and r["path"] == "/check-registration"')" -eq 1

while IFS='|' read -r responses status line; do
  check "$responses"
  expect_status "answer $responses" "$status"
  expect_stdout "output for $responses" "${head_lines}${line}
${not_registered}
"
done <<'CASES'
[{"status": 403, "body": {"status": "INVALID_DOMAIN"}}]|104|104 - registration failed: error code INVALID_DOMAIN
[{"status": 403, "body": {"status": "invalid_domain"}}]|107|107 - registration failed: error code invalid_domain
[{"status": 409, "body": {"status": "DOMAIN_MISMATCH"}}]|103|103 - registration failed: error code DOMAIN_MISMATCH
[{"status": 500, "body": "{}"}]|100|100 - registration failed: request error 500
[{"status": 500, "body": "null"}]|100|100 - registration failed: request error 500
CASES

check '[{"status": 200, "body": ""}]'
expect_status "empty body" 100
expect_true "invalid response line" grep -q "^100 - could not check registration: invalid response (" <<<"$RUN_OUT"
check '[{"drop": true}]'
expect_status "dropped connection" 106
expect_true "transport line" grep -q "^106 - could not check registration: failed to fetch enrollment status (Post \"https://agent.eu." <<<"$RUN_OUT"

for attempts in 21 -1; do
  check '[{"status": 200, "body": "{}"}]' "$attempts"
  expect_status "attempts $attempts" 100
  expect_stdout "attempts $attempts output" "${head_lines}Attempts cannot be below 1 or more than 20
"
done
for attempts in 0 abc; do
  check '[{"status": 200, "body": "{}"}]' "$attempts"
  expect_status "attempts $attempts runs once" 0
  expect_true "one request for $attempts" test "$(count_requests 'r["path"] == "/check-registration"')" -eq 1
done

# Three attempts with real 5 s pauses, the third succeeding.
check '[{"status": 403, "body": {"status": "DOMAIN_MISMATCH"}}, {"status": 500, "body": "{}"}, {"status": 200, "body": "{}"}]' 3
expect_status "third attempt" 0
expect_stdout "third attempt output" "${head_lines}103 - registration failed: error code DOMAIN_MISMATCH
100 - registration failed: request error 500
This agent is registered ✓
"

fixture '"MOCK"'
check '[{"status": 500, "body": "{}"}]'
expect_status "MOCK node key" 0
expect_true "nothing asked for MOCK" test "$(count_requests 'r["path"] == "/check-registration"')" -eq 0

sandbox_write_config '{"AGENT_KEY": "DUMMY_TOKEN", "OWNER_EMAIL": "o", "REGION": "eu"}'
check '[{"status": 500, "body": "{}"}]'
expect_stdout "dummy token" "${head_lines}Skipping registration check.
"
sandbox_write_config '{"AGENT_KEY": "K"}'
check '[{"status": 200, "body": "{}"}]'
expect_status "missing owner" 102
expect_stdout "missing owner output" "${head_lines}could not check registration: OwnerEmail is missing
"
sandbox_stop_osqueryd
finish
