#!/bin/bash
# What installing the .deb brings onto a minbase Debian root: apt is asked
# (simulating, against the status file of such a root made from the host's
# apt lists) and the packages it would install are listed; none of Qt, ICU
# or GLib may be among them, and ca-certificates must be.
#   dependencies_test.sh <package dir> <version>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(cd "$1" && pwd)/zarvo_${2}_amd64.deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

python3 "$here/minbase_status.py" "$work/status" || exit 1
if ! apt-get --simulate -o Dir::State::status="$work/status" \
    -o Dir::State::extended_states="$work/extended_states" -o Debug::NoLocking=1 \
    install "$deb" >"$work/apt" 2>&1; then
  cat "$work/apt"
  fail "apt cannot install the package on a minbase root"
fi
awk '/^Inst / { print $2 }' "$work/apt" | sort >"$work/brought"
echo "installing the .deb on a minbase root brings $(wc -l <"$work/brought") packages:"
tr '\n' ' ' <"$work/brought"
echo
# Qt's libraries, ICU, GLib (and what only they pull in).
if grep -E '^(libqt|qt|libicu|libglib|libdouble-conversion|libpcre2-16|shared-mime-info)' "$work/brought"; then
  fail "the package brings Qt, ICU or GLib (above)"
fi
grep -qx ca-certificates "$work/brought" || fail "ca-certificates is not brought in"
grep -qx zarvo "$work/brought" || fail "zarvo itself is not installed"

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "dependencies ok"
