#!/bin/bash
# Builds the .deb and .rpm from an already built tree, twice: at the build's
# version and at a newer one (the same programs, a newer package) for the
# upgrade tests. Each run works in its own directory, so a cpack run of the
# user's in the same tree does not collide with it.
#   build_packages.sh <build dir> <output dir> <version> <newer version>
set -euo pipefail
build=$1 out=$2 version=$3 newer=$4
rm -rf "$out"
for kind in current newer; do
  v=$version
  [[ $kind == newer ]] && v=$newer
  mkdir -p "$out/$kind"
  if ! cpack --config "$build/CPackConfig.cmake" -G "DEB;RPM" -B "$out/$kind/work" \
      -D CPACK_PACKAGE_VERSION="$v" -D CPACK_OUTPUT_FILE_PREFIX="$out/$kind" \
      >"$out/$kind/cpack.log" 2>&1; then
    cat "$out/$kind/cpack.log"
    exit 1
  fi
  rm -rf "$out/$kind/work"
  ls "$out/$kind/zarvo_${v}_amd64.deb" "$out/$kind/zarvo-$v.x86_64.rpm"
done
