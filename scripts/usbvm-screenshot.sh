#!/usr/bin/env bash
# Takes docs/screenshots/usbvm-result.png: the window after an update of the four bridges
# of tests/usbvm/four-bridges.json on a real USB bus (the guest of scripts/usb-vm.sh).
# Inside the guest a demo station folder is made (scripts/demo-station.sh) and
# bridgemp-screenshots drives the window on the system's own backend (offscreen): the
# first search, an update with golden and normal firmware and parameter page, the
# restarts followed through the kernel's uevents; the picture after the update is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ "${1:-}" = --guest ]; then
  build=$2
  station=/root/station
  "$root/scripts/demo-station.sh" "$station" "$build/tools/bridgemp-tool" > /dev/null
  cd "$station"
  QT_QPA_PLATFORM=offscreen "$build/src/bridgemp-screenshots" --out "$BRIDGEMP_USBVM_RESULTS"
  exit 0
fi
"$root/scripts/setup.sh" usbvm
"$root/scripts/build.sh"
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
cd "$root"
"$root/scripts/usb-vm.sh" --build "$build" --timeout 400 \
  --gadgets "$root/tests/usbvm/four-bridges.json" --results "$shots" \
  -- bash "$root/scripts/usbvm-screenshot.sh" --guest "$build"
mkdir -p "$root/docs/screenshots"
cp "$shots/03-result.png" "$root/docs/screenshots/usbvm-result.png"
echo "$root/docs/screenshots/usbvm-result.png"
