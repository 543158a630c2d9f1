#!/bin/bash
# Prints the directory of a Debian 12 minbase root with systemd, systemd-sysv,
# dbus, logrotate and the packages the given .deb depends on (so that it installs),
# made with debootstrap from the mirror apt on this machine uses and cached
# between runs under $ZARVO_TEST_CACHE (default /var/cache/zarvo-tests),
# keyed by the suite, the mirror and the package list. A missing root is built
# (once, under a lock, for concurrent runs) and renamed into place whole, so
# that a run cut short leaves no half-made root behind. The cached root is
# never booted or changed: the tests run on an overlay of it.
#   root.sh <deb>
set -euo pipefail
suite=bookworm
cache=${ZARVO_TEST_CACHE:-/var/cache/zarvo-tests}

# The first Debian archive (not the security archive) among apt's sources.
mirror() {
  local uris
  uris=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
    /^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "'$suite'") print uri }' |
    grep -v -- -security | head -1 || true)
  if [[ -z $uris && -r /etc/apt/sources.list ]]; then
    uris=$(awk '$1 == "deb" && $3 == "'$suite'" { print $2; exit }' /etc/apt/sources.list \
      /etc/apt/sources.list.d/*.list 2>/dev/null | head -1 || true)
  fi
  echo "${uris:-http://deb.debian.org/debian}"
}

# The first of each set of alternatives, without versions.
depends=$(dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/[[:space:]]//g')
packages=$(printf '%s\n' systemd systemd-sysv dbus logrotate $depends | grep . | sort -u | tr '\n' ',' |
  sed 's/,$//')
url=$(mirror)
key=$(printf '%s %s minbase %s\n' "$suite" "$url" "$packages" | sha256sum | cut -c1-16)
root=$cache/debian12-$key
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [[ ! -x $root/usr/bin/systemctl ]]; then
  partial=$(mktemp -d "$cache/building-XXXXXX")
  trap 'rm -rf "$partial"' EXIT
  echo "root.sh: building $root ($packages from $url)" >&2
  if ! debootstrap --variant=minbase --include="$packages" "$suite" "$partial" "$url" \
      >"$partial.log" 2>&1; then
    tail -20 "$partial.log" >&2
    rm -f "$partial.log"
    exit 1
  fi
  rm -f "$partial.log"
  # Nothing of the build's apt lists or package files is needed later.
  rm -rf "$partial"/var/cache/apt/archives/*.deb "$partial"/var/lib/apt/lists/*
  printf '%s\n' "$packages" >"$partial/.zarvo-packages"
  rm -rf "$root"
  mv "$partial" "$root"
  trap - EXIT
fi
echo "$root"
