#!/bin/bash
# Second stage of scripts/usb-vm.sh, run inside the guest on the host's userspace (the
# overlay root): mounts what a system has, loads the USB stack, starts systemd-udevd,
# plugs the gadgets, runs the job and leaves its status, output and the kernel log in
# the shared output folder. Every path ends in a power-off.
out=/run/usbvm/out
source "$out/job.sh"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8

gadget_pid=""
finish() {
  local rc=$1
  if [ -n "$gadget_pid" ]; then
    kill "$gadget_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$gadget_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$gadget_pid" 2>/dev/null
  fi
  dmesg -x > "$out/kernel.log" 2>/dev/null
  echo "$rc" > "$out/rc"
  sync
  echo o > /proc/sysrq-trigger
  reboot -f
}
step() {
  echo "usbvm: $*" > /dev/kmsg
  if ! "$@" >> "$out/setup.log" 2>&1; then
    echo "usb-vm guest: $* failed:" >> "$out/stderr"
    tail -n 5 "$out/setup.log" >> "$out/stderr"
    finish 125
  fi
}

mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mkdir -p /lib/modules
step mount --bind "$job_kernel_tree" /lib/modules
echo 1 > /proc/sys/kernel/sysrq

# One UDC per bridge, and one for the foreign disk.
udcs=$(( ${job_gadget_count:-0} + job_foreign ))
[ "$udcs" -gt 0 ] || udcs=1
step modprobe configfs
mountpoint -q /sys/kernel/config || step mount -t configfs none /sys/kernel/config
step modprobe dummy_hcd num="$udcs" is_super_speed=1
step modprobe -a libcomposite usb_f_fs usb_f_mass_storage usb_storage sd_mod sg sr_mod

step /lib/systemd/systemd-udevd --daemon
step udevadm trigger --action=add --subsystem-match=usb --subsystem-match=scsi --subsystem-match=block --subsystem-match=scsi_generic --subsystem-match=udc
step udevadm settle --timeout=30

udc_list() { ls /sys/class/udc | sort -V; }

# The foreign disk: the kernel's own mass-storage function with a VID/PID of its own.
if [ "$job_foreign" = 1 ]; then
  g=/sys/kernel/config/usb_gadget/foreign
  step truncate -s 16M /run/usbvm/foreign.img
  mkdir -p $g/strings/0x409 $g/configs/c.1/strings/0x409 $g/functions/mass_storage.0
  echo 0x1d6b > $g/idVendor
  echo 0x0104 > $g/idProduct
  echo "USBVM" > $g/strings/0x409/manufacturer
  echo "Foreign disk" > $g/strings/0x409/product
  echo "FOREIGN0001" > $g/strings/0x409/serialnumber
  echo "Config 1" > $g/configs/c.1/strings/0x409/configuration
  echo /run/usbvm/foreign.img > $g/functions/mass_storage.0/lun.0/file
  ln -s $g/functions/mass_storage.0 $g/configs/c.1/
  step sh -c "udc_last=\$(ls /sys/class/udc | sort -V | tail -n1); echo \$udc_last > $g/UDC"
fi

# The bridges of the scenario, served by bridgemp-gadget on the first UDCs. The job
# reaches them through the control FIFO named by BRIDGEMP_USBVM_CONTROL (unplug NAME,
# plug NAME, dump NAME FILE).
if [ -n "$job_gadgets" ]; then
  rm -f /run/usbvm/gadget.ready
  export BRIDGEMP_USBVM_CONTROL=/run/usbvm/control
  "$job_gadget_program" --scenario "$job_gadgets" --ready /run/usbvm/gadget.ready \
    --control "$BRIDGEMP_USBVM_CONTROL" \
    > "$out/gadget.log" 2>&1 &
  gadget_pid=$!
  for _ in $(seq 600); do
    [ -f /run/usbvm/gadget.ready ] && break
    kill -0 "$gadget_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -f /run/usbvm/gadget.ready ]; then
    echo "usb-vm guest: bridgemp-gadget did not get ready:" >> "$out/stderr"
    tail -n 20 "$out/gadget.log" >> "$out/stderr"
    finish 125
  fi
fi
# usb-storage scans a new device only after its delay (a second by default), so the
# units are waited for: every USB disk (one per UDC) with a block device for each of its
# units, then udev's work on them.
units_ready() {
  local n=0 intf
  for intf in /sys/bus/usb/drivers/usb-storage/*:*; do
    [ -e "$intf" ] || continue
    ls -d "$intf"/host*/target*/*:*:*:*/block/* > /dev/null 2>&1 && n=$((n + 1))
  done
  [ "$n" -ge "$udcs" ]
}
for _ in $(seq 300); do units_ready && break; sleep 0.1; done
units_ready || echo "usb-vm guest: not every USB disk showed its units within 30 s" >> "$out/setup.log"
udevadm settle --timeout=30 >> "$out/setup.log" 2>&1

# Files the job keeps for the host (usb-vm.sh --results).
export BRIDGEMP_USBVM_RESULTS=$out/results
mkdir -p "$BRIDGEMP_USBVM_RESULTS"

if ! cd "$job_dir"; then
  echo "usb-vm guest: the folder $job_dir is not there in the guest (its /tmp and /run are its own)" >> "$out/stderr"
  finish 125
fi
timeout --kill-after=5 "$job_bound" "${job_cmd[@]}" > "$out/stdout" 2> "$out/stderr.job"
rc=$?
cat "$out/stderr.job" >> "$out/stderr"
finish "$rc"
