#!/bin/bash
# Installing and removing the .deb in the sandbox root: where systemd runs and
# where only the older service command does, an installer's configuration left
# alone, and a service manager that refuses.
#   deb_install_test.sh <current dir> <newer dir> <version> <newer version> <--version output>
deb=$1/zarvo_$3_amd64.deb
version_text=$5

# systemd running | calls on install | calls on removal
cases=(
  "yes|systemctl daemon-reload
systemctl enable zarvo.service
systemctl start zarvo.service|systemctl stop zarvo.service
systemctl disable zarvo.service
systemctl daemon-reload"
  "no|systemctl enable zarvo.service
update-rc.d zarvo defaults
service zarvo start|systemctl disable zarvo.service
service zarvo stop
update-rc.d -f zarvo remove"
)
for case in "${cases[@]}"; do
  IFS='|' read -r -d '' running install_calls remove_calls <<<"$case"
  remove_calls=${remove_calls%$'\n'}
  name="systemd running: $running"
  systemd_running "$running"
  reset_calls
  run_cmd dpkg -i "$deb"
  expect_status "$name: dpkg -i" 0
  [[ $RUN_STATUS -eq 0 ]] || echo "$RUN_OUT$RUN_ERR"
  expect_calls "$name: install" "$install_calls"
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
  run_cmd dpkg -P zarvo
  expect_absent "$name: purge" /etc/zarvo.conf
done

# An installer that wrote the configuration first, and a service manager that
# refuses every request: the install completes and says how to start later.
systemd_running yes
sandbox_write_config "$ENROLLED_CONFIG"
echo 1 >"$ZARVO_STANDIN_DIR/systemctl.status"
run_cmd dpkg -i "$deb"
expect_status "refusing systemctl: dpkg -i" 0
expect_true "refusing systemctl: advice" grep -q "zarvo-cli start" <<<"$RUN_ERR"
expect_true "installer's configuration kept" test "$(cat /etc/zarvo.conf; echo .)" == "$ENROLLED_CONFIG."
expect_file "installer's configuration" /etc/zarvo.conf "600 0:0"
expect_true "installed" test "$(dpkg-query -W -f='${Status}' zarvo)" == "install ok installed"
rm -f "$ZARVO_STANDIN_DIR/systemctl.status"

finish
