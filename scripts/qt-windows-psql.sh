#!/usr/bin/env bash
# The PostgreSQL driver for Qt for Windows, the line database's way in on a Windows
# station: an add-on to the cache of scripts/qt-windows.sh, built on that cache and
# never rebuilding it.
#   - libpq alone (the client library, as libpq.dll), cross-built with mingw-w64 from
#     Debian's own PostgreSQL source package (the one of the machine's libpq5), with the
#     cache's static OpenSSL inside for TLS;
#   - Qt's QPSQL driver (plugins/sqldrivers/qsqlpsql.dll), from Debian's qtbase source of
#     the cache's Qt, built with the cache's own qmake.
#
#   scripts/qt-windows-psql.sh            # build once; later runs return at once
#   JOBS=2 KEEP_WORK=1 scripts/qt-windows-psql.sh
#   scripts/qt-windows-psql.sh --ready    # prints the Qt cache folder; exit 0 when Qt and
#                                         # the add-on are both complete (builds nothing)
#
# Its files, in the Qt cache beside Qt's own (BRIDGEMP_QT_WINDOWS_CACHE chooses another
# cache, as for scripts/qt-windows.sh):
#   postgresql/bin/libpq.dll  postgresql/lib/libpq.a (import library)
#   postgresql/lib/pkgconfig/libpq.pc  postgresql/include/  postgresql/BUILDINFO
#   plugins/sqldrivers/qsqlpsql.dll  lib/cmake/Qt5Sql/Qt5Sql_QPSQLDriverPlugin.cmake
#   .bridgemp-qt-windows-psql.stamp  (written last: the add-on is complete only with it)
# A Qt cache rebuilt by scripts/qt-windows.sh is a new folder without the stamp, and the
# next run builds the add-on again. Sources and build trees live in a scratch folder
# beside the cache. About 3 minutes on 4 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
started=$(date +%s)

# Bump when the recipe changes in a way that makes an add-on built before unfit.
recipe=1
triple=x86_64-w64-mingw32

say() { echo "qt-windows-psql: $*"; }
die() { echo "qt-windows-psql: error: $*" >&2; exit 1; }
elapsed() {
  local s=$(( $(date +%s) - started ))
  printf '%d min %02d s' $((s / 60)) $((s % 60))
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
. "$root/scripts/apt.sh"

mode=${1:-}
case "$mode" in
  ""|--ready) ;;
  *) die "usage: scripts/qt-windows-psql.sh [--ready]" ;;
esac

qt_ready=0
cache=$("$root/scripts/qt-windows.sh" --ready) || qt_ready=1
stamp_name=.bridgemp-qt-windows-psql.stamp
stamp=$cache/$stamp_name
addon_ready() {
  [ -f "$stamp" ] && grep -qx "recipe=$recipe" "$stamp"
}
if [ "$mode" = --ready ]; then
  echo "$cache"
  [ $qt_ready -eq 0 ] && addon_ready
  exit
fi
[ $qt_ready -eq 0 ] || die "no Qt for Windows in $cache; scripts/qt-windows.sh builds it first"
if addon_ready; then
  say "the PostgreSQL driver for Qt for Windows is ready in $cache (nothing to do)"
  exit 0
fi

parent=$(dirname "$cache")
name=$(basename "$cache")
[ -w "$cache" ] || die "cannot write the cache folder $cache; run as root, or as the user who built it"
downloads=$parent/.downloads
work=$parent/.$name-psql.work

exec 9>"$parent/.$name-psql.lock"
if ! flock -n 9; then
  say "another build of the add-on is running; waiting for it"
  flock 9
fi
if addon_ready; then
  say "the PostgreSQL driver for Qt for Windows is ready in $cache (built by the run we waited for)"
  exit 0
fi

# The add-on's own files in the cache; an earlier run that stopped before its stamp may
# have left some, and they are replaced.
addon_files=(postgresql plugins/sqldrivers/qsqlpsql.dll lib/cmake/Qt5Sql/Qt5Sql_QPSQLDriverPlugin.cmake)
for f in "${addon_files[@]}"; do
  if [ -e "$cache/$f" ]; then
    say "removing $cache/$f of an unfinished earlier run"
    rm -rf "${cache:?}/$f"
  fi
done
if [ -e "$work" ]; then
  say "removing the work tree $work of an earlier run"
  rm -rf "$work"
fi

cleanup() {
  local rc=$?
  if [ $rc -ne 0 ]; then
    say "failed after $(elapsed); logs and sources are kept in $work (removed by the next run)"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# --- packages -------------------------------------------------------------------------

packages=(
  dpkg-dev build-essential make perl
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

# --- sources ----------------------------------------------------------------------------

# PostgreSQL: the source package of the machine's own libpq5 at its version (the Linux
# build's libpq), else the one apt knows.
pg_pkg=$(dpkg-query -W -f='${source:Package}' libpq5 2>/dev/null || true)
pg_want=$(dpkg-query -W -f='${source:Version}' libpq5 2>/dev/null || true)
if [ -z "$pg_pkg" ]; then
  pg_pkg=$(apt-cache show --no-all-versions libpq5 2>/dev/null |
           awk '/^Source: / && p == "" { p = $2 } END { print p }')
  pg_want=""
fi
[ -n "$pg_pkg" ] || die "cannot tell PostgreSQL's source package: libpq5 is neither installed nor known to apt"
# Qt: the very qtbase source the cache was built from, as its stamp names it.
qt_srcver=$(sed -n 's/^qt=//p' "$cache/.bridgemp-qt-windows.stamp")
openssl_srcver=$(sed -n 's/^openssl=//p' "$cache/.bridgemp-qt-windows.stamp")
[ -n "$qt_srcver" ] || die "the stamp of $cache names no qtbase source"
[ -f "$cache/openssl/lib/libssl.a" ] && [ -f "$cache/openssl/include/openssl/ssl.h" ] ||
  die "$cache has no static OpenSSL (openssl/lib/libssl.a, openssl/include)"

. "$root/scripts/debian-source.sh"
ensure_debsrc "$pg_pkg"
mkdir -p "$work"
say "building the PostgreSQL driver for Qt for Windows into $cache"
say "fetching sources into $downloads"
pg_src=$(fetch_source "$pg_pkg" "$pg_want")
qt_src=$(fetch_source qtbase-opensource-src "$qt_srcver")
src_version() { dpkg-parsechangelog -l "$1/debian/changelog" -S Version; }
pg_srcver=$(src_version "$pg_src")
[ "$(src_version "$qt_src")" = "$qt_srcver" ] ||
  die "apt gave qtbase $(src_version "$qt_src"), not $qt_srcver of the cache"
say "sources: $pg_pkg $pg_srcver, qtbase $qt_srcver"

log=$work/logs
stage=$work/stage                 # make install's root; the cache's paths below it
mkdir -p "$log"
run_logged() {                    # run_logged NAME command...: quiet unless it fails
  local name=$1; shift
  if ! nice -n 19 "$@" >"$log/$name.log" 2>&1; then
    tail -n 40 "$log/$name.log" >&2
    die "$name failed (whole log: $log/$name.log)"
  fi
}

# --- libpq ------------------------------------------------------------------------------

# PostgreSQL's own mingw support; only what libpq needs is built: the generated headers,
# the two internal libraries it links (src/common, src/port) and libpq itself. OpenSSL is
# linked statically into libpq.dll, with the Windows libraries it calls; no readline,
# zlib, ICU, LDAP or GSSAPI (none of them is used by a client's connection here).
say "building libpq $pg_srcver for Windows"
pg=$cache/postgresql
pg_build=$work/build-libpq
mkdir -p "$pg_build"
(
  cd "$pg_build"
  run_logged libpq-configure "$pg_src/configure" --host=$triple CC=$triple-gcc-posix \
    --prefix="$pg" --with-openssl \
    --without-readline --without-zlib --without-icu --without-ldap --without-gssapi \
    CPPFLAGS="-I$cache/openssl/include" LDFLAGS="-L$cache/openssl/lib" \
    LIBS="-lws2_32 -lcrypt32 -lgdi32 -luser32 -ladvapi32"
  run_logged libpq-headers make -C src/include
  run_logged libpq-common make -j "$jobs" -C src/common
  run_logged libpq-port make -j "$jobs" -C src/port
  run_logged libpq-make make -j "$jobs" -C src/interfaces/libpq
  run_logged libpq-install-headers make -C src/include install DESTDIR="$stage"
  run_logged libpq-install make -C src/interfaces/libpq install DESTDIR="$stage"
)
pg_stage=$stage$pg
for f in bin/libpq.dll lib/libpq.a lib/pkgconfig/libpq.pc include/libpq-fe.h include/postgres_ext.h \
         include/pg_config_ext.h; do
  [ -e "$pg_stage/$f" ] || die "libpq's install lacks $f"
done
# Only the client's part goes into the cache: no server headers or samples.
find "$pg_stage/include" -mindepth 1 -maxdepth 1 -type d ! -name libpq -exec rm -rf {} +
rm -rf "$pg_stage/share" "$pg_stage/lib/libpq.dll"
# libpq.dll carries OpenSSL and PostgreSQL's internal libraries inside itself: a program
# links the import library alone.
sed -i -e '/^Requires.private:/d' -e '/^Libs.private:/d' "$pg_stage/lib/pkgconfig/libpq.pc"
# It imports nothing but Windows' own DLLs (no OpenSSL or compiler DLL to carry along).
pg_imports=$($triple-objdump -p "$pg_stage/bin/libpq.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
case " ${pg_imports,,}" in
  *" libssl"*|*" libcrypto"*|*" libgcc"*|*" libwinpthread"*|*" libstdc++"*)
    die "libpq.dll imports DLLs that are not Windows' own: $pg_imports" ;;
esac
grep -qx '#define USE_OPENSSL 1' "$pg_build/src/include/pg_config.h" ||
  die "libpq was configured without OpenSSL (see $log/libpq-configure.log)"

# --- QPSQL ------------------------------------------------------------------------------

# qtbase's SQL drivers as a project of their own, configured by the cache's qmake against
# the libpq just built (PSQL_LIBS: libpq's import library, given to qmake rather than in
# the environment, where it would hide PSQL_INCDIR; no pg_config when cross building); only the PostgreSQL driver is made and installed.
say "building Qt's QPSQL driver against $cache"
qt_build=$work/build-sqldrivers
mkdir -p "$qt_build"
(
  cd "$qt_build"
  unset PSQL_LIBS
  run_logged qpsql-configure "$cache/bin/qmake" "$qt_src/src/plugins/sqldrivers/sqldrivers.pro" -- \
    PSQL_INCDIR="$pg_stage/include" PSQL_LIBS="-L$pg_stage/lib -lpq"
  grep -q 'PostgreSQL \.* yes' "$log/qpsql-configure.log" ||
    { tail -n 40 "$log/qpsql-configure.log" >&2; die "qmake found no usable libpq (whole log: $log/qpsql-configure.log)"; }
  run_logged qpsql-make make -j "$jobs" sub-psql
  run_logged qpsql-install make -C psql install INSTALL_ROOT="$stage"
)
plugin=$stage$cache/plugins/sqldrivers/qsqlpsql.dll
cmake_file=$stage$cache/lib/cmake/Qt5Sql/Qt5Sql_QPSQLDriverPlugin.cmake
[ -f "$plugin" ] || die "the QPSQL driver's install has no plugins/sqldrivers/qsqlpsql.dll"
$triple-objdump -p "$plugin" | grep -qi 'DLL Name: libpq.dll' || die "qsqlpsql.dll does not load libpq.dll"

# --- into the cache ---------------------------------------------------------------------

took=$(( $(date +%s) - started ))
{
  echo "The PostgreSQL driver for Qt for Windows, built by scripts/qt-windows-psql.sh on $cache"
  echo "libpq source: $pg_pkg $pg_srcver (libpq.dll, OpenSSL $openssl_srcver linked statically)"
  echo "qtbase source: $qt_srcver (plugins/sqldrivers/qsqlpsql.dll)"
  echo "compiler: $($triple-gcc-posix --version | sed -n 1p)"
  echo "built: $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $((took / 60)) min $((took % 60)) s"
} >"$pg_stage/BUILDINFO"
cp -a "$pg_stage" "$cache/postgresql"
mkdir -p "$cache/plugins/sqldrivers"
cp "$plugin" "$cache/plugins/sqldrivers/qsqlpsql.dll"
if [ -f "$cmake_file" ]; then
  cp "$cmake_file" "$cache/lib/cmake/Qt5Sql/"
fi
{
  echo "recipe=$recipe"
  echo "postgresql=$pg_srcver"
  echo "qt=$qt_srcver"
  echo "openssl=$openssl_srcver"
} >"$cache/$stamp_name.tmp"
mv "$cache/$stamp_name.tmp" "$stamp"

if [ -z "${KEEP_WORK:-}" ]; then
  rm -rf "$work"
fi
say "the PostgreSQL driver for Qt for Windows is in $cache"
say "  libpq: $cache/postgresql (CMake: add it to CMAKE_PREFIX_PATH)"
say "build took $(elapsed)"
