#!/usr/bin/env bash
# Builds the real-stack VM's initramfs: a static busybox, the kernel modules
# that reach the host's root over virtio-9p (decompressed, so busybox's insmod
# loads them), and an /init that mounts that root read-only, puts tmpfs on
# the places the guest writes, mounts the scratch folder and switches into the
# guest script named on the kernel command line.
#
#   build_initramfs.sh <kernel version> <output file>
set -euo pipefail

kernel_version="$1"
output="$2"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{bin,dev,proc,sys,newroot,modules}

cp /bin/busybox "$work/bin/busybox"
for applet in sh mount umount mkdir insmod switch_root cat echo sleep; do
  ln -s busybox "$work/bin/$applet"
done

# What reaches the host's root over virtio-9p, with everything it depends on,
# in load order as modprobe lists it; /init loads these. The kernel's
# Bluetooth comes along for the guest script, which loads it from memory
# after the switch (loading it over 9p under TCG takes half a minute) and
# not here, where its crypto self-tests find no modprobe for what they ask.
load_order() {
  local name
  for name in "$@"; do
    modprobe -S "$kernel_version" --show-depends "$name" | grep '^insmod '
  done
}
loaded=()
while read -r _ file; do
  name="$(basename "$file")"
  name="${name%%.ko*}"
  [[ " ${loaded[*]} " == *" $name "* ]] && continue
  case "$file" in
    (*.ko.xz) xz -dc "$file" >"$work/modules/$name.ko" ;;
    (*.ko.zst) zstd -qdc "$file" >"$work/modules/$name.ko" ;;
    (*.ko.gz) gzip -dc "$file" >"$work/modules/$name.ko" ;;
    (*.ko) cp "$file" "$work/modules/$name.ko" ;;
    (*) continue ;;
  esac
  loaded+=("$name")
done < <(load_order virtio_pci 9pnet_virtio 9p bluetooth hci_vhci)
root_set="$(load_order virtio_pci 9pnet_virtio 9p)"
root_modules=()
bluetooth_modules=()
for name in "${loaded[@]}"; do
  if [[ "$root_set" == *"/$name.ko"* ]]; then
    root_modules+=("$name")
  else
    bluetooth_modules+=("$name")
  fi
done

cat >"$work/init" <<INIT
#!/bin/sh
# The guest's first process: reach the host's root, then run the guest script.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# A probe boot (run_realstack.sh's check that an accelerator works) only
# shows that the kernel reached this point, and powers off.
case " \$(cat /proc/cmdline) " in
  (*" realstack.probe=1 "*) echo "realstack: probe reached init"; echo o >/proc/sysrq-trigger; sleep 30 ;;
esac
for m in ${root_modules[*]}; do insmod /modules/\$m.ko || echo "realstack: insmod \$m failed"; done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot /newroot || {
  echo "realstack: cannot mount the host's root"; echo o >/proc/sysrq-trigger; }
for d in run tmp var/lib/bluetooth var/tmp var/log root; do
  mount -t tmpfs -o mode=0755 tmpfs /newroot/\$d
done
chmod 1777 /newroot/tmp /newroot/var/tmp
mkdir -p /newroot/run/scratch /newroot/run/realstack-modules
for m in ${bluetooth_modules[*]}; do cp /modules/\$m.ko /newroot/run/realstack-modules/; done
echo ${bluetooth_modules[*]} >/newroot/run/realstack-modules/order
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 scratch /newroot/run/scratch || {
  echo "realstack: cannot mount the scratch folder"; echo o >/proc/sysrq-trigger; }
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
guest=/run/scratch/guest.sh
for arg in \$(cat /newroot/proc/cmdline); do
  case "\$arg" in (realstack.guest=*) guest="\${arg#realstack.guest=}" ;; esac
done
exec switch_root /newroot /bin/bash "\$guest"
INIT
chmod +x "$work/init"

(cd "$work" && find . -print0 | cpio --null --quiet -o -H newc) | gzip -1 >"$output"
