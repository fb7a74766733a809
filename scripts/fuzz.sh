#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/*_fuzz.cpp) with clang in build-fuzz and runs each
# for the given time, two at a time, starting from the seeds in tests/fuzz/corpus/<name> and
# keeping what it finds under build-fuzz/corpus. Prints one line per target: its executions and
# the result. Fails when any target crashes, hangs or allocates without bound.
# Usage: scripts/fuzz.sh [build|run] [seconds per target, default 60] [target ...]; both steps
#        without either.
#        scripts/fuzz.sh deep [executions per target, default 10000000] [target ...]: builds,
#        then the long run: each target until it has made that many executions, one at a time so
#        the machine stays usable. A target that has passed a deep run is not run again (its line
#        is kept in build-fuzz/deep), so a long run stopped part way goes on where it was.
#        Targets are named without "fuzz_" (toml, hostport); all of them when none is named.
set -euo pipefail
cd "$(dirname "$0")/.."

step=all
case "${1:-}" in
  build | run | deep) step=$1; shift ;;
esac
if [ "$step" = deep ]; then
  limit=(-runs="${1:-10000000}")
  parallel=1
  # Hours at the lowest priority beside other work: a busy machine can hold a run back for
  # several seconds, which is not a hang.
  hang=120
else
  limit=(-max_total_time="${1:-60}")
  parallel=2
  hang=10
fi
[ $# -gt 0 ] && shift
build=build-fuzz
# Everything is instrumented for coverage and sanitizers; the targets add libFuzzer's main.
# clang 14 fails on coroutines built with both coverage counters and UBSan's function check
# ("Cannot represent a difference across sections"), so that one check is left out. Line tables
# (-g1) are all a finding's stack trace needs. The precompiled Asio headers would tie every
# package to morvane_asio, which the targets do without, and the few small packages they link
# would not gain from them; without them, the build also shows a source that misses an include.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DMORVANE_PRECOMPILED_HEADERS=OFF \
  -DMORVANE_FUZZ=ON -DMORVANE_BENCH=OFF -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer" \
  >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do
    names+=("$(basename "$source" _fuzz.cpp)")
  done
fi
for name in "${names[@]}"; do
  [ -e "tests/fuzz/${name}_fuzz.cpp" ] || { echo "no fuzz target named $name" >&2; exit 2; }
done
if [ "$step" != run ]; then
  cmake --build "$build" --target "${names[@]/#/fuzz_}"
fi
[ "$step" = build ] && exit 0

# One run of a target. The first corpus directory takes the new inputs, so the seeds in the
# repository stay as they are. An allocation of more than 16 MiB for an input of a few KiB means
# a length was trusted; an input that takes ten seconds (two minutes in the long run) is a hang.
fuzz_one() {
  local name=$1 log=$build/fuzz_$1.log
  local corpora=("$build/corpus/$name")
  [ -d "tests/fuzz/corpus/$name" ] && corpora+=("tests/fuzz/corpus/$name")
  mkdir -p "$build/corpus/$name"
  local result=ok
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/tests/fuzz/fuzz_$name" "${limit[@]}" -malloc_limit_mb=16 -timeout="$hang" \
    -artifact_prefix="$build/crashes/$name-" "${corpora[@]}" >"$log" 2>&1 || result="FAILED (log: $log)"
  # "Done N runs in S second(s)" closes a run that ends in time; after a finding, the last
  # status line ("#N ...") counts.
  local done runs
  done=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" || true)
  if [ -n "$done" ]; then
    runs="$(echo "$done" | cut -d' ' -f2) executions in $(echo "$done" | cut -d' ' -f5) s"
  else
    runs="$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#' || true) executions"
  fi
  echo "fuzz_$name: $runs, $result"
  [ "$result" = ok ] || touch "$build/fuzz_$name.failed"
  if [ "$step" = deep ] && [ "$result" = ok ]; then
    echo "fuzz_$name: $runs, $result ($(date -u +%F))" >"$build/deep/$name"
  fi
}

mkdir -p "$build/crashes" "$build/deep"
rm -f "$build"/fuzz_*.failed
# The machine has two cores: two targets at a time, each on its own.
for name in "${names[@]}"; do
  if [ "$step" = deep ] && [ -e "$build/deep/$name" ]; then
    cat "$build/deep/$name"
    continue
  fi
  if [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; then wait -n; fi
  fuzz_one "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
  if [ -e "$build/fuzz_$name.failed" ]; then
    failed+=("$name")
    echo "--- fuzz_$name"
    tail -n 40 "$build/fuzz_$name.log"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $build/crashes)" >&2
  exit 1
fi
