#!/bin/bash
# The sandbox itself: the world the agent's programs see inside it.

expect_true "loopback up" grep -q UP <(ip -o link show lo up)
expect_true "hosts file sends the agent API to loopback" \
  grep -q " $(sandbox_hostnames | head -1) " /etc/hosts
expect_true "agent directory is private and empty but for the trust file" \
  test "$(ls /var/zarvo | grep -v '^osqueryd$')" = "cert.pem"
expect_true "no configuration file" test ! -e /etc/zarvo.conf
expect_true "pid directory writable" touch /var/run/warden.pid
expect_true "system programs are stand-ins" grep -q "Stand-in for the system programs" /usr/bin/systemctl
expect_true "service stand-in shadows /usr/sbin" grep -q "Stand-in" /usr/sbin/service
expect_true "stand-ins are root-owned 0755" test "$(stat -c '%u %a' /usr/bin/dpkg)" = "0 755"
expect_true "test CA trusted by the system bundle" \
  grep -q ": OK" <(openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt "$ZARVO_SANDBOX_WORK/certs/server.pem")
expect_true "own pid namespace" test "$$" -lt 100
if [[ -f "$ZARVO_SOURCE_DIR/tests/standins/service/service.py" ]]; then
  expect_true "stand-in service answers on 443 for the production host name" \
    curl -sf --noproxy '*' --cacert /var/zarvo/cert.pem "https://$(sandbox_hostnames | head -1)/"
fi
systemctl start zarvo.service
expect_true "stand-in calls are logged" grep -qx "systemctl start zarvo.service" /run/zarvo-standins/calls.log
finish
