#!/bin/bash
# A guided run of zarvo-cli inside the sandbox: the real binary against the
# stand-in service and the stand-in osquery daemon.
#   demo.sh [zarvo .deb]: with a package, it is installed first and the
#   installed zarvo-cli runs; without, the build tree's.
deb=${1:-}
cli=$ZARVO_CLI
show() {
  printf '\n\033[1m$ zarvo-cli %s\033[0m\n' "$*"
  "$cli" "$@"
  printf '\033[2m(exit status %s)\033[0m\n' "$?"
}
note() { printf '\n\033[36m# %s\033[0m\n' "$*"; }

if [[ -n $deb ]]; then
  note "Install the agent's package. systemd is played by the stand-in systemctl, which records its calls."
  mkdir -p /run/systemd/system
  printf '\n\033[1m$ dpkg -i %s\033[0m\n' "$(basename "$deb")"
  sandbox_install_deb "$deb" 2>&1 | sed 's/^/  /'
  printf '\033[2m(exit status %s)\033[0m\n' "${PIPESTATUS[0]}"
  note "What the package's scripts asked of the service manager:"
  sed 's/^/  /' "$ZARVO_STANDIN_DIR/calls.log"
  : >"$ZARVO_STANDIN_DIR/calls.log"
  note "The sandbox's service has a test CA of its own; pin it in place of the package's cert.pem."
  install -m 0644 "$ZARVO_CA_PEM" /var/zarvo/cert.pem
  cli=zarvo-cli
  printf '\n\033[1m$ ls -l /var/zarvo $(command -v zarvo-cli)\033[0m\n'
  ls -l /var/zarvo "$(command -v zarvo-cli)" | sed 's/^/  /'
fi

sandbox_fixture '{
  "queries": {
    "select node_key from osquery_info;": {"rows": [{"node_key": "demo-node-key-0001"}]},
    "select uuid from osquery_info;": {"rows": [{"uuid": "4C4C4544-0042-3510-8058-B2C04F4E3232"}]}
  },
  "shell": {"select uuid from system_info": {"rows": [{"uuid": "4C4C4544-0042-3510-8058-B2C04F4E3232"}]}}
}'
sandbox_start_osqueryd
servicectl state '{"secret": "demo-agent-key-9f2e", "email": "ada@example.com"}' >/dev/null
# (The package writes this configuration; without one, the demo does.)
[[ -n $deb ]] || sandbox_write_config '{"AGENT_KEY": "", "NEEDS_OWNER": true, "OWNER_EMAIL": ""}'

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
