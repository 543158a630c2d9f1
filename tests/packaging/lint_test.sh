#!/bin/bash
# The packages through the ecosystems' own checkers, as a repository or an
# audit would run them:
#   - lintian (with the package's own overrides, each with its reason): no
#     error and no warning;
#   - rpmlint (with the package's settings, packaging/zarvo-rpmlint.toml): no
#     error but the missing signature (packages are signed where they are
#     published, not where they are built).
# The tools' whole outputs are printed.
#   lint_test.sh <package dir> <version> <rpmlint settings>
set -uo pipefail
dir=$(cd "$1" && pwd) version=$2 settings=$3
deb=$dir/zarvo_${version}_amd64.deb
rpm=$dir/zarvo-${version}.x86_64.rpm
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== lintian $(lintian --version | awk '{print $2}')"
lintian --no-tag-display-limit --show-overrides "$deb" 2>&1 | grep -v 'running with root privileges' | tee "$work/lintian"
if grep -E '^[EW]: ' "$work/lintian" >/dev/null; then
  fail "lintian reports errors or warnings (above)"
fi

echo "== rpmlint"
HOME=$work rpmlint --config "$settings" "$rpm" 2>&1 | tee "$work/rpmlint"
grep -E '^zarvo[^:]*: E: ' "$work/rpmlint" | grep -v ': E: no-signature$' >"$work/rpm-errors"
if [[ -s $work/rpm-errors ]]; then
  fail "rpmlint reports errors: $(tr '\n' ' ' <"$work/rpm-errors")"
fi
grep -q ' packages and 0 specfiles checked' "$work/rpmlint" || fail "rpmlint did not check the package"

# The fields a repository shows to the people choosing the package.
for field in Description Homepage Maintainer; do
  [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail ".deb has no $field"
done
for tag in SUMMARY DESCRIPTION LICENSE PACKAGER URL; do
  value=$(rpm -qp --qf "%{$tag}" "$rpm" 2>/dev/null)
  [[ -n $value && $value != "(none)" && $value != *CPack* ]] || fail ".rpm $tag is '$value'"
done

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "lint ok"
