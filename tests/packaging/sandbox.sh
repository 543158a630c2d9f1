#!/bin/bash
# Runs a package test in a sandbox root: private mount, pid and network
# namespaces in which /etc, /usr and /var are overlays of the host's whose
# writes land on a tmpfs that vanishes with the namespaces. dpkg installs
# against the host's package database as seen through the /var overlay; rpm
# gets a database of its own; /run starts empty; systemctl, service and
# update-rc.d are the recording stand-ins (tests/standins/sysprogs). The host's /var/zarvo, /etc
# and package databases are never written.
#   sandbox.sh <script> [args...]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ "${1:-}" != "--inside" ]]; then
  script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  shift
  work=$(mktemp -d /tmp/zarvo-packaging-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  namespaces=(--mount --net --pid --fork --mount-proc --propagation private)
  if [[ $(id -u) -ne 0 ]]; then namespaces=(--user --map-root-user "${namespaces[@]}"); fi
  status=0
  unshare "${namespaces[@]}" bash "$here/sandbox.sh" --inside "$work" "$script" "$@" || status=$?
  exit "$status"
fi

shift
export ZARVO_SANDBOX_WORK=$1
script=$2
shift 2
export ZARVO_SOURCE_DIR
ZARVO_SOURCE_DIR=$(cd "$here/../.." && pwd)
# shellcheck source=../sandbox/setup.sh
source "$ZARVO_SOURCE_DIR/tests/sandbox/setup.sh"  # for sandbox_overlay

mkdir -p "$ZARVO_SANDBOX_WORK/layers" "$ZARVO_SANDBOX_WORK/home"
mount -t tmpfs packaging-layers "$ZARVO_SANDBOX_WORK/layers"
for dir in /etc /usr /var; do sandbox_overlay "$dir" "${dir#/}" >/dev/null; done
mount -t tmpfs packaging-run /run
rm -rf /etc/zarvo.conf /var/zarvo
for dir in /usr/bin /usr/sbin; do
  sh "$ZARVO_SOURCE_DIR/tests/standins/sysprogs/install.sh" "$dir" systemctl service update-rc.d \
    deb-systemd-invoke invoke-rc.d
done
rm -f /usr/sbin/policy-rc.d

export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=$ZARVO_SANDBOX_WORK/home
export ZARVO_STANDIN_DIR=/run/zarvo-standins
export ZARVO_RPM_DB=$ZARVO_SANDBOX_WORK/rpmdb
mkdir -p "$ZARVO_STANDIN_DIR"

# The scenario checks statuses itself.
set +eu +o pipefail
# shellcheck source=../sandbox/lib.sh
source "$ZARVO_SOURCE_DIR/tests/sandbox/lib.sh"  # run_cmd, expect_*, finish
# shellcheck source=lib.sh
source "$here/lib.sh"
cd "$ZARVO_SANDBOX_WORK"
source "$script" "$@"
