#!/usr/bin/env bash
# Tests the Windows package of scripts/package-windows.sh under Wine, in a fresh prefix of
# its own (no display needed; the window runs on Qt's offscreen platform):
#   - the zip's folder runs where it is unpacked: bridgemp-tool and the window start with
#     nothing but that folder (no Qt on Wine's PATH, no plugin path);
#   - bridgemp-<version>-setup.exe /S installs the program, the Start menu entries (bridgemp
#     starts in the station folder), the uninstaller and its registry entries, and makes
#     the station folder outside Program Files;
#   - the installed bridgemp.exe --simulate 4, started from its Start menu entry, runs and
#     writes its log into the station folder; the installed bridgemp-tool finds four
#     simulated bridges;
#   - the installer and the uninstaller refuse to run while bridgemp.exe runs (exit code 2)
#     and leave everything as it was;
#   - an upgrade over an existing station keeps its bridgemp.ini, log.txt and CSV records,
#     and so does the silent uninstall, which removes the program, its Start menu entries
#     and its registry entries.
#
#   scripts/test-windows-installer.sh
#   BUILD_DIR=... OUT_DIR=... scripts/test-windows-installer.sh
# Prints one line per check and "installer: N passed, M failed"; exits 1 when one failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build-windows}")
out=$(realpath -m "${OUT_DIR:-$build/package}")

die() { echo "test-windows-installer: error: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null)
[ -n "$version" ] || die "$build is no configured build; run scripts/cross-windows.sh first"
zip=$out/bridgemp-$version-win64.zip
setup=$out/bridgemp-$version-setup.exe
[ -f "$zip" ] && [ -f "$setup" ] || die "no package in $out; run scripts/package-windows.sh first"

work=$build/installer-test
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY QT_PLUGIN_PATH WINEPATH
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver64 || command -v wineserver)
mkdir -p "$WINEPREFIX"
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p 60
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

drive=$WINEPREFIX/drive_c
program=$drive/Program\ Files/bridgemp
station=$drive/ProgramData/bridgemp
menu=$drive/ProgramData/Microsoft/Windows/Start\ Menu/Programs/bridgemp
win_menu='C:\ProgramData\Microsoft\Windows\Start Menu\Programs\bridgemp'

passed=0
failed=0
check() {   # check DESCRIPTION command...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
    passed=$((passed + 1))
  else
    echo "FAIL $what"
    failed=$((failed + 1))
  fi
}
run() { "$wine" "$@" </dev/null 2>>"$work/wine-stderr.log"; }
# Waits up to $1 seconds for a command to succeed.
wait_for() {
  local limit=$1
  shift
  local t
  for ((t = 0; t < limit * 4; t++)); do
    "$@" && return 0
    sleep 0.25
  done
  return 1
}
has_line() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }
absent() { [ ! -e "$1" ]; }
registry_has() { run reg query "$1" /v "$2" 2>/dev/null | grep -qF -- "$3"; }
registry_lacks() { ! run reg query "$1" >/dev/null 2>&1; }
sums() { (cd "$station" && find . -type f ! -name log.txt -print0 | sort -z | xargs -0 sha256sum); }
# A bridgemp.exe of this prefix is running (Wine's processes keep WINEPREFIX and show the
# Windows program's command line).
bridgemp_running() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -q 'bridgemp\.exe' && return 0
  done
  return 1
}
bridgemp_stopped() { ! bridgemp_running; }
stop_bridgemp() { run taskkill /f /im bridgemp.exe >/dev/null 2>&1; wait_for 20 bridgemp_stopped; }
unchanged_since_2001() { [ "$(stat -c %Y "$1")" = "$(date -d 2001-01-01 +%s)" ]; }
replaced_since_2001() { [ -f "$1" ] && ! unchanged_since_2001 "$1"; }
station_is_empty() { [ -d "$station" ] && [ -z "$(ls -A "$station")" ]; }
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\bridgemp'
uninstall_entry() { registry_has "$uninstall_key" DisplayVersion "$version" && registry_has "$uninstall_key" UninstallString 'uninstall.exe'; }
no_registry_entries() { registry_lacks "$uninstall_key" && registry_lacks 'HKLM\Software\bridgemp'; }
link_names() {   # link_names LINK TARGET FOLDER: the shortcut starts TARGET in FOLDER
  local text
  text=$(strings -el "$1")
  grep -qxF "$3" <<<"$text" && grep -qF "$2" <<<"$text"
}

# --- the zip: a folder that runs where it is unpacked ------------------------------------
unzipped=$drive/unzipped
mkdir -p "$unzipped" "$drive/zip-station"
unzip -q "$zip" -d "$unzipped"
folder=$unzipped/bridgemp-$version-win64
check "the zip unpacks to bridgemp-$version-win64 with both programs and qt.conf" \
  test -f "$folder/bridgemp.exe" -a -f "$folder/bridgemp-tool.exe" -a -f "$folder/qt.conf" -a -f "$folder/platforms/qwindows.dll"
version_line=$(cd "$drive/zip-station" && run "$folder/bridgemp-tool.exe" --version | tr -d '\r' | head -n 1)
check "the unpacked bridgemp-tool.exe runs (--version: $version_line)" grep -qF "$version" <<<"$version_line"
bridges=$(cd "$drive/zip-station" && run "$folder/bridgemp-tool.exe" list --sim 4 | tr -d '\r' | grep -c .)
check "the unpacked bridgemp-tool.exe lists four simulated bridges ($bridges lines)" test "$bridges" -eq 4
(cd "$drive/zip-station" && run "$folder/bridgemp.exe" --simulate 4 >/dev/null 2>&1) &
check "the unpacked bridgemp.exe starts and writes its log into its working directory" \
  wait_for 60 has_line "$drive/zip-station/log.txt" "bridgemp [v$version."
sleep 3
check "the unpacked bridgemp.exe is still running after its start" bridgemp_running
stop_bridgemp
wait

# --- a fresh installation ----------------------------------------------------------------------
run "$setup" /S
rc=$?
check "setup.exe /S installs (exit code $rc)" test "$rc" -eq 0
check "the program folder has both programs, the Qt DLLs, the plugins, qt.conf and the uninstaller" \
  test -f "$program/bridgemp.exe" -a -f "$program/bridgemp-tool.exe" -a -f "$program/Qt5Widgets.dll" \
       -a -f "$program/platforms/qwindows.dll" -a -f "$program/styles/qwindowsvistastyle.dll" \
       -a -f "$program/imageformats/qico.dll" -a -f "$program/qt.conf" -a -f "$program/uninstall.exe"
check "the program folder has the line database's driver (sqldrivers/qsqlpsql.dll, libpq.dll)" \
  test -f "$program/sqldrivers/qsqlpsql.dll" -a -f "$program/libpq.dll"
check "the station folder C:\\ProgramData\\bridgemp is made, empty" station_is_empty
check "the Start menu has bridgemp, the station folder and the uninstaller" \
  test -f "$menu/bridgemp.lnk" -a -f "$menu/Station folder.lnk" -a -f "$menu/Uninstall bridgemp.lnk"
check "the bridgemp entry starts C:\\Program Files\\bridgemp\\bridgemp.exe in C:\\ProgramData\\bridgemp" \
  link_names "$menu/bridgemp.lnk" 'C:\Program Files\bridgemp\bridgemp.exe' 'C:\ProgramData\bridgemp'
check "the uninstall entry names version $version and the uninstaller" uninstall_entry

# --- the installed program, started from its Start menu entry ------------------------------
run start "$win_menu\\bridgemp.lnk" --simulate 4 >/dev/null 2>&1
check "bridgemp.exe started from the Start menu writes its log into the station folder" \
  wait_for 60 has_line "$station/log.txt" "bridgemp [v$version."
sleep 3
check "the installed bridgemp.exe is still running after its start" bridgemp_running
bridges=$(cd "$station" && run "$program/bridgemp-tool.exe" list --sim 4 | tr -d '\r' | grep -c .)
check "the installed bridgemp-tool.exe lists four simulated bridges ($bridges lines)" test "$bridges" -eq 4

# --- refusals while it runs -------------------------------------------------------------------
touch -d '2001-01-01' "$program/bridgemp.exe"
run "$setup" /S
rc=$?
check "setup.exe refuses while bridgemp.exe runs (exit code $rc)" test "$rc" -eq 2
check "the refused installer left the program as it was" unchanged_since_2001 "$program/bridgemp.exe"
# In place (_?=), so that its exit code is the uninstaller's own; the folder by its short
# name, as NSIS takes the rest of the command line as it is.
run "$program/uninstall.exe" /S '_?=C:\PROGRA~1\bridgemp'
rc=$?
check "the uninstaller refuses while bridgemp.exe runs (exit code $rc)" test "$rc" -eq 2
check "the refused uninstaller removed nothing" test -f "$program/bridgemp.exe" -a -f "$menu/bridgemp.lnk"
stop_bridgemp

# --- an upgrade over a station in use -------------------------------------------------------
mkdir -p "$station/csv_log"
printf '[General]\nTsVersion=2\n; planted by the installer test\n' >"$station/bridgemp.ini"
printf 'Serial,Result\nVX+000001,PASS\n' >"$station/csv_log/VX+000001.csv"
printf 'an earlier run\n' >>"$station/log.txt"
planted=$(sums)
log_before=$(sha256sum "$station/log.txt")
run "$setup" /S
rc=$?
check "setup.exe /S upgrades over the installation (exit code $rc)" test "$rc" -eq 0
check "the upgrade put the program in place again" replaced_since_2001 "$program/bridgemp.exe"
check "the upgrade kept the station's bridgemp.ini and CSV records" test "$(sums)" = "$planted"
check "the upgrade kept the station's log.txt" test "$(sha256sum "$station/log.txt")" = "$log_before"

# --- the silent uninstall -------------------------------------------------------------------
run "$program/uninstall.exe" /S
rc=$?
check "uninstall.exe /S starts (exit code $rc)" test "$rc" -eq 0
# The uninstaller runs on from a copy of itself; it has finished when the program folder,
# the Start menu entries and the registry entries are gone (or after a minute).
uninstalled() { absent "$program" && absent "$menu" && no_registry_entries; }
wait_for 60 uninstalled
check "the uninstaller removed the program folder" absent "$program"
check "the uninstaller removed the Start menu entries" absent "$menu"
check "the uninstaller removed its registry entries" no_registry_entries
check "the uninstaller kept the station's bridgemp.ini and CSV records" test "$(sums)" = "$planted"
check "the uninstaller kept the station's log.txt" test "$(sha256sum "$station/log.txt")" = "$log_before"

echo "installer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
