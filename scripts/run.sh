#!/usr/bin/env bash
# Installs what is missing, builds Kestrava and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "Kestrava is built (build/bin/kestrava) but cannot start: it is a desktop program and no display is set (DISPLAY and WAYLAND_DISPLAY are empty)." >&2
  echo "Start it from a desktop session, or in a virtual one: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi
exec build/bin/kestrava "$@"
