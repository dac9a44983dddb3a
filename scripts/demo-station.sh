#!/usr/bin/env bash
# Prepares a demo station folder for bridgemp on simulated bridges (scripts/run.sh and
# scripts/screenshots.sh use it):
#   configure/<chip>.cfg   the production cfg, named for the simulated bridges' chip
#   demo-normal-*.bin      the normal firmware image (the folder itself is its row's folder)
#   gdfw/demo-golden-*.bin the golden firmware image
#   led/demo-led.bin       an LED image
#   bridgemp.ini           the settings of a fresh station with the statistic and the CSV
#                          log switched on
# Every image is made by bridgemp-tool. Files that exist already are kept, so a serial
# number the last run advanced in the cfg, or the operator's settings, stay as they are.
#
# Usage: scripts/demo-station.sh FOLDER BRIDGEMP-TOOL
set -euo pipefail
dir=$1
tool=$2
# The chip of the quick station's simulated bridges (hardware id 0xA002, second id 2,
# internal id 0).
chip_hwid=0xA002
chip_second=2
chip_int=0

mkdir -p "$dir/configure" "$dir/gdfw" "$dir/led"
cfg_name=$("$tool" chip "$chip_hwid" "$chip_second" "$chip_int" --json | sed -n 's/.*"cfg_default": *"\([^"]*\)".*/\1/p')
model=$("$tool" chip "$chip_hwid" "$chip_second" "$chip_int" --json | sed -n 's/.*"model": *"\([^"]*\)".*/\1/p')
if [ -z "$cfg_name" ]; then
  echo "demo-station: bridgemp-tool names no cfg file for chip $chip_hwid:$chip_second:$chip_int" >&2
  exit 1
fi

cfg="$dir/configure/$cfg_name"
if [ ! -e "$cfg" ]; then
  tmp=$(mktemp)
  cat >"$tmp" <<CFG
; Production cfg of the demo station: simulated $model bridges.
VID = 0x1234
PID = 0x5840
MANUFACTURE = "Vantrex"
PRODUCT = "Vantrex SSD"
SERIAL = "VX+000001"
SCSI_VENDOR = "Vantrex"
SCSI_PRODUCT = "Portable SSD"
CFG
  # Written back in the tool's own cfg form.
  "$tool" cfg-rewrite "$tmp" "$cfg" >/dev/null
  rm -f "$tmp"
fi

chip="$chip_hwid:$chip_second:$chip_int"
[ -e "$dir/demo-normal-1.5.0.bin" ] ||
  "$tool" image-make normal "$dir/demo-normal-1.5.0.bin" --chip "$chip" --version 1.5.0 --date 20250301 --size 0xC0000 >/dev/null
[ -e "$dir/gdfw/demo-golden-1.2.0.bin" ] ||
  "$tool" image-make golden "$dir/gdfw/demo-golden-1.2.0.bin" --chip "$chip" --version 1.2.0 --date 20241105 --size 0x40000 >/dev/null
[ -e "$dir/led/demo-led.bin" ] ||
  "$tool" image-make led "$dir/led/demo-led.bin" --chip "$chip" >/dev/null

# A fresh station's settings (the program's defaults) with the CSV log on (MenuOthers bit
# 1) and the production statistic running (its section present, counters at zero).
if [ ! -e "$dir/bridgemp.ini" ]; then
  cat >"$dir/bridgemp.ini" <<'INI'
[General]
TsVersion=2
MenuUpdate=1283
MenuPG=262400
MenuView=14
MenuDump=0
MenuOthers=2
CSVKeys=11250
AutoTriggerUpdate=false
CfgSel=
FwFlashBinSel=
FwGoldenBinSel=
IsoSel=
ImgSel=
PreloadSel=
LedSel=
CustomCallSel=
DiskPartition=GPT
DiskFormat=exFAT
DiskVolLabel=My USB

[MP_STATISTIC]
Total=0
Pass=0
Fail=0
PassRate=0
INI
fi
