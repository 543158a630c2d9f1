#!/usr/bin/env bash
# The whole test suite: install dependencies, build with warnings as errors,
# run every CTest test; then build and run the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/test.sh            both configurations
#   ZARVO_SKIP_SANITIZE=1 ...  the plain configuration only (quicker)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  echo "=== configure ${dir} ($*)"
  cmake -S . -B "${dir}" -G Ninja "$@" >/dev/null
  echo "=== build ${dir}"
  cmake --build "${dir}" -j "${jobs}"
  echo "=== test ${dir}"
  (cd "${dir}" && ctest -j "${jobs}" --output-on-failure --timeout 300)
}

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVO_WERROR=ON

if [[ "${ZARVO_SKIP_SANITIZE:-0}" != "1" ]]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DZARVO_WERROR=ON -DZARVO_SANITIZE=ON
fi
