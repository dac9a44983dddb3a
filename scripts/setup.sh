#!/usr/bin/env bash
# Installs every Debian package that building, testing and running bridgemp needs.
# Safe to run again: when everything is already there it returns in seconds.
#
# Groups needed only by the scripts that use them:
#   scripts/setup.sh windows-package       NSIS (makensis) for the installer, zip, and
#                                          osslsigncode and openssl for the signing test
#   scripts/setup.sh windows-screenshots   Xvfb, ImageMagick, xdotool and Wine's own fonts
#                                          (Tahoma, the font Qt's windows see on a station)
#   scripts/setup.sh report-screenshot     Chromium, for the report's screenshot
#   scripts/setup.sh usbvm                 QEMU, busybox, kmod, cpio and udev, for the guest
#                                          with a real USB bus (scripts/usb-vm.sh)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qtbase5-dev qtbase5-dev-tools qttools5-dev-tools libqt5test5 libqt5sql5-sqlite libqt5sql5-psql postgresql libpq-dev
  zlib1g-dev libssl-dev
  libudev-dev libblkid-dev libmount-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  fdisk util-linux exfatprogs exfat-fuse ntfs-3g fuse3
  xvfb xauth
  librsvg2-bin fonts-dejavu-core
  umockdev libumockdev-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64
)
for group in "$@"; do
  case "$group" in
    windows-package) packages+=(nsis zip unzip osslsigncode openssl) ;;
    windows-screenshots) packages+=(xvfb xauth imagemagick xdotool fonts-wine) ;;
    report-screenshot) packages+=(chromium fonts-dejavu-core) ;;
    usbvm) packages+=(qemu-system-x86 busybox-static kmod cpio udev) ;;
    *) echo "setup.sh: unknown group \"$group\" (windows-package, windows-screenshots, report-screenshot, usbvm)" >&2
       exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
. "$(dirname "$0")/apt.sh"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
