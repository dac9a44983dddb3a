#!/usr/bin/env bash
# Renders the window's icons from their SVG sources (src/resources/svg) into the PNG and
# ICO files the resource file lists (src/resources/...). The rendered files are kept in
# the repository, so a build never needs this script; run it after changing a drawing.
# Needs rsvg-convert (librsvg2-bin) and the DejaVu fonts (fonts-dejavu-core), both installed
# by scripts/setup.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
svg=$root/src/resources/svg
out=$root/src/resources

render() {  # render <svg name> <size or WxH> <output path below src/resources>
  local w=${2%x*} h=${2#*x}
  mkdir -p "$(dirname "$out/$3")"
  rsvg-convert -w "$w" -h "$h" -o "$out/$3" "$svg/$1.svg"
}

render folder         24       icon_src/folder24.png
render search         32       icon_src/search32.png
render up-arrow       64       icon_src/up-arrow64.png
render down-chevron   32       icon_src/down-chevron32.png
render up-chevron     32       icon_src/up-chevron32.png
render configure_file 32       icon_src/configure_file32.png
render binary_file    32       icon_src/binary_file32.png
render GDbinary_file  32       icon_src/GDbinary_file32.png
render iso_file       32       icon_src/iso_file32.png
render preload_file   32       icon_src/preload_file32.png
render led_file       32       icon_src/led_file32.png
render exe_file       32       icon_src/exe_file32.png
render save           32       icon_src/save32.png
render checkbox_off   16       icon_src/checkbox_off16.png
render checkbox_on    16       icon_src/checkbox_on16.png
render info           32       icon/info32.png
render key            64       icon/key64.png
render flash-drive    32       icon/flash-drive.png
render logo           150x40   icon/Vantrex70.png
render fail           48       qmsgbox/Fail_icon.png
render success        48       qmsgbox/Success_icon.png
render warning        48       qmsgbox/Warning_icon.png

# The window icon: an ICO file whose images are PNG data (sizes 16, 32, 48 and 128). A
# window icon needs no more; a 256-pixel image is large enough that Qt converts it on its
# thread pool every time a form sets it.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16)); }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sizes=(16 32 48 128)
for s in "${sizes[@]}"; do rsvg-convert -w "$s" -h "$s" -o "$tmp/$s.png" "$svg/flash-drive.svg"; done
{
  le16 0; le16 1; le16 ${#sizes[@]}
  offset=$((6 + 16 * ${#sizes[@]}))
  for s in "${sizes[@]}"; do
    bytes=$(stat -c %s "$tmp/$s.png")
    printf "\\x$(printf %02x $((s & 255)))\\x$(printf %02x $((s & 255)))\\x00\\x00"  # width, height (0 = 256), colours, reserved
    le16 1; le16 32; le32 "$bytes"; le32 "$offset"
    offset=$((offset + bytes))
  done
  for s in "${sizes[@]}"; do cat "$tmp/$s.png"; done
} > "$out/icon_src/flash_drive.ico"
