# shellcheck shell=bash
# Helpers of the fault-injection scenarios (sourced inside the sandbox).
#
# A case runs one real command against a fault and asserts what must hold
# whatever went wrong: the process ended by its own exit status (no signal,
# no hang past the case's bound), with the status and the message that the
# failure calls for, no credential in its output, and the agent's files
# exactly as they were (nothing lost, nothing half-written, no temporary
# file left behind).

# The credential that must never show: the configuration's agent key, which
# is also the organisation secret given to `register`.
FAULT_SECRET=S3CRET-AGENT-KEY-4711
# A case that has not ended after this many seconds has hung.
FAULT_CASE_BOUND=${FAULT_CASE_BOUND:-40}
FAULT_CASES_DIR="$ZARVO_SANDBOX_WORK/cases"
mkdir -p "$FAULT_CASES_DIR"

# What a failed command must leave unchanged: the configuration and every
# file of the agent's directory with its mode, size and time, and any
# sibling a writer could leave behind. The TUF store's files change by
# design on every refresh; scenarios check it by using it afterwards. The
# rate-limit file's time is its only content.
fault_snapshot() {
  {
    find /etc -maxdepth 1 -name 'zarvo*' -printf '%p %y %m\n'
    sha256sum /etc/zarvo.conf
    find /var/zarvo /var/run /run -xdev -path /var/zarvo/tuf.db -prune -o \
      -path /run/zarvo-standins -prune -o -name lastTelemetryAttempt -o \
      -name 'osqueryd.fixture.json*' -o -type f -printf '%p %y %m %s %T@\n' -o -printf '%p %y %m\n'
  } 2>/dev/null | sort
}

# fault_start <name> <bound s> <command...>: runs the command in the
# background under the bound; its results land in $FAULT_CASES_DIR/<name>.*.
fault_start() {
  local name=$1 bound=$2
  shift 2
  (
    start=${EPOCHREALTIME/./}
    timeout --kill-after=5 "$bound" "$@" >"$FAULT_CASES_DIR/$name.out" 2>"$FAULT_CASES_DIR/$name.err"
    echo $? >"$FAULT_CASES_DIR/$name.status"
    tenths=$(((${EPOCHREALTIME/./} - start) / 100000))
    echo "$((tenths / 10)).$((tenths % 10))" >"$FAULT_CASES_DIR/$name.secs"
  ) &
  FAULT_PIDS+=($!)
}
FAULT_PIDS=()

# Waits for the cases started so far (not for the stand-ins, which also run
# in the background of this shell).
fault_wait() {
  local pid
  for pid in "${FAULT_PIDS[@]}"; do wait "$pid"; done
  FAULT_PIDS=()
}

# fault_check <name> <status> <pattern> [pattern...]: the assertions on a
# finished case. Status 1 means a fatal end, whose one line on standard error
# must be the first pattern ("exit1" is status 1 without a fatal end, as the
# doctor's); any other status wants each pattern (a shell
# glob; an argument may hold several, one a line) to match a whole line of
# standard output.
fault_check() {
  local name=$1 want=$2
  shift 2
  RUN_STATUS=$(<"$FAULT_CASES_DIR/$name.status")
  # Trailing line feeds are kept: the fatal check wants exactly one line.
  RUN_OUT=$(cat "$FAULT_CASES_DIR/$name.out"; echo .)
  RUN_OUT=${RUN_OUT%.}
  RUN_ERR=$(cat "$FAULT_CASES_DIR/$name.err"; echo .)
  RUN_ERR=${RUN_ERR%.}
  local secs
  secs=$(<"$FAULT_CASES_DIR/$name.secs")
  echo "case $name: status $RUN_STATUS after ${secs}s (at ${SECONDS}s)"
  if [[ $RUN_STATUS -eq 124 || $RUN_STATUS -eq 137 ]]; then
    _assert_fail "$name: still running at its bound (hung)"
  elif [[ $RUN_STATUS -ge 128 ]]; then
    _assert_fail "$name: ended by signal $((RUN_STATUS - 128))"
  else
    _assert_pass
  fi
  local fatal=0
  if [[ $want == exit1 ]]; then want=1; elif [[ $want -eq 1 ]]; then fatal=1; fi
  if ((fatal)); then
    local re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)$'
    local line=${RUN_ERR%$'\n'}
    # shellcheck disable=SC2053
    if [[ "$line" != *$'\n'* && "$line" =~ $re && "${BASH_REMATCH[1]}" == $1 ]]; then
      _assert_pass
    else
      _assert_fail "$name: want fatal '$1', stderr was: $RUN_ERR"
    fi
  else
    local pattern
    while IFS= read -r pattern; do
      if fault_has_line "$RUN_OUT" "$pattern"; then _assert_pass; else
        _assert_fail "$name: no output line like '$pattern'; stdout was: $RUN_OUT"
      fi
    done < <(printf '%s\n' "$@")
  fi
  expect_status "$name" "$want"
  if [[ "$RUN_OUT$RUN_ERR" == *"$FAULT_SECRET"* ]]; then
    _assert_fail "$name: the secret shows in the output"
  else
    _assert_pass
  fi
}

fault_has_line() {  # fault_has_line <text> <glob>
  local line
  while IFS= read -r line; do
    # shellcheck disable=SC2053
    [[ "$line" == $2 ]] && return 0
  done <<<"$1"
  return 1
}

# fault_case <name> <status> <pattern> <command...>: one case, run at once.
fault_case() {
  local name=$1 want=$2 pattern=$3
  shift 3
  local before
  before=$(fault_snapshot)
  fault_start "$name" "$FAULT_CASE_BOUND" "$@"
  fault_wait
  fault_check "$name" "$want" "$pattern"
  fault_expect_unchanged "$name" "$before"
}

fault_expect_unchanged() {  # fault_expect_unchanged <name> <snapshot before>
  local after
  after=$(fault_snapshot)
  if [[ "$after" == "$2" ]]; then _assert_pass; else
    _assert_fail "$1: the agent's files changed"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$after") | head -20
  fi
}

# The stand-in service's control API, as servicectl speaks it but without
# starting Python for every call.
control() {  # control <path> [json body]
  curl -sSf --noproxy '*' -X POST -H 'Content-Type: application/json' --data-binary "${2:-}" \
    "http://$ZARVO_SERVICE_CONTROL$1" >/dev/null
}
# script <host> <path> <response json>: one scripted answer for every request.
script() { control /script "{\"host\": \"$1\", \"path\": \"$2\", \"responses\": [$3]}"; }
reset_service() { control /reset; }

# No telemetry message the service received carries the secret.
fault_expect_no_secret_in_telemetry() {
  if service_requests 'r["path"] == "/betatelemetry"' | grep -qF "$FAULT_SECRET"; then
    _assert_fail "$1: a telemetry message carries the secret"
  else
    _assert_pass
  fi
}

# A certificate for the service's host names from a CA that nothing trusts.
fault_make_foreign_certificate() {  # fault_make_foreign_certificate <dir>
  local dir=$1 certs="$ZARVO_SANDBOX_WORK/certs"
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=Foreign Test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$(sandbox_hostnames | head -1)" -keyout "$dir/server.key" -out "$dir/server.csr" \
    2>/dev/null
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 30 -extfile "$certs/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# The device the network scenarios run on: an enrolled osquery, a complete
# configuration whose agent key is the secret, a service that knows it, and
# an update repository signed with the test root's key.
fault_network_device() {
  sandbox_fixture '{
    "queries": {
      "select node_key from osquery_info;": {"rows": [{"node_key": "NODE-KEY-1"}]},
      "select uuid from osquery_info;": {"rows": [{"uuid": "DEVICE-UUID"}]}},
    "shell": {"select uuid from system_info": {"rows": [{"uuid": "HW-1"}]}}}'
  sandbox_start_osqueryd
  sandbox_write_config "{\"AGENT_KEY\": \"$FAULT_SECRET\", \"OWNER_EMAIL\": \"owner@example.com\", \"REGION\": \"eu\"}"
  servicectl state "{\"secret\": \"$FAULT_SECRET\", \"email\": \"owner@example.com\", \"uuid\": \"DEVICE-UUID\", \"node_key\": \"NODE-KEY-1\"}" >/dev/null
  python3 "$ZARVO_SOURCE_DIR/tests/update/make_repo.py" "$ZARVO_SANDBOX_WORK/repo" --version 1 \
    --target versions/2.18.0/zarvo-amd64.deb=1500 --target versions/2.19.0/zarvo-amd64.deb=300000 ||
    echo "make_repo failed"
}

# zarvo-cli built with the test repository's root (otherwise the same program).
UPDATE_CLI="$ZARVO_BUILD_DIR/tests/update/bin/zarvo-cli"
SUPPORT_EMAIL=$(cache_value SupportEmail)
UNABLE_TO_FETCH="Unable to fetch metadata from Zarvo's servers; try again later or reach out to $SUPPORT_EMAIL"
NOT_REGISTERED="This agent is not registered. Run 'zarvo-cli register' to start sending data to Zarvo."
CREDENTIALS="Error registering device: unable to register device with provided credentials"
CHECK_URL="https://$(cache_value AgentApiHostLabel).eu.$(cache_value BaseDomain)/check-registration"
