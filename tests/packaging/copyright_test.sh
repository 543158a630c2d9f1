#!/bin/bash
# Every library that a packaged program links from a static archive (or the
# C++ runtime, linked in with -static-libstdc++) has its paragraph, licence
# and notice in the copyright file, and both packages carry that file (the
# .rpm as a %license file beside the licence texts it names).
#   copyright_test.sh <package dir> <version> <build dir> <copyright file>
set -uo pipefail
dir=$(cd "$1" && pwd) version=$2 build=$(cd "$3" && pwd) copyright=$(realpath "$4")
deb=$dir/zarvo_${version}_amd64.deb
rpm=$dir/zarvo-${version}.x86_64.rpm
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The copyright paragraph of each system archive the tree may link.
declare -A paragraph=(
  [libstdc++.a]=libstdc++ [libgcc.a]=libstdc++ [libgcc_eh.a]=libstdc++
  [libthrift.a]=thrift [libssh.a]=libssh [libcrypto.a]=openssl [libssl.a]=openssl [libz.a]=zlib
  [libzarvo_fmt_static.a]=fmt [libdocopt.a]=docopt [libleveldb.a]=leveldb [libsnappy.a]=snappy
  [libutf8proc.a]=utf8proc
)
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -n 's|^\./var/zarvo/||p' | grep . >"$work/programs"
while read -r program; do
  # The program's link statement in the build: its libraries and flags.
  link=$(awk -v target="/$program:" 'index($0, "build ") == 1 { p = index($2, target) > 0 || ("/" $2) ~ ("/" substr(target, 2) "$") } p' \
    "$build/build.ninja" | grep -E '^  (LINK_LIBRARIES|LINK_FLAGS) =')
  [[ -n $link ]] || continue
  archives=$(grep -oE '(/usr/[^ ]*/)?lib[^ /]*\.a\b' <<<"${link//:/ }" | grep -v '^lib' | xargs -rn1 basename)
  archives+=$'\n'$(grep -oE 'libzarvo_fmt_static\.a' <<<"$link" | head -1)
  grep -q -- '-static-libstdc++' <<<"$link" && archives+=$'\nlibstdc++.a'
  for archive in $(sort -u <<<"$archives"); do
    name=${paragraph[$archive]:-}
    if [[ -z $name ]]; then
      fail "$program links $archive, which the copyright file does not name"
    elif ! grep -qx "Files: embedded/$name/\*" "$copyright"; then
      fail "$program links $archive: no 'Files: embedded/$name/*' paragraph"
    else
      echo "$program: $archive -> embedded/$name"
    fi
  done
done <"$work/programs"

# Each licence named has its text (the product's own included).
for license in $(sed -n 's/^License: //p' "$copyright" | sort -u | tr ' ' '_'); do
  license=${license//_/ }
  awk -v l="License: $license" '$0 == l { getline; if ($0 ~ /^ /) found = 1 } END { exit !found }' "$copyright" ||
    fail "licence '$license' has no text"
done

dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/zarvo/copyright >"$work/deb-copyright"
cmp -s "$copyright" "$work/deb-copyright" || fail ".deb lacks the copyright file"
(cd "$work" && rpm2cpio "$rpm" | cpio -i --quiet --to-stdout ./usr/share/licenses/zarvo/copyright >"$work/rpm-copyright")
cmp -s "$copyright" "$work/rpm-copyright" || fail ".rpm lacks the copyright file"
licenses=$(rpm -qp --qf '[%{FILENAMES} %{FILEFLAGS:fflags}\n]' "$rpm" 2>/dev/null | awk '$2 ~ /l/ { print $1 }' | sort | tr '\n' ' ')
[[ $licenses == "/usr/share/licenses/zarvo/Apache-2.0 /usr/share/licenses/zarvo/GPL-3 /usr/share/licenses/zarvo/LGPL-2.1 /usr/share/licenses/zarvo/copyright " ]] ||
  fail ".rpm %license files: $licenses"

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "copyright ok"
