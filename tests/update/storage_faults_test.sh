#!/bin/bash
# `config update` and the update download when /etc or /var/zarvo is full or
# read-only. What must hold in every case: a clear fatal message and status 1
# where the write cannot happen, success where it is not needed, the old
# /etc/zarvo.conf byte for byte, no temporary file left beside it, no partial
# package at the installer's path, nothing installed from a failed download,
# and a store that still works once the file system is back.
# shellcheck source=tests/update/scenario.sh
source "$ZARVO_SOURCE_DIR/tests/update/scenario.sh"
W=$ZARVO_SANDBOX_WORK

servicectl script '{"host": "agent", "method": "GET", "path": "/target", "responses": [{"body": {"target": "2.19.0"}}]}' >/dev/null
# The package is larger than the room a nearly full /var/zarvo leaves.
python3 "$MAKE_REPO" "$REPO" --version 1 --target versions/2.19.0/zarvo-amd64.deb=999999 ||
  echo "make_repo failed"

OLD_CONF='{"AGENT_KEY": "old-key", "HIDDEN": true, "NEEDS_OWNER": false, "OWNER_EMAIL": "old@example.com", "REGION": "us"}'
CODE=$(printf '{"AGENT_KEY": "NEWKEY", "OWNER_EMAIL": "new@example.com", "REGION": "eu"}' | base64 -w0)
installs() { grep -c '^systemd-run' "$CALLS" 2>/dev/null || true; }
temp_configs() { find /etc -maxdepth 1 -name '.zarvo.conf.*' | wc -l; }

# A fatal end whose message matches an extended regular expression.
expect_fatal_re() {  # expect_fatal_re <name> <regex>
  local re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)$'
  local line=${RUN_ERR%$'\n'}
  if [[ "$line" != *$'\n'* && "$line" =~ $re && "${BASH_REMATCH[1]}" =~ ^$2$ ]]; then
    _assert_pass
  else
    _assert_fail "$1: want fatal /$2/, stderr was: $RUN_ERR"
  fi
  expect_status "$1" 1
}

# The faults. Each mounts over the live directory; `restore` undoes it.
MOUNTS=()
fill() {  # fill <dir>: takes every free block of the file system under dir
  dd if=/dev/zero of="$1/zz-filler" bs=1k 2>/dev/null
}
etc_full() {
  # An overlay whose upper layer is a tiny tmpfs: the file system under /etc
  # itself is then full, with /etc/zarvo.conf on it.
  mkdir -p "$W/etc-small" && mount -t tmpfs -o size=16k etc-small "$W/etc-small"
  mkdir "$W/etc-small/upper" "$W/etc-small/work"
  if mount -t overlay -o "lowerdir=/etc,upperdir=$W/etc-small/upper,workdir=$W/etc-small/work" \
    etc-full /etc 2>/dev/null; then
    MOUNTS=(/etc "$W/etc-small")
    chmod 0600 /etc/zarvo.conf  # copied up now, onto the small file system
  else
    # Overlays stack only so deep (the host's root may be one already): a
    # copy of /etc on a tmpfs just large enough for it instead.
    umount "$W/etc-small"
    mount -t tmpfs -o "size=$(($(du -sk /etc | cut -f1) + 256))k,mode=0755" etc-full "$W/etc-small"
    cp -a /etc/. "$W/etc-small/"
    mount --bind "$W/etc-small" /etc
    MOUNTS=(/etc "$W/etc-small")
  fi
  fill /etc
}
etc_readonly() {
  mount --bind /etc /etc && mount -o remount,bind,ro /etc
  MOUNTS=(/etc)
}
# /var/zarvo on a small tmpfs holding a copy of its files, with room for
# one download once the filler is gone.
var_small() {
  rm -rf "$W/var-zarvo" && cp -a /var/zarvo "$W/var-zarvo"
  local used
  used=$(du -sk /var/zarvo | cut -f1)
  mount -t tmpfs -o "size=$((used + 2048))k,mode=0755" var-small /var/zarvo
  cp -a "$W/var-zarvo/." /var/zarvo/
  MOUNTS=(/var/zarvo)
}
# Room for the store's own writes, not for the package.
var_nearly_full() { var_small && fill_to 256; }
fill_to() {  # fill_to <KiB>: leaves about that much room under /var/zarvo
  local free
  free=$(df -k --output=avail /var/zarvo | tail -1)
  if ((free > $1)); then dd if=/dev/zero of=/var/zarvo/zz-filler bs=1k count=$((free - $1)) 2>/dev/null; fi
}
var_full() { var_small && fill /var/zarvo; }
var_readonly() {
  mount --bind /var/zarvo /var/zarvo && mount -o remount,bind,ro /var/zarvo
  MOUNTS=(/var/zarvo)
}
# Read-only /var/zarvo but a writable store: the download's own file fails.
var_readonly_store_writable() {
  mount --bind /var/zarvo /var/zarvo && mount -o remount,bind,ro /var/zarvo
  mount --bind "$W/store" /var/zarvo/tuf.db
  MOUNTS=(/var/zarvo/tuf.db /var/zarvo)
}
# The same file system with room again, or writable again.
relieve() {  # relieve <fault>
  rm -f /etc/zz-filler /var/zarvo/zz-filler
  if [[ $1 == *readonly* ]]; then mount -o remount,bind,rw "${MOUNTS[-1]}"; fi
}
restore() {
  local dir
  for dir in "${MOUNTS[@]}"; do umount "$dir" || echo "could not unmount $dir"; done
  MOUNTS=()
}

# A trusted store to start from.
sandbox_write_config "$OLD_CONF"
run_cmd "$CLI" update
expect_status "store set up" 0
mkdir -p "$W/store"

TEMP_RE='/etc/\.zarvo\.conf\.[A-Za-z0-9]{6}'
CONF_FAIL='Unable to set config failed to apply registration config: failed to write config: Unable to write config file'
META_FAIL="Your update metadata may be missing or corrupted; try reinstalling Zarvo Device Monitor\\."
DL_FAIL='failed to download target: '
# fault | config update: ok or the message | update download: ok or the message
cases=(
  "etc_full|$CONF_FAIL: write $TEMP_RE: no space left on device|ok"
  "etc_readonly|$CONF_FAIL: open $TEMP_RE: read-only file system|ok"
  "var_nearly_full|ok|${DL_FAIL}versions/2\\.19\\.0/zarvo-amd64\\.deb: Get \"https://[^\"]+/repository/targets/versions/2\\.19\\.0/zarvo-amd64\\.deb\": write $TMP_TARGET: no space left on device"
  "var_full|ok|$META_FAIL"
  "var_readonly|ok|$META_FAIL"
  "var_readonly_store_writable|ok|${DL_FAIL}open $TMP_TARGET: read-only file system"
)
for case in "${cases[@]}"; do
  IFS='|' read -r fault want_conf want_update <<<"$case"
  sandbox_write_config "$OLD_CONF"
  chown 0:80 /etc/zarvo.conf
  cp -p /etc/zarvo.conf "$W/conf.before"
  rm -rf "$W/store" && cp -a /var/zarvo/tuf.db "$W/store"
  rm -f "$TMP_TARGET"
  "$fault"

  run_cmd "$ZARVO_CLI" config update --base64="$CODE"
  if [[ $want_conf == ok ]]; then
    expect_status "$fault: config update succeeds" 0
    expect_true "$fault: config updated" grep -qF '"AGENT_KEY": "NEWKEY"' /etc/zarvo.conf
    expect_true "$fault: owner and group kept" test "$(stat -c %u:%g:%a /etc/zarvo.conf)" = 0:80:600
  else
    expect_fatal_re "$fault: config update" "$want_conf"
    expect_true "$fault: config unchanged byte for byte" cmp -s "$W/conf.before" /etc/zarvo.conf
    expect_true "$fault: config mode and owner unchanged" \
      test "$(stat -c %u:%g:%a /etc/zarvo.conf)" = 0:80:600
  fi
  expect_true "$fault: no temporary config file ($(temp_configs))" test "$(temp_configs)" -eq 0

  for form in --target=2.19.0 --auto; do
    : >"$CALLS"
    run_cmd "$CLI" update "$form"
    if [[ $want_update == ok ]]; then
      expect_status "$fault: update $form succeeds" 0
      expect_stdout "$fault: update $form prints success" "$GREEN_OK"
      expect_true "$fault: update $form installs once" test "$(installs)" -eq 1
    else
      expect_fatal_re "$fault: update $form" "$want_update"
      expect_true "$fault: update $form installs nothing" test "$(installs)" -eq 0
    fi
    expect_true "$fault: update $form leaves no package at $TMP_TARGET" test ! -e "$TMP_TARGET"
  done

  # The same file system with room again: both work, the store was kept.
  relieve "$fault"
  run_cmd "$ZARVO_CLI" config update --base64="$CODE"
  expect_status "$fault: config update works again" 0
  expect_true "$fault: config mode and owner after the update" \
    test "$(stat -c %u:%g:%a /etc/zarvo.conf)" = 0:80:600
  expect_true "$fault: no temporary config file afterwards" test "$(temp_configs)" -eq 0
  : >"$CALLS"
  run_cmd "$CLI" update --target=2.19.0
  expect_stdout "$fault: update works again" "$GREEN_OK"
  expect_true "$fault: the store was kept" test -f /var/zarvo/tuf.db/CURRENT
  expect_true "$fault: no package left afterwards" test ! -e "$TMP_TARGET"
  restore
done

finish
