#!/usr/bin/env bash
# Builds the test suite with ASan+UBSan, then with TSan, and runs it under each.
# Usage: scripts/sanitizers.sh [address|thread|all] [test names...]
# Test names (the labels of ctest, such as net_component or logging) limit the build and the run
# to those test executables; without them everything is built and run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

kind=${1:-all}
[ $# -gt 0 ] && shift
names=("$@")

run() {
  local name=$1 flags=$2
  local build=build-$name
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE="$flags" -DMORVANE_BENCH=OFF \
    -DCMAKE_UNITY_BUILD=ON >/dev/null
  local select=(-LE slow)
  if [ ${#names[@]} -gt 0 ]; then
    cmake --build "$build" --target "${names[@]/#/test_}"
    local joined
    joined=$(IFS='|'; echo "${names[*]}")
    select=(-L "^($joined)\$" -LE slow)
  else
    cmake --build "$build"
  fi
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir "$build" --output-on-failure -j "$(( $(nproc) * 2 ))" "${select[@]}"
}

case "$kind" in
  address) run asan address,undefined ;;
  thread) run tsan thread ;;
  all) run asan address,undefined; run tsan thread ;;
  *) echo "usage: $0 [address|thread|all] [test names...]" >&2; exit 2 ;;
esac
