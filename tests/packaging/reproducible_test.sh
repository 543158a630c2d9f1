#!/bin/bash
# Two builds of the .deb from one commit are byte for byte the same: the
# suite's package (built in the test's build directory) against one made now
# in a fresh build directory elsewhere, with a different umask, time zone and
# locale, without the compiler cache (every object compiled again). Only the
# packaged programs and the man pages are built there. When they differ,
# diffoscope shows how.
#   reproducible_test.sh <source dir> <build dir> <package dir> <version>
set -uo pipefail
source=$(cd "$1" && pwd) build=$(cd "$2" && pwd) packages=$(cd "$3" && pwd) version=$4
deb=zarvo_${version}_amd64.deb
second=$(mktemp -d /tmp/zarvo-second-build.XXXXXX)
trap 'rm -rf "$second"' EXIT

# Both builds must be of one commit: a tree configured before the last commit
# names the earlier one.
built=$(sed -n 's/^set(CPACK_ZARVO_COMMIT "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
head=$(git -C "$source" rev-parse HEAD)
if [[ $built != "$head" ]]; then
  echo "FAIL: $build was configured at commit '$built', the source is at $head: configure it again"
  exit 1
fi

# The first tree's settings (build type, flags, build settings), but no path
# inside it.
settings=()
while IFS= read -r line; do
  settings+=("-D$line")
done < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*:(STRING|FILEPATH|PATH|BOOL)=' "$build/CMakeCache.txt" |
  grep -vF "$build" | grep -vE '^(CMAKE_EXPORT_COMPILE_COMMANDS|CMAKE_INSTALL_PREFIX):')
programs=(zarvo-cli zarvo-cli-commands warden zarvo-post osquery_zarvo_ext zarvo_man_pages)
targets=()
for target in "${programs[@]}"; do
  grep -q "^build $target: phony" "$build/build.ninja" && targets+=("$target")
done

(
  umask 0002
  export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 CCACHE_DISABLE=1
  cmake -S "$source" -B "$second/tree" -G Ninja "${settings[@]}" >"$second/configure.log" 2>&1 &&
    cmake --build "$second/tree" -j "$(nproc)" --target "${targets[@]}" >"$second/build.log" 2>&1 &&
    cpack --config "$second/tree/CPackConfig.cmake" -G DEB -B "$second/cpack" \
      -D CPACK_OUTPUT_FILE_PREFIX="$second/out" >"$second/cpack.log" 2>&1
) || {
  tail -n 40 "$second"/*.log
  echo "FAIL: the second build failed"
  exit 1
}

if cmp "$packages/$deb" "$second/out/$deb"; then
  echo "reproducible: $deb ($(stat -c %s "$packages/$deb") bytes) is the same from $build and $second/tree"
  exit 0
fi
echo "FAIL: $deb differs between the two builds"
diffoscope --text - --max-report-size 200000 "$packages/$deb" "$second/out/$deb" | head -n 300
exit 1
