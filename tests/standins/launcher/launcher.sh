#!/bin/sh
# Stand-in for the osquery launcher that warden supervises. Installed as
# /var/zarvo/launcher (root-owned, 0755). Each run appends one line to
# runs.log in the control directory ($ZARVO_LAUNCHER_DIR, default
# /run/zarvo-launcher):
#   run <pid> args=<count> stdin=<target of fd 0> cwd=<dir> mark=<$ZARVO_LAUNCHER_MARK> fds=<fd targets>
# and writes "launcher stdout <pid>" / "launcher stderr <pid>" to its streams.
#
# How the run ends is scripted by files in the control directory:
#   hang     present: become a long sleep (same pid) until a test signals it
#   seconds  run time before ending (default 0)
#   signal   when present, end by sending itself this signal (e.g. KILL)
#   status   exit status (default 0)
#   command  when present, taken (renamed command.taken) and run by sh before
#            anything else, its output in command.log: what the real launcher
#            would do from within warden's service
# A SIGTERM or SIGINT that reaches the launcher is logged as "got TERM"/"got INT".
control=${ZARVO_LAUNCHER_DIR:-/run/zarvo-launcher}
mkdir -p "$control" 2>/dev/null
fds=$(for fd in /proc/$$/fd/*; do readlink "$fd"; done | tr '\n' ',')
echo "run $$ args=$# stdin=$(readlink /proc/$$/fd/0) cwd=$(pwd) mark=${ZARVO_LAUNCHER_MARK:-} fds=$fds" \
  >>"$control/runs.log"
echo "launcher stdout $$"
echo "launcher stderr $$" >&2
trap 'echo "got TERM $$" >>"$control/runs.log"; exit 143' TERM
trap 'echo "got INT $$" >>"$control/runs.log"; exit 130' INT

if mv "$control/command" "$control/command.taken" 2>/dev/null; then
  sh "$control/command.taken" >>"$control/command.log" 2>&1
  echo "command ended $?" >>"$control/command.log"
fi
[ -f "$control/hang" ] && exec sleep 100000
# In the background so that the traps above run as soon as a signal comes.
if [ -f "$control/seconds" ]; then
  sleep "$(cat "$control/seconds")" &
  wait $!
fi
[ -f "$control/signal" ] && kill -s "$(cat "$control/signal")" $$
status=0
[ -f "$control/status" ] && status=$(cat "$control/status")
exit "$status"
