#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/*_fuzz.cpp) with clang in build-fuzz and runs each
# for the given time, keeping its corpus under build-fuzz/corpus. Fails when any target crashes.
# Usage: scripts/fuzz.sh [build|run] [seconds per target, default 60]; both steps without either.
set -euo pipefail
cd "$(dirname "$0")/.."

step=all
case "${1:-}" in
  build | run) step=$1; shift ;;
esac
seconds=${1:-60}
build=build-fuzz
# Everything is instrumented for coverage and sanitizers; the targets add libFuzzer's main.
# clang 14 fails on coroutines built with both coverage counters and UBSan's function check
# ("Cannot represent a difference across sections"), so that one check is left out.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVANE_FUZZ=ON -DMORVANE_BENCH=OFF -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer" \
  >/dev/null

names=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  names+=("$name")
done
if [ "$step" != run ]; then
  cmake --build "$build" --target "${names[@]/#/fuzz_}"
fi
[ "$step" = build ] && exit 0

failed=()
for name in "${names[@]}"; do
  corpus=$build/corpus/$name
  mkdir -p "$corpus" "$build/crashes"
  log=$build/fuzz_$name.log
  # An allocation of more than 16 MiB for an input of a few KiB means a length was trusted.
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -malloc_limit_mb=16 \
       -artifact_prefix="$build/crashes/$name-" "$corpus" >"$log" 2>&1; then
    echo "fuzz_$name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -n 1)"
  else
    tail -n 40 "$log"
    echo "fuzz_$name: FAILED (log: $log)"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $build/crashes)" >&2
  exit 1
fi
