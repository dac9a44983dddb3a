#!/usr/bin/env bash
# Runs a command inside a small QEMU guest that has a real USB bus: Debian's own kernel
# with dummy_hcd, the USB gadget stack and usb-storage, the host's / mounted read-only
# through 9p under a tmpfs overlay (so the guest runs this machine's programs and the
# build as they are), and systemd-udevd from the host's userspace.
#
#   scripts/usb-vm.sh [options] [--] COMMAND [ARG...]
#
#   --gadgets FILE      serve the bridges of a station scenario as USB devices
#                       (bridgemp-gadget) before the command starts
#   --foreign           also plug the kernel's own mass-storage function with another
#                       VID/PID (a USB disk that is no bridge)
#   --timeout SECONDS   bound on the whole run, boot included (default 300)
#   --kernel-log FILE   where the guest's kernel log goes (default: none kept)
#   --gadget-log FILE   where bridgemp-gadget's messages go (default: none kept)
#   --results DIR       what the command leaves in the folder BRIDGEMP_USBVM_RESULTS
#                       names inside the guest is copied into DIR (made if needed)
#   --build DIR         the build folder whose bridgemp-gadget serves the bridges
#                       (default: ./build of this clone)
#   --prepare           only make the kernel cache ready (no guest starts)
#
# The command runs as root in the current folder, with its standard output and error
# passed through (the guest's /tmp and /run are its own; the current folder, this clone
# and the build folder are seen at their places even when they lie below them); the exit status is the command's, 124 when the bound ran out, 125 when
# the guest could not be started or did not report. The guest is powered off on every
# path and no process of the run is left behind.
#
# QEMU runs the guest under TCG (BRIDGEMP_USBVM_ACCEL=kvm for KVM where it works).
# Debian's kernel package (linux-image-amd64) is downloaded once into a cache,
# /var/cache/bridgemp/usbvm (BRIDGEMP_USBVM_CACHE chooses another), and unpacked there;
# it is never installed on this machine. scripts/setup.sh usbvm installs QEMU and the
# rest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${BRIDGEMP_USBVM_CACHE:-/var/cache/bridgemp/usbvm}
gadgets=""
foreign=0
bound=300
kernel_log=""
gadget_log=""
results=""
build="$root/build"
prepare=0

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 125
}
while [ $# -gt 0 ]; do
  case "$1" in
    --gadgets) gadgets=$(realpath "$2"); shift 2 ;;
    --foreign) foreign=1; shift ;;
    --timeout) bound=$2; shift 2 ;;
    --kernel-log) kernel_log=$2; shift 2 ;;
    --gadget-log) gadget_log=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    --build) build=$(realpath "$2"); shift 2 ;;
    --prepare) prepare=1; shift ;;
    --) shift; break ;;
    -h|--help) usage ;;
    -*) echo "usb-vm.sh: unknown option $1" >&2; exit 125 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || [ "$prepare" = 1 ] || usage
case "$bound" in ''|*[!0-9]*) echo "usb-vm.sh: --timeout takes whole seconds" >&2; exit 125 ;; esac

"$root/scripts/setup.sh" usbvm >&2

# The kernel and its modules, taken out of Debian's package into the cache. The folder
# is filled beside its final place and renamed into it, so an interrupted run leaves no
# half tree that a later run would trust.
kernel_tree() {
  mkdir -p "$cache"
  local pkg version
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1)
  if [ -z "$pkg" ]; then
    apt-get update -qq >&2
    pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1)
  fi
  [ -n "$pkg" ] || { echo "usb-vm.sh: apt knows no linux-image-amd64" >&2; return 1; }
  version=${pkg#linux-image-}
  if [ ! -f "$cache/$version/ready" ]; then
    echo "usb-vm.sh: unpacking $pkg into $cache/$version (once)" >&2
    rm -rf "$cache/$version" "$cache/$version.tmp"
    mkdir -p "$cache/$version.tmp"
    (cd "$cache/$version.tmp" && apt-get download "$pkg" >&2 2>/dev/null) ||
      (cd "$cache/$version.tmp" && apt-get update -qq && apt-get download "$pkg") >&2
    dpkg-deb -x "$cache/$version.tmp"/*.deb "$cache/$version.tmp/root"
    rm -f "$cache/$version.tmp"/*.deb
    depmod -b "$cache/$version.tmp/root" "$version"
    touch "$cache/$version.tmp/ready"
    mv "$cache/$version.tmp" "$cache/$version"
  fi
  echo "$version"
}
version=$(kernel_tree)
tree="$cache/$version/root"
[ "$prepare" = 1 ] && exit 0

# The scenario is read once here, so that a scenario that cannot be used stops before
# the boot, and the guest gets one USB device controller per bridge.
gadget_count=0
if [ -n "$gadgets" ]; then
  if [ ! -x "$build/tools/bridgemp-gadget" ]; then
    echo "usb-vm.sh: $build/tools/bridgemp-gadget is not built" >&2
    exit 125
  fi
  gadget_count=$("$build/tools/bridgemp-gadget" --scenario "$gadgets" --count) || exit 125
fi

work=$(mktemp -d /tmp/bridgemp-usbvm.XXXXXX)
qemu_pid=""
cleanup() {
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    sleep 1
    kill -9 "$qemu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 124' INT TERM HUP

# The initramfs: busybox, the modules that mount the host's / (with what they depend
# on, in load order) and an init that puts the overlay together and hands over to the
# guest script of the host's tree.
mkdir -p "$work/initramfs"/{bin,dev,proc,sys,mods,newroot,lower,upper,out} "$work/out"
cp /bin/busybox "$work/initramfs/bin/busybox"
modprobe -d "$tree" -S "$version" --show-depends -a virtio_pci 9pnet_virtio 9p overlay |
  awk '$1 == "insmod" && !seen[$2]++ { print $2 }' > "$work/modules.list"
: > "$work/initramfs/mods/order"
while read -r ko; do
  cp "$ko" "$work/initramfs/mods/"
  basename "$ko" >> "$work/initramfs/mods/order"
done < "$work/modules.list"
cat > "$work/initramfs/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sys sysfs /sys 2>/dev/null || mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
while read -r m; do insmod "/mods/$m" || echo "init: insmod $m failed"; done < /mods/order
fail() { echo "init: $*"; echo "init-failed: $*" > /out/rc 2>/dev/null; reboot -f; }
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=524288 hostroot /lower || fail "no 9p root"
mount -t tmpfs -o size=512m tmpfs /upper
mkdir -p /upper/up /upper/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/upper/up,workdir=/upper/work /newroot || fail "no overlay"
# The folders of the job below /tmp or /run (a clone there, its build) stay seen at their
# places under the guest's own /tmp and /run.
n=0
while read -r keep; do
  [ -d "/newroot$keep" ] || continue
  n=$((n + 1)); mkdir -p "/keep/$n"; mount -o bind "/newroot$keep" "/keep/$n" && echo "$n $keep" >> /kept.list
done < /keep.list
mount -t tmpfs -o mode=755 tmpfs /newroot/run
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
if [ -f /kept.list ]; then
  while read -r n keep; do
    mkdir -p "/newroot$keep"; mount -o move "/keep/$n" "/newroot$keep" || fail "cannot keep $keep"
  done < /kept.list
fi
mkdir -p /newroot/run/usbvm/out
mount -t 9p -o trans=virtio,version=9p2000.L,rw out /newroot/run/usbvm/out || fail "no output share"
exec chroot /newroot /bin/bash /run/usbvm/out/guest.sh
INIT
chmod +x "$work/initramfs/init"
# The job's folders below /tmp or /run, outermost first, each once.
for keep in "$PWD" "$root" "$build"; do
  keep=$(realpath -m "$keep")
  case "$keep/" in /tmp/?*|/run/?*) echo "$keep" ;; esac
done | sort -u | awk 'NR == 1 || index($0 "/", last "/") != 1 { print; last = $0 }' > "$work/initramfs/keep.list"
(cd "$work/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

# What the guest runs: the job's folder, command, environment and gadgets.
cp "$root/scripts/usb-vm/guest.sh" "$work/out/guest.sh"
{
  printf 'job_dir=%q\n' "$PWD"
  printf 'job_cmd=('; printf '%q ' "$@"; printf ')\n'
  printf 'job_bound=%q\n' "$((bound > 60 ? bound - 30 : bound * 2 / 3))"
  printf 'job_gadgets=%q\n' "$gadgets"
  printf 'job_foreign=%q\n' "$foreign"
  printf 'job_gadget_program=%q\n' "$build/tools/bridgemp-gadget"
  printf 'job_gadget_count=%q\n' "$gadget_count"
  printf 'job_kernel_tree=%q\n' "$tree/lib/modules"
  for v in QT_QPA_PLATFORM $(compgen -e | grep -E '^(BRIDGEMP_|GTEST_)' || true); do
    [ -n "${!v+x}" ] && printf 'export %s=%q\n' "$v" "${!v}"
  done
} > "$work/out/job.sh"

# TCG unless told otherwise: a /dev/kvm that opens is no proof that KVM runs a guest (a
# nested host may offer the node and then spin on every guest entry), and a guest that
# never boots costs the whole bound. BRIDGEMP_USBVM_ACCEL=kvm asks for KVM.
accel=${BRIDGEMP_USBVM_ACCEL:-tcg}
case "$accel" in tcg|kvm) ;; *) echo "usb-vm.sh: BRIDGEMP_USBVM_ACCEL takes tcg or kvm" >&2; exit 125 ;; esac
timeout --kill-after=10 "$bound" qemu-system-x86_64 \
  -machine q35,accel=$accel -cpu max -smp 2 -m 1024 \
  -nographic -vga none -no-reboot -nic none \
  -kernel "$tree/boot/vmlinuz-$version" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4 oops=panic no_timer_check" \
  -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$work/out,mount_tag=out,security_model=none" \
  < /dev/null > "$work/console.log" 2>&1 &
qemu_pid=$!
set +e
wait "$qemu_pid"
qemu_rc=$?
set -e
qemu_pid=""

[ -f "$work/out/stdout" ] && cat "$work/out/stdout"
[ -f "$work/out/stderr" ] && cat "$work/out/stderr" >&2
if [ -n "$kernel_log" ]; then
  if [ -f "$work/out/kernel.log" ]; then cp "$work/out/kernel.log" "$kernel_log"; else cp "$work/console.log" "$kernel_log"; fi
fi
if [ -n "$results" ] && [ -d "$work/out/results" ]; then
  mkdir -p "$results"
  cp -r "$work/out/results/." "$results/"
fi
if [ -n "$gadget_log" ]; then
  cp "$work/out/gadget.log" "$gadget_log" 2>/dev/null || : > "$gadget_log"
fi
if [ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ]; then
  echo "usb-vm.sh: the run took longer than ${bound} s; the guest was stopped" >&2
  tail -n 30 "$work/console.log" >&2
  exit 124
fi
rc=$(cat "$work/out/rc" 2>/dev/null || true)
case "$rc" in
  ''|*[!0-9]*)
    echo "usb-vm.sh: the guest did not report (${rc:-no status}); its console:" >&2
    tail -n 40 "$work/console.log" >&2
    exit 125 ;;
esac
exit "$rc"
