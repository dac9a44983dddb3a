#!/usr/bin/env bash
# Makes the yield report's screenshot (docs/screenshots/report.png): three simulated
# stations of a line run the production sequence a few times each into one journal, the
# report is made from it, and headless Chromium (Debian's package) renders the page.
#
#   scripts/report-screenshot.sh          # after scripts/build.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
tool=$build/tools/bridgemp-tool
"$root/scripts/setup.sh" report-screenshot
chromium=$(command -v chromium || command -v chromium-browser)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$tool" image-make normal normal.bin --chip 0xA002:2:0 --version 2.4.1 >/dev/null
"$tool" image-make golden golden.bin --chip 0xA002:2:0 --version 1.0.9 >/dev/null
"$tool" image-make normal normal-old.bin --chip 0xA002:2:0 --version 2.3.7 >/dev/null
printf 'VID = 0x1234\nPID = 0x5678\nPRODUCT = "QX5840"\nSERIAL = "LINE+0100"\n' > product.cfg
# Each station's boards carry chip unique ids of their own (0xA0000001.. for station A).
for s in A B C; do
  sed -E "s/\"at\": \"0:([0-9])\"/\"at\": \"0:\1\", \"uuid\": \"0x${s}000000\1\"/" \
    "$root/scripts/report-demo/line.json" > "line-$s.json"
done

run() {  # station letter, firmware image
  "$tool" update --sim-scenario "line-$1.json" --parallel --steps fw,golden,pg --fw "$2" --golden golden.bin \
    --cfg product.cfg --station "Station $1" --boot-wait 2 --json >/dev/null 2>&1 || true
}
# A first pass on every station, then a second run of station A's and B's boards (their
# failed units again, as a line retests them).
run A normal.bin
run B normal.bin
run C normal-old.bin
run A normal.bin
run B normal.bin
"$tool" --version >/dev/null
"$tool" report --html report.html

mkdir -p "$root/docs/screenshots"
"$chromium" --headless=new --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
  --window-size=1280,2000 --screenshot="$root/docs/screenshots/report.png" "file://$work/report.html" >/dev/null 2>&1
echo "report-screenshot: docs/screenshots/report.png"
