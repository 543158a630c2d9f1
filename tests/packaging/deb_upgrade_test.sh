#!/bin/bash
# The .deb installed over itself at a newer version keeps /etc/zarvo.conf byte
# for byte and the agent's state, and restarts the unit; a purge then removes
# the configuration and the state.
#   deb_upgrade_test.sh <current dir> <newer dir> <version> <newer version> <--version output>
current=$1/zarvo_$3_amd64.deb
newer=$2/zarvo_$4_amd64.deb
systemd_running yes

run_cmd dpkg -i "$current"
expect_status "install $3" 0
emulate_enabled
expect_true "install: enabled by deb-systemd-helper" unit_enabled_by_helper
sandbox_write_config "$ENROLLED_CONFIG"
echo stamp >/var/zarvo/lastTelemetryAttempt
mkdir -p /var/zarvo/tuf.db && echo meta >/var/zarvo/tuf.db/CURRENT

restart_calls="update-rc.d zarvo defaults
systemctl --system daemon-reload
deb-systemd-invoke restart zarvo.service"
# The newer version, then the same version again (a self-update's reinstall).
for step in upgrade reinstall; do
  reset_calls
  run_cmd dpkg -i "$newer"
  expect_status "$step: dpkg -i" 0
  [[ $RUN_STATUS -eq 0 ]] || echo "$RUN_OUT$RUN_ERR"
  expect_true "$step: version $4 installed" test "$(dpkg-query -W -f='${Version} ${Status}' zarvo)" == "$4 install ok installed"
  expect_calls "$step: the unit is restarted, never stopped" "$restart_calls"
  expect_true "$step: configuration byte for byte" test "$(cat /etc/zarvo.conf; echo .)" == "$ENROLLED_CONFIG."
  expect_file "$step: configuration" /etc/zarvo.conf "600 0:0"
  expect_true "$step: state kept" test -f /var/zarvo/lastTelemetryAttempt -a -f /var/zarvo/tuf.db/CURRENT
done

reset_calls
run_cmd dpkg -P zarvo
expect_status "purge" 0
expect_calls "purge: stopped before removal" "deb-systemd-invoke stop zarvo.service
systemctl --system daemon-reload
systemctl daemon-reload
update-rc.d zarvo remove
systemctl daemon-reload
systemctl daemon-reload"
expect_absent "purge" /etc/zarvo.conf
expect_absent "purge" /var/zarvo
expect_absent "purge" /usr/bin/zarvo-cli
expect_true "purge: unknown to dpkg" test -z "$(dpkg-query -W -f='${Status}' zarvo 2>/dev/null)"

finish
