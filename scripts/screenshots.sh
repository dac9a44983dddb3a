#!/usr/bin/env bash
# Takes the README's screenshots (docs/screenshots/*.png): builds bridgemp, prepares a demo
# station folder and runs the window under Xvfb on the demo scenario (four simulated
# bridges, one of which fails its firmware write), driven from inside the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
station=$(mktemp -d)
trap 'rm -rf "$station"' EXIT
"$root/scripts/demo-station.sh" "$station" "$build/tools/bridgemp-tool"
mkdir -p "$root/docs/screenshots"
cd "$station"
xvfb-run -a -s "-screen 0 1920x1080x24" \
  "$build/src/bridgemp-screenshots" --out "$root/docs/screenshots" \
  --sim-scenario "$root/examples/demo-station.json"
