#!/usr/bin/env bash
# Sets up the machine, builds bridgemp and starts it in ./run (its working directory,
# where it keeps bridgemp.ini, log.txt and csv_log). Without a display it runs under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
mkdir -p "$root/run"
cd "$root/run"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a "${BUILD_DIR:-$root/build}/src/bridgemp" "$@"
fi
exec "${BUILD_DIR:-$root/build}/src/bridgemp" "$@"
