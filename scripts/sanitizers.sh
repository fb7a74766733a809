#!/usr/bin/env bash
# Builds the test suite with ASan+UBSan, then with TSan, and runs it under each.
# Usage: scripts/sanitizers.sh [address|thread] (both when no argument is given)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

run() {
  local name=$1 flags=$2
  local build=build-$name
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE="$flags" -DMORVANE_BENCH=OFF
  cmake --build "$build"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$build" --output-on-failure -j "$(( $(nproc) * 2 ))" -LE slow
}

case "${1:-all}" in
  address) run asan address,undefined ;;
  thread) run tsan thread ;;
  all) run asan address,undefined; run tsan thread ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac
