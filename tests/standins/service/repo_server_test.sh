#!/bin/bash
# repo-server: files of the repository with their length, 404 for what is
# absent or outside it, 405 for other methods, kept connections.
#   repo_server_test.sh <repo-server binary>
set -u
server=$1
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
check() {  # check <name> <got> <want>
  if [[ $2 == "$3" ]]; then echo "ok: $1"; else echo "FAIL: $1: got '$2', want '$3'"; failed=1; fi
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=test \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/repo/targets/dir" "$work/outside"
printf '{"signed": {}}' >"$work/repo/root.json"
head -c 3000000 /dev/urandom >"$work/repo/targets/dir/big.bin"
echo secret >"$work/outside/secret.txt"
ln -s ../outside/secret.txt "$work/repo/link.txt"

"$server" --listen 127.0.0.1:0 --cert "$work/cert.pem" --key "$work/key.pem" \
  --repo-dir "$work/repo" >"$work/listen" &
pid=$!
for _ in $(seq 50); do [[ -s $work/listen ]] && break; sleep 0.1; done
address=$(sed -n 's/^{"listen": "\(.*\)"}$/\1/p' "$work/listen")
[[ -n $address ]] || { echo "FAIL: no listen line"; exit 1; }
base=https://$address/repository

get() { curl -s --path-as-is --cacert "$work/cert.pem" -o "$work/body" -w '%{http_code}' "$@"; }
check "root.json" "$(get "$base/root.json")" 200
check "root.json body" "$(cat "$work/body")" '{"signed": {}}'
check "large target" "$(get "$base/targets/dir/big.bin")" 200
cmp -s "$work/body" "$work/repo/targets/dir/big.bin" && check "large body" same same ||
  check "large body" differs same
check "absent" "$(get "$base/2.root.json")" 404
check "dot-dot" "$(get "$base/../outside/secret.txt")" 404
check "encoded dot-dot" "$(get "$base/%2e%2e/outside/secret.txt")" 404
check "link out of the repository" "$(get "$base/link.txt")" 404
check "other prefix" "$(get "https://$address/root.json")" 404
check "POST" "$(get -X POST "$base/root.json")" 405
# Two requests on one connection.
codes=$(curl -s --cacert "$work/cert.pem" -o /dev/null -o /dev/null -w '%{http_code} %{num_connects};' \
  "$base/root.json" "$base/targets/dir/big.bin")
check "kept connection" "$codes" "200 1;200 0;"
exit $failed
