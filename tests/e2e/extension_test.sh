#!/bin/bash
# The real osquery-zarvo.ext against the stand-in osquery daemon: started by
# the daemon as osquery starts extensions, its three tables (SSH keys made
# with ssh-keygen), many calls at once, its ends, and its start-up failures.
EXT="$ZARVO_BUILD_DIR/extension/osquery-zarvo.ext"
PROBE="$ZARVO_BUILD_DIR/tests/e2e/extension_probe"
SOCKET=/var/zarvo/osquery.em
LOG="$ZARVO_SANDBOX_WORK/daemon-log.jsonl"
KEYS_SQL='select uid, path, encrypted FROM user_ssh_keys WHERE user_ssh_keys.uid IN (SELECT uid from users);;'

py() { python3 -c "$@"; }
log_lines() {  # log_lines <python condition on line l>
  [[ -f "$LOG" ]] || return 0
  py 'import json,sys
for line in open(sys.argv[1]):
    l = json.loads(line)
    if eval(sys.argv[2]): print(json.dumps(l))' "$LOG" "$1"
}
wait_for_log() {  # wait_for_log <condition> [tries of 0.1 s]
  local i
  for ((i = 0; i < ${2:-100}; i++)); do
    [[ -n "$(log_lines "$1")" ]] && return 0
    sleep 0.1
  done
  return 1
}
start_daemon() {  # start_daemon [extra flags...]
  /var/zarvo/osqueryd --extensions_socket "$SOCKET" --fixture /var/zarvo/osqueryd.fixture.json \
    --extensions_interval 3 --extensions_timeout 3 "$@" >>"$ZARVO_SANDBOX_WORK/osqueryd.log" 2>&1 &
  DAEMON_PID=$!
  local i
  for i in $(seq 100); do [[ -S $SOCKET ]] && return 0; sleep 0.05; done
  return 1
}
field() { py 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# --- Users' keys, made with ssh-keygen -----------------------------------
# They are root's (uid 0 in the rows): each row's files are read with its
# user's identity, and the sandbox may have no other user to give them to.
home=$ZARVO_SANDBOX_WORK/home
mkdir -p "$home/alice/.ssh" "$home/bob/.ssh"
a=$home/alice/.ssh b=$home/bob/.ssh
ssh-keygen -q -t ed25519 -N '' -C alice@laptop -f "$a/id_ed25519"
ssh-keygen -q -t rsa -b 2048 -N '' -C alice-rsa -f "$a/id_rsa"
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C pem -f "$a/id_rsa_pem"
ssh-keygen -q -t ecdsa -b 384 -m PEM -N '' -C sec1 -f "$a/id_ecdsa_sec1"
ssh-keygen -q -t ecdsa -b 256 -m PKCS8 -N '' -C pkcs8 -f "$a/id_ecdsa_pkcs8"
ssh-keygen -q -t dsa -m PEM -N '' -C dsa -f "$a/id_dsa"
ssh-keygen -q -t ed25519 -N 'pass phrase' -C enc-with-pub -f "$b/enc_with_pub"
ssh-keygen -q -t ed25519 -N 'pass phrase' -C enc -f "$b/enc_no_pub"
ssh-keygen -q -t ecdsa -N '' -C derived -f "$b/no_pub"
ssh-keygen -q -t ed25519 -N '' -C trailing -f "$b/trailing"
ssh-keygen -q -t ed25519 -N '' -C big -f "$b/big"
declare -A want_fp
for k in "$a"/id_* "$b"/*; do
  [[ $k == *.pub ]] || want_fp[$k]=$(ssh-keygen -lf "$k" | awk '{print $2}')
done
rm "$b/enc_no_pub.pub" "$b/no_pub.pub"
truncate -s 52428801 "$b/big.pub"
# A FIFO where the public key would be: refused, never waited on.
ssh-keygen -q -t ed25519 -N '' -C fifo -f "$b/fifo"
rm "$b/fifo.pub"
mkfifo "$b/fifo.pub"

rows='[]'
add_row() {  # add_row <uid> <path> <encrypted>
  rows=$(py 'import json,sys; r=json.loads(sys.argv[1]); r.append({"uid":sys.argv[2],"path":sys.argv[3],"encrypted":sys.argv[4]}); print(json.dumps(r))' "$rows" "$@")
}
for k in id_ed25519 id_rsa id_rsa_pem id_ecdsa_sec1 id_ecdsa_pkcs8 id_dsa; do add_row 0 "$a/$k" 0; done
add_row 0 "$b/enc_with_pub" 1
add_row 0 "$b/enc_no_pub" 1
add_row 0 "$b/no_pub" 0
add_row 0 "$b/trailing  " 0
add_row 0 "$b/big" 0
add_row 0 "$b/fifo" 0

sandbox_fixture "$(py 'import json,sys
print(json.dumps({
  "queries": {
    sys.argv[1]: {"rows": json.loads(sys.argv[2])},
    "columns of zarvo_ssh_users": {"table": "zarvo_ssh_users", "action": "columns"},
    "screenlock for 501": {"table": "zarvo_macos_screenlock",
      "context": {"constraints": [{"name": "uid", "list": [{"op": 2, "expr": "501"}], "affinity": "TEXT"}]}}
  },
  "log": sys.argv[3]}))' "$KEYS_SQL" "$rows" "$LOG")"

# The service address of the extension's telemetry.
sandbox_write_config '{"AGENT_KEY": "k", "OWNER_EMAIL": "o@example.com", "REGION": "eu"}'

# --- Started by the daemon, as osquery starts extensions ------------------
echo "$EXT" >"$ZARVO_SANDBOX_WORK/extensions.load"
start_daemon --extensions_autoload "$ZARVO_SANDBOX_WORK/extensions.load" --verbose
expect_true "daemon started" test -n "$DAEMON_PID"
expect_true "started with osquery's arguments" wait_for_log "l.get('event') == 'extension_start' and l['args'][1:] == ['--verbose', '--socket', '$SOCKET', '--timeout', '3', '--interval', '3']"
expect_true "registered" wait_for_log "l.get('call') == 'registerExtension' and l['name'] == 'zarvo_extensions' and l['code'] == 0"
uuid=$(log_lines "l.get('call') == 'registerExtension'" | head -1 | py 'import json,sys; print(json.load(sys.stdin)["uuid"])')
ext_socket=$SOCKET.$uuid
expect_true "listens beside the daemon's socket" test -S "$ext_socket"

query() { "$PROBE" query "$SOCKET" "$1"; }
run_cmd query "select * from zarvo_version_info"
expect_true "version row" py 'import json,re,sys
a = json.loads(sys.argv[1]); r = a["rows"]
assert a["code"] == 0 and len(r) == 1, a
assert (r[0]["version"], r[0]["environment"], r[0]["build_os"]) == ("2.18.0", "prod", "linux"), r
assert re.fullmatch("[0-9a-f]{40}", r[0]["commit"]), r' "$RUN_OUT"
for table in zarvo_version_info zarvo_ssh_users zarvo_macos_screenlock; do
  run_cmd "$PROBE" call "$ext_socket" "$table" '{"action":"columns"}'
  expect_true "columns of $table" test "$(field "$RUN_OUT" code)" = 0
done
run_cmd "$PROBE" call "$ext_socket" zarvo_ssh_users '{"action":"columns"}'
expect_stdout "ssh users columns" '{"code":0,"message":"OK","rows":[{"id":"column","name":"path","op":"0","type":"TEXT"},{"id":"column","name":"uid","op":"0","type":"BIGINT"},{"id":"column","name":"encrypted","op":"0","type":"INTEGER"},{"id":"column","name":"key_type","op":"0","type":"TEXT"},{"id":"column","name":"sha256_fingerprint","op":"0","type":"TEXT"},{"id":"column","name":"comment","op":"0","type":"TEXT"},{"id":"column","name":"error","op":"0","type":"TEXT"}]}
'

# The SSH keys through the daemon: fingerprints as ssh-keygen -lf gives them.
run_cmd query "select * from zarvo_ssh_users"
expect_true "ssh users answered" test "$(field "$RUN_OUT" code)" = 0
ssh_row() { py 'import json,sys
for r in json.loads(sys.argv[1])["rows"]:
    if r["path"] == sys.argv[2]: print(r[sys.argv[3]])' "$RUN_OUT" "$1" "$2"; }
for k in id_ed25519 id_rsa id_rsa_pem id_ecdsa_sec1 id_ecdsa_pkcs8 id_dsa; do
  expect_true "fingerprint of $k" test "$(ssh_row "$a/$k" sha256_fingerprint)" = "${want_fp[$a/$k]}"
  expect_true "no error for $k" test -z "$(ssh_row "$a/$k" error)"
done
expect_true "types" test "$(for k in id_ed25519 id_rsa id_rsa_pem id_ecdsa_sec1 id_ecdsa_pkcs8 id_dsa; do ssh_row "$a/$k" key_type; done | tr '\n' ' ')" = \
  "ssh-ed25519 ssh-rsa ssh-rsa ecdsa-sha2-nistp384 ecdsa-sha2-nistp256 ssh-dss "
expect_true "comment from the .pub" test "$(ssh_row "$a/id_ed25519" comment)" = alice@laptop
expect_true "encrypted key with .pub" test "$(ssh_row "$b/enc_with_pub" sha256_fingerprint)" = "${want_fp[$b/enc_with_pub]}"
expect_true "encrypted key without .pub" test "$(ssh_row "$b/enc_no_pub" error)" = "public key not found and private key is encrypted"
expect_true "derived from the private key" test "$(ssh_row "$b/no_pub" sha256_fingerprint)" = "${want_fp[$b/no_pub]}"
expect_true "derived key has no comment" test -z "$(ssh_row "$b/no_pub" comment)"
expect_true ".pub beside the trimmed path" test "$(ssh_row "$b/trailing  " sha256_fingerprint)" = "${want_fp[$b/trailing]}"
expect_true "file over the bound" test "$(ssh_row "$b/big" error)" = "reading public key failed: file too big. Size: 52428801, Maximum: 52428800"
expect_true "FIFO as the public key" test "$(ssh_row "$b/fifo" error)" = "reading public key failed: $b/fifo.pub is not a regular file"

# The screen-lock table: a uid is required; the launchctl stand-in gives no rows.
run_cmd query "select * from zarvo_macos_screenlock"
expect_stdout "screenlock without uid" '{"code":1,"message":"error generating table: The zarvo_macos_screenlock table requires a UID","rows":[]}
'
# A launchctl that fails the vetting (writable by its group) still runs, and
# the refusal is reported, when no launchctl later in PATH passes.
chmod 0775 /usr/sbin/launchctl /usr/bin/launchctl
run_cmd query "screenlock for 501"
chmod 0755 /usr/sbin/launchctl /usr/bin/launchctl
expect_stdout "screenlock for a uid" '{"code":0,"message":"OK","rows":[]}
'
run_cmd "$PROBE" call "$ext_socket" zarvo_macos_screenlock '{"action":"generate","context":"{\"constraints\":[{\"name\":\"uid\",\"list\":[{\"op\":2,\"expr\":\"0;touch /tmp/pwned\"}]}]}"}'
expect_stdout "uid that is not a number" '{"code":0,"message":"OK","rows":[]}
'

# The refusal was reported through zarvo-post beside the extension: the
# extension maps no HTTP library of its own (nor, except in the sanitizer
# builds, a shared C++ runtime, Thrift or libcrypto).
refusals() { service_requests 'r["path"] == "/betatelemetry" and "cmd check failed - context" in r["body"]'; }
refused_reported() { [[ -n "$(refusals)" ]]; }
expect_true "screenlock refusal reported" wait_until 20 refused_reported
report_header() { refusals | head -1 | py 'import json,sys; print(json.load(sys.stdin)["headers"].get(sys.argv[1], "<absent>"))' "$1"; }
expect_true "refusal posted as JSON" test "$(report_header Content-Type)" = application/json
expect_true "refusal with the agent headers" test "$(report_header X-Zarvo-Agent-Os)" = linux
ext_maps=$(cat /proc/"$(pgrep -f -x "$EXT.*" | head -1)"/maps)
expect_true "extension's mappings read" test -n "$ext_maps"
expect_true "extension maps no libcurl" test "$(grep -c libcurl <<<"$ext_maps")" -eq 0
if ! grep -qE 'lib[at]san' <<<"$ext_maps"; then
  expect_true "extension maps no shared libstdc++, Thrift or libcrypto" \
    test "$(grep -cE 'libstdc\+\+|libthrift|libcrypto' <<<"$ext_maps")" -eq 0
fi

# Many calls at once, on connections of their own.
run_cmd "$PROBE" stress "$ext_socket" 20 25
expect_stdout "concurrent calls" '{"failed":0,"ok":500}
'

# The daemon stops: it sends "shutdown"; the extension deregisters and ends with 0.
kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID"
expect_true "deregistered" test -n "$(log_lines "l.get('call') == 'deregisterExtension' and l['uuid'] == $uuid")"
expect_true "ended with status 0" test -n "$(log_lines "l.get('event') == 'extension_exit' and l['status'] == 0")"
expect_true "deregistered before it ended" test "$(py 'import json,sys
lines = [json.loads(x) for x in open(sys.argv[1])]
d = [i for i, l in enumerate(lines) if l.get("call") == "deregisterExtension"]
e = [i for i, l in enumerate(lines) if l.get("event") == "extension_exit"]
print(bool(d and e and d[0] < e[0]))' "$LOG")" = True

# A daemon that goes away (killed, or stopped and silent): status 1 within
# about 5 s of pinging plus the client's time-out.
for how in KILL STOP; do
  : >"$LOG"
  start_daemon
  "$EXT" --socket "$SOCKET" --timeout 3 --interval 3 2>"$ZARVO_SANDBOX_WORK/ext.err" &
  ext_pid=$!
  wait_for_log "l.get('call') == 'registerExtension' and l['code'] == 0"
  sleep 1
  kill -"$how" "$DAEMON_PID"
  start=$(date +%s)
  wait "$ext_pid"
  RUN_STATUS=$?
  took=$(($(date +%s) - start))
  RUN_ERR=$(cat "$ZARVO_SANDBOX_WORK/ext.err")
  expect_status "daemon $how: status" 1
  expect_true "daemon $how: ended in time ($took s)" test "$took" -le 10
  expect_true "daemon $how: ping failure reported" grep -Eq '^[0-9/]{10} [0-9:]{8} extension ping failed: ' "$ZARVO_SANDBOX_WORK/ext.err"
  kill -KILL "$DAEMON_PID" 2>/dev/null
  kill -CONT "$DAEMON_PID" 2>/dev/null
  wait "$DAEMON_PID" 2>/dev/null
done

# Start-up failures.
start_daemon
run_cmd "$EXT" --socket "$SOCKET"
expect_fatal "no timeout option" \
  "Error creating extension: waiting for unix socket to be available: $SOCKET: timed out after 0s"
long=/var/zarvo/$(printf 'x%.0s' $(seq 87))
expect_true "98 characters" test "${#long}" -eq 98
run_cmd "$EXT" --socket "$long" --timeout 3 --interval 3 --verbose
expect_fatal "98-character path" \
  "Error creating extension: socket path $long (98 characters) exceeded the maximum socket path character length of 97"
run_cmd "$EXT" -h
expect_status "help" 0
run_cmd "$EXT" --socket "$SOCKET" --bogus
expect_status "unknown option" 2
expect_true "unknown option lists the options" grep -q -- "-timeout int" "$ZARVO_SANDBOX_WORK/err"
kill -KILL "$DAEMON_PID"; wait "$DAEMON_PID" 2>/dev/null

finish
