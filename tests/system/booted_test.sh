#!/bin/bash
# The agent on a booted Debian 12 system: the built .deb installed, run,
# controlled, updated through its own self-update and purged under the real
# systemd (PID 1 of a systemd-nspawn container), dpkg, journald and Debian's
# service helpers, with the stand-in launcher and osquery daemon; and the
# image-build case, a chroot whose policy-rc.d forbids starts.
#   booted_test.sh <build dir> <packages dir> <version> <newer version>
#
# The cached root (root.sh) is only ever the lower layer of an overlay. Every
# mount lives in a private mount namespace and every process, the container
# included, in a private pid namespace: both end with this script, whatever
# happens. The container has no network but its own loopback, does not
# register with the host's systemd and runs in this test's own scope.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

if [[ "${1:-}" != --inside ]]; then
  build=$(cd "$1" && pwd) packages=$(cd "$2" && pwd) version=$3 newer=$4
  current_deb=$packages/current/zarvo_${version}_amd64.deb
  newer_deb=$packages/newer/zarvo_${newer}_amd64.deb
  for tool in debootstrap systemd-nspawn unshare; do
    command -v "$tool" >/dev/null || { echo "booted_test: $tool is missing (scripts/install-deps.sh)"; exit 1; }
  done
  [[ $(id -u) -eq 0 ]] || { echo "booted_test: must run as root"; exit 1; }
  root=$(bash "$here/root.sh" "$current_deb")
  work=$(mktemp -d /tmp/zarvo-system-XXXXXX)
  # systemd-nspawn keeps its lock and mount-propagation directories under
  # /run/systemd/nspawn; the container's own are on a tmpfs of this test's
  # mount namespace, and a directory made only for them goes afterwards.
  made=$(mkdir -pv /run/systemd/nspawn | head -1 | sed -n "s/^mkdir: created directory '\(.*\)'$/\1/p")
  trap 'rm -rf "$work"; [[ -z $made ]] || rm -rf "$made"' EXIT
  status=0
  unshare --mount --pid --fork --mount-proc --propagation private \
    bash "$here/booted_test.sh" --inside "$work" "$root" "$build" "$current_deb" "$newer_deb" \
    "$version" "$newer" || status=$?
  exit "$status"
fi

shift
work=$1 root=$2 build=$3 current_deb=$4 newer_deb=$5 version=$6 newer=$7
mount -t tmpfs zarvo-system "$work"
mount -t tmpfs zarvo-nspawn /run/systemd/nspawn

# A fresh overlay of the cached root.
overlay() {  # overlay <name>: prints the merged directory
  mkdir -p "$work/$1/upper" "$work/$1/work" "$work/$1/merged"
  mount -t overlay "zarvo-$1" \
    -o "lowerdir=$root,upperdir=$work/$1/upper,workdir=$work/$1/work" "$work/$1/merged"
  echo "$work/$1/merged"
}

# --- The image build: a chroot, no systemd running, policy-rc.d 101 ---------
image=$(overlay image)
printf '#!/bin/sh\nexit 101\n' >"$image/usr/sbin/policy-rc.d"
chmod 0755 "$image/usr/sbin/policy-rc.d"
cp "$current_deb" "$image/tmp/zarvo.deb"
mount -t proc proc "$image/proc"
image_failures=0
image_check() {  # image_check <name> <command...>
  local name=$1; shift
  if "$@"; then echo "ok: image build: $name"; else echo "FAIL: image build: $name"; image_failures=$((image_failures + 1)); fi
}
image_out=$(chroot "$image" dpkg -i /tmp/zarvo.deb 2>&1) && image_status=0 || image_status=$?
echo "$image_out" | sed 's/^/  | /'
image_check "dpkg -i succeeds" test "$image_status" -eq 0
image_check "installed" test "$(chroot "$image" dpkg-query -W -f='${Status}' zarvo)" = "install ok installed"
# Every process this test's pid namespace holds is this script's own: no
# warden, no launcher.
image_check "nothing started" bash -c '! ls -l /proc/[0-9]*/exe 2>/dev/null | grep -q -e /var/zarvo/ -e warden'
image_check "policy-rc.d was asked" grep -q "policy-rc.d returned 101\|invoke-rc.d: policy-rc.d denied" <<<"$image_out"
image_check "enabled for the image's first boot" \
  test -L "$image/etc/systemd/system/multi-user.target.wants/zarvo.service"
image_check "no pid file" test ! -e "$image/run/warden.pid" -a ! -e "$image/var/run/warden.pid"
umount "$image/proc"

# --- The booted system --------------------------------------------------------
system=$(overlay system)
mkdir -p "$system/zarvo-test/bin" "$system/zarvo-test/standins" "$work/out"
cp "$current_deb" "$system/zarvo-test/current.deb"
cp "$newer_deb" "$system/zarvo-test/newer.deb"
# The self-update's package changes the init script, as a release may: with a
# local change beside it, dpkg would ask which one to keep.
repacked=$work/repack
dpkg-deb -R "$newer_deb" "$repacked"
echo "# $newer: the package's own change" >>"$repacked/etc/init.d/zarvo"
(cd "$repacked" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --build "$repacked" "$system/zarvo-test/update.deb" >/dev/null
cp "$build/tests/update/bin/zarvo-cli" "$build/tests/update/bin/zarvo-cli-commands" \
  "$build/tests/standins/service/repo-server" "$system/zarvo-test/bin/"
cp "$source_dir/tests/standins/launcher/launcher.sh" "$system/zarvo-test/standins/launcher"
cp "$build/tests/standins/osqueryd/osqueryd" "$system/zarvo-test/standins/osqueryd"
cp "$source_dir/tests/sandbox/lib.sh" "$here/inside.sh" "$system/zarvo-test/"
chmod -R go-w "$system/zarvo-test"

# The update repository (signed with the test root's key) and its certificate.
source "$source_dir/tests/sandbox/setup.sh"  # sandbox_make_certificates, sandbox_hostnames
ZARVO_BUILD_DIR=$build
sandbox_make_certificates "$system/zarvo-test/certs" >/dev/null
python3 "$source_dir/tests/update/make_repo.py" "$system/zarvo-test/repo" --version 1 \
  --target-file "versions/$newer/zarvo-amd64.deb=$system/zarvo-test/update.deb"
{
  echo "127.0.0.1 localhost"
  echo "127.0.0.1 $(sandbox_hostnames | tr '\n' ' ')"
} >"$system/etc/hosts"
mkdir -p "$system/etc/ssl/certs"
cat "$system/zarvo-test/certs/ca.pem" >>"$system/etc/ssl/certs/ca-certificates.crt"
echo zarvo-test >"$system/etc/hostname"

# The scenario runs as a unit once the system is up; its output and status
# come back through a bound directory, then it powers the container off.
cat >"$system/etc/systemd/system/zarvo-system-test.service" <<UNIT
[Unit]
Description=zarvo booted-system scenario
After=multi-user.target
SuccessAction=poweroff
FailureAction=poweroff
[Service]
Type=oneshot
TimeoutStartSec=600
Environment=ZARVO_VERSION=$version ZARVO_NEWER=$newer
ExecStart=/zarvo-test/inside.sh
[Install]
WantedBy=default.target
UNIT
mkdir -p "$system/etc/systemd/system/default.target.wants"
ln -sf ../zarvo-system-test.service "$system/etc/systemd/system/default.target.wants/"
# Nothing the scenario does not need: no getty on the container's console.
ln -sf /dev/null "$system/etc/systemd/system/console-getty.service"

started=$(date +%s)
timeout --kill-after=20 900 systemd-nspawn --quiet --boot --directory="$system" \
  --private-network --register=no --keep-unit --console=pipe \
  --bind="$work/out:/zarvo-out" </dev/null >"$work/console.log" 2>&1 || true
echo "booted scenario: $(( $(date +%s) - started ))s from boot to power-off"

cat "$work/out/log" 2>/dev/null || { echo "no scenario output; the console:"; tail -50 "$work/console.log"; }
status=$(cat "$work/out/status" 2>/dev/null || echo 1)
if [[ $status -ne 0 ]]; then
  echo "--- console (last lines)"
  tail -30 "$work/console.log"
fi
if ((image_failures)); then echo "image build: $image_failures failed"; status=1; fi
exit "$status"
