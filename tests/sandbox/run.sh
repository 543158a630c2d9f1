#!/bin/bash
# Runs a test script inside a private sandbox where the agent's real, unchanged
# binaries meet the stand-ins at the production paths:
#   - private mount, network and pid namespaces (as root; otherwise a user
#     namespace that maps only uid 0, where chown to other users fails);
#   - loopback up; /etc/hosts sends the service's production host names to 127.0.0.1;
#   - tmpfs over /var (with /var/zarvo, /var/run) and /run; an overlay on /etc;
#   - a test CA as /var/zarvo/cert.pem and in the system trust bundle;
#   - the stand-in service on 127.0.0.1:443 (control API on 127.0.0.1:8081);
#   - the system-program stand-ins over /usr/bin and /usr/sbin;
#   - the stand-in osqueryd at /var/zarvo/osqueryd (not started; see lib.sh).
# Everything vanishes with the namespaces when the script ends.
#
#   run.sh <build dir> <script> [args...]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ "${1:-}" != "--inside" ]]; then
  build_dir=$(cd "$1" && pwd)
  script=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  shift 2
  work=$(mktemp -d /tmp/zarvo-sandbox-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  namespaces=(--mount --net --pid --fork --mount-proc --propagation private)
  if [[ $(id -u) -ne 0 ]]; then namespaces=(--user --map-root-user "${namespaces[@]}"); fi
  status=0
  unshare "${namespaces[@]}" bash "$here/run.sh" --inside "$work" "$build_dir" "$script" "$@" ||
    status=$?
  exit "$status"
fi

shift
export ZARVO_SANDBOX_WORK=$1
export ZARVO_BUILD_DIR=$2
script=$3
shift 3
export ZARVO_SOURCE_DIR
ZARVO_SOURCE_DIR=$(cd "$here/../.." && pwd)
# shellcheck source=setup.sh
source "$here/setup.sh"
sandbox_setup
# shellcheck source=lib.sh
source "$here/lib.sh"
cd "$ZARVO_SANDBOX_WORK"
# The test script runs in this shell so that it sees the helpers; it checks
# statuses itself.
set +eu +o pipefail
source "$script" "$@"
