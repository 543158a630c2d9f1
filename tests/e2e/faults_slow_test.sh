#!/bin/bash
# Faults of the service that only the product's own bounds end, end to end:
# answers that stop after their headers (request deadlines, the low-speed
# limit of 60 s), and update repository failures that are retried for 30 s.
# Cases that wait for different bounds run side by side; no two of them use
# the TUF store at once.
# shellcheck source=faults_lib.sh
source "$ZARVO_SOURCE_DIR/tests/e2e/faults_lib.sh"
fault_network_device
# The doctor's installation: the files its contents checkup looks for.
for name in launcher warden osquery-zarvo.ext zarvo-cli; do : >"/var/zarvo/$name"; done
STALL='{"status": 200, "body": "{}", "stall_after_headers": true}'
UNAVAILABLE='{"status": 503, "body": "busy"}'

# --- answers that stop after their headers ------------------------------------
script agent /check-registration "$STALL"
script app /graphql "$STALL"
script agent /target "$STALL"
script updates /repository/timestamp.json "$STALL"
script agent /betatelemetry "$STALL"
before=$(fault_snapshot)
# The request deadline of check-registration (30 s), register's exchange (45 s),
# the low-speed limit (60 s) for the target lookup, and for the repository
# twice (a refresh that failed in transfer is tried once more).
fault_start "stalled: check-registration" 50 "$ZARVO_CLI" check-registration
fault_start "stalled: register" 65 "$ZARVO_CLI" register --secret="$FAULT_SECRET" --email=owner@example.com
fault_start "stalled: update --auto" 80 "$UPDATE_CLI" update --auto
fault_start "stalled: update list" 150 "$UPDATE_CLI" update
# Telemetry never holds a command for more than its 10 s wait.
fault_start "stalled: telemetry" 20 "$ZARVO_CLI" telemetry --metadata='{"step":"install"}'
fault_wait
fault_check "stalled: check-registration" 106 \
  "106 - could not check registration: failed to fetch enrollment status (Post \"$CHECK_URL\": context deadline exceeded)"$'\n'"$NOT_REGISTERED"
fault_check "stalled: register" 1 "$CREDENTIALS"
fault_check "stalled: update --auto" 1 "Failed to check the target version."
fault_check "stalled: update list" 1 "$UNABLE_TO_FETCH"
fault_check "stalled: telemetry" 0 "Reported telemetry."
fault_expect_unchanged "stalled answers" "$before"
reset_service

# --- the repository answering 503 (retried for 30 s); the doctor against 5xx --
: >/run/zarvo-standins/calls.log
script updates /repository/targets/versions/2.19.0/zarvo-amd64.deb "$UNAVAILABLE"
script agent / "$UNAVAILABLE"
script agent /doctor "$UNAVAILABLE"
before=$(fault_snapshot)
fault_start "503: update to 2.19.0" 50 "$UPDATE_CLI" update --target=2.19.0
fault_start "503: doctor" 50 "$ZARVO_CLI" doctor --no-color
fault_wait
fault_check "503: update to 2.19.0" 1 \
  "failed to download target: *: Get \"https://*/repository/targets/versions/2.19.0/zarvo-amd64.deb\": unexpected HTTP status 503"
expect_true "503 package: nothing installed" \
  test "$(grep -c '^systemd-run' /run/zarvo-standins/calls.log)" -eq 0
fault_check "503: doctor" exit1 "ERROR: Bad response from Zarvo: 503 Service Unavailable"
fault_expect_unchanged "503 answers" "$before"
reset_service

# --- a certificate of another CA: the repository (retried for 30 s, twice) and
# the doctor ----------------------------------------------------------------
fault_make_foreign_certificate "$ZARVO_SANDBOX_WORK/foreign"
servicectl certificate "$ZARVO_SANDBOX_WORK/foreign/server.pem" "$ZARVO_SANDBOX_WORK/foreign/server.key"
before=$(fault_snapshot)
fault_start "foreign CA: update list" 90 "$UPDATE_CLI" update
fault_start "foreign CA: doctor" 50 "$ZARVO_CLI" doctor --no-color
fault_wait
fault_check "foreign CA: update list" 1 "$UNABLE_TO_FETCH"
fault_check "foreign CA: doctor" exit1 "ERROR: Get \"https://*\": SSL certificate problem: *"
fault_expect_unchanged "foreign CA" "$before"
reset_service

fault_case "after the faults: update list" 0 "| 2.19.0  |              | 300 kB |" "$UPDATE_CLI" update
fault_expect_no_secret_in_telemetry "slow faults"
finish
