#!/usr/bin/env bash
# The whole test suite: install dependencies, then five stages, each with
# warnings as errors:
#
#   release   RelWithDebInfo: every target, every CTest test.
#   tidy      clang-tidy-19 over the product code (scripts/tidy.sh, with the
#             release build's compile commands): any finding fails.
#   sanitize  ASan/UBSan (Debug): every target but the benchmarks; every test
#             but the slow sandbox scenarios and the package tests (labels
#             slow, packaging). Those run the same code paths that the unit
#             tests and the quicker scenarios already cover under the
#             sanitizers; what they add is timing and packaging, checked by
#             the release stage.
#   tsan      ThreadSanitizer (Debug): only the test binaries of code that runs
#             threads (target threads_tests) and only their tests (label
#             threads).
#   fuzz      scripts/fuzz.sh smoke: the fuzz targets on their corpora.
#
#   scripts/test.sh                    every stage
#   ZARVO_SKIP_SANITIZE=1 ...          release only (quicker)
#   ZARVO_STAGES="release tsan" ...    the named stages only (tidy needs
#                                      a configured build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
stages=${ZARVO_STAGES:-release tidy sanitize tsan fuzz}
if [[ "${ZARVO_SKIP_SANITIZE:-0}" == "1" ]]; then
  stages=release
fi

wants() { [[ " ${stages} " == *" $1 "* ]]; }

# Line tables only (-g1): enough for the sanitizers' and the error reports'
# call stacks, and a fifth less compile time than full debug information.
release_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
debug_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# configure <dir> <cmake options...>
configure() {
  local dir=$1
  shift
  echo "=== configure ${dir} ($*)"
  cmake -S . -B "${dir}" -G Ninja -DZARVO_WERROR=ON "$@" >/dev/null
}

# build <dir> [targets...]: every target when none is named.
build() {
  local dir=$1
  shift
  echo "=== build ${dir} ${*:-(all)}"
  if (($#)); then
    cmake --build "${dir}" -j "${jobs}" --target "$@"
  else
    cmake --build "${dir}" -j "${jobs}"
  fi
}

# run_tests <dir> [ctest options...]
run_tests() {
  local dir=$1
  shift
  echo "=== test ${dir} $*"
  (cd "${dir}" && ctest -j "${jobs}" --output-on-failure --timeout 300 "$@")
}

# stage <name> <command...>: runs one stage and reports its duration.
stage() {
  local name=$1 start=${SECONDS}
  shift
  echo "=== stage ${name}"
  "$@"
  echo "=== stage ${name} passed in $((SECONDS - start)) s"
}

release_stage() {
  configure build/release "${release_flags[@]}"
  build build/release
  run_tests build/release
}

tidy_stage() {
  bash scripts/tidy.sh build/release "${jobs}"
}

sanitize_stage() {
  configure build/sanitize "${debug_flags[@]}" -DZARVO_SANITIZE=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  build build/sanitize
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build/sanitize -LE 'slow|packaging'
}

tsan_stage() {
  configure build/tsan "${debug_flags[@]}" -DZARVO_TSAN=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  build build/tsan threads_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=${PWD}/tests/tsan.supp" \
    run_tests build/tsan -L threads
}

fuzz_stage() {
  if [[ -f scripts/fuzz.sh ]]; then
    bash scripts/fuzz.sh smoke
  else
    echo "no scripts/fuzz.sh: nothing to fuzz"
  fi
}

for name in release tidy sanitize tsan fuzz; do
  if wants "${name}"; then stage "${name}" "${name}_stage"; fi
done
