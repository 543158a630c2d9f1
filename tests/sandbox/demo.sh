#!/bin/bash
# A guided run of zarvo-cli inside the sandbox: the real binary against the
# stand-in service and the stand-in osquery daemon.
show() {
  printf '\n\033[1m$ zarvo-cli %s\033[0m\n' "$*"
  "$ZARVO_CLI" "$@"
  printf '\033[2m(exit status %s)\033[0m\n' "$?"
}
note() { printf '\n\033[36m# %s\033[0m\n' "$*"; }

sandbox_fixture '{
  "queries": {
    "select node_key from osquery_info;": {"rows": [{"node_key": "demo-node-key-0001"}]},
    "select uuid from osquery_info;": {"rows": [{"uuid": "4C4C4544-0042-3510-8058-B2C04F4E3232"}]}
  },
  "shell": {"select uuid from system_info": {"rows": [{"uuid": "4C4C4544-0042-3510-8058-B2C04F4E3232"}]}}
}'
sandbox_start_osqueryd
servicectl state '{"secret": "demo-agent-key-9f2e", "email": "ada@example.com"}' >/dev/null
sandbox_write_config '{"AGENT_KEY": "", "NEEDS_OWNER": true, "OWNER_EMAIL": ""}'

note "The installer left an empty configuration; apply the organisation's configuration code."
code=$(printf '{"AGENT_KEY": "demo-agent-key-9f2e", "OWNER_EMAIL": "ada@example.com", "REGION": "eu"}' | base64 -w0)
show config update --base64="$code"
show config
note "Enrol the device with its owner (osquery is asked for its node key and device UUID)."
show register --secret=demo-agent-key-9f2e --email=ada@example.com
note "Ask the agent API whether the device is registered."
show check-registration
note "The service refuses the organisation's domain on the next check."
servicectl script '{"host": "agent", "path": "/check-registration", "responses": [{"status": 403, "body": {"status": "INVALID_DOMAIN"}}]}' >/dev/null
show check-registration
note "An installer reports its outcome."
show telemetry --metadata='{"action": "install", "status": "ok"}'
note "Requests the stand-in service received:"
servicectl requests | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    print("  %-4s https://%s%s" % (r["method"], r["host"], r["path"]))'
sandbox_stop_osqueryd
