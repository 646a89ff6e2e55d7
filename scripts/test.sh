#!/usr/bin/env bash
# Installs what is missing, builds Kestrava twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test of both builds under CTest.
#   scripts/test.sh [ctest arguments...]   e.g. scripts/test.sh -R FreeBitmap
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# A warning fails the build here, and so in CI, which runs this; a developer's own build
# only shows it.
scripts/build.sh build -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
scripts/build.sh build-asan -DKESTRAVA_SANITIZE=ON -DKESTRAVA_BUILD_BENCH=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON

status=0
echo "== tests, sanitizer build"
(cd build-asan && ctest --output-on-failure -j2 "$@") || status=1
echo "== tests, plain build"
(cd build && ctest --output-on-failure -j2 "$@") || status=1
exit $status
