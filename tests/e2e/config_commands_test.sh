#!/bin/bash
# `zarvo-cli config`, `config update` and `telemetry`, byte for byte.
sandbox_fixture '{"shell": {"select uuid from system_info": {"rows": [{"uuid": "HW-1"}]}}}'
TAB=$'\t'
b64() { printf '%s' "$1" | base64 -w0; }

# Printing: key masked, omissions, escapes, final line feed.
sandbox_write_config '{"AGENT_KEY": "abcdefghijklmnop1234", "OWNER_EMAIL": "a<b>&c@example.com", "NEEDS_OWNER": false}'
run_cmd "$ZARVO_CLI" config
expect_status "config" 0
expect_stdout "config masks the key" "{
${TAB}\"AGENT_KEY\": \"****************1234\",
${TAB}\"NEEDS_OWNER\": false,
${TAB}\"OWNER_EMAIL\": \"a\\u003cb\\u003e\\u0026c@example.com\"
}
"
expect_stderr "config quiet" ""
expect_true "config sends its telemetry" \
  grep -qF 'Running zarvo-cli config' <(service_requests 'r["path"] == "/betatelemetry"')

sandbox_write_config '{"ACTIVATION_REQUESTED_NONCE": 1700000000000, "AGENT_KEY": "abc", "HIDDEN": true, "OWNER_EMAIL": "", "REGION": "aus"}'
run_cmd "$ZARVO_CLI" config
expect_stdout "config with every key" "{
${TAB}\"ACTIVATION_REQUESTED_NONCE\": 1700000000000,
${TAB}\"AGENT_KEY\": \"***\",
${TAB}\"HIDDEN\": true,
${TAB}\"NEEDS_OWNER\": true,
${TAB}\"OWNER_EMAIL\": \"\",
${TAB}\"REGION\": \"aus\"
}
"
sandbox_write_config '{"OWNER_EMAIL": "x"}'
run_cmd "$ZARVO_CLI" config
expect_true "empty key stays visible" grep -qF "\"AGENT_KEY\": \"\"," <<<"$RUN_OUT"

# Refusals.
rm -f /etc/zarvo.conf
run_cmd "$ZARVO_CLI" config
expect_fatal "config missing" "/etc/zarvo.conf not found Cannot read config"
expect_stdout "nothing printed" ""
sandbox_write_config '{"REGION": "EU"}'
run_cmd "$ZARVO_CLI" config
expect_fatal "config malformed" "malformed config Cannot read config"
sandbox_write_config '{}'
chmod 0664 /etc/zarvo.conf
run_cmd "$ZARVO_CLI" config
expect_fatal "config group-writable" \
  "Zarvo config file needs stronger permissions: unwritable by non-owners Cannot read config"

# Updating from a code.
original='{"AGENT_KEY": "old", "HIDDEN": true, "NEEDS_OWNER": false, "OWNER_EMAIL": "old@example.com"}'
sandbox_write_config "$original"
code=$(b64 '{"AGENT_KEY": "NEWKEY", "OWNER_EMAIL": "new@example.com", "REGION": "eu"}')
run_cmd "$ZARVO_CLI" config update --base64="$code"
expect_status "config update" 0
expect_stdout "config update prints nothing" ""
expect_stderr "config update quiet" ""
expect_true "file mode 0600" test "$(stat -c %a /etc/zarvo.conf)" = 600
written=$(cat /etc/zarvo.conf)
nonce=$(sed -n 's/^\t"ACTIVATION_REQUESTED_NONCE": \([0-9]*\),$/\1/p' /etc/zarvo.conf)
expect_true "nonce in whole seconds ($nonce)" test "${nonce: -3}" = 000 -a "${#nonce}" -ge 13
expect_true "file layout" test "$written" = "{
${TAB}\"ACTIVATION_REQUESTED_NONCE\": $nonce,
${TAB}\"AGENT_KEY\": \"NEWKEY\",
${TAB}\"HIDDEN\": true,
${TAB}\"NEEDS_OWNER\": false,
${TAB}\"OWNER_EMAIL\": \"new@example.com\",
${TAB}\"REGION\": \"eu\"
}"
expect_true "no final line feed" test "$(tail -c1 /etc/zarvo.conf | od -An -c | tr -d ' ')" = "}"

run_cmd "$ZARVO_CLI" config update --base64=
expect_true "empty code prints the configuration" grep -qF '"AGENT_KEY": "**WKEY"' <<<"$RUN_OUT"

sandbox_write_config "$original"
for case in \
  "not-base64!|failed to decode config: failed to base64-decode config code: " \
  "$(b64 '{"AGENT_KEY": "K", "OWNER_EMAIL": "E"}')|failed to decode config: missing Region" \
  "$(b64 '{"AGENT_KEY": "K", "OWNER_EMAIL": "E", "REGION": "xx"}')|failed to decode config: failed to json-decode config code: invalid region: xx"; do
  run_cmd "$ZARVO_CLI" config update --base64="${case%%|*}"
  want="Unable to set config ${case#*|}"
  expect_status "update refused: ${case#*|}" 1
  expect_true "fatal text starts '$want'" grep -qF -- "$want" <<<"$RUN_ERR"
  expect_true "file untouched" test "$(cat /etc/zarvo.conf)" = "$original"
done
rm -f /etc/zarvo.conf
run_cmd "$ZARVO_CLI" config update --base64="$code"
expect_fatal "update without a file" \
  "Unable to set config failed to apply registration config: cannot read config: /etc/zarvo.conf not found"
expect_true "no file created" test ! -e /etc/zarvo.conf

# Operation-log reports.
sandbox_write_config '{"AGENT_KEY": "org-key-0123", "OWNER_EMAIL": "o", "REGION": "us"}'
mkdir -p /var/zarvo/log/sub
head -c 20000 /dev/zero | tr '\0' 'a' >/var/zarvo/log/old.log
touch -d '-1 hour' /var/zarvo/log/old.log
{ head -c 12000 /dev/zero | tr '\0' 'x'; head -c 8000 /dev/zero | tr '\0' 'z'; } >/var/zarvo/log/sub/osqueryd.INFO
printf 'install ok key=org-key-0123' >/tmp/install.log
servicectl reset >/dev/null
run_cmd "$ZARVO_CLI" telemetry --metadata='{"action":"install","isHeadless":"true","installationLogPath":"/tmp/install.log"}' --log
expect_status "telemetry" 0
expect_stdout "telemetry prints" $'Reported telemetry.\n'
report=$(service_requests 'r["path"] == "/betatelemetry" and "Reporting agent" in r["body"]' |
  python3 -c 'import json,sys; d=json.loads(json.load(sys.stdin)["body"])["data"]; print(d["action"], d["isHeadless"], repr(d["status"]), len(d["mostRecentLogs"]), set(d["mostRecentLogs"]), d["installationLogs"])')
expect_true "report fields ($report)" test "$report" = "install true '' 8000 {'z'} install ok key=********0123"

for metadata in '' '{"isHeadless":true}' "{\"tag\":\"$(head -c 500 /dev/zero | tr '\0' 'x')\"}"; do
  run_cmd "$ZARVO_CLI" telemetry --metadata="$metadata"
  expect_status "bad metadata refused" 1
  expect_true "fatal 'Command failed'" grep -qE 'Command failed: unexpected metadata (format|size)$' <<<"$RUN_ERR"
done
finish
