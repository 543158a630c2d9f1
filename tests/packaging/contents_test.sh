#!/bin/bash
# Checks what the .deb and the .rpm carry: exactly the expected entries with
# their modes, owners and link target, the package names and versions, the
# certificate from the build setting, and a unit systemd can run.
#   contents_test.sh <package dir> <version> <programs, comma-separated> <certificate file>
set -uo pipefail
dir=$(cd "$1" && pwd) version=$2 programs=$3 cert=$(realpath "$4")
deb=$dir/zarvo_${version}_amd64.deb
rpm=$dir/zarvo-${version}.x86_64.rpm
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One line per entry: mode, owner, path (and the target of a link), sorted.
{
  echo "drwxr-xr-x root/root /var/zarvo"
  echo "-rw-r--r-- root/root /var/zarvo/cert.pem"
  IFS=, read -ra names <<<"$programs"
  for name in "${names[@]}"; do echo "-rwxr-xr-x root/root /var/zarvo/$name"; done
  echo "lrwxrwxrwx root/root /usr/bin/zarvo-cli -> /var/zarvo/zarvo-cli"
  echo "-rw-r--r-- root/root /usr/lib/systemd/system/zarvo.service"
  echo "-rw-r--r-- root/root /usr/lib/systemd/system-preset/90-zarvo.preset"
  echo "-rwxr-xr-x root/root /etc/init.d/zarvo"
  echo "-rw-r--r-- root/root /etc/default/zarvo"
  echo "-rw-r--r-- root/root /etc/logrotate.d/zarvo"
} | sort >"$work/want"
cp "$work/want" "$work/want-both"
# The man pages in both; the .deb's copyright, changelog and lintian
# overrides (with the system's directories above them, which dpkg-deb lists);
# the .rpm's licence files.
man_pages() {
  for page in "$@"; do echo "-rw-r--r-- root/root /usr/share/man/man8/$page.8.gz"; done
}
pages=(zarvo-cli)
[[ ,$programs, == *,warden,* ]] && pages+=(warden)
[[ ,$programs, == *,osquery-zarvo.ext,* ]] && pages+=(osquery-zarvo.ext)
{
  cat "$work/want-both"
  man_pages "${pages[@]}"
  for d in /usr/share /usr/share/doc /usr/share/lintian /usr/share/lintian/overrides \
      /usr/share/man /usr/share/man/man8 /usr/share/doc/zarvo; do
    echo "drwxr-xr-x root/root $d"
  done
  echo "-rw-r--r-- root/root /usr/share/doc/zarvo/copyright"
  echo "-rw-r--r-- root/root /usr/share/doc/zarvo/changelog.gz"
  echo "-rw-r--r-- root/root /usr/share/lintian/overrides/zarvo"
} | sort >"$work/want"

# dpkg-deb also lists the directories above /var/zarvo, which the system owns.
dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); sub(/\/$/, "", $6); $3 = $4 = $5 = ""; print }' |
  tr -s ' ' | grep -v -E ' (/etc|/etc/default|/etc/init.d|/etc/logrotate.d|/usr|/usr/bin|/usr/lib|/usr/lib/systemd|/usr/lib/systemd/system|/usr/lib/systemd/system-preset|/var|)$' |
  sort >"$work/deb" || fail "dpkg-deb -c failed"
diff "$work/want" "$work/deb" >"$work/diff" || { fail ".deb entries differ (want < > got)"; cat "$work/diff"; }
{
  cat "$work/want-both"
  man_pages "${pages[@]}"
  echo "drwxr-xr-x root/root /usr/share/licenses/zarvo"
  for f in Apache-2.0 GPL-3 LGPL-2.1 copyright; do echo "-rw-r--r-- root/root /usr/share/licenses/zarvo/$f"; done
} | sort >"$work/want"

rpm --dbpath "$work/rpmdb" -qlpv "$rpm" 2>/dev/null | awk '{ o = $3 "/" $4; $2 = $3 = $4 = $5 = $6 = $7 = $8 = ""; $0 = $0; print $1, o, substr($0, index($0, $2)) }' |
  tr -s ' ' | sort >"$work/rpm" || fail "rpm -qlpv failed"
diff "$work/want" "$work/rpm" >"$work/diff" || { fail ".rpm entries differ (want < > got)"; cat "$work/diff"; }

# Names, versions and architectures that the package managers see.
[[ $(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ') == "Package: zarvo Version: $version Architecture: amd64 " ]] ||
  fail ".deb control fields: $(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')"
[[ $(rpm --dbpath "$work/rpmdb" -qp --qf '%{NAME} %{VERSION} %{ARCH}' "$rpm" 2>/dev/null) == "zarvo $version x86_64" ]] ||
  fail ".rpm header: $(rpm --dbpath "$work/rpmdb" -qp --qf '%{NAME} %{VERSION} %{ARCH}' "$rpm" 2>&1)"

# Maintainer scripts of both kinds are attached.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tv)
for script in postinst prerm postrm; do
  grep -qE "^-rwxr-xr-x .* \./$script$" <<<"$control" || fail ".deb lacks an executable $script"
done
scripts=$(rpm --dbpath "$work/rpmdb" -qp --scripts "$rpm" 2>/dev/null)
for script in postinstall preuninstall postuninstall; do
  grep -q "^$script scriptlet" <<<"$scripts" || fail ".rpm lacks its $script scriptlet"
done

# The files under /etc are configuration the administrator may change: kept on upgrade.
conffiles=$'/etc/default/zarvo\n/etc/init.d/zarvo\n/etc/logrotate.d/zarvo'
[[ $(dpkg-deb --info "$deb" conffiles) == "$conffiles" ]] || fail ".deb conffiles: $(dpkg-deb --info "$deb" conffiles 2>&1)"
[[ $(rpm --dbpath "$work/rpmdb" -qcp "$rpm" 2>/dev/null | sort) == "$conffiles" ]] || fail ".rpm config files: $(rpm --dbpath "$work/rpmdb" -qcp "$rpm" 2>&1)"

# The packaged certificate is the build setting's file, in both packages.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./var/zarvo/cert.pem >"$work/deb-cert.pem"
cmp -s "$cert" "$work/deb-cert.pem" || fail ".deb cert.pem is not $cert"
(cd "$work" && rpm2cpio "$rpm" | cpio -i --quiet --to-stdout ./var/zarvo/cert.pem >"$work/rpm-cert.pem")
cmp -s "$cert" "$work/rpm-cert.pem" || fail ".rpm cert.pem is not $cert"

# The unit runs warden as a service that says when it is ready, restarted on
# failure, and is enabled into the normal boot.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/zarvo.service >"$work/unit"
for line in "Type=notify" "ExecStart=/var/zarvo/warden" "Restart=on-failure" \
    "KillMode=control-group" "EnvironmentFile=-/etc/default/zarvo" "ProtectHome=read-only" \
    "WantedBy=multi-user.target"; do
  grep -qx "$line" "$work/unit" || fail "unit lacks '$line'"
done
# Nothing in it may hide the file system from the agent or make the system's
# part of it read-only (it reads all of it and installs its own updates).
if grep -E '^(ProtectSystem|ReadOnlyPaths|InaccessiblePaths|TemporaryFileSystem|DynamicUser|User)=' "$work/unit"; then
  fail "unit restricts the file system or the user"
fi

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "package contents ok"
