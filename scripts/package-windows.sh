#!/usr/bin/env bash
# Packages the Windows build of scripts/cross-windows.sh (with Qt for Windows) for stations:
#   bridgemp-<version>-win64/        a folder that runs where it is unpacked: bridgemp.exe,
#                                    bridgemp-tool.exe, the Qt DLLs and plugins they load
#                                    (the SQL drivers of SQLite and PostgreSQL, libpq.dll), the
#                                    mingw-w64 runtime DLLs and a qt.conf that keeps Qt to
#                                    this folder
#   bridgemp-<version>-win64.zip     that folder
#   bridgemp-<version>-setup.exe     the NSIS installer (scripts/package-windows/bridgemp.nsi)
#   SHA256SUMS                       the digests of the zip and the installer
# all in <build>/package/. Builds the two programs first when they are missing or old.
#
# The zip is reproducible: its entries in sorted order, every file with the time of the
# commit the sources are at (SOURCE_DATE_EPOCH when set) and the same permissions, no
# extra fields; the PE headers of the programs and DLLs carry the same time. Two packagings
# of one build give the same bytes (unsigned).
#
# Signing: when SIGN_CMD is set, it is a command that gets a file's path as its last
# argument and signs that file in place (Authenticode). Every .exe and .dll of the
# package is signed with it before the zip is made, and so are the installer and the
# uninstaller inside it (NSIS's !finalize and !uninstfinalize). A failed signing fails
# the package.
#
#   scripts/package-windows.sh
#   BUILD_DIR=... OUT_DIR=... scripts/package-windows.sh
#   SIGN_CMD=/path/to/sign.sh scripts/package-windows.sh   # sign.sh FILE signs FILE
#   ZIP_ONLY=1 scripts/package-windows.sh        # the folder and the zip, no installer
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build-windows}")
out=$(realpath -m "${OUT_DIR:-$build/package}")
triple=x86_64-w64-mingw32
started=$(date +%s)

say() { echo "package-windows: $*"; }
die() { echo "package-windows: error: $*" >&2; exit 1; }

"$root/scripts/setup.sh" windows-package
cache=$("$root/scripts/qt-windows.sh" --ready) ||
  die "no Qt for Windows in $cache; run scripts/qt-windows.sh first"
"$root/scripts/qt-windows-psql.sh" --ready >/dev/null ||
  die "no PostgreSQL driver for Qt for Windows in $cache; run scripts/qt-windows-psql.sh first"
[ -f "$build/CMakeCache.txt" ] && grep -qx 'BRIDGEMP_GUI:BOOL=ON' "$build/CMakeCache.txt" ||
  die "$build is no Windows build with the window; run scripts/cross-windows.sh first"
cmake --build "$build" --target bridgemp bridgemp-tool >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
build_number=$(sed -n 's/^BRIDGEMP_BUILD_NUMBER:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] && [ -n "$build_number" ] || die "$build/CMakeCache.txt names no version"
company=$(sed -n 's/^BRIDGEMP_COMPANY:STRING=//p' "$build/CMakeCache.txt")
copyright=$(sed -n 's/^BRIDGEMP_COPYRIGHT:STRING=//p' "$build/CMakeCache.txt")
name=bridgemp-$version-win64
stage=$out/$name
rm -rf "$stage" "$out/$name.zip" "$out/bridgemp-$version-setup.exe" "$out/SHA256SUMS" "$out/sign.log" "$out/sign-hook.sh"
mkdir -p "$stage"

cp "$build/src/bridgemp.exe" "$build/tools/bridgemp-tool.exe" "$stage/"
# One C++ runtime per process: the Qt programs use the runtime DLLs Qt's DLLs use.
for exe in bridgemp.exe bridgemp-tool.exe; do
  imported=$($triple-objdump -p "$stage/$exe")
  grep -qiF 'DLL Name: libstdc++-6.dll' <<<"$imported" ||
    die "$exe has the C++ runtime linked in, while Qt's DLLs use libstdc++-6.dll"
done
# The plugins Qt loads for the window: the Windows platform, the Windows Vista style that
# Qt uses on Windows, the ICO reader for the window's icon (the PNG reader is built into Qt
# itself), and the SQLite driver for the station's records when the program links Qt SQL.
plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll imageformats/qico.dll)
for p in "${plugins[@]}"; do
  mkdir -p "$stage/$(dirname "$p")"
  cp "$cache/plugins/$p" "$stage/$p"
done

# The DLLs a program or DLL imports, by name, from its import table.
imports() {
  $triple-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'
}
# Where the DLLs of ours come from: Qt, libpq (the add-on of scripts/qt-windows-psql.sh),
# then the compiler's runtime. Any other import is one of Windows' own (KERNEL32.dll,
# USER32.dll, ...).
runtime_dirs=("$cache/bin" "$cache/postgresql/bin")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  f=$($triple-g++-posix -print-file-name="$dll")
  [ -f "$f" ] || die "the mingw-w64 toolchain has no $dll"
  runtime_dirs+=("$(dirname "$f")")
done
# Windows finds DLLs whatever the case of their names (qsqlpsql.dll imports "LIBPQ.dll");
# a DLL is copied under its own file name.
find_dll() {
  local d
  for d in "${runtime_dirs[@]}"; do
    [ -f "$d/$1" ] && { echo "$d/$1"; return 0; }
    [ -f "$d/${1,,}" ] && { echo "$d/${1,,}"; return 0; }
  done
  return 1
}
# Every DLL the given programs and plugins need, and the DLLs those need, beside the
# programs.
declare -A seen=()
copy_imports() {
  local queue=("$@") file dll key src
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
      key=${dll,,}
      [ -n "${seen[$key]:-}" ] && continue
      seen[$key]=1
      if src=$(find_dll "$dll"); then
        cp "$src" "$stage/${src##*/}"
        queue+=("$stage/${src##*/}")
      fi
    done < <(imports "$file")
  done
}
queue=("$stage/bridgemp.exe" "$stage/bridgemp-tool.exe")
for p in "${plugins[@]}"; do queue+=("$stage/$p"); done
copy_imports "${queue[@]}"
# The SQL drivers go along when the program uses Qt SQL: SQLite for the station journal,
# PostgreSQL (with libpq.dll) for the line database.
if [ -f "$stage/Qt5Sql.dll" ]; then
  mkdir -p "$stage/sqldrivers"
  cp "$cache/plugins/sqldrivers/qsqlite.dll" "$cache/plugins/sqldrivers/qsqlpsql.dll" "$stage/sqldrivers/"
  copy_imports "$stage/sqldrivers/qsqlite.dll" "$stage/sqldrivers/qsqlpsql.dll"
  [ -f "$stage/libpq.dll" ] || die "the package lacks libpq.dll, which the PostgreSQL driver loads"
fi
for f in Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll libstdc++-6.dll libwinpthread-1.dll; do
  [ -f "$stage/$f" ] || die "the package lacks $f"
done

# Qt finds its plugins below the program's folder and nowhere else (not in the folder
# its build was made for).
printf '[Paths]\nPrefix = .\nPlugins = .\n' >"$stage/qt.conf"
# The time of every file of the package, the PE headers' time stamps included: the commit's.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)}
[ -n "$epoch" ] || die "no commit time for the package's files (not a git clone); set SOURCE_DATE_EPOCH"
# Smaller files: no symbols. strip writes a new time stamp into each PE header, the time
# SOURCE_DATE_EPOCH names.
SOURCE_DATE_EPOCH=$epoch $triple-strip --strip-unneeded "$stage"/*.exe "$stage"/*.dll "$stage"/*/*.dll

# The signing hook, as a script that the installer's build can call too.
sign_hook=""
if [ -n "${SIGN_CMD:-}" ]; then
  sign_hook=$out/sign-hook.sh
  printf '#!/usr/bin/env bash\n# Signs the file $1 in place with SIGN_CMD (scripts/package-windows.sh).\nset -e\n%s "$1"\n' \
    "$SIGN_CMD" >"$sign_hook"
  chmod +x "$sign_hook"
  while read -r f; do
    "$sign_hook" "$f" >>"$out/sign.log" 2>&1 || { cat "$out/sign.log" >&2; die "SIGN_CMD failed on $f"; }
  done < <(find "$stage" -type f \( -iname '*.exe' -o -iname '*.dll' \) | LC_ALL=C sort)
  say "signed $(find "$stage" -type f \( -iname '*.exe' -o -iname '*.dll' \) | wc -l) programs and DLLs with SIGN_CMD"
fi

# The zip: sorted entries, the commit's time on every file, fixed permissions, no extra
# fields (-X), times in UTC (zip stores local times).
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
find "$stage" -exec touch -h -d "@$epoch" {} +
(cd "$out" && rm -f "$name.zip" &&
  find "$name" | LC_ALL=C sort | TZ=UTC zip -q -X -9 -@ "$name.zip")
say "$out/$name.zip ($(du -k "$out/$name.zip" | cut -f1) KiB)"
if [ -n "${ZIP_ONLY:-}" ]; then
  exit 0
fi

# The installer: the payload is the staged folder; the generated include removes exactly
# its files on upgrade and uninstall.
files=$out/files.nsh
{
  echo "; Generated by scripts/package-windows.sh: the files of $name."
  echo "!macro BRIDGEMP_REMOVE_FILES"
  (cd "$stage" && find . -type f | sed 's|^\./||' | sort) | while read -r f; do
    echo "  Delete \"\$INSTDIR\\${f//\//\\}\""
  done
  echo "!macroend"
  echo "!macro BRIDGEMP_REMOVE_DIRS"
  (cd "$stage" && find . -mindepth 1 -type d | sed 's|^\./||' | sort -r) | while read -r d; do
    echo "  RMDir \"\$INSTDIR\\${d//\//\\}\""
  done
  echo "!macroend"
} >"$files"
setup=$out/bridgemp-$version-setup.exe
makensis -V2 -NOCD \
  "-DVERSION=$version" "-DVIVERSION=$version.$build_number" \
  "-DCOMPANY=${company:-bridgemp}" "-DCOPYRIGHT=${copyright:-bridgemp}" \
  "-DPAYLOAD=$stage" "-DFILES=$files" "-DOUTFILE=$setup" ${sign_hook:+"-DSIGN_HOOK=$sign_hook"} \
  "-DICON=$root/src/resources/icon_src/flash_drive.ico" \
  "$root/scripts/package-windows/bridgemp.nsi" >"$out/makensis.log" 2>&1 ||
  { cat "$out/makensis.log" >&2; die "makensis failed"; }
say "$setup ($(du -k "$setup" | cut -f1) KiB)"
(cd "$out" && sha256sum "$name.zip" "$(basename "$setup")" >SHA256SUMS)
say "$out/SHA256SUMS"
say "took $(( $(date +%s) - started )) s"
