#!/usr/bin/env bash
# Builds the Qt-free libraries (bridge, opal, platform core, the Windows backend, the
# simulator and the simulated bus), their tests and bridgemp-tool for 64-bit Windows with
# mingw-w64, and runs the tests under Wine.
#
#   scripts/cross-windows.sh            # build into ./build-windows and run the tests
#   BUILD_DIR=... JOBS=... scripts/cross-windows.sh
#
# Wine runs in a throwaway prefix below the build folder; the console programs need no
# display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-windows}
jobs=${JOBS:-$(nproc)}
started=$(date +%s)

"$root/scripts/setup.sh"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DBRIDGEMP_GUI=OFF -DBRIDGEMP_BENCH=OFF -DBRIDGEMP_WERROR=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)

# A prefix of our own, made once per build folder; one Wine server for all the tests.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installers
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver64 || command -v wineserver)
# One server for the whole run, started before anything else of Wine: a server that is
# already running (left over from an interrupted run, or started by wineboot) would make
# it refuse.
mkdir -p "$WINEPREFIX"
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p 60
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
fi
# Start Wine's own services (services.exe, plugplay, ...) now, with nothing of ours open:
# started by the first test they would inherit that test's output pipe and keep it open,
# and CTest would wait for the end of the output until its time-out.
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
echo "cross-windows: build $((built - started)) s, tests $(( $(date +%s) - built )) s"
