#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo need on
# a Debian 12 machine. Idempotent: packages already present are skipped.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost-all-dev
  protobuf-compiler libprotobuf-dev
  libzookeeper-mt-dev zookeeper
  liblog4cxx-dev
  libssl-dev
  libxxhash-dev
  libgoogle-perftools-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  binutils default-jre-headless
  gnuplot-nox python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
