#!/bin/bash
# `zarvo-cli config update` killed with SIGKILL at many moments of its run:
# /etc/zarvo.conf is afterwards either the old file byte for byte or the whole
# new one, with its mode and owner, never a mix or a truncation.
#   config_kill_test.sh [rounds, default 200]
rounds=${1:-200}
TAB=$'\t'
sandbox_fixture '{"shell": {"select uuid from system_info": {"rows": [{"uuid": "HW-1"}]}}}'

OLD='{"AGENT_KEY": "old-key-0123", "HIDDEN": true, "NEEDS_OWNER": false, "OWNER_EMAIL": "old@example.com", "REGION": "us"}'
CODE=$(printf '{"AGENT_KEY": "NEW-KEY-4567", "OWNER_EMAIL": "new@example.com", "REGION": "eu"}' | base64 -w0)
# The new file, whatever second its nonce was taken in.
shopt -s extglob
new_pattern="{
${TAB}\"ACTIVATION_REQUESTED_NONCE\": +([0-9])000,
${TAB}\"AGENT_KEY\": \"NEW-KEY-4567\",
${TAB}\"HIDDEN\": true,
${TAB}\"NEEDS_OWNER\": false,
${TAB}\"OWNER_EMAIL\": \"new@example.com\",
${TAB}\"REGION\": \"eu\"
}"
write_old() {
  sandbox_write_config "$OLD"
  chown 0:80 /etc/zarvo.conf
}
temp_files() { find /etc -maxdepth 1 -name '.zarvo.conf.*'; }

# The moment of the write, in terms of the delay before the kill, is
# estimated as the rounds go: a kill that came after the write pulls the
# estimate down to its delay, one that came before pushes it up. The kills
# spread over twice the estimate, so they keep hitting both sides of the
# write and crowd around it, however loaded the machine is.
estimate=150
old_seen=0 new_seen=0 bad=0
for ((i = 0; i < rounds; i++)); do
  write_old
  span=$((estimate * 2 + 10))
  # Over [0, span) ms, in an order that mixes early and late kills.
  delay=$(((i * 7919) % span))
  "$ZARVO_CLI" config update --base64="$CODE" >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  content=$(cat /etc/zarvo.conf; echo .)
  content=${content%.}
  owner=$(stat -c %u:%g:%a /etc/zarvo.conf)
  # The new file is matched as a pattern (its nonce varies).
  # shellcheck disable=SC2053
  if [[ $content == "$OLD" ]]; then
    old_seen=$((old_seen + 1))
    ((delay > estimate)) && estimate=$delay
  elif [[ $content == $new_pattern ]]; then
    new_seen=$((new_seen + 1))
    ((delay < estimate && delay >= 5)) && estimate=$delay
  else
    bad=$((bad + 1))
    _assert_fail "round $i (kill after ${delay} ms): neither old nor new: $(head -c 200 /etc/zarvo.conf | od -c | head -3)"
  fi
  [[ $owner == 0:80:600 ]] || _assert_fail "round $i: mode and owner $owner, want 0:80:600"
done
strays=$(temp_files | wc -l)
echo "config kills: the write came about ${estimate} ms after the start: $old_seen old, $new_seen new," \
  "$bad broken, $strays temporary files left by killed runs"
expect_true "every round left a whole file" test "$bad" -eq 0
expect_true "some kills came before the write ($old_seen)" test "$old_seen" -gt 0
expect_true "some runs got to the write ($new_seen)" test "$new_seen" -gt 0
# A temporary file left by a kill between its creation and the rename holds
# the configuration, agent key included: it must be as private as the file,
# and a later run removes it once no live writer can be using it.
for stray in $(temp_files); do
  expect_true "$stray is private" test "$(stat -c %u:%a "$stray")" = 0:600
done
for i in 1 2; do install -m 0600 /dev/null "/etc/.zarvo.conf.Stale$i"; done
temp_files | xargs touch -d '-11 minutes'
touch -d '-9 minutes' /etc/.zarvo.conf.Stale2

# The product still reads and updates the file that the kills left.
run_cmd "$ZARVO_CLI" config
expect_status "config reads the file after the kills" 0
run_cmd "$ZARVO_CLI" config update --base64="$CODE"
expect_status "config update after the kills" 0
expect_true "the file after a whole run" eval '[[ $(cat /etc/zarvo.conf) == $new_pattern ]]'
expect_true "mode and owner after a whole run" test "$(stat -c %u:%g:%a /etc/zarvo.conf)" = 0:80:600
expect_true "stale temporary files removed, a recent one kept ($(temp_files | tr '\n' ' '))" \
  test "$(temp_files)" = /etc/.zarvo.conf.Stale2
finish
