#!/usr/bin/env bash
# Runs under ThreadSanitizer what has threads of ours: the program's I/O threads, through the
# tests that stall them (test_stalls) and wait on them (test_waiting), and the benchmark's
# smoke pass with its assistive probe. The helper beside them is the plain build's: a
# sanitized helper would not live through its own sandbox.
#   scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan --target kestrava-bench test_stalls test_waiting fake_decoder -- -j3
cp build/bin/kestrava-decoder build-tsan/bin/kestrava-decoder
for test in test_stalls test_waiting; do
  (cd build-tsan/tests && QT_QPA_PLATFORM=offscreen \
    TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 suppressions=$PWD/../../bench/tsan.supp" \
    ../bin/$test >../$test.log 2>&1) || {
    tail -60 build-tsan/$test.log
    exit 1
  }
  echo "ThreadSanitizer: no report over $test (log: build-tsan/$test.log)"
done
# Qt starts its helper processes with vfork, whose child writes ThreadSanitizer's fork state
# into the memory it shares with us; the children exec at once, so it is safe to go on.
QT_QPA_PLATFORM=offscreen \
TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 suppressions=$PWD/bench/tsan.supp" \
  build-tsan/bin/kestrava-bench --smoke >build-tsan/tsan-smoke.log 2>&1 || {
  tail -60 build-tsan/tsan-smoke.log
  exit 1
}
echo "ThreadSanitizer: no report over the benchmark's smoke pass (log: build-tsan/tsan-smoke.log)"
