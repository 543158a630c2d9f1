#!/bin/bash
# The .rpm in the sandbox root: first install, upgrade to a newer version,
# the self-update's reinstall form, and erase.
#   rpm_lifecycle_test.sh <current dir> <newer dir> <version> <newer version> <--version output>
current=$1/zarvo-$3.x86_64.rpm
newer=$2/zarvo-$4.x86_64.rpm
version_text=$5
systemd_running yes
rpm_ --initdb
# The sandbox's rpm database knows none of the system's libraries; Debian's
# rpm wants to be told that it installs on purpose.
install_flags=(--nodeps --force-debian)

reset_calls
run_cmd rpm_ -i "${install_flags[@]}" "$current"
expect_status "rpm -i" 0
[[ $RUN_STATUS -eq 0 ]] || echo "$RUN_OUT$RUN_ERR"
# Enabled as the presets say (the package's own enables it), then started
# when enabled: the stand-in's is-enabled answers yes.
expect_calls "install" "systemctl daemon-reload
systemctl preset zarvo.service
systemctl -q is-enabled zarvo.service
systemctl start zarvo.service"
expect_file "install: the preset" /usr/lib/systemd/system-preset/90-zarvo.preset "644 0:0"
expect_file "install" /var/zarvo "755 0:0"
expect_file "install" /var/zarvo/zarvo-cli "755 0:0"
expect_file "install" /etc/zarvo.conf "600 0:0"
expect_true "install: default configuration" test "$(cat /etc/zarvo.conf; echo .)" == "$DEFAULT_CONFIG."
run_cmd zarvo-cli --version
expect_stdout "install: zarvo-cli on the PATH" "$version_text"$'\n'

sandbox_write_config "$ENROLLED_CONFIG"
# A locally changed conffile: rpm keeps it (a changed packaged one would go
# beside it as .rpmnew) and never asks, so the self-update's line needs no
# option for it; standard input is closed as the self-update's is.
echo "# changed on this host" >>/etc/init.d/zarvo
# Restarted only if running, never enabled again: an administrator's
# disable or stop is kept.
restart_calls="systemctl daemon-reload
systemctl try-restart zarvo.service"
# An upgrade, then the command line with which the self-update installs.
steps=(
  "upgrade|-U"
  "self-update reinstall|-U --replacepkgs --replacefiles --oldpackage"
)
for step in "${steps[@]}"; do
  name=${step%%|*}
  read -ra flags <<<"${step#*|}"
  reset_calls
  run_cmd rpm_ "${flags[@]}" "${install_flags[@]}" "$newer" </dev/null
  expect_status "$name" 0
  expect_true "$name: the changed init script kept" grep -qx "# changed on this host" /etc/init.d/zarvo
  [[ $RUN_STATUS -eq 0 ]] || echo "$RUN_OUT$RUN_ERR"
  expect_true "$name: version $4 installed" test "$(rpm_ -q --qf '%{VERSION}' zarvo)" == "$4"
  expect_calls "$name: the unit is restarted, never stopped" "$restart_calls"
  expect_true "$name: configuration byte for byte" test "$(cat /etc/zarvo.conf; echo .)" == "$ENROLLED_CONFIG."
  expect_file "$name: configuration" /etc/zarvo.conf "600 0:0"
done

reset_calls
run_cmd rpm_ -e zarvo
expect_status "rpm -e" 0
expect_calls "erase: stopped before removal" "systemctl --no-reload disable --now zarvo.service
systemctl daemon-reload"
expect_absent "erase" /etc/zarvo.conf
expect_absent "erase" /var/zarvo
expect_absent "erase" /usr/bin/zarvo-cli

finish
