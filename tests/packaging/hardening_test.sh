#!/bin/bash
# The packaged programs are built as Debian builds its daemons
# (dpkg-buildflags, hardening=+all):
#   - every compile command of the tree carries the stack protector (strong),
#     stack clash and control-flow protection, and _FORTIFY_SOURCE=2 with -O2;
#   - every program in the .deb is a position-independent executable with
#     full RELRO (a GNU_RELRO segment and immediate binding) that calls the
#     stack protector's check.
# lintian's hardening tags are checked by the lint test.
#   hardening_test.sh <package dir> <version> <build dir>
set -uo pipefail
dir=$(cd "$1" && pwd) version=$2 build=$(cd "$3" && pwd)
deb=$dir/zarvo_${version}_amd64.deb
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$build/compile_commands.json" <<'PY' || fail "compile commands lack hardening flags (above)"
import json, sys
wanted = ["-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection",
          "-D_FORTIFY_SOURCE=2", "-O2", "-Werror=format-security"]
entries = json.load(open(sys.argv[1]))
bad = 0
for entry in entries:
    words = entry.get("command", " ".join(entry.get("arguments", []))).split()
    missing = [flag for flag in wanted if flag not in words]
    if missing:
        bad += 1
        print(f"{entry['file']}: no {' '.join(missing)}")
print(f"{len(entries)} compile commands, {bad} without every hardening flag")
sys.exit(1 if bad or not entries else 0)
PY

dpkg-deb -x "$deb" "$work/root"
programs=0
for program in "$work"/root/var/zarvo/*; do
  [[ $(head -c 4 "$program" | od -An -c | tr -d ' ') == 177ELF ]] || continue
  programs=$((programs + 1))
  name=${program#"$work/root"}
  before=$failures
  readelf -hW "$program" | grep -q 'Type: *DYN' || fail "$name is not position-independent"
  dynamic=$(readelf -dW "$program")
  grep -qE 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || fail "$name is not marked PIE"
  grep -qE '\(FLAGS\).*BIND_NOW|FLAGS_1.*\bNOW\b' <<<"$dynamic" || fail "$name binds lazily (no -z now)"
  readelf -lW "$program" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
  symbols=$(nm -D "$program")
  grep -q ' U __stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
  ((failures == before)) && echo "$name: PIE, full RELRO, stack protector"
done
((programs >= 2)) || fail "only $programs programs in the .deb"

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "hardening ok"
