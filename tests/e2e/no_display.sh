#!/usr/bin/env bash
# Without any display, kestrava explains how to run it and ends with exit code 1, before Qt
# can abort with a core dump.
#   bash no_display.sh <path of kestrava> <artifacts folder>
set -uo pipefail
out=$2/no_display
mkdir -p "$out"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$1" >"$out/stdout" 2>"$out/stderr"
status=$?
failed=0
[[ $status -eq 1 ]] || { echo "no_display: exit code $status, not 1" >&2; failed=1; }
grep -q 'xvfb-run -a' "$out/stderr" || { echo "no_display: no hint how to run it" >&2; failed=1; }
grep -qi 'qt.qpa\|abort\|core' "$out/stderr" && { echo "no_display: Qt's abort leaked" >&2; failed=1; }
cat "$out/stderr" >&2
exit $failed
