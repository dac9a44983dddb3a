#!/usr/bin/env bash
# Configures and builds bridgemp into ./build (or $BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DBRIDGEMP_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "$jobs"
