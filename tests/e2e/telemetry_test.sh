#!/bin/bash
# Telemetry of the real programs against the stand-in service (prod build).
probe="$ZARVO_BUILD_DIR/tests/e2e/telemetry_probe"
telemetry_posts() { count_requests 'r["path"] == "/betatelemetry"'; }
message_of() {  # message_of <n>: the data of the n-th telemetry request (1-based)
  service_requests 'r["path"] == "/betatelemetry"' | sed -n "${1}p" |
    python3 -c 'import json,sys; print(json.dumps(json.loads(json.load(sys.stdin)["body"])["data"], sort_keys=True))'
}
field_of() {  # field_of <n> <key>
  message_of "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], "<absent>"))' "$2"
}
sandbox_fixture '{"shell": {"select uuid from system_info": {"rows": [{"uuid": "HW-UUID-1"}]}}}'
sandbox_write_config '{"AGENT_KEY": "k", "OWNER_EMAIL": "o@example.com", "REGION": "eu"}'

# One rate-limited message; a second a minute later is refused; an unlimited
# one goes through and leaves the rate-limit file alone.
run_cmd "$probe" info:first
expect_status "first info" 0
expect_true "one POST" test "$(telemetry_posts)" -eq 1
expect_true "rate-limit file touched" test -f /var/zarvo/lastTelemetryAttempt
expect_true "sent to the configured region" \
  test "$(count_requests 'r["host"].startswith("agent.eu.") and r["path"] == "/betatelemetry"')" -eq 1
touch -d '-1 minute' /var/zarvo/lastTelemetryAttempt
before=$(stat -c %Y /var/zarvo/lastTelemetryAttempt)
run_cmd "$probe" info:second free:unlimited
expect_true "second info refused, unlimited sent" test "$(telemetry_posts)" -eq 2
expect_true "unlimited send did not touch the file" test "$(stat -c %Y /var/zarvo/lastTelemetryAttempt)" -eq "$before"
expect_true "unlimited message is the one sent" test "$(field_of 2 message)" = unlimited

# A build for another environment is never refused, and still touches the file.
touch -d '-1 minute' /var/zarvo/lastTelemetryAttempt
run_cmd "$probe" dev-info:one dev-info:two
expect_stdout "dev sends both" ""
expect_true "two more POSTs in dev" test "$(telemetry_posts)" -eq 4
expect_true "dev touched the file" test "$(stat -c %Y /var/zarvo/lastTelemetryAttempt)" -gt "$before"
servicectl reset >/dev/null

# Ten minutes after another program's message, an error report is not sent.
touch -d '-10 minutes' /var/zarvo/lastTelemetryAttempt
run_cmd "$probe" error:"unexpected exit code from launcher"
expect_true "error within the hour not sent" test "$(telemetry_posts)" -eq 0
# Past the hour it is, with its error fields; caller "version" is replaced, "err" kept.
touch -d '-61 minutes' /var/zarvo/lastTelemetryAttempt
run_cmd "$probe" field:version=0.0.1 field:err=kept field:message=mine error:"launcher failed"
expect_true "error sent after the hour" test "$(telemetry_posts)" -eq 1
expect_true "severity error" test "$(field_of 1 severity)" = error
expect_true "error field" test "$(field_of 1 error)" = "probe failure"
expect_true "cause field" test "$(field_of 1 cause)" = "probe failure"
expect_true "caller version replaced" test "$(field_of 1 version)" = "$(sed -n 's/^Version:[A-Z]*=//p' "$ZARVO_BUILD_DIR/CMakeCache.txt")"
expect_true "caller message replaced" test "$(field_of 1 message)" = "launcher failed"
expect_true "caller err kept" test "$(field_of 1 err)" = kept
expect_true "hardware uuid from the shell run" test "$(field_of 1 hardware_uuid)" = HW-UUID-1

# A failing hardware-UUID lookup sends "UNKNOWN" and the next send tries again.
servicectl reset >/dev/null
sandbox_fixture '{"shell": {"select uuid from system_info": {"exit": 1}}}'
run_cmd "$probe" "free:a <b> & c" \
  "sh:printf '%s' '{\"shell\": {\"select uuid from system_info\": {\"rows\": [{\"uuid\": \"HW-2\"}]}}}' >/var/zarvo/osqueryd.fixture.json" \
  free:after
expect_true "first send says UNKNOWN" test "$(field_of 1 hardware_uuid)" = UNKNOWN
expect_true "second send looked again" test "$(field_of 2 hardware_uuid)" = HW-2
body=$(service_requests 'r["path"] == "/betatelemetry"' | head -1 |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["body"])')
expect_true "<, > and & escaped on the wire" grep -qF '"message":"a \u003cb\u003e \u0026 c"' <<<"$body"
expect_true "content type" test "$(service_requests 'r["path"] == "/betatelemetry"' | head -1 |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["headers"].get("Content-Type"))')" = application/json

# A refused program still runs, and the refusal is reported unlimited.
servicectl reset >/dev/null
printf '#!/bin/sh\nexit 0\n' >/var/zarvo/helper && chmod 0775 /var/zarvo/helper
run_cmd "$probe" soft:/var/zarvo/helper
expect_stdout "soft command" $'refused: file is writable by non-root\nran: ok\n'
expect_true "refusal reported" test "$(field_of 1 message)" = "cmd check failed - standard"
expect_true "refusal text in err" test "$(field_of 1 err)" = "file is writable by non-root"

# zarvo-cli's exit wait ends at 10 s against a service that never answers.
servicectl reset >/dev/null
rm -f /var/zarvo/lastTelemetryAttempt
servicectl script '{"host": "agent", "method": "POST", "path": "/betatelemetry", "responses": [{"hang": true}]}' >/dev/null
start=$(date +%s)
run_cmd "$ZARVO_CLI" config
elapsed=$(($(date +%s) - start))
expect_status "config with a hanging telemetry server" 0
expect_true "exit wait bounded at 10 s (took ${elapsed}s)" test "$elapsed" -ge 9 -a "$elapsed" -le 20
servicectl reset >/dev/null

# A fatal end does not wait.
rm -f /var/zarvo/lastTelemetryAttempt
servicectl script '{"host": "agent", "method": "POST", "path": "/betatelemetry", "responses": [{"hang": true}]}' >/dev/null
rm -f /etc/zarvo.conf
start=$(date +%s)
run_cmd "$ZARVO_CLI" config
elapsed=$(($(date +%s) - start))
expect_fatal "config without a file" "/etc/zarvo.conf not found Cannot read config"
expect_true "fatal end does not wait (took ${elapsed}s)" test "$elapsed" -le 5
servicectl reset >/dev/null
finish
