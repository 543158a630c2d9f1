#!/bin/bash
# `zarvo-cli update` end to end: the real zarvo-cli, built with the test root,
# against repositories signed with the test key and served by the stand-in
# service; the installer is the system-program stand-in.
# shellcheck source=tests/update/scenario.sh
source "$ZARVO_SOURCE_DIR/tests/update/scenario.sh"
DEB_INSTALL="systemd-run --scope setsid nohup dpkg --force-confdef --force-confold -i $TMP_TARGET"

sandbox_write_config '{"AGENT_KEY": "k", "OWNER_EMAIL": "o@example.com", "REGION": "us"}'

make_repo() { python3 "$MAKE_REPO" "$REPO" "$@" || echo "make_repo failed: $*"; }
installs() { grep -c '^systemd-run' "$CALLS" 2>/dev/null || true; }
standard_repo() {  # standard_repo <version> [make_repo options]
  local v=$1; shift
  make_repo --version "$v" --target versions/2.17.0/zarvo-amd64.deb=9 \
    --target versions/2.18.0/zarvo-amd64.deb=1500 \
    --target versions/2.19.0/zarvo-amd64.deb=999999 \
    --target versions/2.19.0/zarvo-amd64.rpm=12345678 "$@"
}
fresh_store() { rm -rf /var/zarvo/tuf.db; }

# The listing: this package type only, the running version marked, decimal sizes.
standard_repo 1
run_cmd "$CLI" update
expect_status "list" 0
expect_stdout "list table" "+---------+--------------+---------+
| VERSION |     NOTE     |  SIZE   |
+---------+--------------+---------+
| 2.17.0  |              | 9 B     |
| 2.18.0  | your version | 1.5 kB  |
| 2.19.0  |              | 1000 kB |
+---------+--------------+---------+
"
expect_true "store created" test -d /var/zarvo/tuf.db

# A named higher version: downloaded, verified, installed through systemd-run.
: >"$CALLS"
run_cmd "$CLI" update --target=2.19.0
expect_status "update 2.19.0" 0
expect_stdout "update succeeded" "$GREEN_OK"
expect_true "exact installer command line" test "$(grep '^systemd-run' "$CALLS")" = "$DEB_INSTALL"
expect_true "temporary file removed" test ! -e "$TMP_TARGET"
expect_true "target fetched from the repository" \
  test "$(count_requests 'r["path"] == "/repository/targets/versions/2.19.0/zarvo-amd64.deb"')" -ge 1
expect_true "repository requests carry the user agent" \
  test "$(count_requests 'r["service"] == "updates" and not r["headers"].get("User-Agent", "").startswith("zarvo-agent/")')" -eq 0

# The running version again is allowed; a lower one only with ZARVO_ALLOW_DOWNGRADE=1.
: >"$CALLS"
run_cmd "$CLI" update --target=2.18.0
expect_stdout "reinstall the running version" "$GREEN_OK"
run_cmd "$CLI" update --target=2.17.0
expect_fatal "downgrade refused" "update: Target version 2.17.0 is lower than current version 2.18.0"
run_cmd env ZARVO_ALLOW_DOWNGRADE=true "$CLI" update --target=2.17.0
expect_fatal "downgrade refused with true" "update: Target version 2.17.0 is lower than current version 2.18.0"
run_cmd env ZARVO_ALLOW_DOWNGRADE=1 "$CLI" update --target=2.17.0
expect_stdout "downgrade allowed with 1" "$GREEN_OK"
expect_true "two installs" test "$(installs)" -eq 2

# A version the repository does not hold.
run_cmd "$CLI" update --target=2.99.0
expect_fatal "missing version" "update: cannot find requested update target in TUF repository"

# A failing installer: reported, the temporary file removed all the same.
echo 1 >/run/zarvo-standins/systemd-run.status
run_cmd "$CLI" update --target=2.19.0
expect_fatal "installer failure" "failed to execute updateFn: exit status 1"
expect_true "temporary file removed after a failed install" test ! -e "$TMP_TARGET"
rm -f /run/zarvo-standins/systemd-run.status

# A directory that a user can write, ahead of the system's in root's PATH,
# holding every program of the installer chain: none of them runs. The
# vetted systemd-run is found behind the refused one, and what it starts
# (setsid, nohup, the package manager) is looked up in the allowed places.
USERBIN="$ZARVO_SANDBOX_WORK/userbin"
IMPOSTOR_RAN="$ZARVO_SANDBOX_WORK/impostor-ran"
mkdir -p "$USERBIN"
chmod 0777 "$USERBIN"
for program in systemd-run setsid nohup dpkg rpm; do
  printf '#!/bin/sh\necho "%s $*" >>%s\n' "$program" "$IMPOSTOR_RAN" >"$USERBIN/$program"
  chmod 0777 "$USERBIN/$program"
done
for program in systemd-run setsid nohup; do : >"/run/zarvo-standins/$program.exec"; done
: >"$CALLS"
run_cmd env PATH="$USERBIN:$PATH" "$CLI" update --target=2.19.0
expect_stdout "user's PATH: update succeeded" "$GREEN_OK"
expect_true "user's PATH: none of the user's programs ran" test ! -e "$IMPOSTOR_RAN"
expect_true "user's PATH: the system's chain ran to the package manager" \
  test "$(cut -d' ' -f1 "$CALLS" | tr '\n' ' ')" = "systemd-run setsid nohup dpkg "
expect_true "user's PATH: the chain's command line word for word" \
  test "$(sed -n 1p "$CALLS" | cut -d' ' -f3-)" = "$(sed -n 2p "$CALLS")"
rm -f /run/zarvo-standins/{systemd-run,setsid,nohup}.exec
rm -rf "$USERBIN"

# The package while it is installed: a file of root's alone, whatever the umask.
: >"$CALLS"
echo 2 >/run/zarvo-standins/systemd-run.sleep
(umask 000; exec "$CLI" update --target=2.19.0 >/dev/null 2>&1) &
updating=$!
for _ in $(seq 200); do [[ $(installs) -ge 1 ]] && break; sleep 0.05; done
expect_true "package under umask 000 is root's, mode 0600 ($(stat -c '%U:%G %a %F' "$TMP_TARGET"))" \
  test "$(stat -c '%u:%g %a %F' "$TMP_TARGET")" = "0:0 600 regular file"
wait "$updating"
rm -f /run/zarvo-standins/systemd-run.sleep

# --auto: the service's choice.
servicectl reset >/dev/null
servicectl script '{"host": "agent", "method": "GET", "path": "/target", "responses": [{"body": {"target": "2.18.0"}}]}' >/dev/null
run_cmd "$CLI" update --auto
expect_status "auto up to date" 0
expect_stdout "already up to date" $'\e[1;92mAlready up to date!\e[0m\n'
expect_true "no repository request when up to date" test "$(count_requests 'r["service"] == "updates"')" -eq 0
expect_true "target asked with sorted query" \
  test "$(count_requests 'r["path"] == "/target" and r["query"] == "agent_key=k&arch=amd64&os=linux&uuid=HW-UUID-1"')" -eq 1
servicectl script '{"host": "agent", "method": "GET", "path": "/target", "responses": [{"body": {"target": ""}}]}' >/dev/null
run_cmd "$CLI" update --auto
expect_fatal "auto with an empty target" "update: cannot find requested update target in TUF repository"
servicectl script '{"host": "agent", "method": "GET", "path": "/target", "responses": [{"body": "<html>oops</html>"}]}' >/dev/null
run_cmd "$CLI" update --auto
expect_fatal "auto lookup failure" "Failed to check the target version."

# Two processes at once: the second cannot open the store; the first is unharmed.
: >"$CALLS"
echo 3 >/run/zarvo-standins/systemd-run.sleep
"$CLI" update --target=2.19.0 >"$ZARVO_SANDBOX_WORK/first.out" 2>"$ZARVO_SANDBOX_WORK/first.err" &
first=$!
for _ in $(seq 200); do [[ $(installs) -ge 1 ]] && break; sleep 0.05; done
run_cmd "$CLI" update --target=2.19.0
expect_fatal "second process refused" \
  "Your update metadata may be missing or corrupted; try reinstalling Zarvo Device Monitor."
wait "$first"
expect_true "first process succeeded" test $? -eq 0
expect_true "first process printed success" test "$(cat "$ZARVO_SANDBOX_WORK/first.out")" = "${GREEN_OK%$'\n'}"
expect_true "one install only" test "$(installs)" -eq 1
rm -f /run/zarvo-standins/systemd-run.sleep

# Replay: after version 3 was trusted, version 2 of the repository is refused.
standard_repo 3
run_cmd "$CLI" update
expect_status "newer repository trusted" 0
standard_repo 2
: >"$CALLS"
run_cmd "$CLI" update --target=2.19.0
expect_status "replayed repository refused" 1
expect_true "replay refusal names the metadata" grep -q "failed to ensure tuf metadata is up-to-date" "$ZARVO_SANDBOX_WORK/err"
run_cmd "$CLI" update --target=2.19.0
expect_status "replay still refused on a second run" 1
# A newer timestamp that rolls back the snapshot or the targets.
standard_repo 4 --snapshot-version 2
run_cmd "$CLI" update --target=2.19.0
expect_true "snapshot rollback refused ($RUN_ERR)" grep -q "failed to ensure tuf metadata is up-to-date" "$ZARVO_SANDBOX_WORK/err"
standard_repo 5 --targets-version 2
run_cmd "$CLI" update --target=2.19.0
expect_true "targets rollback refused ($RUN_ERR)" grep -q "failed to ensure tuf metadata is up-to-date" "$ZARVO_SANDBOX_WORK/err"
standard_repo 2
run_cmd "$CLI" update
expect_fatal "replayed listing refused" \
  "Unable to fetch metadata from Zarvo's servers; try again later or reach out to $(cache_value SupportEmail)"
expect_true "nothing installed from a replay" test "$(installs)" -eq 0
# A repository that is unreachable for a while and then replays: the failed
# transfer does not make the client forget what it trusted.
responses=$(python3 -c 'import json; print(json.dumps([{"status": 503}] * 32 + [{"status": 404}]))')
servicectl script "{\"host\": \"updates\", \"method\": \"GET\", \"path\": \"/repository/2.root.json\", \"responses\": $responses}" >/dev/null
run_cmd "$CLI" update --target=2.19.0
expect_status "replay after an outage refused" 1
expect_true "replay after an outage is a metadata refusal ($RUN_ERR)" \
  grep -q "failed to ensure tuf metadata is up-to-date: failed to update with tuf client: timestamp" "$ZARVO_SANDBOX_WORK/err"
expect_true "nothing installed after the outage" test "$(installs)" -eq 0
servicectl reset >/dev/null

# Every broken variant of the builder: refused, nothing installed, no
# temporary file left.
for kind in $(python3 "$MAKE_REPO" - --list-broken); do
  fresh_store
  standard_repo 1 --break "$kind"
  : >"$CALLS"
  run_cmd "$CLI" update --target=2.19.0
  expect_status "broken $kind refused" 1
  case $kind in
    target-*) want="failed to download target: " ;;
    delegated-outside) want="update: cannot find requested update target in TUF repository" ;;
    *) want="failed to ensure tuf metadata is up-to-date: " ;;
  esac
  expect_true "broken $kind message ($RUN_ERR)" grep -qF "$want" "$ZARVO_SANDBOX_WORK/err"
  expect_true "broken $kind installs nothing" test "$(installs)" -eq 0
  expect_true "broken $kind leaves no temporary file" test ! -e "$TMP_TARGET"
done

# An empty repository: an empty table.
fresh_store
make_repo --version 1
run_cmd "$CLI" update
expect_stdout "empty table" "+---------+------+------+
| VERSION | NOTE | SIZE |
+---------+------+------+
+---------+------+------+
"

# A repository that answers 503: two attempts of about 30 s each, then the
# failure names the status.
fresh_store
standard_repo 1
servicectl script '{"host": "updates", "method": "GET", "path": "/repository/2.root.json", "responses": [{"status": 503}]}' >/dev/null
started=$(date +%s)
run_cmd "$CLI" update --target=2.19.0
elapsed=$(($(date +%s) - started))
expect_status "503 fails" 1
expect_true "503 message ($RUN_ERR)" grep -q "failed to ensure tuf metadata is up-to-date: failed to update with tuf client: .*503" "$ZARVO_SANDBOX_WORK/err"
expect_true "503 gives up after about a minute ($elapsed s)" test "$elapsed" -ge 50 -a "$elapsed" -le 90
servicectl reset >/dev/null

# An rpm system: its own packages only, installed with rpm's replacing options.
rm -f /etc/debian_version
echo "Description: CentOS Stream release 9" >/run/zarvo-standins/lsb_release.stdout
fresh_store
standard_repo 1
run_cmd "$CLI" update
expect_stdout "rpm list" "+---------+------+-------+
| VERSION | NOTE | SIZE  |
+---------+------+-------+
| 2.19.0  |      | 12 MB |
+---------+------+-------+
"
: >"$CALLS"
run_cmd "$CLI" update --target=2.19.0
expect_stdout "rpm update succeeded" "$GREEN_OK"
expect_true "exact rpm command line" test "$(grep '^systemd-run' "$CALLS")" = \
  "systemd-run --scope setsid nohup rpm -U --replacepkgs --replacefiles --oldpackage $TMP_TARGET"
expect_true "rpm temporary file removed" test ! -e "$TMP_TARGET"

finish
