#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#
# scripts/test.sh --sanitize runs the sanitizer pass instead, each build in a folder of
# its own next to the normal one ($BUILD_DIR-asan, $BUILD_DIR-tsan):
#   1. AddressSanitizer + UndefinedBehaviorSanitizer: everything is built and every test
#      runs (the fuzz entries excepted: the fuzz targets are sanitized builds already);
#   2. ThreadSanitizer: only the test programs whose tests start threads are built
#      (target threaded_tests) and their tests run (CTest label "threads", see
#      bridgemp_gtest THREADS).
# The sanitizer builds are lean: optimised -O1 with debug lines, no benchmarks.
#
# The tests on a real USB bus (CTest label usbvm: each program in a QEMU guest of
# scripts/usb-vm.sh) are left out of both; scripts/test.sh --usbvm builds and runs only
# them, after preparing the guest's kernel (downloaded once into a cache).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}

sanitize=false
usbvm=false
case "${1:-}" in
  "") ;;
  --sanitize) sanitize=true ;;
  --usbvm) usbvm=true ;;
  *) echo "usage: scripts/test.sh [--sanitize | --usbvm]" >&2; exit 2 ;;
esac

"$root/scripts/setup.sh"
export QT_QPA_PLATFORM=offscreen

if $usbvm; then
  "$root/scripts/setup.sh" usbvm
  "$root/scripts/build.sh"
  start=$SECONDS
  "$root/scripts/usb-vm.sh" --prepare
  echo "== the guest's kernel is ready ($((SECONDS - start)) s)"
  cd "$build"
  ctest --output-on-failure -L usbvm --timeout 600
  exit 0
fi

if ! $sanitize; then
  "$root/scripts/build.sh"
  cd "$build"
  ctest --output-on-failure -j "$jobs" --timeout 600 -LE usbvm
  exit 0
fi

lean=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIDGEMP_BENCH=OFF
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g")

# A report stops the test that caused it and names where it happened.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizer/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizer/tsan.supp"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test"
BUILD_DIR="$build-asan" JOBS="$jobs" "$root/scripts/build.sh" -DBRIDGEMP_SANITIZE=address,undefined "${lean[@]}"
(cd "$build-asan" && ctest --output-on-failure -j "$jobs" --timeout 600 -LE 'fuzz|usbvm')

echo "== ThreadSanitizer: the tests that start threads"
BUILD_DIR="$build-tsan" JOBS="$jobs" BUILD_TARGET=threaded_tests "$root/scripts/build.sh" \
  -DBRIDGEMP_SANITIZE=thread "${lean[@]}"
(cd "$build-tsan" && ctest --output-on-failure -j "$jobs" --timeout 600 -L threads)
