#!/usr/bin/env bash
# Fuzzing with libFuzzer (clang-19) in the build/fuzz configuration.
#   bash scripts/fuzz.sh smoke            configure, build the fuzz targets, run
#                                         `ctest -L fuzz` (ZARVO_FUZZ_SECONDS each)
#   bash scripts/fuzz.sh long <seconds>   run every target that long on a copy of
#                                         its corpus; one summary line per target
# BUILD_DIR overrides build/fuzz.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/fuzz}

usage() {
  echo "usage: fuzz.sh smoke | fuzz.sh long <seconds>" >&2
  exit 2
}

configure_and_build() {
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DZARVO_WERROR=ON -DZARVO_FUZZ=ON
  cmake --build "$build" -j"$(nproc)"
}

# The fuzz targets' names, from the CTest smoke runs' names.
targets() {
  (cd "$build" && ctest -L fuzz -N) | sed -n 's/^ *Test *#[0-9]*: fuzz_//p'
}

case ${1:-} in
  smoke)
    (($# == 1)) || usage
    configure_and_build
    cd "$build" && ctest -L fuzz -j"$(nproc)" --output-on-failure
    ;;
  long)
    (($# == 2)) && [[ $2 =~ ^[0-9]+$ ]] || usage
    configure_and_build
    failed=0
    for name in $(targets); do
      bash "$root/fuzz/run.sh" "$build/fuzz/$name" "$root/fuzz/corpus/$name" \
        "$build/fuzz/long/$name" "$2" || failed=1
    done
    exit "$failed"
    ;;
  *) usage ;;
esac
