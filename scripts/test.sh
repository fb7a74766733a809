#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, runs the test suite, then
# runs each fuzz target for a few seconds. The benchmarks and the fuzz targets build at low
# priority while the tests run, which mostly wait on sockets and child processes. Ends with the
# test summary and fails when any phase failed. Tests labelled "slow" (the real-time outage test,
# six minutes) are left out:
#   ctest --test-dir build -L slow
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
fuzz_build=build-fuzz
start=$SECONDS
phase() { printf '\n==> %s [%s]\n' "$1" "$(date -u -d "@$((SECONDS - start))" +%M:%S)"; }

phase "dependencies"
scripts/install-deps.sh

phase "build ($build): the programs and the tests"
# A unity build compiles the Asio and Beast headers once per eight sources instead of once per
# source, and line tables (-g1) are all a backtrace needs: together they halve the build. The
# precompiled headers (see docs/architecture.md) take a sixth off the packages' time. The tests'
# own code (not the code they test) is optimised less, which saves a fifth of the rest. The
# benchmarks build later, beside the tests: no test needs them.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_WERROR=ON \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DMORVANE_TEST_OPTIMIZATION=-O1 >/dev/null
cmake --build "$build" --target tools/all tests/all

phase "benchmarks and fuzz targets build, in the background (logs: $build/bench-build.log, $fuzz_build/build.log)"
nice -n 19 cmake --build "$build" >"$build/bench-build.log" 2>&1 &
bench_pid=$!
mkdir -p "$fuzz_build"
nice -n 19 scripts/fuzz.sh build >"$fuzz_build/build.log" 2>&1 &
fuzz_pid=$!

phase "tests (long ones say so in their names)"
tests=0
ctest --test-dir "$build" --output-on-failure -j "$(( $(nproc) * 2 ))" -LE slow | tee "$build/ctest.log" \
  || tests=$?

phase "benchmarks and fuzz targets build: waiting for them to finish"
bench=0
if wait "$bench_pid"; then
  echo "benchmarks build: done"
else
  bench=1
  tail -n 40 "$build/bench-build.log"
fi
fuzz=0
if wait "$fuzz_pid"; then
  echo "fuzz build: done"
else
  fuzz=1
  tail -n 40 "$fuzz_build/build.log"
fi
if [ "$fuzz" -eq 0 ]; then
  phase "fuzz runs"
  scripts/fuzz.sh run 10 || fuzz=$?
fi

phase "summary"
if [ "$bench" -eq 0 ]; then echo "benchmarks: built"; else echo "benchmarks: build FAILED (see above)"; fi
if [ "$fuzz" -eq 0 ]; then echo "fuzz: no findings"; else echo "fuzz: FAILED (see above)"; fi
# The test summary comes last, from ctest's own closing lines.
sed -n '/tests passed, /,$p' "$build/ctest.log"
[ "$tests" -eq 0 ] && [ "$bench" -eq 0 ] && [ "$fuzz" -eq 0 ]
