#!/bin/bash
# Installing and removing the .deb in the sandbox root: where systemd runs and
# where only the older service command does (starts and stops through
# Debian's helpers, which ask policy-rc.d), an installer's configuration left
# alone, a foreign /var/zarvo made root's, and a service manager that refuses.
#   deb_install_test.sh <current dir> <newer dir> <version> <newer version> <--version output>
deb=$1/zarvo_$3_amd64.deb
version_text=$5

# systemd running | calls on install | calls on removal
cases=(
  "yes|$DSH_ENABLE
update-rc.d zarvo defaults
systemctl --system daemon-reload
deb-systemd-invoke start zarvo.service|deb-systemd-invoke stop zarvo.service
systemctl --system daemon-reload
systemctl daemon-reload|update-rc.d zarvo remove
systemctl daemon-reload"
  "no|$DSH_ENABLE
update-rc.d zarvo defaults
invoke-rc.d zarvo start|invoke-rc.d zarvo stop|update-rc.d zarvo remove"
)
for case in "${cases[@]}"; do
  IFS='|' read -r -d '' running install_calls remove_calls purge_calls <<<"$case"
  purge_calls=${purge_calls%$'\n'}
  name="systemd running: $running"
  systemd_running "$running"
  # A directory left by someone else: the package makes it root's.
  mkdir -p /var/zarvo && chown 1000:1000 /var/zarvo && chmod 0777 /var/zarvo
  reset_calls
  run_cmd dpkg -i "$deb"
  expect_status "$name: dpkg -i" 0
  [[ $RUN_STATUS -eq 0 ]] || echo "$RUN_OUT$RUN_ERR"
  expect_calls "$name: install" "$install_calls"
  expect_true "$name: enabled by deb-systemd-helper" unit_enabled_by_helper
  expect_file "$name" /var/zarvo "755 0:0"
  expect_file "$name" /var/zarvo/zarvo-cli "755 0:0"
  expect_file "$name" /var/zarvo/cert.pem "644 0:0"
  expect_file "$name" /etc/zarvo.conf "600 0:0"
  expect_true "$name: default configuration" test "$(cat /etc/zarvo.conf; echo .)" == "$DEFAULT_CONFIG."
  run_cmd zarvo-cli --version
  expect_stdout "$name: zarvo-cli on the PATH" "$version_text"$'\n'

  reset_calls
  run_cmd dpkg -r zarvo
  expect_status "$name: dpkg -r" 0
  expect_calls "$name: removal" "$remove_calls"
  expect_absent "$name: removal" /var/zarvo/zarvo-cli
  expect_absent "$name: removal" /usr/bin/zarvo-cli
  expect_absent "$name: removal" /usr/lib/systemd/system/zarvo.service
  expect_true "$name: removal keeps the configuration" test "$(cat /etc/zarvo.conf; echo .)" == "$DEFAULT_CONFIG."
  # The init script stays until purge; the mask keeps systemd from running it.
  expect_true "$name: removal masks the unit" test "$(readlink /etc/systemd/system/zarvo.service)" == /dev/null
  echo "warden line" >/var/log/zarvo.log && echo old >/var/log/zarvo.log.1
  reset_calls
  run_cmd dpkg -P zarvo
  expect_status "$name: dpkg -P" 0
  expect_calls "$name: purge" "$purge_calls"
  for path in /etc/zarvo.conf /var/zarvo /var/log/zarvo.log /var/log/zarvo.log.1 /etc/init.d/zarvo \
      /etc/default/zarvo /etc/logrotate.d/zarvo; do
    expect_absent "$name: purge" "$path"
  done
  left=$(find /etc/systemd /var/lib/systemd -name '*zarvo*' 2>/dev/null)
  expect_true "$name: purge leaves no link, mask or state: ${left//$'\n'/ }" test -z "$left"
done

# An administrator's disable (the boot link removed, as systemctl disable
# does) is kept through a reinstall: deb-systemd-helper does not enable again
# (deb-systemd-invoke, real in the booted-system test, then leaves the
# stopped unit stopped).
systemd_running yes
run_cmd dpkg -i "$deb"
expect_status "disabled: install" 0
reset_calls
run_cmd dpkg -i "$deb"
expect_status "disabled: reinstall" 0
expect_calls "disabled: not enabled again; the helper decides on the restart" "update-rc.d zarvo defaults
systemctl --system daemon-reload
deb-systemd-invoke restart zarvo.service"
expect_absent "disabled: still disabled" "$boot_link"
run_cmd dpkg -P zarvo

# An installer that wrote the configuration first, and a service manager that
# refuses every request: the install completes and says how to start later.
systemd_running yes
sandbox_write_config "$ENROLLED_CONFIG"
for refusing in systemctl deb-systemd-invoke; do echo 1 >"$ZARVO_STANDIN_DIR/$refusing.status"; done
run_cmd dpkg -i "$deb"
expect_status "refusing service manager: dpkg -i" 0
expect_true "refusing service manager: advice" grep -q "zarvo-cli start" <<<"$RUN_ERR"
expect_true "installer's configuration kept" test "$(cat /etc/zarvo.conf; echo .)" == "$ENROLLED_CONFIG."
expect_file "installer's configuration" /etc/zarvo.conf "600 0:0"
expect_true "installed" test "$(dpkg-query -W -f='${Status}' zarvo)" == "install ok installed"
rm -f "$ZARVO_STANDIN_DIR"/{systemctl,deb-systemd-invoke}.status

finish
