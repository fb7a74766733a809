#!/usr/bin/env bash
# The WebSocket transport's throughput over TLS on loopback, beside the single-core AES-GCM rate
# of this machine (TLS 1.3 here negotiates AES-256-GCM; every byte is sealed once and opened
# once, both on this machine).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake --build "$build" --target transport_bench >/dev/null
"$build/bench/transport_bench" "$@"
echo
for cipher in aes-128-gcm aes-256-gcm; do
  # openssl speed counts thousands of bytes per second; the benchmark prints MiB/s.
  rate=$(openssl speed -evp "$cipher" -bytes 16384 -seconds 2 2>/dev/null | tail -1 | awk '{ printf "%.0f", $2 * 1000 / 1048576 }')
  echo "single-core $cipher, 16 KiB blocks (openssl speed): $rate MiB/s"
done
