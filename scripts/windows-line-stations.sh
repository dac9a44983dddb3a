#!/usr/bin/env bash
# Windows stations on the line: two stations of the Windows package (the zip's folder of
# scripts/package-windows.sh, run under Wine with nothing else on its PATH, so the
# package's own QPSQL driver and libpq.dll are the ones used) and one Linux station, all
# three at once, 8 simulated bridges each, take serials of one product from one line
# database. Every unit must PASS, the 24 serials must be distinct and the line must hold
# each of them `written`. Exits 1 otherwise.
#
#   BUILD_DIR=... scripts/windows-line-stations.sh
#   LINE_DB=postgresql://... LINUX_TOOL=... scripts/windows-line-stations.sh
#
# LINE_DB: the line (a fresh one: the product's serials must be new to it); without it a
# PostgreSQL server of this script's own on 127.0.0.1 (scripts/line-server.sh), stopped on
# every path. LINUX_TOOL: a Linux bridgemp-tool; without it one is built into
# <build>/linux-station (bridgemp-tool alone). Wine runs in the build's prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build-windows}")
jobs=${JOBS:-$(nproc)}
per_station=8

say() { echo "line-stations: $*"; }
die() { echo "line-stations: error: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$version" ] || die "$build is no configured Windows build; run scripts/cross-windows.sh first"
package=$build/package/bridgemp-$version-win64
[ -f "$package/bridgemp-tool.exe" ] || die "no package in $package; run scripts/package-windows.sh first"
for f in sqldrivers/qsqlpsql.dll libpq.dll; do
  [ -f "$package/$f" ] || die "the package lacks $f"
done

linux_tool=${LINUX_TOOL:-}
if [ -z "$linux_tool" ]; then
  say "building the Linux bridgemp-tool into $build/linux-station"
  BUILD_DIR="$build/linux-station" BUILD_TARGET=bridgemp-tool JOBS=$jobs "$root/scripts/build.sh" \
    -DBRIDGEMP_BENCH=OFF >"$build/linux-station.log" 2>&1 ||
    { tail -n 30 "$build/linux-station.log" >&2; die "the Linux bridgemp-tool did not build (whole log: $build/linux-station.log)"; }
  linux_tool=$build/linux-station/tools/bridgemp-tool
fi
[ -x "$linux_tool" ] || die "no Linux bridgemp-tool at $linux_tool"

work=$build/line-stations
rm -rf "$work"
mkdir -p "$work"

. "$root/scripts/line-server.sh"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY QT_PLUGIN_PATH WINEPATH WINEQT_PLUGIN_PATH
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver64 || command -v wineserver)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$wineserver" -k >/dev/null 2>&1 || true
  line_server_stop
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

line=${LINE_DB:-}
if [ -z "$line" ]; then
  line_server_start "$work/server"
  line=$LINE_SERVER_URL
fi

mkdir -p "$WINEPREFIX"
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p 60
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
fi
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

# One product for the three stations; each station its own folder (its journal and
# station id) with the same firmware image and cfg. The firmware step's restarts take each
# bridge a different time (half a second to four), so each station asks for its serials
# over seconds and the stations' requests meet on the line, Wine's slower start included.
stations=(win-a win-b linux)
"$linux_tool" image-make normal "$work/normal.bin" --chip 0xA002:2:0 >/dev/null ||
  die "bridgemp-tool image-make failed"
# Each station's chips have unique ids of their own (as no two real chips share one): a
# chip whose id already holds a serial on the line would get that serial back.
n=0
for s in "${stations[@]}"; do
  n=$((n + 1))
  scenario='{ "timing": true, "controllers": [ { "ports": 8 } ], "bridges": ['
  for i in $(seq 1 "$per_station"); do
    scenario+="{ \"at\": \"0:$i\", \"uuid\": $((n * 1000 + i)), \"restart_delay_ms\": $((500 * i)) }"
    [ "$i" -lt "$per_station" ] && scenario+=", "
  done
  scenario+=' ] }'
  mkdir -p "$work/$s"
  cp "$work/normal.bin" "$work/$s/"
  printf '%s\n' "$scenario" >"$work/$s/bridges.json"
  printf 'VID = 0x1234\nPID = 0x5678\nPRODUCT = "QX5840"\nSERIAL = "WL+0000"\n' >"$work/$s/product.cfg"
done

say "${#stations[@]} stations of $per_station bridges on $line"
for s in "${stations[@]}"; do
  args=(update --parallel --steps fw,pg --cfg product.cfg --fw normal.bin --line-db "$line" --json
        --sim-scenario bridges.json --boot-wait 60 --station "$s")
  if [ "$s" = linux ]; then
    (cd "$work/$s" && exec "$linux_tool" "${args[@]}") >"$work/$s.json" 2>"$work/$s.err" </dev/null &
  else
    (cd "$work/$s" && exec "$wine" "$package/bridgemp-tool.exe" "${args[@]}") \
      >"$work/$s.json" 2>"$work/$s.err" </dev/null &
  fi
  pids+=($!)
done
failed=0
for i in "${!stations[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  if [ $rc -ne 0 ]; then
    say "station ${stations[$i]} ended with exit code $rc:"
    tail -n 20 "$work/${stations[$i]}.err" >&2
    failed=1
  fi
done
pids=()

# The units' results, then the line's own account of each serial.
allocations=$work/allocations.txt
psql_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
"$psql_bin/psql" -X -At -F ' ' -d "$line" \
  -c "SELECT serial, state, station FROM serial_allocation WHERE serial LIKE 'WL%' ORDER BY serial" \
  >"$allocations" 2>"$work/psql.err" || { cat "$work/psql.err" >&2; die "the line's allocations cannot be read"; }
python3 - "$work" "$per_station" "$allocations" "${stations[@]}" <<'EOF' || failed=1
import json, sys
work, per_station, allocations, stations = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
problems, serials = [], {}
for s in stations:
    results = []
    for text in open(f"{work}/{s}.json", encoding="utf-8", errors="replace"):
        try:
            o = json.loads(text)
        except ValueError:
            continue
        if isinstance(o, dict) and o.get("event") == "result":
            results.append(o)
    passed = [r for r in results if r.get("result") == "PASS"]
    if len(passed) != per_station:
        problems.append(f"{s}: {len(passed)} of {per_station} units PASS")
    for r in results:
        if r.get("result") != "PASS":
            problems.append(f"{s}: {r.get('device')} {r.get('result')}: {r.get('reason')}")
    for r in passed:
        serial = r.get("serial", "")
        if serial in serials:
            problems.append(f"serial {serial} given to {serials[serial]} and to {s}")
        serials[serial] = s
    print(f"line-stations: {s}: {len(passed)} PASS, serials {', '.join(sorted(r.get('serial', '') for r in passed))}")
line = {}
for text in open(allocations):
    parts = text.split()
    if len(parts) == 3:
        line[parts[0]] = (parts[1], parts[2])
for serial, station in sorted(serials.items()):
    state = line.get(serial)
    if state is None:
        problems.append(f"the line has no allocation of {serial}")
    elif state[0] != "written":
        problems.append(f"the line holds {serial} {state[0]}, not written")
if len(serials) != per_station * len(stations):
    problems.append(f"{len(serials)} distinct serials for {per_station * len(stations)} units")
for p in problems:
    print(f"line-stations: {p}", file=sys.stderr)
if problems:
    sys.exit(1)
print(f"line-stations: {len(serials)} distinct serials, each written on the line")
EOF
if [ $failed -ne 0 ]; then
  say "FAILED (the stations' output is in $work)"
  exit 1
fi
say "passed"
