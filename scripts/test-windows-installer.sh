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
#   - the installed bridgemp.exe started in System32 (as a scheduled task starts it) logs into
#     the station folder, and the installed bridgemp-tool.exe works there too; the zip's
#     programs keep the folder they start in; a recorded station folder that cannot be
#     used is named on standard error and in the log;
#   - the installer and the uninstaller refuse to run while bridgemp.exe runs (exit code
#     1618) and leave everything as it was;
#   - /STATION= in Program Files (by its short name too) or in the program folder, or one
#     that cannot be made, fails the installation (exit code 2) with nothing changed; a
#     relative one is made absolute;
#   - two versions one over the other: an older one (this package under a lower version,
#     with a file of its own), then this one, which removes the older one's files through
#     its uninstaller and keeps the station folder, its bridgemp.ini, log.txt and CSV
#     records; the older one again is refused silently (exit code 1638); a repair keeps
#     the station as well;
#   - QuietUninstallString, run as written (by cmd, as deployment tools do), returns when
#     everything is gone, with exit code 0, and keeps the station;
#   - SHA256SUMS names the zip and the installer; the zip's entries are sorted and carry
#     the commit's time, and packing the same build again gives the same zip;
#   - signed with a throwaway certificate (SIGN_CMD, Debian's osslsigncode): every .exe and
#     .dll of the zip, the installer and the uninstaller it writes verify.
#
#   scripts/test-windows-installer.sh
#   BUILD_DIR=... OUT_DIR=... scripts/test-windows-installer.sh
# Prints one line per check and "installer: N passed, M failed"; exits 1 when one failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" windows-package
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
# Runs a Windows command line through cmd as it is written (as a deployment tool runs
# one) and prints its whole exit code (Wine hands only its low 8 bits to Linux).
win_rc() {
  printf '@%s\r\n@echo %%errorlevel%%\r\n' "$1" >"$drive/exit-code.bat"
  run cmd /c 'C:\exit-code.bat' 2>/dev/null | tr -d '\r' | tail -n 1
}
# A Linux path as Wine's Windows programs name it (drive Z: is the root).
win_path() { local p=${1//\//\\}; echo "Z:$p"; }
# The data of a registry value, as reg query shows it.
registry_value() { run reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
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

# --- the package's files -------------------------------------------------------------------
check "SHA256SUMS names the zip and the installer with their digests" \
  bash -c "cd '$out' && grep -q ' bridgemp-$version-win64.zip\$' SHA256SUMS && grep -q ' bridgemp-$version-setup.exe\$' SHA256SUMS && sha256sum --quiet -c SHA256SUMS"
entries=$(zipinfo -1 "$zip")
check "the zip's entries are in sorted order" test "$entries" = "$(LC_ALL=C sort <<<"$entries")"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
stamp=$(TZ=UTC date -d "@$epoch" +%Y%m%d.%H%M)
times=$(TZ=UTC zipinfo -T "$zip" | awk '$1 ~ /^[-d]/ && NF >= 8 { print substr($7, 1, 13) }' | sort -u)
check "every entry of the zip has the commit's time ($stamp; seen: $(tr '\n' ' ' <<<"$times"))" test "$times" = "$stamp"
again=$work/again
ZIP_ONLY=1 BUILD_DIR="$build" OUT_DIR="$again" "$root/scripts/package-windows.sh" >"$work/again.log" 2>&1
check "packing the same build again gives the same zip" cmp -s "$zip" "$again/bridgemp-$version-win64.zip"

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
quiet=$(registry_value "$uninstall_key" QuietUninstallString)
check "QuietUninstallString runs the uninstaller in place ($quiet)" \
  test "$quiet" = '"C:\Program Files\bridgemp\uninstall.exe" /S _?=C:\Program Files\bridgemp'

# --- the installed programs work in the station folder, however they are started -----------
system32=$drive/windows/system32
(cd "$system32" && run "$program/bridgemp.exe" --simulate 4 >/dev/null 2>&1) &
check "the installed bridgemp.exe started in System32 writes its log into the station folder" \
  wait_for 60 has_line "$station/log.txt" "bridgemp [v$version."
check "... and none into System32" absent "$system32/log.txt"
sleep 3
check "the installed bridgemp.exe started in System32 is still running after its start" bridgemp_running
stop_bridgemp
wait
rm -f "$station/log.txt"
run start "$win_menu\\bridgemp.lnk" --simulate 4 >/dev/null 2>&1
check "bridgemp.exe started from the Start menu writes its log into the station folder" \
  wait_for 60 has_line "$station/log.txt" "bridgemp [v$version."
sleep 3
check "the installed bridgemp.exe is still running after its start" bridgemp_running
bridges=$(cd "$system32" && run "$program/bridgemp-tool.exe" list --sim 4 | tr -d '\r' | grep -c .)
check "the installed bridgemp-tool.exe lists four simulated bridges ($bridges lines)" test "$bridges" -eq 4
(cd "$system32" && run "$program/bridgemp-tool.exe" image-make normal tool-check.bin --chip 0xA002:2:0 >/dev/null 2>&1)
check "the installed bridgemp-tool.exe started in System32 writes a relative path into the station folder" \
  test -f "$station/tool-check.bin" -a ! -e "$system32/tool-check.bin"
rm -f "$station/tool-check.bin"
mkdir -p "$drive/zip-station2"
(cd "$drive/zip-station2" && run "$folder/bridgemp-tool.exe" image-make normal tool-check.bin --chip 0xA002:2:0 >/dev/null 2>&1)
check "the zip's bridgemp-tool.exe keeps its start folder beside an installation" \
  test -f "$drive/zip-station2/tool-check.bin" -a ! -e "$station/tool-check.bin"

# --- refusals while it runs -------------------------------------------------------------------
touch -d '2001-01-01' "$program/bridgemp.exe"
wsetup=$(win_path "$setup")
rc=$(win_rc "\"$wsetup\" /S")
check "setup.exe refuses while bridgemp.exe runs (exit code $rc)" test "$rc" = 1618
check "the refused installer left the program as it was" unchanged_since_2001 "$program/bridgemp.exe"
rc=$(win_rc "$quiet")
check "the uninstaller (QuietUninstallString) refuses while bridgemp.exe runs (exit code $rc)" test "$rc" = 1618
check "the refused uninstaller removed nothing" test -f "$program/bridgemp.exe" -a -f "$menu/bridgemp.lnk"
stop_bridgemp

# --- a recorded station folder that cannot be used ---------------------------------------------
printf 'not a folder\n' >"$drive/not-a-folder"
run reg add 'HKLM\Software\bridgemp' /v StationFolder /t REG_SZ /d 'C:\not-a-folder' /f >/dev/null 2>&1
mkdir -p "$drive/elsewhere"
err=$(cd "$drive/elsewhere" && "$wine" "$program/bridgemp-tool.exe" list --sim 1 </dev/null 2>&1 >/dev/null | tr -d '\r')
check "bridgemp-tool names a recorded station folder it cannot use ($err)" grep -qF 'C:\not-a-folder' <<<"$err"
(cd "$drive/elsewhere" && run "$program/bridgemp.exe" --simulate 4 >/dev/null 2>&1) &
check "bridgemp.exe logs the station folder it cannot use, in the folder it was started in" \
  wait_for 60 has_line "$drive/elsewhere/log.txt" 'C:\not-a-folder'
stop_bridgemp
wait
run reg add 'HKLM\Software\bridgemp' /v StationFolder /t REG_SZ /d 'C:\ProgramData\bridgemp' /f >/dev/null 2>&1
rm -f "$station/log.txt"

# --- station folders the installer refuses ---------------------------------------------------
touch -d '2001-01-01' "$program/bridgemp.exe"
# Program Files by its short name, as this system spells it (Wine's short names are not
# Windows' PROGRA~1).
short=$(run cmd /c 'dir /x C:\' 2>/dev/null | tr -d '\r' | awk '/ Program Files$/ && NF >= 6 { print $(NF - 2) }')
check "Program Files has a short name on this system (C:\\$short)" test -n "$short" -a "$short" != "<DIR>"
for bad in "C:\\$short\\station" 'c:\program files\bridgemp\data\' 'C:\Program Files (x86)\station' 'C:\not-a-folder\station'; do
  rc=$(win_rc "\"$wsetup\" /S /STATION=$bad")
  check "setup.exe /STATION=$bad fails (exit code $rc)" test "$rc" = 2
done
check "the refused installations left the program as it was" unchanged_since_2001 "$program/bridgemp.exe"
check "... and the recorded station folder C:\\ProgramData\\bridgemp" \
  test "$(registry_value 'HKLM\Software\bridgemp' StationFolder)" = 'C:\ProgramData\bridgemp'
check "... and made no folder in Program Files" absent "$drive/Program Files/station"

# --- two versions, one over the other -------------------------------------------------------
# The older version: this package's files under a lower version, with one file of its own.
IFS=. read -r major minor patch <<<"$version"
if [ "${patch:-0}" -gt 0 ]; then older=$major.$minor.$((patch - 1)); else older=0.0.1; fi
old_payload=$work/old-payload
cp -a "$out/bridgemp-$version-win64" "$old_payload"
printf 'a file only the older version has\n' >"$old_payload/older-only.txt"
old_files=$work/old-files.nsh
{
  echo "!macro BRIDGEMP_REMOVE_FILES"
  (cd "$old_payload" && find . -type f | sed 's|^\./||' | sort) | while read -r f; do
    echo "  Delete \"\$INSTDIR\\${f//\//\\}\""
  done
  echo "!macroend"
  echo "!macro BRIDGEMP_REMOVE_DIRS"
  (cd "$old_payload" && find . -mindepth 1 -type d | sed 's|^\./||' | sort -r) | while read -r d; do
    echo "  RMDir \"\$INSTDIR\\${d//\//\\}\""
  done
  echo "!macroend"
} >"$old_files"
old_setup=$work/bridgemp-$older-setup.exe
makensis -V2 -NOCD "-DVERSION=$older" "-DVIVERSION=$older.1" -DCOMPANY=bridgemp -DCOPYRIGHT=bridgemp \
  "-DPAYLOAD=$old_payload" "-DFILES=$old_files" "-DOUTFILE=$old_setup" \
  "-DICON=$root/src/resources/icon_src/flash_drive.ico" "$root/scripts/package-windows/bridgemp.nsi" \
  >"$work/makensis-old.log" 2>&1
check "an older installer ($older) is made from this package" test -f "$old_setup"
win_rc "$quiet" >/dev/null
run "$old_setup" /S
rc=$?
check "the older version $older installs (exit code $rc)" test "$rc" -eq 0 -a -f "$program/older-only.txt"
mkdir -p "$station/csv_log"
printf '[General]\nTsVersion=2\n; planted by the installer test\n' >"$station/bridgemp.ini"
printf 'Serial,Result\nVX+000001,PASS\n' >"$station/csv_log/VX+000001.csv"
printf 'an earlier run\n' >>"$station/log.txt"
planted=$(sums)
log_before=$(sha256sum "$station/log.txt")
run "$setup" /S
rc=$?
check "setup.exe /S upgrades $older to $version (exit code $rc)" test "$rc" -eq 0
check "the upgrade removed the older version's own file" absent "$program/older-only.txt"
check "the upgrade put the program in place, with its uninstaller" \
  test -f "$program/bridgemp.exe" -a -f "$program/uninstall.exe"
check "the uninstall entry names version $version" uninstall_entry
check "the upgrade kept the station folder C:\\ProgramData\\bridgemp" \
  test "$(registry_value 'HKLM\Software\bridgemp' StationFolder)" = 'C:\ProgramData\bridgemp'
check "the upgrade left the Start menu entries" test -f "$menu/bridgemp.lnk" -a -f "$menu/Uninstall bridgemp.lnk"
check "the upgrade kept the station's bridgemp.ini and CSV records" test "$(sums)" = "$planted"
check "the upgrade kept the station's log.txt" test "$(sha256sum "$station/log.txt")" = "$log_before"
touch -d '2001-01-01' "$program/bridgemp.exe"
rc=$(win_rc "\"$(win_path "$old_setup")\" /S")
check "the older version is refused over the newer one when silent (exit code $rc)" test "$rc" = 1638
check "the refused downgrade left the program as it was" unchanged_since_2001 "$program/bridgemp.exe"
check "... and its version in the uninstall entry" uninstall_entry
run "$setup" /S
rc=$?
check "a repair (the same version again) installs (exit code $rc)" test "$rc" -eq 0
check "the repair put the program in place again" replaced_since_2001 "$program/bridgemp.exe"
check "the repair kept the station folder and its files" \
  test "$(sums)" = "$planted" -a "$(sha256sum "$station/log.txt")" = "$log_before" \
       -a "$(registry_value 'HKLM\Software\bridgemp' StationFolder)" = 'C:\ProgramData\bridgemp'

# --- the silent uninstall, as a deployment tool runs it -----------------------------------
quiet=$(registry_value "$uninstall_key" QuietUninstallString)
rc=$(win_rc "$quiet")
# Nothing is waited for here: when it has returned, it is done. Windows lets the running
# uninstaller move its own file out of the program folder, and the folder goes (exit code
# 0); Wine refuses the move, and the uninstaller's file and folder are left for the next
# restart (exit code 3010, the file in PendingFileRenameOperations).
pending() { run reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations 2>/dev/null | grep -qi 'bridgemp.uninstall\.exe'; }
only_uninstaller_left() { [ "$(cd "$program" 2>/dev/null && find . -mindepth 1)" = "./uninstall.exe" ] && pending; }
check "QuietUninstallString, run as written, returns 0, or 3010 with a restart left to do ($rc)" \
  test "$rc" = 0 -o "$rc" = 3010
if [ "$rc" = 3010 ]; then
  check "when it has returned, only its own file is left in the program folder, for the next restart" only_uninstaller_left
else
  check "when it has returned, the program folder is gone" absent "$program"
fi
check "... and the Start menu entries" absent "$menu"
check "... and its registry entries" no_registry_entries
check "the uninstaller kept the station's bridgemp.ini and CSV records" test "$(sums)" = "$planted"
check "the uninstaller kept the station's log.txt" test "$(sha256sum "$station/log.txt")" = "$log_before"

# --- a relative /STATION= -------------------------------------------------------------------
mkdir -p "$drive/deploy"
(cd "$drive/deploy" && run "$setup" /S '/STATION=line-7')
rc=$?
check "setup.exe /S /STATION=line-7 in C:\\deploy installs (exit code $rc)" test "$rc" -eq 0
check "the relative station folder is made absolute: C:\\deploy\\line-7" \
  test -d "$drive/deploy/line-7" -a "$(registry_value 'HKLM\Software\bridgemp' StationFolder)" = 'C:\deploy\line-7'
win_rc "$quiet" >/dev/null

# --- signed -----------------------------------------------------------------------------------
# A throwaway certificate for code signing, and a SIGN_CMD that signs in place with
# Debian's osslsigncode.
signing=$work/signing
mkdir -p "$signing"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bridgemp installer test" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$signing/key.pem" -out "$signing/cert.pem" >"$signing/openssl.log" 2>&1
{
  echo '#!/usr/bin/env bash'
  echo 'set -e'
  echo "osslsigncode sign -certs '$signing/cert.pem' -key '$signing/key.pem' -n bridgemp -h sha256 -in \"\$1\" -out \"\$1.signed\" >/dev/null"
  echo 'mv -f "$1.signed" "$1"'
} >"$signing/sign.sh"
chmod +x "$signing/sign.sh"
signed=$work/signed
SIGN_CMD="$signing/sign.sh" BUILD_DIR="$build" OUT_DIR="$signed" "$root/scripts/package-windows.sh" \
  >"$signing/package.log" 2>&1
check "the package is made with SIGN_CMD" \
  test -f "$signed/bridgemp-$version-setup.exe" -a -f "$signed/bridgemp-$version-win64.zip"
verify() { osslsigncode verify -CAfile "$signing/cert.pem" -in "$1" >/dev/null 2>&1; }
not_signed=()
count=0
mkdir -p "$signing/zip"
unzip -q "$signed/bridgemp-$version-win64.zip" -d "$signing/zip"
while read -r f; do
  count=$((count + 1))
  verify "$f" || not_signed+=("${f#"$signing/zip/"}")
done < <(find "$signing/zip" -type f \( -iname '*.exe' -o -iname '*.dll' \))
check "every .exe and .dll of the signed zip verifies ($count files; failing: ${not_signed[*]:-none})" \
  test "$count" -gt 0 -a ${#not_signed[@]} -eq 0
check "the signed installer verifies" verify "$signed/bridgemp-$version-setup.exe"
run "$signed/bridgemp-$version-setup.exe" /S
check "the uninstaller the signed installer writes verifies" verify "$program/uninstall.exe"
check "the programs it installs verify" verify "$program/bridgemp.exe"
win_rc "$quiet" >/dev/null

echo "installer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
