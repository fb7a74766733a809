#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache g++ clang libclang-rt-14-dev lld git pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates libc-ares-dev
  libtomlplusplus-dev libarchive-dev libzstd-dev librpm-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rsyslog haproxy nftables rpm rpm2cpio cpio gnupg util-linux iproute2 procps python3 curl nghttp2-client
  podman runc busybox-static
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "dependencies: all ${#packages[@]} packages are installed"
  exit 0
fi
echo "dependencies: installing ${missing[*]}"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
