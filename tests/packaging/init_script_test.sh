#!/bin/bash
# The init script that the service command runs where systemd does not:
# start, status, a second start, stop ending warden with the launcher it left
# behind, a pid file whose process is not warden's, and the hand-over to the
# unit where systemd runs.
#   init_script_test.sh <current dir> <newer dir> <version> <newer version> <--version output>
deb=$1/zarvo_$3_amd64.deb
systemd_running no
run_cmd dpkg -i "$deb"
expect_status "dpkg -i" 0
init=/etc/init.d/zarvo
expect_file "init script" "$init" "755 0:0"

# warden's stand-in: a copy of bash, so that /proc/<pid>/exe names
# /var/zarvo/warden, given warden's behaviour through BASH_ENV: write the pid
# file, start a long-running "launcher", and on SIGTERM remove the pid file and
# end without stopping the launcher.
cp "$(command -v bash)" /var/zarvo/warden
cat >"$ZARVO_SANDBOX_WORK/warden.sh" <<'WARDEN'
printf '%s' "$$" >/var/run/warden.pid
sleep 1000 &
echo "$!" >/run/launcher.pid
trap 'rm -f /var/run/warden.pid; exit 0' TERM
wait
WARDEN
export BASH_ENV=$ZARVO_SANDBOX_WORK/warden.sh
alive() { kill -0 "$1" 2>/dev/null; }
# Ended: gone, or a zombie waiting for the sandbox's first process to reap it.
ended() { [[ ! -d /proc/$1 || $(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) == Z ]]; }

run_cmd "$init" status
expect_status "status before start" 3
run_cmd "$init" start
expect_status "start" 0
warden=$(cat /var/run/warden.pid 2>/dev/null)
launcher=$(cat /run/launcher.pid 2>/dev/null)
expect_true "start: warden runs" alive "$warden"
expect_stdout "start" "Started zarvo (pid $warden)"$'\n'
run_cmd "$init" status
expect_status "status" 0
expect_stdout "status" "zarvo is running (pid $warden)"$'\n'
run_cmd "$init" start
expect_status "second start" 0
expect_true "second start: the same warden" test "$(cat /var/run/warden.pid)" == "$warden"

run_cmd "$init" stop
expect_status "stop" 0
expect_true "stop: warden ended" ended "$warden"
expect_true "stop: the launcher ended with it" ended "$launcher"
expect_absent "stop" /var/run/warden.pid
run_cmd "$init" status
expect_status "status after stop" 3

# A pid file left behind whose pid now belongs to another program: neither
# reported as running nor signalled.
sleep 1000 &
other=$!
printf '%s' "$other" >/var/run/warden.pid
run_cmd "$init" status
expect_status "foreign pid: status" 3
run_cmd "$init" stop
expect_status "foreign pid: stop" 0
expect_true "foreign pid: the other program is untouched" alive "$other"
kill "$other"

# The administrator's settings reach warden's environment.
echo "https_proxy=http://proxy.example:3128" >>/etc/default/zarvo
cat >"$ZARVO_SANDBOX_WORK/warden.sh" <<'WARDEN'
printf '%s' "$$" >/var/run/warden.pid
echo "$https_proxy" >/run/warden.proxy
trap 'rm -f /var/run/warden.pid; exit 0' TERM
sleep 1000 & wait
WARDEN
run_cmd "$init" start
expect_status "start with settings" 0
expect_true "settings: warden got the proxy" test "$(cat /run/warden.proxy 2>/dev/null)" == "http://proxy.example:3128"
run_cmd "$init" stop

# Without warden: a start fails with LSB's "not installed"; a stop has
# nothing to do.
mv /var/zarvo/warden "$ZARVO_SANDBOX_WORK/warden.away"
run_cmd "$init" start
expect_status "not installed: start" 5
expect_stderr "not installed: start" "/var/zarvo/warden is not installed"$'\n'
run_cmd "$init" stop
expect_status "not installed: stop" 0
mv "$ZARVO_SANDBOX_WORK/warden.away" /var/zarvo/warden

# Debian's init functions are read where they exist (a stand-in that records
# it) and are not needed (RPM distributions and minimal roots lack them).
for lsb in present missing; do
  mount -t tmpfs lsb /lib/lsb
  [[ $lsb == present ]] && echo ': >/run/init-functions.read' >/lib/lsb/init-functions
  rm -f /run/init-functions.read
  run_cmd "$init" start
  expect_status "init functions $lsb: start" 0
  warden=$(cat /var/run/warden.pid 2>/dev/null)
  expect_stdout "init functions $lsb: start" "Started zarvo (pid $warden)"$'\n'
  run_cmd "$init" status
  expect_status "init functions $lsb: status" 0
  run_cmd "$init" stop
  expect_status "init functions $lsb: stop" 0
  expect_true "init functions $lsb: warden ended" ended "$warden"
  if [[ $lsb == present ]]; then
    expect_true "init functions read" test -e /run/init-functions.read
  else
    expect_absent "init functions not read" /run/init-functions.read
  fi
  umount /lib/lsb
done

# Under systemd the script hands every request to the unit.
systemd_running yes
for action in start stop restart status; do
  reset_calls
  run_cmd "$init" "$action"
  expect_calls "under systemd: $action" "systemctl $action zarvo.service"
done
expect_absent "under systemd: no second warden" /var/run/warden.pid

finish
