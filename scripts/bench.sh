#!/usr/bin/env bash
# Runs the benchmarks of a build (./build or $BUILD_DIR, made by scripts/build.sh or
# scripts/test.sh), one program after another, each with its time.
#
#   scripts/bench.sh           every benchmark at its full size (minutes per program)
#   scripts/bench.sh --quick   every benchmark once at a small size (4 bridges, 10,000
#                              records): what CI runs. A program that crashes, exits with
#                              an error or reports a benchmark that could not run fails
#                              it; the figures are not judged.
#
# Further arguments go to every program (for example --benchmark_filter=Ratio).
# The benchmarks of the real USB bus (bench_usbvm_*) run only inside the guest of
# scripts/usb-vm.sh (see the README); they are left out here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
quick=false
if [ "${1:-}" = --quick ]; then
  quick=true
  shift
fi
export QT_QPA_PLATFORM=offscreen

shopt -s nullglob
programs=("$build"/bench/bench_*)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no benchmarks in $build/bench: build first (scripts/build.sh)" >&2
  exit 1
fi
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
failed=()
for program in "${programs[@]}"; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  case "$name" in
    bench_usbvm_*) echo "== $name runs in the guest with a real USB bus (scripts/usb-vm.sh), not here"; continue ;;
  esac
  start=$SECONDS
  echo "== $name"
  args=()
  if $quick; then
    args=(--quick "--benchmark_out=$results/$name.json" --benchmark_out_format=json)
  fi
  if ! "$program" "${args[@]}" "$@"; then
    failed+=("$name (exit status)")
  elif $quick && grep -q '"error_occurred": true' "$results/$name.json"; then
    failed+=("$name (a benchmark could not run)")
  fi
  echo "== $name took $((SECONDS - start)) s"
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "These benchmarks failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
