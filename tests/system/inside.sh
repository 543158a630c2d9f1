#!/bin/bash
# The booted-system scenario, run by zarvo-system-test.service inside the
# container (booted_test.sh) with systemd as PID 1. Its output and status go
# to /zarvo-out; the unit powers the container off when it ends.
exec >/zarvo-out/log 2>&1
export ZARVO_SANDBOX_WORK=/run/zarvo-scenario
mkdir -p "$ZARVO_SANDBOX_WORK"
# shellcheck source=../sandbox/lib.sh
source /zarvo-test/lib.sh  # run_cmd, expect_*, wait_until, finish
version=$ZARVO_VERSION newer=$ZARVO_NEWER
test_dir=/zarvo-test
control=/run/zarvo-launcher  # the stand-in launcher's, as warden starts it
running=$'Zarvo Device Monitor is currently running.\n'
stopped=$'Zarvo Device Monitor is not currently running.\n'

step() { echo "--- $*"; }
main_pid() { systemctl show -P MainPID zarvo.service; }
active() { [[ $(systemctl is-active zarvo.service) == active ]]; }
inactive() { [[ $(systemctl is-active zarvo.service) != active ]]; }
# The unit's main process is the installed warden, and the pid file names it.
warden_is_main() {
  local pid
  pid=$(main_pid)
  [[ $pid -gt 0 && $(readlink "/proc/$pid/exe") == /var/zarvo/warden &&
     $(cat /run/warden.pid 2>/dev/null) == "$pid" ]]
}
no_agent_process() {
  ! grep -qs 'zarvo\.service' /proc/[0-9]*/cgroup && ! ls -l /proc/[0-9]*/exe 2>/dev/null | grep -q /var/zarvo/
}
# The hanging launcher (a sleep) is a child of the unit's warden.
launcher_under_warden() {
  local main status
  main=$(main_pid)
  for status in /proc/[0-9]*/status; do
    grep -q "^PPid:[[:space:]]*$main\$" "$status" 2>/dev/null && grep -q '^Name:[[:space:]]*sleep$' "$status" && return 0
  done
  return 1
}
installed_version() { dpkg-query -W -f='${Version} ${Status}' zarvo 2>/dev/null; }
launcher_runs() { grep -c '^run ' "$control/runs.log" 2>/dev/null || echo 0; }
# Gives the stand-in launcher a command for its next run and starts the unit
# anew so that the run comes; waits for the command's end unless told not to.
# The unit is stopped before the command is written: a launcher of the
# running unit that had not yet started would take it and be ended by the
# restart.
launcher_command() {  # launcher_command <script text> [nowait]
  systemctl stop zarvo.service
  rm -f "$control/command.log" "$control/command.taken"
  printf '%s\n' "$1" >"$control/command"
  systemctl start zarvo.service
  [[ ${2:-} == nowait ]] || wait_until 60 grep -qs '^command ended' "$control/command.log"
}

step "setup: users' keys to read, a foreign /var/zarvo, the update repository"
mkdir -p /root/.ssh /home/ada/.ssh
echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRoot root@zarvo-test" >/root/.ssh/authorized_keys
echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAda ada@zarvo-test" >/home/ada/.ssh/authorized_keys
chown -R 1000:1000 /home/ada
chmod 0700 /root/.ssh /home/ada/.ssh
mkdir -p /var/zarvo && chown 1000:1000 /var/zarvo && chmod 0777 /var/zarvo
"$test_dir/bin/repo-server" --listen 127.0.0.1:443 --cert "$test_dir/certs/server.pem" \
  --key "$test_dir/certs/server.key" --repo-dir "$test_dir/repo" >"$ZARVO_SANDBOX_WORK/repo.log" 2>&1 &
wait_until 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/443' 2>/dev/null
expect_true "the update repository listens" bash -c 'exec 3<>/dev/tcp/127.0.0.1/443' 2>/dev/null

step "install $version: enabled, started, warden runs as the unit's main process"
run_cmd dpkg -i "$test_dir/current.deb"
expect_status "dpkg -i" 0
[[ $RUN_STATUS -eq 0 ]] || echo "$RUN_OUT$RUN_ERR"
expect_true "installed" test "$(installed_version)" = "$version install ok installed"
expect_true "/var/zarvo made root's" test "$(stat -c '%a %u:%g' /var/zarvo)" = "755 0:0"
expect_true "enabled" test "$(systemctl is-enabled zarvo.service)" = enabled
expect_true "active" active
expect_true "warden is the main process and named by the pid file" warden_is_main
run_cmd zarvo-cli status
expect_stdout "status" "$running"
run_cmd logrotate --debug /etc/logrotate.d/zarvo
expect_status "logrotate reads the package's rotation" 0
expect_true "logrotate: no error" bash -c '! grep -qi error <<<"$1"' _ "$RUN_OUT$RUN_ERR"

step "journal: warden's errors at priority err, the rest at info"
# No launcher is installed yet: warden reports it and pauses.
expect_true "error line at err" wait_until 20 \
  bash -c 'journalctl -q -u zarvo -p err --no-pager | grep -q "could not start the launcher"'
expect_true "pause line not at err" \
  bash -c '! journalctl -q -u zarvo -p err --no-pager | grep -q "\"msg\":\"sleeping\""'
expect_true "pause line at info" \
  bash -c 'journalctl -q -u zarvo -p info --no-pager | grep -q "\"msg\":\"sleeping\""'
expect_true "no prefix shown in the message" \
  bash -c '! journalctl -q -u zarvo --no-pager -o cat | grep -q "^<[0-9]>"'

step "warden by hand beside the service"
pid=$(main_pid)
run_cmd /var/zarvo/warden --version
expect_status "--version" 0
expect_stdout "--version" "$version"$'\n'
run_cmd /var/zarvo/warden --help
expect_status "--help" 0
run_cmd timeout 10 /var/zarvo/warden
expect_status "second warden" 1
expect_stderr "second warden" "warden is already running (pid $pid)"$'\n'
expect_true "pid file unchanged" test "$(cat /run/warden.pid)" = "$pid"
kill -HUP "$pid"
expect_true "SIGHUP logged" wait_until 10 \
  bash -c 'journalctl -q -u zarvo --no-pager | grep -q "SIGHUP received"'
expect_true "SIGHUP survived" test "$(main_pid)" = "$pid" -a -e /run/warden.pid
run_cmd zarvo-cli status
expect_stdout "status after all that" "$running"

step "the stand-in launcher and osqueryd placed in /var/zarvo; what the launcher can read"
install -m 0755 -o 0 -g 0 "$test_dir/standins/launcher" /var/zarvo/launcher
install -m 0755 -o 0 -g 0 "$test_dir/standins/osqueryd" /var/zarvo/osqueryd
mkdir -p "$control" && touch "$control/hang"
launcher_command '
head -c 5 /etc/shadow >/dev/null && echo "read /etc/shadow"
cat /root/.ssh/authorized_keys >/dev/null && echo "read /root/.ssh"
cat /home/*/.ssh/authorized_keys >/dev/null && echo "read /home/*/.ssh"
tr "\0" "\n" </proc/1/environ | grep -q "^container=" && echo "read /proc/1/environ"
touch /home/ada/.ssh/written 2>/dev/null || echo "home is read-only"
'
expect_true "the launcher ran its command" grep -q '^command ended 0' "$control/command.log"
for what in "/etc/shadow" "/root/.ssh" "/home/\*/.ssh" "/proc/1/environ"; do
  expect_true "launcher reads $what" grep -qx "read $what" "$control/command.log"
done
expect_true "launcher cannot write homes" grep -qx "home is read-only" "$control/command.log"
cat "$control/command.log"
expect_true "the launcher runs under warden" wait_until 10 launcher_under_warden

step "exposure: systemd-analyze security"
analysis=$(systemd-analyze security zarvo.service --no-pager 2>&1)
echo "$analysis" | grep -E '^✗|Overall' | sed 's/^/  /'
exposure=$(sed -n 's/.*Overall exposure level for zarvo.service: \([0-9.]*\).*/\1/p' <<<"$analysis")
echo "exposure: ${exposure:-unknown}"
expect_true "exposure at most 5.0 (got ${exposure:-none})" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 5.0) }'

step "stop, start (status right after start), reset"
run_cmd zarvo-cli stop
expect_status "stop" 0
expect_true "stopped" inactive
expect_true "no warden or launcher left" no_agent_process
run_cmd zarvo-cli status
expect_stdout "status after stop" "$stopped"
for round in 1 2 3 4; do
  run_cmd zarvo-cli start
  expect_status "start $round" 0
  run_cmd zarvo-cli status
  expect_stdout "status right after start $round" "$running"
  if [[ $round -lt 4 ]]; then
    systemctl stop zarvo.service
    # Four starts in a few seconds are more than systemd's start limit
    # lets through; an administrator's loop would be refused the same way.
    systemctl reset-failed zarvo.service
  fi
done
pid=$(main_pid)
run_cmd zarvo-cli reset
expect_status "reset" 0
expect_true "reset: running again, a new warden" bash -c "[[ \$(systemctl show -P MainPID zarvo.service) != $pid ]]"
expect_true "reset: warden is the main process" warden_is_main

step "an administrator's disable survives an upgrade"
systemctl disable --now zarvo.service
run_cmd dpkg -i "$test_dir/newer.deb"
expect_status "upgrade while disabled" 0
expect_true "still disabled" test "$(systemctl is-enabled zarvo.service)" = disabled
expect_true "still stopped" inactive
run_cmd dpkg -i "$test_dir/current.deb"
expect_status "back to $version while disabled" 0
expect_true "still disabled after the downgrade" test "$(systemctl is-enabled zarvo.service)" = disabled
systemctl enable --now zarvo.service
expect_true "enabled and started again by the administrator" active

step "self-update from within the unit to $newer, with a locally changed conffile"
echo "# changed on this host" >>/etc/init.d/zarvo
echo "no_proxy=localhost,127.0.0.1" >>/etc/default/zarvo
pid=$(main_pid)
# The update's own restart of the unit ends the launcher and this command
# with it; dpkg, in a scope of its own, goes on.
launcher_command "$test_dir/bin/zarvo-cli update --target=$newer" nowait
expect_true "the new version installed" wait_until 120 \
  bash -c "[[ \$(dpkg-query -W -f='\${Version} \${Status}' zarvo) == '$newer install ok installed' ]]"
expect_true "the unit runs again" wait_until 60 active
expect_true "restarted: a new warden" wait_until 30 bash -c "[[ \$(systemctl show -P MainPID zarvo.service) != $pid ]]"
expect_true "the new warden is the main process" wait_until 30 warden_is_main
expect_true "dpkg left nothing half-done" test -z "$(dpkg --audit 2>&1)"
sed 's/^/  | /' "$control/command.log"
expect_true "installed through systemd-run's scope with the non-interactive line" bash -c \
  "journalctl -q --no-pager -o cat | grep -q 'Started run-.*\\.scope - .*dpkg --force-confdef --force-confold -i /var/zarvo/linux-installer-target'"
expect_true "the changed init script kept" grep -qx "# changed on this host" /etc/init.d/zarvo
expect_true "the package's init script beside it" \
  grep -qx "# $newer: the package's own change" /etc/init.d/zarvo.dpkg-dist
expect_true "the changed settings kept" grep -qx "no_proxy=localhost,127.0.0.1" /etc/default/zarvo
expect_true "the warden of the old version is gone" bash -c '! ls -l /proc/[0-9]*/exe 2>/dev/null | grep -q "warden (deleted)"'
run_cmd zarvo-cli status
expect_stdout "status after the self-update" "$running"

step "uninstall, then nothing of the package is left"
rm -f /etc/init.d/zarvo.dpkg-dist  # the administrator's own business after the update
run_cmd zarvo-cli uninstall
expect_status "uninstall" 0
expect_true "uninstall succeeded" grep -q "Uninstall successful." <<<"$RUN_OUT"
[[ $RUN_STATUS -eq 0 ]] || echo "$RUN_OUT$RUN_ERR"
expect_true "unknown to dpkg" test -z "$(dpkg-query -W -f='${Status}' zarvo 2>/dev/null)"
expect_true "no agent process" no_agent_process
for path in /etc/zarvo.conf /etc/init.d/zarvo /etc/default/zarvo /etc/logrotate.d/zarvo \
    /usr/bin/zarvo-cli /usr/lib/systemd/system/zarvo.service \
    /usr/lib/systemd/system-preset/90-zarvo.preset /run/warden.pid /var/log/zarvo.log; do
  expect_true "gone: $path" test ! -e "$path" -a ! -L "$path"
done
# (zarvo-system-test.service is this scenario's own unit.)
left=$(find /etc /usr /var/lib/systemd /run/systemd/generator* -name '*zarvo*' \
  ! -name 'zarvo-system-test.service' 2>/dev/null)
expect_true "no file, link, mask or runlevel link named zarvo: ${left//$'\n'/ }" test -z "$left"
expect_true "only what the deployment added stays in /var/zarvo" \
  test "$(ls /var/zarvo 2>/dev/null | tr '\n' ' ')" = "launcher osqueryd "
systemctl daemon-reload
expect_true "systemd knows no zarvo unit" \
  bash -c '[[ -z $(systemctl list-unit-files --no-legend "zarvo.*") && -z $(systemctl list-units --all --no-legend "zarvo.*") ]]'

finish
echo $? >/zarvo-out/status
exit 0
