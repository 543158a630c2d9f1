#!/bin/bash
# The .rpm installs on the RPM distributions of the RHEL 9 generation
# (glibc 2.34): what it requires and what its programs need of the system
# are glibc and nothing newer than 2.34.
#   - rpm -qp --requires: only glibc's libraries (libc, libm, the loader,
#     libpthread, libdl, librt) at symbol versions up to GLIBC_2.34, rpm's
#     own features (rpmlib(...), rtld(GNU_HASH)), the scriptlets' shell, the
#     package's own configuration files and its declared dependencies;
#   - every program in it (objdump -p, -T): no NEEDED library but glibc's,
#     no GLIBC_2.35 or later, no libstdc++ versions (GLIBCXX, CXXABI: GCC
#     12's runtime is newer than those systems'), no GLIBC_ABI_DT_RELR
#     (packed relative relocations, glibc 2.36).
# Each program's libraries and highest glibc version are printed.
#   symbols_test.sh <package dir> <version>
set -uo pipefail
dir=$(cd "$1" && pwd) version=$2
rpm=$dir/zarvo-${version}.x86_64.rpm
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

glibc_libraries='libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1'
newest=2.34
# Whether glibc version $1 (2.17, 2.3.4 ...) is at most $newest.
not_newer() { [[ $(printf '%s\n' "$1" "$newest" | sort -V | tail -1) == "$newest" ]]; }

requires=$(rpm -qp --requires "$rpm") || { echo "FAIL: rpm cannot read $rpm"; exit 1; }
echo "== rpm -qp --requires"
echo "$requires"
while read -r need; do
  case $need in
    rpmlib\(*\)* | 'rtld(GNU_HASH)' | /bin/sh | ca-certificates | "config(zarvo) = $version-"*) continue ;;
  esac
  if [[ $need =~ ^($glibc_libraries)\(\)\(64bit\)$ ]]; then continue; fi
  if [[ $need =~ ^($glibc_libraries)\(GLIBC_([0-9.]+)\)\(64bit\)$ ]] && not_newer "${BASH_REMATCH[2]}"; then
    continue
  fi
  fail "the .rpm requires $need"
done <<<"$requires"

mkdir "$work/root"
(cd "$work/root" && rpm2cpio "$rpm" | cpio -idm --quiet) || fail "cannot unpack the .rpm"
programs=0
echo "== programs"
while read -r program; do
  [[ $(head -c 4 "$program" | od -An -c | tr -d ' ') == 177ELF ]] || continue
  programs=$((programs + 1))
  name=${program#"$work/root"}
  headers=$(objdump -p "$program") || { fail "objdump cannot read $name"; continue; }
  symbols=$(objdump -T "$program")
  needed=$(awk '$1 == "NEEDED" { print $2 }' <<<"$headers")
  # Versions asked of each library (the version references) and by symbol.
  versions=$({ awk '/^Version References/ { on = 1 } on && $4 ~ /_/ { print $4 }' <<<"$headers"
               grep -oE '\b(GLIBC|GLIBCXX|CXXABI)_[A-Z0-9_.]+' <<<"$symbols"; } | sort -u)
  highest=$(sed -n 's/^GLIBC_\([0-9.]*\)$/\1/p' <<<"$versions" | sort -V | tail -1)
  echo "$name: needs $(tr '\n' ' ' <<<"$needed"); highest GLIBC_${highest:-none}"
  while read -r library; do
    [[ -z $library || $library =~ ^($glibc_libraries)$ ]] || fail "$name needs $library"
  done <<<"$needed"
  while read -r symbol_version; do
    case $symbol_version in
      '') ;;
      GLIBC_ABI_DT_RELR) fail "$name has packed relative relocations (GLIBC_ABI_DT_RELR, glibc 2.36)" ;;
      GLIBC_PRIVATE) fail "$name uses glibc's private symbols" ;;
      GLIBC_[0-9]*) not_newer "${symbol_version#GLIBC_}" || fail "$name needs $symbol_version" ;;
      *) fail "$name needs $symbol_version" ;;
    esac
  done <<<"$versions"
  dynamic=$(grep -E "GLIBC_2\.(3[5-9]|[4-9][0-9])" <<<"$symbols")
  [[ -z $dynamic ]] || echo "$dynamic"
done < <(find "$work/root" -type f | sort)
((programs >= 2)) || fail "only $programs programs in the .rpm"

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "symbols ok"
