#!/usr/bin/env bash
# Black-box runs of the public identity operations with their fixed paths and
# real pauses: the stand-in daemon is installed as /var/zarvo/osqueryd inside
# a private mount namespace whose /var/zarvo is a fresh tmpfs.
#   identity_sandbox_test.sh STANDIN PROBE
# Needs root (mount namespace); exits 77 (skipped) otherwise.
set -euo pipefail

standin=$(readlink -f "$1")
probe=$(readlink -f "$2")

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root for a private mount namespace"
  exit 77
fi

if [[ "${ZARVO_IN_SANDBOX:-}" != 1 ]]; then
  exec env ZARVO_IN_SANDBOX=1 unshare --mount --propagation private bash "$0" "$standin" "$probe"
fi

# --- inside the namespace -------------------------------------------------
if [[ -d /var/zarvo ]]; then
  mount -t tmpfs -o mode=0755 tmpfs /var/zarvo
else
  # Leave the host's /var alone: a tmpfs over it, in this namespace only.
  mount -t tmpfs -o mode=0755 tmpfs /var
  mkdir -m 0755 /var/zarvo
fi

install -o 0 -g 0 -m 0755 "$standin" /var/zarvo/osqueryd
fixture=/var/zarvo/osqueryd.fixture.json
log=/var/zarvo/standin.log
daemon_pid=

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
script() { # script JSON: the stand-in's answers, with its log
  printf '%s' "${1%\}}, \"log\": \"$log\"}" >"$fixture.partial"
  mv "$fixture.partial" "$fixture"
}
expect_output() { # expect_output NAME EXPECTED ACTUAL
  if [[ "$2" != "$3" ]]; then
    fail "$1"$'\n'"--- expected"$'\n'"$2"$'\n'"--- got"$'\n'"$3"
  else
    echo "ok: $1"
  fi
}
start_daemon() {
  /var/zarvo/osqueryd --extensions_socket /var/zarvo/osquery.em --extensions_interval 0 &
  daemon_pid=$!
  for _ in $(seq 100); do
    [[ -S /var/zarvo/osquery.em ]] && return 0
    sleep 0.05
  done
  fail "stand-in daemon did not start"
}
stop_daemon() { # stop_daemon [SIGNAL]
  [[ -n "$daemon_pid" ]] || return 0
  kill "-${1:-TERM}" "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
}
trap 'stop_daemon KILL' EXIT

# --- hardware UUID: one-shot shell runs ----------------------------------
hw='"select uuid from system_info"'

script "{\"shell\": {$hw: {\"rows\": [{\"uuid\": \"HW-1\"}]}}}"
expect_output "hardware uuid, one row" "result: HW-1" "$("$probe" hardware-uuid)"
expect_output "hardware uuid, the seven arguments" \
  '{"mode":"shell","args":["--config_path","/dev/null","--disable_events","-S","--json","select uuid from system_info","--disable-database"]}' \
  "$(cat "$log")"

script "{\"shell\": {$hw: {\"rows\": []}}}"
expect_output "hardware uuid, no row" "error: invalid result set" "$("$probe" hardware-uuid || true)"

script "{\"shell\": {$hw: {\"rows\": [{\"uuid\": \"A\"}, {\"uuid\": \"B\"}]}}}"
expect_output "hardware uuid, two rows" "error: invalid result set" \
  "$("$probe" hardware-uuid || true)"

script "{\"shell\": {$hw: {\"stdout\": \"garbage\"}}}"
out=$("$probe" hardware-uuid || true)
[[ "$out" == "error: could not parse JSON: "* ]] && echo "ok: hardware uuid, not JSON" ||
  fail "hardware uuid, not JSON: $out"

script "{\"shell\": {$hw: {\"rows\": [{\"uuid\": \"HW-1\"}]}}}"
chmod 0775 /var/zarvo/osqueryd
rm -f "$log"
expect_output "hardware uuid, group-writable osqueryd" \
  "error: unable to execute interactive osquery: file is writable by non-root" \
  "$("$probe" hardware-uuid || true)"
[[ ! -e "$log" ]] && echo "ok: refused osqueryd never ran" || fail "refused osqueryd ran"
chmod 0755 /var/zarvo/osqueryd

script "{\"shell\": {$hw: {\"hang\": true}}}"
started=$SECONDS
expect_output "hardware uuid, hanging shell" \
  "error: unable to execute interactive osquery: signal: killed" \
  "$("$probe" hardware-uuid || true)"
took=$((SECONDS - started))
((took >= 9 && took <= 13)) && echo "ok: killed after ${took}s" || fail "killed after ${took}s"

# --- the running daemon ----------------------------------------------------
info='"select uuid from osquery_info;"'
key='"select node_key from osquery_info;"'
script "{\"queries\": {$info: {\"rows\": [{\"uuid\": \"UUID-1\"}]},
                       $key: {\"rows\": [{\"node_key\": \"nk-0001\"}]}}}"
start_daemon
expect_output "uuid" $'Succeeded in creating a new osquery client\nresult: UUID-1' \
  "$("$probe" uuid)"
expect_output "node key present" "result: nk-0001" "$("$probe" node-key)"

script "{\"queries\": {$key: {\"rows\": [{\"node_key\": \"\"}]}}}"
expect_output "node key empty" "result: " "$("$probe" node-key)"

script "{\"queries\": {$info: {\"status\": {\"code\": 1, \"message\": \"no such table: osquery_info\"}}}}"
rm -f "$log"
out=$("$probe" uuid || true)
expect_output "uuid, non-zero status" \
  "error: Zarvo Device Monitor returned error: no such table: osquery_info" "$(tail -n 1 <<<"$out")"
queries=$(grep -c '"call":"query"' "$log" || true)
[[ "$queries" == 5 ]] && echo "ok: asked five times" || fail "asked $queries times"

# A killed daemon leaves its socket behind: every connection is refused.
stop_daemon KILL
out=$("$probe" client || true)
failed_lines=$(grep -c '^Attempt to get new osquery client did not succeed opening socket transport: ' <<<"$out" || true)
[[ "$failed_lines" == 4 ]] && echo "ok: four failed attempts" || fail "failed attempts: $out"
grep -q '^Succeeded' <<<"$out" && fail "success line after four failures"
[[ "$(tail -n 1 <<<"$out")" == "error: opening socket transport: "* ]] &&
  echo "ok: the last attempt's error" || fail "last line: $out"

# The daemon comes back during the pause after the first failed attempt.
script "{\"queries\": {$info: {\"rows\": [{\"uuid\": \"UUID-1\"}]}}}"
(sleep 0.5 && exec /var/zarvo/osqueryd --extensions_socket /var/zarvo/osquery.em --extensions_interval 0) &
daemon_pid=$!
out=$("$probe" client || true)
expect_output "client on the second attempt" "Succeeded in creating a new osquery client" \
  "$(sed -n 2p <<<"$out")"
[[ "$(sed -n 1p <<<"$out")" == "Attempt to get new osquery client did not succeed opening socket transport: "* ]] &&
  echo "ok: one failed attempt first" || fail "first line: $out"
expect_output "client query" "result: 1 row(s)" "$(sed -n 3p <<<"$out")"
stop_daemon

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all sandbox checks passed"
