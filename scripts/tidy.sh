#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the product code, not the tests, with the
# compile commands of a configured build (build/release unless named), in
# parallel. Fails on any finding.
#
#   scripts/tidy.sh [build dir] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build/release}
jobs=${2:-$(nproc)}
# The Thrift code that the osquery modules include is generated at build time.
cmake --build "${dir}" --target zarvo_osquery_api >/dev/null

mapfile -t files < <(python3 - "${dir}/compile_commands.json" "${PWD}" <<'PY'
import json, os, re, sys
root = sys.argv[2] + "/"
product = re.compile(r"^(cli|extension|foundation|texttable|tuf|update|warden)/")
names = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if product.match(path) and not re.search(r"_(test|probe)\.cpp$", path):
        names.add(path)
print("\n".join(sorted(names)))
PY
)
echo "clang-tidy: ${#files[@]} files, ${jobs} jobs"
# clang-tidy matches the header filter against absolute paths.
header_filter="^${PWD}/(cli|extension|foundation|texttable|tuf|update|warden)/"
run-clang-tidy-19 -p "${dir}" -j "${jobs}" -quiet -header-filter="${header_filter}" "${files[@]}" >"${dir}/clang-tidy.log" 2>&1 || {
  grep -E "(warning|error): " "${dir}/clang-tidy.log" | sort -u
  echo "clang-tidy found the problems above (full output: ${dir}/clang-tidy.log)"
  exit 1
}
