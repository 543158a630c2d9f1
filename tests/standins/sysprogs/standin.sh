#!/bin/sh
# Stand-in for the system programs the agent starts (systemctl, service,
# systemd-run, setsid, nohup, dpkg, rpm, lsb_release, launchctl). Installed as
# a copy under each program's name. Every call is appended to calls.log as
# one line: the program name and its arguments, separated by single spaces.
#
# Behaviour is scripted per program name in the control directory
# ($ZARVO_STANDIN_DIR, default /run/zarvo-standins):
#   <name>.stdout  printed on standard output
#   <name>.stderr  printed on standard error
#   <name>.sleep   seconds to sleep before ending (a hang: a large number)
#   <name>.status  exit status (default 0)
#   <name>.exec    when present, run the remaining arguments after logging
#                  (setsid, nohup and systemd-run --scope pass their command on)
name=$(basename "$0")
control=${ZARVO_STANDIN_DIR:-/run/zarvo-standins}
mkdir -p "$control" 2>/dev/null
echo "$name $*" >>"$control/calls.log"

[ -f "$control/$name.stdout" ] && cat "$control/$name.stdout"
[ -f "$control/$name.stderr" ] && cat "$control/$name.stderr" >&2
[ -f "$control/$name.sleep" ] && sleep "$(cat "$control/$name.sleep")"

if [ -f "$control/$name.exec" ]; then
  # systemd-run's own options come before the command it runs.
  while [ $# -gt 0 ] && [ "${1#--}" != "$1" ]; do shift; done
  [ $# -gt 0 ] && exec "$@"
fi

status=0
[ -f "$control/$name.status" ] && status=$(cat "$control/$name.status")
exit "$status"
