#!/bin/bash
# No telemetry message and no output of any command carries a secret: the
# agent key, a registration secret, the node key or a registration key.
agent_key="AGENTKEY-7f3c9e1d2b"
secret="SECRET-5a8b2c4d6e"
node_key="NODEKEY-9d8c7b6a5f"
reg_key=$(printf '{"AGENT_KEY": "%s", "OWNER_EMAIL": "o@example.com", "REGION": "eu"}' "$agent_key" | base64 -w0)
bad_code=$(printf '{"AGENT_KEY": "%s", "OWNER_EMAIL": 5}' "$agent_key" | base64 -w0)
sandbox_fixture "{\"queries\": {
  \"select node_key from osquery_info;\": {\"rows\": [{\"node_key\": \"$node_key\"}]},
  \"select uuid from osquery_info;\": {\"rows\": [{\"uuid\": \"DEVICE-UUID\"}]}},
  \"shell\": {\"select uuid from system_info\": {\"rows\": [{\"uuid\": \"HW-1\"}]}}}"
sandbox_start_osqueryd
servicectl state "{\"secret\": \"$agent_key\", \"email\": \"o@example.com\"}" >/dev/null
config="{\"AGENT_KEY\": \"$agent_key\", \"OWNER_EMAIL\": \"o@example.com\", \"REGION\": \"eu\"}"

# The newest osquery log, which `telemetry --log` sends a tail of, holds
# the node key and an installer's command line with the secret.
mkdir -p /var/zarvo/log
printf 'enrolled with node key %s\n+ zarvo-cli register --secret=%s --email=o@example.com\n' \
  "$node_key" "$secret" >/var/zarvo/log/osqueryd.results.log

all_output=""
every_command() {
  while IFS= read -r line; do
    sandbox_write_config "$config"
    rm -f /var/zarvo/lastTelemetryAttempt  # let every rate-limited message through
    eval "run_cmd \"\$ZARVO_CLI\" $line"
    all_output+="$RUN_OUT$RUN_ERR"
  done
}
every_command <<EOF_COMMANDS
config
config update --base64="$reg_key"
config update --base64="$bad_code"
config update --base64="not base64 $agent_key"
register --secret="$secret" --email=o@example.com
register --secret="$agent_key" --email=o@example.com
register --registration-key="$reg_key"
register --registration-key="$secret"
register --secret="$secret"
check-registration
telemetry --metadata='{"action":"install"}' --log
--help
--version
status
EOF_COMMANDS

telemetry_bodies=$(service_requests 'r["path"] == "/betatelemetry"')
expect_true "telemetry was sent" test -n "$telemetry_bodies"
for value in "$agent_key" "$secret" "$node_key" "$reg_key"; do
  expect_true "no secret ${value:0:8}... in telemetry" bash -c '! grep -qF -- "$1" <<<"$2"' _ "$value" "$telemetry_bodies"
  expect_true "no secret ${value:0:8}... in any output" bash -c '! grep -qF -- "$1" <<<"$2"' _ "$value" "$all_output"
done
expect_true "masked key shown by config" grep -qF "*1d2b" <<<"$all_output"
expect_true "the log tail went out masked" \
  grep -qF "enrolled with node key $(printf '%.0s*' {1..14})6a5f" <<<"$telemetry_bodies"
sandbox_stop_osqueryd
finish
