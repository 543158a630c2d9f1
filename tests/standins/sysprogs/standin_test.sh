#!/bin/sh
# Checks the system-program stand-in: logging, scripted output and status,
# and passing a command on.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZARVO_STANDIN_DIR="$work/control"
sh "$here/install.sh" "$work/bin" systemctl lsb_release nohup

"$work/bin/systemctl" start zarvo.service
echo 5 >"$ZARVO_STANDIN_DIR/systemctl.status"
if "$work/bin/systemctl" stop zarvo.service; then echo "expected status 5"; exit 1; fi
printf 'Description:\tDebian GNU/Linux 12\n' >"$ZARVO_STANDIN_DIR/lsb_release.stdout"
out=$("$work/bin/lsb_release" -d)
[ "$out" = "$(printf 'Description:\tDebian GNU/Linux 12')" ] || { echo "bad output: $out"; exit 1; }
touch "$ZARVO_STANDIN_DIR/nohup.exec"
out=$("$work/bin/nohup" echo passed on)
[ "$out" = "passed on" ] || { echo "bad exec: $out"; exit 1; }

expected="systemctl start zarvo.service
systemctl stop zarvo.service
lsb_release -d
nohup echo passed on"
[ "$(cat "$ZARVO_STANDIN_DIR/calls.log")" = "$expected" ] || {
  echo "calls.log differs:"; cat "$ZARVO_STANDIN_DIR/calls.log"; exit 1; }
echo "standin ok"
