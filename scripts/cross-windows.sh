#!/usr/bin/env bash
# Builds bridgemp for 64-bit Windows with mingw-w64 and runs its tests under Wine.
#
# With Qt for Windows (the cache of scripts/qt-windows.sh, complete with its stamp): the
# whole program, the window bridgemp.exe (its manifest, icon and Windows hot-plug path
# included), bridgemp-tool and every test program, the Qt ones too; then the package
# (scripts/package-windows.sh), the installer's test (scripts/test-windows-installer.sh) and
# two Windows stations of the package beside a Linux station on one line database
# (scripts/windows-line-stations.sh). Qt's PostgreSQL driver comes from the add-on of the Qt
# cache (scripts/qt-windows-psql.sh, built here once when it is missing); the line tests
# run under Wine against a Linux PostgreSQL server this script starts on 127.0.0.1.
# Without it: one line says so, and the Qt-free libraries (bridge, opal, platform core,
# the Windows backend, the simulator and the simulated bus), their tests and bridgemp-tool's
# Qt-free part are built and tested.
#
#   scripts/cross-windows.sh            # build into ./build-windows and run the tests
#   BUILD_DIR=... JOBS=... scripts/cross-windows.sh
#   BRIDGEMP_QT_WINDOWS_CACHE=... scripts/cross-windows.sh   # another Qt for Windows
#
# Wine runs in a throwaway prefix below the build folder; nothing needs a display (the Qt
# tests use the offscreen platform).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build-windows}")
jobs=${JOBS:-$(nproc)}
started=$(date +%s)

"$root/scripts/setup.sh"

gui=OFF
qt_args=()
if cache=$("$root/scripts/qt-windows.sh" --ready); then
  gui=ON
  # libpq and Qt's QPSQL driver, an add-on to the cache (about a minute, once).
  JOBS=$jobs "$root/scripts/qt-windows-psql.sh"
  qt_args=(-DCMAKE_PREFIX_PATH="$cache;$cache/postgresql" -DOPENSSL_ROOT_DIR="$cache/openssl")
  echo "cross-windows: Qt for Windows in $cache: building the whole program and its package"
else
  echo "cross-windows: no Qt for Windows in $cache (scripts/qt-windows.sh builds it): the Qt-free libraries, their tests and bridgemp-tool only"
fi

launcher=()
# Paths below the clone count relative to the build folder, so that clones in other
# folders share the cache (as scripts/build.sh does).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O2, as the Linux build: at -O3 g++ 12 reports a write past the end inside Qt's inlined
# QVector growth that is not there (-Wstringop-overflow).
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DBRIDGEMP_GUI=$gui -DBRIDGEMP_BENCH=OFF -DBRIDGEMP_WERROR=ON \
  "${qt_args[@]}" "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)

# The line tests under Wine reach a Linux PostgreSQL server of this run on 127.0.0.1
# (BRIDGEMP_TEST_LINE_SERVER; each test program makes a database of its own there).
. "$root/scripts/line-server.sh"
if [ "$gui" = ON ]; then
  trap line_server_stop EXIT
  line_server_start "$build/line-server"
  export BRIDGEMP_TEST_LINE_SERVER=$LINE_SERVER_URL
fi

# A prefix of our own, made once per build folder; one Wine server for all the tests.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installers, and no menu entries of the host made for Windows programs.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver64 || command -v wineserver)
# One server for the whole run, started before anything else of Wine: a server that is
# already running (left over from an interrupted run, or started by wineboot) would make
# it refuse.
mkdir -p "$WINEPREFIX"
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p 60
trap '"$wineserver" -k >/dev/null 2>&1 || true; line_server_stop' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
fi
# Start Wine's own services (services.exe, plugplay, ...) now, with nothing of ours open:
# started by the first test they would inherit that test's output pipe and keep it open,
# and CTest would wait for the end of the output until its time-out.
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

# The test cases known to fail under Wine in the build with the window are left out, by
# name, and said so (tests/windows-known-failures.txt names each with its reason).
if [ "$gui" = ON ]; then
  known=$(sed -e 's/#.*//' "$root/tests/windows-known-failures.txt" | awk 'NF { print $1 }')
  if [ -n "$known" ]; then
    export GTEST_FILTER="-$(paste -sd: <<<"$known")"
    echo "cross-windows: $(wc -l <<<"$known") test cases known to fail under Wine are left out" \
         "(tests/windows-known-failures.txt):"
    sed 's/^/  /' <<<"$known"
  fi
fi
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)
tested=$(date +%s)
"$wineserver" -k >/dev/null 2>&1 || true
line_server_stop
trap - EXIT
unset BRIDGEMP_TEST_LINE_SERVER

packaged=$tested
if [ "$gui" = ON ]; then
  BUILD_DIR="$build" "$root/scripts/package-windows.sh"
  packaged=$(date +%s)
  BUILD_DIR="$build" "$root/scripts/test-windows-installer.sh"
  installed=$(date +%s)
  BUILD_DIR="$build" JOBS=$jobs "$root/scripts/windows-line-stations.sh"
fi
finished=$(date +%s)
if [ "$gui" = ON ]; then
  echo "cross-windows: build $((built - started)) s, tests $((tested - built)) s," \
       "package $((packaged - tested)) s, installer test $((installed - packaged)) s," \
       "line stations $((finished - installed)) s"
else
  echo "cross-windows: build $((built - started)) s, tests $((tested - built)) s"
fi
