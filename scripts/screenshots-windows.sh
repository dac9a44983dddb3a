#!/usr/bin/env bash
# Takes the README's Windows screenshots (docs/screenshots/windows-*.png) the way an operator
# meets the program: installs the package with its installer (setup.exe /S) in a fresh Wine
# prefix, prepares the demo station (scripts/demo-station.sh, with the installed
# bridgemp-tool.exe) in the station folder the installer made, and starts the installed
# bridgemp.exe --simulate 4 there, in a Wine desktop on a virtual X display (Xvfb). The
# window searches at start; F6, typed with xdotool, updates the four simulated bridges;
# ImageMagick photographs the desktop after the search, during the update and after it.
#
#   scripts/screenshots-windows.sh          # after scripts/cross-windows.sh (with Qt)
#   BUILD_DIR=... SHOTS_DIR=... scripts/screenshots-windows.sh
#
# The font: Qt's windows on Windows use the system's dialog font, "MS Shell Dlg 2", which
# Windows maps to Tahoma. Wine maps it to Tahoma too, but has no Tahoma of its own in a new
# prefix and falls back to a serif. Debian's fonts-wine (setup.sh's group
# windows-screenshots) brings Wine's Tahoma, which goes into the prefix's font folder, so
# the pictures show the font a station shows.
# At two scales of the screen (SCALES, "100 150" unless set): 100 % (Wine's LogPixels
# 96) gives docs/screenshots/windows-0*.png, 150 % (LogPixels 144, a desktop 1.5 times as
# large, so the window has the same room) windows-150-0*.png. The window scales itself
# (Qt's high-DPI scaling, per-monitor DPI awareness in its manifest).
# Not part of any test command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build-windows}")
out=$(realpath -m "${OUT_DIR:-$build/package}")
shots=$(realpath -m "${SHOTS_DIR:-$root/docs/screenshots}")
scales=${SCALES:-100 150}

die() { echo "screenshots-windows: error: $*" >&2; exit 1; }

"$root/scripts/setup.sh" windows-screenshots
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null)
[ -n "$version" ] || die "$build is no configured build; run scripts/cross-windows.sh first"
setup=$out/bridgemp-$version-setup.exe
[ -f "$setup" ] || BUILD_DIR="$build" OUT_DIR="$out" "$root/scripts/package-windows.sh"

work=$build/screenshots-windows
rm -rf "$work"
mkdir -p "$work" "$shots"
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver64 || command -v wineserver)

# bridgemp-tool.exe for demo-station.sh: the build machine's paths become Wine's (drive Z:
# is the machine's root), and the answers lose their carriage returns.
cat >"$work/bridgemp-tool" <<EOF
#!/usr/bin/env bash
args=()
for a in "\$@"; do
  if [[ \$a == /* ]]; then a="Z:\${a//\\//\\\\}"; fi
  args+=("\$a")
done
"$wine" "\$WINEPREFIX/drive_c/Program Files/bridgemp/bridgemp-tool.exe" "\${args[@]}" </dev/null | tr -d '\\r'
EOF
chmod +x "$work/bridgemp-tool"

# Everything of Wine runs inside one virtual display, started by xvfb-run: inner.sh SCALE
# WIDTH HEIGHT PREFIX.
cat >"$work/inner.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
scale=\$1 width=\$2 height=\$3
if [ "\$scale" = 100 ]; then names=windows; else names=windows-\$scale; fi
export WINEPREFIX="\$4" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset QT_QPA_PLATFORM QT_PLUGIN_PATH WINEPATH
mkdir -p "\$WINEPREFIX"
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p 60
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
"$wine" wineboot </dev/null >/dev/null 2>&1 || true
# The screen's scale: Wine's dots per inch (96 is 100 %), for the user and the machine.
dpi=\$((96 * scale / 100))
"$wine" reg add 'HKCU\\Control Panel\\Desktop' /v LogPixels /t REG_DWORD /d \$dpi /f </dev/null >/dev/null 2>&1
"$wine" reg add 'HKLM\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts' /v LogPixels /t REG_DWORD /d \$dpi /f </dev/null >/dev/null 2>&1
# The station's font: Tahoma, Wine's own (fonts-wine), in the prefix's font folder where
# Wine's font loader finds it, and Marlett for the caption buttons of Wine's desktop.
for font in tahoma.ttf tahomabd.ttf marlett.ttf; do
  cp "/usr/share/wine/fonts/\$font" "\$WINEPREFIX/drive_c/windows/Fonts/"
done
"$wine" "$setup" /S </dev/null
station="\$WINEPREFIX/drive_c/ProgramData/bridgemp"
[ -d "\$station" ] || { echo "screenshots-windows: the installer made no station folder" >&2; exit 1; }
"$root/scripts/demo-station.sh" "\$station" "$work/bridgemp-tool"

shot() { sleep 1; import -window root "$shots/\$names-\$1"; echo "$shots/\$names-\$1"; }
waitlog() {   # waitlog TEXT SECONDS
  local t
  for ((t = 0; t < \$2 * 4; t++)); do
    grep -qF -- "\$1" "\$station/log.txt" 2>/dev/null && return 0
    sleep 0.25
  done
  echo "screenshots-windows: log.txt never said \"\$1\"" >&2
  return 1
}

# The installed program in its station folder, as its Start menu entry starts it.
cd "\$station"
"$wine" explorer /desktop=bridgemp,\${width}x\${height} 'C:\\Program Files\\bridgemp\\bridgemp.exe' --simulate 4 \
  </dev/null >"$work/bridgemp.out" 2>&1 &
waitlog "bridgemp [v$version." 60
desktop=""
for ((t = 0; t < 120; t++)); do
  desktop=\$(xdotool search --name 'bridgemp - Wine desktop' 2>/dev/null | head -n 1) && [ -n "\$desktop" ] && break
  sleep 0.25
done
[ -n "\$desktop" ] || { echo "screenshots-windows: no Wine desktop window" >&2; exit 1; }
# Maximised, as on a station: the window's system menu (Alt+Space), "Maximize" (x).
sleep 3
xdotool windowfocus --sync "\$desktop" key alt+space
sleep 1
xdotool key x
# The search at start and the information query of the four bridges.
sleep 10
shot 01-search.png
# F6: update all devices.
xdotool windowfocus --sync "\$desktop" key F6
sleep 6
shot 02-update.png
waitlog "Total=4 " 180
sleep 2
shot 03-result.png
"$wine" taskkill /f /im bridgemp.exe >/dev/null 2>&1 || true
EOF
chmod +x "$work/inner.sh"
for scale in $scales; do
  width=$((1600 * scale / 100))
  height=$((900 * scale / 100))
  xvfb-run -a -s "-screen 0 ${width}x${height}x24" "$work/inner.sh" "$scale" "$width" "$height" "$work/prefix-$scale"
done
