#!/bin/bash
# Faults of the service, end to end: the real zarvo-cli against the stand-in
# service answering 5xx, closing mid-body, sending a body far larger than any
# limit, and presenting a certificate of a CA that the device does not trust.
# Each case: no crash, the message for that failure, the agent's files
# unchanged, no secret in the output. (Peers that hang, and the update
# repository's retried failures, wait for real bounds: faults_slow_test.sh.)
# shellcheck source=faults_lib.sh
source "$ZARVO_SOURCE_DIR/tests/e2e/faults_lib.sh"
fault_network_device

HUGE=50000000  # bytes: fifty times the largest answer any client takes
SERVICE_UNAVAILABLE='{"status": 503, "body": "<html><body>Service Unavailable</body></html>"}'

# The healthy device first, so that every failure below is the fault's.
fault_case "baseline check-registration" 0 "This agent is registered ✓" "$ZARVO_CLI" check-registration
fault_case "baseline update list" 0 "| 2.19.0  |              | 300 kB |" "$UPDATE_CLI" update

# --- 5xx ---------------------------------------------------------------------
script agent /check-registration "$SERVICE_UNAVAILABLE"
fault_case "503 page: check-registration" 100 \
  "100 - could not check registration: invalid response (*)"$'\n'"$NOT_REGISTERED" \
  "$ZARVO_CLI" check-registration
script agent /check-registration '{"status": 500, "body": {}}'
fault_case "500 {}: check-registration" 100 "100 - registration failed: request error 500" \
  "$ZARVO_CLI" check-registration
script app /graphql "$SERVICE_UNAVAILABLE"
fault_case "503: register" 1 "$CREDENTIALS" \
  "$ZARVO_CLI" register --secret="$FAULT_SECRET" --email=owner@example.com
script agent /target '{"status": 502, "body": "<html>Bad Gateway</html>"}'
fault_case "502: update --auto" 1 "Failed to check the target version." "$UPDATE_CLI" update --auto
script agent /betatelemetry '{"status": 503}'
fault_case "503: telemetry" 0 "Reported telemetry." "$ZARVO_CLI" telemetry --metadata='{"step":"install"}'
reset_service

# --- closing mid-body ----------------------------------------------------------
script agent /check-registration '{"status": 200, "body": "{\"status\": \"\"}", "cut_after": 3}'
fault_case "cut: check-registration" 106 \
  "106 - could not check registration: failed to fetch enrollment status (Post \"$CHECK_URL\": *)" \
  "$ZARVO_CLI" check-registration
script app /graphql '{"body": {"data": {"registerDeviceBySecret": true}}, "cut_after": 20}'
fault_case "cut: register" 1 "$CREDENTIALS" \
  "$ZARVO_CLI" register --secret="$FAULT_SECRET" --email=owner@example.com
script agent /target '{"body": {"target": "2.19.0"}, "cut_after": 5}'
fault_case "cut: update --auto" 1 "Failed to check the target version." "$UPDATE_CLI" update --auto
script agent /betatelemetry '{"body": "{}", "cut_after": 1}'
fault_case "cut: telemetry" 0 "Reported telemetry." "$ZARVO_CLI" telemetry --metadata='{"step":"install"}'
# Metadata cut after some bytes were taken is not retried.
script updates /repository/timestamp.json '{"body": "{\"signed\": {\"_type\": \"timestamp\", \"version\": 1}}", "cut_after": 10}'
fault_case "cut: update list" 1 "$UNABLE_TO_FETCH" "$UPDATE_CLI" update
reset_service
# A package cut in the middle: nothing is installed, no partial file stays.
: >/run/zarvo-standins/calls.log
script updates /repository/targets/versions/2.19.0/zarvo-amd64.deb '{"body_size": 300000, "cut_after": 150000}'
fault_case "cut: update to 2.19.0" 1 "failed to download target: *" "$UPDATE_CLI" update --target=2.19.0
expect_true "cut package: nothing installed" test ! -s /run/zarvo-standins/calls.log
reset_service

# --- a body far larger than any limit (announced, and chunked) ----------------
for framing in '' ', "chunked": true'; do
  kind=length
  [[ -n $framing ]] && kind=chunked
  script agent /check-registration "{\"body_size\": $HUGE$framing}"
  fault_case "huge $kind: check-registration" 106 \
    "106 - could not check registration: failed to fetch enrollment status (Post \"$CHECK_URL\": response body larger than 1048576 bytes)" \
    "$ZARVO_CLI" check-registration
  script app /graphql "{\"body_size\": $HUGE$framing}"
  fault_case "huge $kind: register" 1 "$CREDENTIALS" \
    "$ZARVO_CLI" register --secret="$FAULT_SECRET" --email=owner@example.com
  script agent /target "{\"body_size\": $HUGE$framing}"
  fault_case "huge $kind: update --auto" 1 "Failed to check the target version." "$UPDATE_CLI" update --auto
  script agent /betatelemetry "{\"body_size\": $HUGE$framing}"
  fault_case "huge $kind: telemetry" 0 "Reported telemetry." \
    "$ZARVO_CLI" telemetry --metadata='{"step":"install"}'
  script updates /repository/timestamp.json "{\"body_size\": $HUGE$framing}"
  fault_case "huge $kind: update list" 1 "$UNABLE_TO_FETCH" "$UPDATE_CLI" update
  reset_service
  : >/run/zarvo-standins/calls.log
  script updates /repository/targets/versions/2.19.0/zarvo-amd64.deb "{\"body_size\": $HUGE$framing}"
  fault_case "huge $kind: update to 2.19.0" 1 "failed to download target: *" \
    "$UPDATE_CLI" update --target=2.19.0
  expect_true "huge $kind package: nothing installed" test ! -s /run/zarvo-standins/calls.log
  reset_service
done

# --- a certificate of another CA -----------------------------------------------
fault_make_foreign_certificate "$ZARVO_SANDBOX_WORK/foreign"
servicectl certificate "$ZARVO_SANDBOX_WORK/foreign/server.pem" "$ZARVO_SANDBOX_WORK/foreign/server.key"
fault_case "foreign CA: check-registration" 106 \
  "106 - could not check registration: failed to fetch enrollment status (Post \"$CHECK_URL\": SSL certificate problem: *)" \
  "$ZARVO_CLI" check-registration
fault_case "foreign CA: register" 1 "$CREDENTIALS" \
  "$ZARVO_CLI" register --secret="$FAULT_SECRET" --email=owner@example.com
fault_case "foreign CA: update --auto" 1 "Failed to check the target version." "$UPDATE_CLI" update --auto
fault_case "foreign CA: telemetry" 0 "Reported telemetry." \
  "$ZARVO_CLI" telemetry --metadata='{"step":"install"}'
expect_true "foreign CA: no request got through" test "$(count_requests True)" -eq 0
reset_service

# Nothing was lost: the store still serves, the configuration still registers.
fault_case "after the faults: update list" 0 "| 2.19.0  |              | 300 kB |" "$UPDATE_CLI" update
fault_case "after the faults: check-registration" 0 "This agent is registered ✓" \
  "$ZARVO_CLI" check-registration
fault_expect_no_secret_in_telemetry "network faults"
finish
