#!/bin/sh
# Installs the system-program stand-in into DEST under every program name,
# as root-owned copies with mode 0755 so that they pass the agent's vetting.
#   install.sh DEST [NAME...]
set -eu
dest=$1; shift
[ $# -gt 0 ] || set -- systemctl service systemd-run setsid nohup dpkg rpm lsb_release launchctl
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dest"
for name in "$@"; do
  cp "$here/standin.sh" "$dest/$name"
  chmod 0755 "$dest/$name"
  chown 0:0 "$dest/$name" 2>/dev/null || true
done
