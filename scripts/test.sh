#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, runs the test suite, then
# builds and runs each fuzz target for a few seconds. Ends with the test summary; fails when any
# phase failed. The real-time outage test (six minutes) is left out: ctest --test-dir build -L slow
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
start=$SECONDS
phase() { printf '\n==> %s [%s]\n' "$1" "$(date -u -d "@$((SECONDS - start))" +%M:%S)"; }

phase "dependencies"
scripts/install-deps.sh

phase "build ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_WERROR=ON >/dev/null
cmake --build "$build"

phase "tests (long ones say so in their names; the real-time ones run with: ctest --test-dir $build -L slow)"
tests=0
ctest --test-dir "$build" --output-on-failure -j "$(( $(nproc) * 2 ))" -LE slow | tee "$build/ctest.log" \
  || tests=$?

phase "fuzz build"
fuzz=0
scripts/fuzz.sh build || fuzz=$?
if [ "$fuzz" -eq 0 ]; then
  phase "fuzz runs"
  scripts/fuzz.sh run 10 || fuzz=$?
fi

phase "summary"
if [ "$fuzz" -eq 0 ]; then echo "fuzz: every target ran without a finding"; else echo "fuzz: FAILED (see above)"; fi
# The test summary comes last, from ctest's own closing lines.
sed -n '/tests passed, /,$p' "$build/ctest.log"
[ "$tests" -eq 0 ] && [ "$fuzz" -eq 0 ]
