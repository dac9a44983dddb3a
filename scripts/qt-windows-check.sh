#!/usr/bin/env bash
# Checks the Qt for Windows cache that scripts/qt-windows.sh made: cross-builds the small
# program in scripts/qt-windows-check/ with CMake and cmake/mingw-w64-x86_64.cmake
# (find_package of Qt5 Core, Gui, Widgets, Sql and Test, and of OpenSSL), puts the Qt
# DLLs, plugins and mingw runtime DLLs beside it, and runs it under Wine twice: with the
# offscreen platform plugin, and with the windows platform plugin on a virtual X display
# (Xvfb). The program shows a window, uses QSQLITE and OpenSSL's AES-256-CBC, then quits.
#
#   scripts/qt-windows-check.sh
#   SCREENSHOT=/tmp/qt-windows.png scripts/qt-windows-check.sh   # also photograph the window
#   BUILD_DIR=... BRIDGEMP_QT_WINDOWS_CACHE=... scripts/qt-windows-check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-qt-windows-check}
triple=x86_64-w64-mingw32

die() { echo "qt-windows-check: error: $*" >&2; exit 1; }

# The same cache as scripts/qt-windows.sh: keyed by the Qt version of the Linux build.
qt_debver=$(dpkg-query -W -f='${Version}' qtbase5-dev 2>/dev/null || true)
[ -n "$qt_debver" ] || die "qtbase5-dev is not installed (scripts/setup.sh installs it)"
qt_ver=${qt_debver#*:}
qt_ver=${qt_ver%%[-+~]*}
cache=${BRIDGEMP_QT_WINDOWS_CACHE:-/var/cache/bridgemp/qt-$qt_ver-mingw64}
cache=${cache%/}
[ -f "$cache/.bridgemp-qt-windows.stamp" ] ||
  die "no finished Qt for Windows in $cache; run scripts/qt-windows.sh first"

for p in xvfb-run wine; do
  command -v "$p" >/dev/null || die "$p is missing (scripts/setup.sh installs it)"
done
if [ -n "${SCREENSHOT:-}" ]; then
  command -v import >/dev/null || die "SCREENSHOT needs ImageMagick's import (apt-get install imagemagick)"
fi

mkdir -p "$build"
cmake -S "$root/scripts/qt-windows-check" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$cache" -DOPENSSL_ROOT_DIR="$cache/openssl" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; die "CMake could not configure the check program"; }
cmake --build "$build"

# What a Windows station gets beside the program: the Qt DLLs it links, the plugins Qt
# loads from the program's folder, and the compiler's runtime DLLs (Qt's DLLs need them).
app=$build/app
rm -rf "$app"
mkdir -p "$app/platforms" "$app/styles" "$app/sqldrivers" "$app/imageformats"
cp "$build/qt-windows-check.exe" "$app/"
for m in Core Gui Widgets Sql Test; do cp "$cache/bin/Qt5$m.dll" "$app/"; done
cp "$cache/plugins/platforms/qwindows.dll" "$cache/plugins/platforms/qoffscreen.dll" "$app/platforms/"
cp "$cache/plugins/styles/"*.dll "$app/styles/"
cp "$cache/plugins/sqldrivers/qsqlite.dll" "$app/sqldrivers/"
cp "$cache/plugins/imageformats/"*.dll "$app/imageformats/"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  f=$($triple-g++-posix -print-file-name="$dll")
  [ -f "$f" ] || die "the mingw toolchain has no $dll"
  cp "$f" "$app/"
done

# Wine in a prefix of its own below the build folder, without Mono or Gecko.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver64 || command -v wineserver)
mkdir -p "$WINEPREFIX"

# Everything of Wine runs inside one virtual display, started by xvfb-run.
inner=$build/run-under-xvfb.sh
cat >"$inner" <<EOF
#!/usr/bin/env bash
set -uo pipefail
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p 30
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
[ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
"$wine" wineboot </dev/null >/dev/null 2>&1 || true
cd "$app"
rc=0
echo "--- offscreen platform plugin"
"$wine" qt-windows-check.exe -platform offscreen </dev/null || rc=1
echo "--- windows platform plugin on display \$DISPLAY"
if [ -n "${SCREENSHOT:-}" ]; then
  "$wine" qt-windows-check.exe -platform windows --stay 6000 </dev/null &
  pid=\$!
  sleep 4
  import -window root "${SCREENSHOT:-}" || rc=1
  wait \$pid || rc=1
else
  "$wine" qt-windows-check.exe -platform windows </dev/null || rc=1
fi
exit \$rc
EOF
chmod +x "$inner"
if xvfb-run -a -s "-screen 0 800x600x24" "$inner"; then
  echo "qt-windows-check: Qt for Windows in $cache works${SCREENSHOT:+ (screenshot: $SCREENSHOT)}"
else
  die "the check program failed under Wine"
fi
