#!/usr/bin/env bash
# Runs the benchmark's smoke pass under ThreadSanitizer: the one place of ours with a second
# thread is the benchmark's assistive probe (the program itself is single-threaded; its
# helpers are processes). The helper beside it is the plain build's: a sanitized helper would
# not live through its own sandbox.
#   scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVA_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan --target kestrava-bench -- -j2
cp build/bin/kestrava-decoder build-tsan/bin/kestrava-decoder
# Qt starts its helper processes with vfork, whose child writes ThreadSanitizer's fork state
# into the memory it shares with us; the children exec at once, so it is safe to go on.
QT_QPA_PLATFORM=offscreen \
TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 suppressions=$PWD/bench/tsan.supp" \
  build-tsan/bin/kestrava-bench --smoke >build-tsan/tsan-smoke.log 2>&1 || {
  tail -60 build-tsan/tsan-smoke.log
  exit 1
}
echo "ThreadSanitizer: no report over the benchmark's smoke pass (log: build-tsan/tsan-smoke.log)"
