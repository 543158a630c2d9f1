#!/usr/bin/env bash
# The sandboxed demo: builds the programs, the stand-ins and the zarvo .deb,
# then installs the package and runs the agent's whole lifecycle inside a
# private sandbox (needs root, or unprivileged user namespaces) against the
# stand-in service, osquery daemon, launcher and system programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target zarvo-cli warden osquery_zarvo_ext \
  osqueryd_standin extension_probe zarvo-cli-test-root >/dev/null
version=$(sed -n 's/^Version:[A-Z]*=//p' build/release/CMakeCache.txt)
(cd build/release && cpack -G DEB >/dev/null)
exec bash tests/sandbox/run.sh build/release tests/sandbox/demo.sh \
  "$PWD/build/release/packages/zarvo_${version}_amd64.deb"
