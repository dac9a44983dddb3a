#!/usr/bin/env bash
# Configures and builds bridgemp into ./build (or $BUILD_DIR). Extra arguments go to cmake;
# BUILD_TARGET builds one target instead of all.
# ccache, when present, keeps rebuilds of unchanged sources cheap across build folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
launcher=()
# Paths below the clone count relative to the build folder, so that clones in other
# folders share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DBRIDGEMP_WERROR=ON "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j "$jobs" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
