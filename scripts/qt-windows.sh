#!/usr/bin/env bash
# Builds Qt 5 for 64-bit Windows with Debian's mingw-w64 (posix thread model) from Debian's
# own source package qtbase-opensource-src, at the Qt version of the Linux build
# (qtbase5-dev), together with the two C libraries the window needs on Windows:
#   - SQLite, from Debian's sqlite3 source package, linked statically into Qt's QSQLITE
#     driver (the station journal);
#   - OpenSSL's libcrypto (and libssl), from Debian's openssl source package, as static
#     libraries for the UI-lock cipher (EVP AES-256-CBC).
#
#   scripts/qt-windows.sh                  # build once; later runs return at once
#   BRIDGEMP_QT_WINDOWS_CACHE=/some/dir scripts/qt-windows.sh
#   JOBS=2 KEEP_WORK=1 scripts/qt-windows.sh
#   scripts/qt-windows.sh --ready          # prints the cache folder; exit 0 when it is
#                                          # complete, 1 when not (builds nothing)
#   scripts/qt-windows.sh --rebuild        # builds it again (the complete cache stays in
#                                          # use until the new one replaces it)
#
# Everything goes to a cache outside the clone, keyed by the Qt version:
#   /var/cache/bridgemp/qt-<version>-mingw64/     (or $BRIDGEMP_QT_WINDOWS_CACHE)
#     bin/qmake, moc, rcc, uic (Linux programs)  bin/*.dll (Qt for Windows)
#     lib/cmake/Qt5*/   plugins/{platforms,styles,sqldrivers,...}/   mkspecs/
#     sqlite3/{include,lib}   openssl/{include,lib}   BUILDINFO
# The cache is complete only when its stamp file is there: the build installs into a
# temporary folder beside the final one, writes the stamp last and renames the folder
# into place, so an interrupted or failed run never leaves a cache a later run trusts.
# An interrupted or failed run keeps its work tree, and the next run of the same recipe
# and Qt version resumes it: the sources it unpacked, SQLite and OpenSSL when they were
# done, Qt's configure when it was done, and Qt's make where it stopped.
# A complete cache whose SQLite, OpenSSL or Qt is older than Debian's current source
# package is named, with the way to build it again (--rebuild); it stays in use.
# Sources, downloads and build trees live in scratch folders beside the cache, never in
# the clone. Build commands run under nice, since the build takes a while (about
# 35 minutes on 2 cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
started=$(date +%s)

# Bump when the build recipe changes in a way that makes an older cache unfit.
recipe=1
triple=x86_64-w64-mingw32

say() { echo "qt-windows: $*"; }
die() { echo "qt-windows: error: $*" >&2; exit 1; }
elapsed() {
  local s=$(( $(date +%s) - started ))
  printf '%d min %02d s' $((s / 60)) $((s % 60))
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# apt_get: apt-get that waits while another apt run holds apt's locks.
. "$root/scripts/apt.sh"

# --- which Qt ------------------------------------------------------------------------

qt_debver=$(dpkg-query -W -f='${Version}' qtbase5-dev 2>/dev/null || true)
apt_version() {
  apt-cache show --no-all-versions qtbase5-dev 2>/dev/null | awk '/^Version: / && v == "" { v = $2 } END { print v }'
}
if [ -z "$qt_debver" ]; then
  qt_debver=$(apt_version)
fi
if [ -z "$qt_debver" ] && [ "${1:-}" != "--ready" ]; then
  # A fresh machine (before scripts/setup.sh) has no package lists yet.
  say "apt knows no qtbase5-dev yet; updating apt's lists"
  apt_get update -qq
  qt_debver=$(apt_version)
fi
[ -n "$qt_debver" ] || die "cannot tell the Qt version: qtbase5-dev is neither installed nor known to apt"
qt_ver=${qt_debver#*:}          # no epoch
qt_ver=${qt_ver%%[-+~]*}        # upstream version only, e.g. 5.15.8

cache=${BRIDGEMP_QT_WINDOWS_CACHE:-/var/cache/bridgemp/qt-$qt_ver-mingw64}
cache=${cache%/}
stamp_name=.bridgemp-qt-windows.stamp
stamp=$cache/$stamp_name

cache_ready() {
  [ -f "$stamp" ] && grep -qx "recipe=$recipe" "$stamp"
}

# --ready: the question the other Windows scripts ask, answered by the same test the
# build uses, so that no script trusts a cache this one would rebuild.
# The parts of a complete cache that are older than the source package apt knows now
# (apt's deb-src lists; nothing when it has none): one "name built current" line each.
stale_parts() {
  local name built pkg current
  while IFS='=' read -r name built; do
    case "$name" in
      recipe|"") continue ;;
      qt) pkg=qtbase-opensource-src ;;
      *) pkg=$name ;;
    esac
    current=$(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1)
    [ -n "$current" ] || continue
    if dpkg --compare-versions "$built" lt "$current"; then
      echo "$name $built $current"
    fi
  done <"$stamp"
}
say_stale() {
  local parts
  parts=$(stale_parts)
  [ -n "$parts" ] || return 0
  while read -r name built current; do
    echo "qt-windows: $cache was built with $name $built; Debian's source is now $current" >&2
  done <<<"$parts"
  echo "qt-windows: it stays in use; scripts/qt-windows.sh --rebuild builds it again" >&2
}

rebuild=""
case "${1:-}" in
  "") ;;
  --ready)
    echo "$cache"
    cache_ready || exit 1
    say_stale
    exit 0 ;;
  --rebuild) rebuild=1 ;;
  *) die "usage: scripts/qt-windows.sh [--ready | --rebuild]" ;;
esac

if cache_ready && [ -z "$rebuild" ]; then
  say "Qt $qt_ver for Windows is ready in $cache (nothing to do)"
  say_stale
  exit 0
fi

parent=$(dirname "$cache")
name=$(basename "$cache")
if ! mkdir -p "$parent" 2>/dev/null || [ ! -w "$parent" ]; then
  die "cannot write the cache folder $parent; run as root, or choose a folder you can write with BRIDGEMP_QT_WINDOWS_CACHE=/some/dir/qt-$qt_ver-mingw64"
fi
downloads=$parent/.downloads       # apt-get source files; apt checks their hashes
work=$parent/.$name.work           # sources and build trees of this run
tmp=$parent/.$name.tmp.$$          # the cache-to-be, renamed into place at the end

# One build at a time per cache: a second run waits for the first and then finds its
# stamp.
exec 9>"$parent/.$name.lock"
if ! flock -n 9; then
  say "another build of $cache is running; waiting for it"
  flock 9
fi
if cache_ready && [ -z "$rebuild" ]; then
  say "Qt $qt_ver for Windows is ready in $cache (built by the run we waited for)"
  exit 0
fi

# Leftovers of interrupted runs: a temporary cache, or a cache folder without its stamp
# (or from an older recipe), are never trusted. A work tree of this recipe and Qt version
# is resumed; any other goes.
for old in "$parent/.$name.tmp."* "$parent/.$name.old."*; do
  [ -e "$old" ] || continue
  say "removing the leftover $old of an earlier run"
  rm -rf "$old"
done
work_key="recipe=$recipe qt=$qt_debver"
resume=""
if [ -e "$work" ]; then
  if [ -f "$work/sources" ] && [ "$(sed -n 's/^key=//p' "$work/sources")" = "$work_key" ]; then
    resume=1
    say "resuming the build in $work (its sources and the steps it finished)"
  else
    say "removing the work tree $work of an earlier run (another recipe or Qt version)"
    rm -rf "$work"
  fi
fi
if [ -e "$cache" ] && ! cache_ready; then
  say "removing $cache: it has no stamp of this recipe (unfinished or outdated)"
  rm -rf "$cache"
fi

cleanup() {
  local rc=$?
  rm -rf "$tmp"
  if [ $rc -ne 0 ]; then
    say "failed after $(elapsed); logs, sources and finished steps are kept in $work (the next run resumes from them)"
  fi
}
# done_step NAME: the step finished in an earlier run of this work tree; mark_step NAME
# records that it finished.
done_step() { [ -f "$work/done.$1" ]; }
mark_step() { touch "$work/done.$1"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# --- packages -------------------------------------------------------------------------

packages=(
  dpkg-dev build-essential make perl python3 tcl
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
)
missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
command -v flock >/dev/null || die "flock (util-linux) is missing"

# --- source packages --------------------------------------------------------------------

# deb-src entries, and fetch_source (scripts/debian-source.sh).
. "$root/scripts/debian-source.sh"
ensure_debsrc qtbase-opensource-src
mkdir -p "$downloads" "$work/src"

say "building Qt $qt_ver ($qt_debver) for Windows into $cache"
if [ -n "$resume" ]; then
  qt_src=$(sed -n 's/^qt_src=//p' "$work/sources")
  sqlite_src=$(sed -n 's/^sqlite_src=//p' "$work/sources")
  openssl_src=$(sed -n 's/^openssl_src=//p' "$work/sources")
else
  say "fetching sources into $downloads"
  qt_src=$(fetch_source qtbase-opensource-src "$qt_debver")
  sqlite_src=$(fetch_source sqlite3 "$(dpkg-query -W -f='${Version}' libsqlite3-0 2>/dev/null || true)")
  openssl_src=$(fetch_source openssl "$(dpkg-query -W -f='${Version}' libssl3 2>/dev/null || true)")
  printf 'key=%s\nqt_src=%s\nsqlite_src=%s\nopenssl_src=%s\n' "$work_key" "$qt_src" "$sqlite_src" "$openssl_src" \
    >"$work/sources"
fi
src_version() { dpkg-parsechangelog -l "$1/debian/changelog" -S Version; }
qt_srcver=$(src_version "$qt_src")
sqlite_srcver=$(src_version "$sqlite_src")
openssl_srcver=$(src_version "$openssl_src")
case "$qt_srcver" in
  *:$qt_ver[-+~]*|$qt_ver[-+~]*) ;;
  *) die "the qtbase source apt gave is $qt_srcver, not Qt $qt_ver" ;;
esac
say "sources: qtbase $qt_srcver, sqlite3 $sqlite_srcver, openssl $openssl_srcver"

deps=$work/deps                   # SQLite and OpenSSL for Windows, copied into the cache
log=$work/logs
mkdir -p "$deps" "$log"
run_logged() {                    # run_logged NAME command...: quiet unless it fails
  local name=$1; shift
  if ! nice -n 19 "$@" >"$log/$name.log" 2>&1; then
    tail -n 40 "$log/$name.log" >&2
    die "$name failed (whole log: $log/$name.log)"
  fi
}

# --- SQLite -------------------------------------------------------------------------------

# A static libsqlite3 for the QSQLITE driver. SQLite's own build makes the amalgamation
# (sqlite3.c, sqlite3.h) with programs of the build machine and Tcl; its autoconf cross
# build mixes up build and target programs, so the amalgamation is then compiled for
# Windows here. sqlite3.c picks its Windows layer by itself (_WIN32).
if done_step sqlite; then
  say "SQLite $sqlite_srcver for Windows: done in an earlier run"
else
say "building SQLite $sqlite_srcver for Windows"
sqlite_defines=(
  -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
  -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE
  -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_OMIT_LOAD_EXTENSION
)
mkdir -p "$work/build-sqlite" "$deps/sqlite3/include" "$deps/sqlite3/lib"
(
  cd "$work/build-sqlite"
  run_logged sqlite-configure "$sqlite_src/configure" --disable-tcl --disable-readline --disable-editline
  run_logged sqlite-amalgamation make sqlite3.c sqlite3.h
  run_logged sqlite-compile $triple-gcc-posix -O2 "${sqlite_defines[@]}" -c sqlite3.c -o sqlite3.o
  rm -f libsqlite3.a
  run_logged sqlite-archive $triple-ar rcs libsqlite3.a sqlite3.o
  cp libsqlite3.a "$deps/sqlite3/lib/"
  cp sqlite3.h "$deps/sqlite3/include/"
  cp "$sqlite_src/src/sqlite3ext.h" "$deps/sqlite3/include/" 2>/dev/null || true
)
[ -f "$deps/sqlite3/lib/libsqlite3.a" ] && [ -f "$deps/sqlite3/include/sqlite3.h" ] ||
  die "SQLite's install has no libsqlite3.a or sqlite3.h"
mark_step sqlite
fi

# --- OpenSSL ------------------------------------------------------------------------------

# Static libcrypto and libssl with OpenSSL's own mingw64 target; no programs, tests or
# manuals.
if done_step openssl; then
  say "OpenSSL $openssl_srcver for Windows: done in an earlier run"
else
say "building OpenSSL $openssl_srcver for Windows"
(
  cd "$openssl_src"
  run_logged openssl-configure ./Configure mingw64 \
    --cross-compile-prefix=$triple- CC=gcc-posix CXX=g++-posix \
    --prefix="$deps/openssl" --libdir=lib --openssldir="$deps/openssl/ssl" \
    no-shared no-tests
  run_logged openssl-make make -j "$jobs" build_libs
  run_logged openssl-install make install_dev
)
[ -f "$deps/openssl/lib/libcrypto.a" ] && [ -f "$deps/openssl/include/openssl/evp.h" ] ||
  die "OpenSSL's install has no libcrypto.a or openssl/evp.h"
mark_step openssl
fi

# --- Qt -------------------------------------------------------------------------------------

# The win32-g++ mkspec names the compilers as CROSS_COMPILE + gcc/g++; Debian's mingw has
# two thread models side by side, and the posix one (std::thread, std::mutex) is the one
# the project builds with. The mkspec in the unpacked source is pointed at it.
qmake_conf=$qt_src/mkspecs/win32-g++/qmake.conf
if ! grep -q 'gcc-posix' "$qmake_conf"; then
  sed -i 's/^load(qt_config)$/\
# bridgemp: the compilers of Debian'"'"'s mingw-w64 with the posix thread model.\
QMAKE_CC         = $${CROSS_COMPILE}gcc-posix\
QMAKE_CXX        = $${CROSS_COMPILE}g++-posix\
QMAKE_LINK       = $${CROSS_COMPILE}g++-posix\
QMAKE_LINK_C     = $${CROSS_COMPILE}gcc-posix\
\
&/' "$qmake_conf"
  grep -q 'gcc-posix' "$qmake_conf" || die "could not point $qmake_conf at the posix compilers"
fi

qt_build=$work/build-qt
stage=$work/stage
mkdir -p "$qt_build"
configure_args=(
  -xplatform win32-g++ -device-option CROSS_COMPILE=$triple-
  -prefix "$cache"
  -opensource -confirm-license -release -shared -no-pch
  -nomake examples -nomake tests
  -no-opengl -no-dbus -no-icu -no-pkg-config -no-direct2d
  -no-feature-tabletevent
  -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz
  -sql-sqlite -system-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql -no-sql-db2
  -no-sql-ibase -no-sql-oci -no-sql-tds -no-sql-sqlite2
  -no-openssl
  SQLITE_PREFIX="$deps/sqlite3"
)
if done_step qt-configure; then
  say "Qt's configure: done in an earlier run"
else
  say "configuring Qt: configure ${configure_args[*]}"
  (
    cd "$qt_build"
    run_logged qt-configure "$qt_src/configure" "${configure_args[@]}"
  )
  mark_step qt-configure
fi
if [ -n "$resume" ]; then
  say "building Qt with $jobs jobs, on from where the earlier run stopped; log: $log/qt-make.log"
else
  say "building Qt with $jobs jobs (about 35 minutes on 2 cores); log: $log/qt-make.log"
fi
( cd "$qt_build" && run_logged qt-make make -j "$jobs" )
say "installing Qt"
rm -rf "$stage"
( cd "$qt_build" && run_logged qt-install make install INSTALL_ROOT="$stage" )

# --- the cache ------------------------------------------------------------------------------

# Qt was configured for the final folder and installed below the staging root; its files
# move to the temporary folder beside the final one, then the two libraries join them.
[ -x "$stage$cache/bin/qmake" ] || die "Qt's install has no bin/qmake"
mkdir -p "$parent"
mv "$stage$cache" "$tmp"
cp -a "$deps/sqlite3" "$tmp/sqlite3"
cp -a "$deps/openssl" "$tmp/openssl"
rm -rf "$tmp/openssl/ssl"

for f in bin/Qt5Core.dll bin/Qt5Gui.dll bin/Qt5Widgets.dll bin/Qt5Sql.dll bin/Qt5Test.dll \
         plugins/platforms/qwindows.dll plugins/platforms/qoffscreen.dll \
         plugins/sqldrivers/qsqlite.dll lib/cmake/Qt5/Qt5Config.cmake \
         openssl/lib/libcrypto.a sqlite3/lib/libsqlite3.a; do
  [ -e "$tmp/$f" ] || die "the finished tree lacks $f"
done

took=$(( $(date +%s) - started ))
{
  echo "Qt $qt_ver for Windows (x86_64, mingw-w64 posix threads), built by scripts/qt-windows.sh"
  echo "qtbase source: $qt_srcver"
  echo "sqlite3 source: $sqlite_srcver (static, in sqlite3/, linked into plugins/sqldrivers/qsqlite.dll)"
  echo "openssl source: $openssl_srcver (static libcrypto and libssl, in openssl/)"
  echo "compiler: $($triple-g++-posix --version | sed -n 1p)"
  echo "configure: ${configure_args[*]}"
  echo "built: $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $((took / 60)) min $((took % 60)) s"
} >"$tmp/BUILDINFO"
{
  echo "recipe=$recipe"
  echo "qt=$qt_srcver"
  echo "sqlite3=$sqlite_srcver"
  echo "openssl=$openssl_srcver"
} >"$tmp/$stamp_name"
if [ -e "$cache" ]; then
  # --rebuild: the complete cache in use until now steps aside for the new one.
  old=$parent/.$name.old.$$
  mv "$cache" "$old"
  mv "$tmp" "$cache"
  rm -rf "$old"
else
  mv "$tmp" "$cache"
fi

if [ -z "${KEEP_WORK:-}" ]; then
  rm -rf "$work"
fi
say "Qt $qt_ver for Windows is in $cache"
say "  CMake: -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_PREFIX_PATH=$cache -DOPENSSL_ROOT_DIR=$cache/openssl"
say "build took $(elapsed)"
