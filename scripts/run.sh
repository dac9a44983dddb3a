#!/usr/bin/env bash
# Sets up the machine, builds bridgemp, prepares the demo station folder ./run (a cfg for
# the simulated chip, normal, golden and LED images made by bridgemp-tool, settings with
# the statistic and CSV log on) and starts bridgemp there on four simulated bridges.
# Arguments replace "--sim 4", e.g. "--sim 8" or "--sim-scenario examples/station.json"
# (the window also takes the older --simulate and --simulate-scenario). Without a
# display it runs under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
args=("$@")
if [ ${#args[@]} -eq 0 ]; then
  args=(--sim 4)
fi
# A scenario named relative to the repository is found from the station folder too.
for i in "${!args[@]}"; do
  if { [ "${args[$i]}" = "--sim-scenario" ] || [ "${args[$i]}" = "--simulate-scenario" ]; } && [ $((i + 1)) -lt ${#args[@]} ]; then
    f=${args[$((i + 1))]}
    [ -e "$f" ] && args[$((i + 1))]=$(cd "$(dirname "$f")" && pwd)/$(basename "$f")
  fi
done
"$root/scripts/demo-station.sh" "$root/run" "$build/tools/bridgemp-tool"
cd "$root/run"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$build/src/bridgemp" "${args[@]}"
fi
exec "$build/src/bridgemp" "${args[@]}"
