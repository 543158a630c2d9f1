#!/usr/bin/env bash
# Installs the Debian packages needed to build and test the agent.
# Idempotent: packages already present are left alone, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-format clang-tidy-19
  clang-19 libclang-rt-19-dev
  libfmt-dev nlohmann-json3-dev rapidjson-dev
  libssl-dev openssl ca-certificates
  libthrift-dev thrift-compiler libboost-dev
  libleveldb-dev libsnappy-dev
  libssh-dev zlib1g-dev openssh-client
  ccache
  libdocopt-dev
  libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux procps curl
  python3 python3-cryptography
  rpm cpio
  debootstrap systemd-container
  lintian rpmlint help2man diffoscope-minimal
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
