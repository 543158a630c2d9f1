#!/bin/bash
# A guided run of the whole agent lifecycle inside the sandbox: the zarvo
# package installed with dpkg, then the installed programs against the
# stand-in service, the stand-in osquery daemon (which starts the extension),
# the stand-in launcher under warden and the system-program stand-ins.
#   demo.sh <zarvo .deb>
# Each step shows the command it runs and what it got; the run ends with
# "demo: N of M steps passed" and fails when a step did.
deb=$1
work=$ZARVO_SANDBOX_WORK
calls=$ZARVO_STANDIN_DIR/calls.log
socket=/var/zarvo/osquery.em
probe=$ZARVO_BUILD_DIR/tests/e2e/extension_probe
# The installed zarvo-cli trusts the release update root; `update` runs the
# build's copy that trusts the test root, which signs the demo's repository.
update_cli=$ZARVO_BUILD_DIR/tests/update/bin/zarvo-cli
secret=demo-agent-key-9f2e
email=ada@example.com
node_key=demo-node-key-0001
device_uuid=4C4C4544-0042-3510-8058-B2C04F4E3232
version=$(cache_value Version)
newer=${version%.*}.$((${version##*.} + 1))
max_lines=14

# --- Steps: each counts once, failed by any of its checks --------------------
step_count=0
steps_passed=0
step_ok=1
failed_steps=()
close_step() {
  ((step_count == 0)) && return
  if ((step_ok)); then
    steps_passed=$((steps_passed + 1))
    printf '\033[32m  ✔ step %d passed\033[0m\n' "$step_count"
  else
    failed_steps+=("$step_count ($step_title)")
    printf '\033[31m  ✗ step %d failed\033[0m\n' "$step_count"
  fi
}
step() {  # step <title>
  close_step
  step_count=$((step_count + 1))
  step_title=$1
  step_ok=1
  printf '\n\033[1;34m[%d] %s\033[0m\n' "$step_count" "$1"
}
note() { printf '\033[36m# %s\033[0m\n' "$*"; }
# show <command...>: runs it, prints it and what it printed (long output
# shortened); its status is in $status, its output in $out.
show() {
  printf '\033[1m$ %s\033[0m\n' "$*"
  "$@" >"$work/step.out" 2>&1
  status=$?
  out=$(cat "$work/step.out")
  local lines
  lines=$(wc -l <"$work/step.out")
  head -n "$max_lines" "$work/step.out" | sed 's/^/  /'
  ((lines > max_lines)) && printf '  ... (%d more lines)\n' $((lines - max_lines))
  printf '\033[2m  (exit status %s)\033[0m\n' "$status"
}
# check <what> <command...>: a condition the step must meet.
check() {
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    printf '  \033[32mok\033[0m %s\n' "$what"
  else
    printf '  \033[31mFAILED\033[0m %s\n' "$what"
    step_ok=0
  fi
}
has() { grep -qF -- "$1" <<<"$out"; }
wait_until() {  # wait_until <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.1
  done
}

# --- The device: SSH keys made with ssh-keygen, and what osquery knows -------
mkdir -p "$work/home/ada/.ssh"
keys=$work/home/ada/.ssh
ssh-keygen -q -t ed25519 -N '' -C ada@laptop -f "$keys/id_ed25519"
ssh-keygen -q -t rsa -b 2048 -N '' -C ada@build -f "$keys/id_rsa"
export KEYS_SQL='select uid, path, encrypted FROM user_ssh_keys WHERE user_ssh_keys.uid IN (SELECT uid from users);;'
export PACKAGES_QUERY=$'\n\t\tSELECT * FROM (\n\t\t\tSELECT name, version, source, size, arch, status, "" as epoch\n\t\t\t\tFROM deb_packages\n\t\t\t\twhere ((status LIKE "% installed") or (status LIKE "% half-installed") or (status LIKE "% half-configured"))\n\t\t\tUNION\n\t\t\tSELECT name, (version || \'-\' || release) as version, source, size, arch, "" as status, epoch\n\t\t\t\tFROM rpm_packages\n\t\t) ORDER BY lower(name);\n\t\t'
export SCHEDULE_QUERY="select name, query, blacklisted, executions, interval, last_executed from osquery_schedule;"
sandbox_fixture "$(python3 - "$node_key" "$device_uuid" "$keys" "$ZARVO_SOURCE_DIR/tests/e2e/inventory/packages.rows.json" "$work/daemon-log.jsonl" <<'PY'
import json, os, sys
node_key, uuid, keys, packages, log = sys.argv[1:]
print(json.dumps({
  "queries": {
    "select node_key from osquery_info;": {"rows": [{"node_key": node_key}]},
    "select uuid from osquery_info;": {"rows": [{"uuid": uuid}]},
    os.environ["PACKAGES_QUERY"]: {"rows_file": packages},
    os.environ["SCHEDULE_QUERY"]: {"rows": [
      {"name": "pack_zarvo_processes", "query": "SELECT pid, name FROM processes WHERE on_disk <> 1;",
       "blacklisted": "0", "executions": "12", "interval": "3600", "last_executed": "1765790000"},
      {"name": "pack_zarvo_users", "query": "SELECT * FROM users;", "blacklisted": "0",
       "executions": "3", "interval": "86400", "last_executed": "1765700000"}]},
    os.environ["KEYS_SQL"]: {"rows": [
      {"uid": "0", "path": f"{keys}/id_ed25519", "encrypted": "0"},
      {"uid": "0", "path": f"{keys}/id_rsa", "encrypted": "0"}]},
  },
  "shell": {"select uuid from system_info": {"rows": [{"uuid": uuid}]}},
  "log": log,
}))
PY
)"
servicectl state "{\"secret\": \"$secret\", \"email\": \"$email\", \"uuid\": \"$device_uuid\", \"node_key\": \"$node_key\"}" >/dev/null

# --- The package ------------------------------------------------------------
step "Install the zarvo package with dpkg (systemd is the stand-in systemctl, which records its calls)"
mkdir -p /run/systemd/system
show sandbox_install_deb "$deb"
check "dpkg installed the package" test "$status" -eq 0
note "What the package's scripts asked of the service manager:"
sed 's/^/  /' "$calls"
: >"$calls"
# The sandbox's service has a test CA of its own; it replaces the package's cert.pem.
install -m 0644 "$ZARVO_CA_PEM" /var/zarvo/cert.pem
show ls -l /var/zarvo
for program in zarvo-cli zarvo-cli-commands warden zarvo-post osquery-zarvo.ext; do
  check "/var/zarvo/$program installed" test -x "/var/zarvo/$program"
done
show zarvo-cli --version
check "zarvo-cli on the PATH reports $version" has "$version"

# --- Configuration --------------------------------------------------------
step "Apply the organisation's configuration code"
code=$(printf '{"AGENT_KEY": "%s", "OWNER_EMAIL": "%s", "REGION": "eu"}' "$secret" "$email" | base64 -w0)
show zarvo-cli config update --base64="$code"
check "status 0" test "$status" -eq 0
show zarvo-cli config
check "the agent key is set (shown masked)" has "${secret: -4}\""

# --- The osquery daemon, which starts the extension ------------------------
step "The stand-in osquery daemon starts the extension, which registers with it"
echo /var/zarvo/osquery-zarvo.ext >"$work/extensions.load"
printf '\033[1m$ osqueryd --extensions_socket %s --extensions_autoload %s &\033[0m\n' "$socket" "$work/extensions.load"
/var/zarvo/osqueryd --extensions_socket "$socket" --fixture /var/zarvo/osqueryd.fixture.json \
  --extensions_autoload "$work/extensions.load" >"$work/osqueryd.log" 2>&1 &
# shellcheck disable=SC2034 # sandbox_stop_osqueryd ends it
SANDBOX_OSQUERYD_PID=$!
registered() { grep -q '"call": *"registerExtension".*"name": *"zarvo_extensions"' "$work/daemon-log.jsonl"; }
check "the daemon's socket appears" wait_until 10 test -S "$socket"
check "the extension registered as zarvo_extensions" wait_until 15 registered
grep '"registerExtension"' "$work/daemon-log.jsonl" 2>/dev/null | head -1 | sed 's/^/  daemon log: /'

# --- Enrolment ------------------------------------------------------------
step "Enrol the device with its owner (osquery gives its node key and device UUID)"
show zarvo-cli register --secret="$secret" --email="$email"
check "status 0" test "$status" -eq 0
check "registered to $email" has "Successfully registered this computer to $email"

step "Ask the agent API whether the device is registered"
show zarvo-cli check-registration
check "status 0" test "$status" -eq 0
check "registered" has "This agent is registered"

# --- warden ------------------------------------------------------------------
step "warden supervises the launcher (the stand-in, as systemd would start warden)"
mkdir -p /run/zarvo-launcher && : >/run/zarvo-launcher/hang
install -m 0755 -o 0 -g 0 "$ZARVO_SOURCE_DIR/tests/standins/launcher/launcher.sh" /var/zarvo/launcher
printf '\033[1m$ /var/zarvo/warden &\033[0m\n'
/var/zarvo/warden >"$work/warden.out" 2>"$work/warden.err" &
warden_pid=$!
check "warden wrote its pid file" wait_until 10 test -s /var/run/warden.pid
check "warden started the launcher" wait_until 10 grep -q '^run ' /run/zarvo-launcher/runs.log
show zarvo-cli status
check "status 0" test "$status" -eq 0
check "running" has "Zarvo Device Monitor is currently running."

# --- Inventory -------------------------------------------------------------
step "List the installed packages (osquery's deb_packages)"
show zarvo-cli list packages
check "status 0" test "$status" -eq 0
check "the package table" has "NAME"

step "Show osquery's schedule"
show zarvo-cli schedule
check "status 0" test "$status" -eq 0
check "the scheduled queries" has pack_zarvo_processes

# --- The extension's table ----------------------------------------------------
step "Query zarvo_ssh_users through the daemon: fingerprints of the keys ssh-keygen made"
show "$probe" query "$socket" "select * from zarvo_ssh_users"
python3 -c '
import json, sys
for r in json.loads(sys.argv[1])["rows"]:
    print("  %-10s %-20s %s %s" % (r["path"].rsplit("/", 1)[1], r["key_type"], r["sha256_fingerprint"], r["comment"]))' \
  "$out" 2>/dev/null
for key in id_ed25519 id_rsa; do
  fingerprint=$(ssh-keygen -lf "$keys/$key" | awk '{print $2}')
  check "$key: $fingerprint, as ssh-keygen -lf gives it" has "$fingerprint"
done

# --- doctor -----------------------------------------------------------------
step "doctor: every checkup passes"
# The stand-in daemon keeps no logs; these are the ones osqueryd would have written.
mkdir -p /var/zarvo/log
printf 'results\n' >/var/zarvo/log/osqueryd.results.log
printf 'I osqueryd started\n' >/var/zarvo/log/osqueryd.INFO
max_lines=60 show zarvo-cli doctor --no-color
check "status 0" test "$status" -eq 0
check "all checkups passed" has "All checkups passed!"

# --- Self-update ------------------------------------------------------------
step "List the versions in the update repository (TUF, signed with the test key)"
python3 "$ZARVO_SOURCE_DIR/tests/update/make_repo.py" "$work/repo" --version 1 \
  --target "versions/$version/zarvo-amd64.deb=2048" --target "versions/$newer/zarvo-amd64.deb=4096" \
  --target "versions/$newer/zarvo-amd64.rpm=4096"
show "$update_cli" update
check "status 0" test "$status" -eq 0
check "$version marked as this version" grep -qE "\| $version +\| your version" "$work/step.out"
check "$newer offered" has "$newer"

step "update --auto: the service names $newer; verified, then installed by the package manager"
servicectl script "{\"host\": \"agent\", \"method\": \"GET\", \"path\": \"/target\", \"responses\": [{\"body\": {\"target\": \"$newer\"}}]}" >/dev/null
for program in systemd-run setsid nohup; do : >"$ZARVO_STANDIN_DIR/$program.exec"; done
: >"$calls"
show "$update_cli" update --auto
check "status 0" test "$status" -eq 0
check "update succeeded" has "Update succeeded!"
note "What reached the service manager and the package manager:"
sed 's/^/  /' "$calls"
check "dpkg installed the downloaded package" grep -qx "dpkg --force-confdef --force-confold -i /var/zarvo/linux-installer-target" "$calls"
rm -f "$ZARVO_STANDIN_DIR"/{systemd-run,setsid,nohup}.exec

# --- stop ------------------------------------------------------------------
step "Stop the agent"
: >"$calls"
show zarvo-cli stop
check "status 0" test "$status" -eq 0
check "systemctl was asked to stop zarvo.service" grep -qx "systemctl stop zarvo.service" "$calls"
note "The stand-in systemctl only records; it ends warden as systemd would, with SIGTERM."
kill -TERM "$warden_pid"
wait "$warden_pid"
check "warden ended with 0" test $? -eq 0
check "its pid file is gone" test ! -e /var/run/warden.pid
show zarvo-cli status
check "not running" has "Zarvo Device Monitor is not currently running."
kill -KILL "$(awk '/^run /{print $2; exit}' /run/zarvo-launcher/runs.log)" 2>/dev/null

# --- uninstall ---------------------------------------------------------------
step "Deactivate the device with the service and remove the package"
: >"$calls"
show zarvo-cli uninstall --deactivate --secret="$secret"
check "status 0" test "$status" -eq 0
check "deactivated" has "Agent deactivated successfully"
check "the package manager was asked to purge zarvo" grep -qx "dpkg -P zarvo" "$calls"
sandbox_stop_osqueryd

close_step
printf '\n\033[1mRequests the stand-in service received:\033[0m\n'
servicectl requests | python3 -c '
import collections, json, sys
counts = collections.Counter("%s https://%s%s" % (r["method"], r["host"], r["path"]) for r in json.load(sys.stdin))
for line, n in counts.items():
    print("  %3d  %s" % (n, line))'
printf '\n\033[1mdemo: %d of %d steps passed\033[0m\n' "$steps_passed" "$step_count"
for failed in "${failed_steps[@]}"; do echo "  failed: step $failed"; done
((steps_passed == step_count))
