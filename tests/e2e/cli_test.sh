#!/bin/bash
# Black-box checks of zarvo-cli's command line: help, version, refusals,
# the root check and the fatal end, byte for byte.
#   cli_test.sh <path to zarvo-cli> <expected version string>
set -uo pipefail
cli=$1
version=$2
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check <name> <status> <stdout file|-> <stderr file|re:regex|-> command...
check() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4; shift 4
  "$@" >"$work/out" 2>"$work/err"
  local status=$?
  local ok=1
  [[ $status -eq $want_status ]] || { echo "FAIL $name: status $status, want $want_status"; ok=0; }
  if [[ $want_out != - ]] && ! cmp -s "$work/out" "$want_out"; then
    echo "FAIL $name: stdout differs"; diff "$want_out" "$work/out" | head -5; ok=0
  fi
  if [[ $want_err == re:* ]]; then
    local err re=${want_err#re:}
    err=$(cat "$work/err"; echo .)
    [[ ${err%.} =~ $re ]] || { echo "FAIL $name: stderr does not match:"; cat "$work/err"; ok=0; }
  elif [[ $want_err != - ]] && ! cmp -s "$work/err" "$want_err"; then
    echo "FAIL $name: stderr differs"; diff "$want_err" "$work/err" | head -5; ok=0
  fi
  ((ok)) || failures=$((failures + 1))
}

printf '%s\n' "$version" >"$work/version"
: >"$work/empty"
"$cli" --help >"$work/help"

check version 0 "$work/version" "$work/empty" "$cli" --version
check version-anywhere 0 "$work/version" "$work/empty" "$cli" status --version
check help-with-status 0 "$work/help" "$work/empty" "$cli" status --help
check help-short 0 "$work/help" "$work/empty" "$cli" -h
[[ $(wc -l <"$work/help") -eq 28 ]] || { echo "FAIL help: not 28 lines"; failures=$((failures + 1)); }
head -1 "$work/help" | grep -qx 'zarvo-cli \[command\]' || { echo "FAIL help first line"; failures=$((failures + 1)); }

# The Usage section: lines 4 to 20 of the help screen.
sed -n '4,20p' "$work/help" >"$work/usage"
{ echo "--attempts requires an argument"; cat "$work/usage"; } >"$work/usage-complaint"
check no-arguments 1 "$work/empty" "$work/usage" "$cli"
check stop-no-color 1 "$work/empty" "$work/usage" "$cli" stop --no-color
check exclusive-formats 1 "$work/empty" "$work/usage" "$cli" list packages --json --csv
check key-with-secret 1 "$work/empty" "$work/usage" "$cli" register --registration-key=k --secret=s
check missing-value 1 "$work/empty" "$work/usage-complaint" "$cli" check-registration --attempts

fatal_re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
  check doctor-as-user 1 "$work/empty" \
    "re:${fatal_re}zarvo-cli must be run as root. Try 'sudo zarvo-cli doctor'"$'\n$' setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" doctor
  check register-as-user 1 "$work/empty" \
    "re:${fatal_re}zarvo-cli must be run as root. Try 'sudo zarvo-cli register'"$'\n$' setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" register --secret=s --email=e
  # status and update need no root: they get past the root check.
  setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" status >/dev/null 2>"$work/err"
  if grep -q "must be run as root" "$work/err"; then
    echo "FAIL status-as-user: root check ran"; failures=$((failures + 1))
  fi
else
  echo "SKIP root-check cases: need root and setpriv to act as another user"
fi

if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
echo "cli command line ok"
