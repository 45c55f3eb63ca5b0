#!/usr/bin/env bash
# Runs the helper against the real Linux Bluetooth stack: Debian's kernel,
# bluetoothd and two emulated LE controllers, in a qemu VM that sees this
# machine's root read-only (so it runs the binaries installed here) and
# shares one results folder read-write, which also carries the helper of this
# build tree and this folder's scripts: the guest puts its own tmpfs on /tmp,
# /run, /root and /var/tmp, so a tree there would not be seen through the root.
#
#   run_realstack.sh <helper binary> <results folder>
#
# Status: 0 when every scenario passed, 1 when one failed or a boot could not
# run its scenarios twice in a row, 77 (skipped) when this machine cannot run the VM
# (no kernel with its modules, not root so the kernel is unreadable, a tool
# missing); under CI=true that is a failure too.
set -uo pipefail

helper="$(realpath "$1")"
results="$(mkdir -p "$2" && realpath "$2")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

skip() {
  echo "realstack: skipped: $1"
  if [ "${CI:-}" = true ]; then
    echo "realstack: CI=true requires the real-stack run"
    exit 1
  fi
  exit 77
}

# The newest kernel whose modules are installed: the two must match.
kernel_version=""
for image in /boot/vmlinuz-*; do
  version="${image#/boot/vmlinuz-}"
  [ -e "$image" ] && [ -f "/lib/modules/$version/modules.dep" ] || continue
  kernel_version="$(printf '%s\n%s\n' "$kernel_version" "$version" | sed '/^$/d' | sort -V | tail -1)"
done
[ -n "$kernel_version" ] || skip "no kernel with its modules installed (linux-image-amd64)"
kernel="/boot/vmlinuz-$kernel_version"
[ -r "$kernel" ] || skip "$kernel is not readable (run as root)"
for tool in qemu-system-x86_64 btvirt btmon btmgmt busctl dbus-daemon setpriv cpio; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/lib/setup.sh installs it)"
done
[ -x /usr/sbin/bluetoothd ] || skip "bluetoothd is not installed (bluez)"
# The initramfs has no libraries: its busybox must be the static one.
[ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1 ||
  skip "no static busybox (busybox-static)"

rm -rf "$results"/attempt-* "$results"/boot-* "$results/initramfs.gz"
bash "$here/build_initramfs.sh" "$kernel_version" "$results/initramfs.gz" ||
  { echo "realstack: could not build the initramfs"; exit 1; }

# The printer with a BLE stack of its own (own_stack.py) runs on
# @stoprocent/bleno, pinned by package-lock.json and installed here with
# `npm ci`, no install scripts (its HCI socket binding ships prebuilt). Without
# the registry (and nothing in npm's cache) that group is skipped, which is no
# failure, under CI=true neither; once installed, its scenarios count.
npm_dir="$results/npm"
rm -rf "$npm_dir"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "realstack: own-stack printer skipped: node or npm is not installed (nodejs, npm)"
else
  mkdir -p "$npm_dir"
  cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
  # One retry, soon: without a registry npm would otherwise retry for a minute.
  if ! (cd "$npm_dir" && timeout 300 npm ci --ignore-scripts --prefer-offline --no-audit --no-fund \
          --fetch-retries=1 --fetch-retry-mintimeout=1000 --fetch-retry-maxtimeout=5000 \
          --loglevel=error) >"$results/npm.log" 2>&1; then
    echo "realstack: own-stack printer skipped: npm ci could not install @stoprocent/bleno" \
      "($(grep -m1 -E 'npm (error|ERR!) (code|network)' "$results/npm.log" || tail -n 1 "$results/npm.log");" \
      "$results/npm.log has the rest)"
    rm -rf "$npm_dir"
  fi
fi

# KVM only when a short probe boot shows that it works: on some machines
# /dev/kvm exists and root can open it, yet a guest under it hangs early in
# its boot. MORVIK_REALSTACK_ACCEL=kvm|tcg|auto (default auto) overrides.
probe_kvm() {
  local log="$results/kvm-probe.log"
  timeout --kill-after=5 20 qemu-system-x86_64 \
    -machine q35,accel=kvm -cpu max -m 256 -smp 1 -no-reboot \
    -display none -serial stdio -monitor none \
    -kernel "$kernel" -initrd "$results/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 realstack.probe=1" \
    </dev/null >"$log" 2>&1
  grep -q 'realstack: probe reached init' "$log"
}
case "${MORVIK_REALSTACK_ACCEL:-auto}" in
  (kvm) accel=kvm; why="MORVIK_REALSTACK_ACCEL=kvm" ;;
  (tcg) accel=tcg; why="MORVIK_REALSTACK_ACCEL=tcg" ;;
  (auto)
    if [ ! -w /dev/kvm ]; then
      accel=tcg; why="/dev/kvm is missing or not writable"
    else
      probe_started=$SECONDS
      if probe_kvm; then
        accel=kvm; why="a probe boot under KVM reached init in $((SECONDS - probe_started)) s"
      else
        accel=tcg; why="a probe boot under KVM did not reach init within 20 s"
      fi
    fi ;;
  (*) echo "realstack: MORVIK_REALSTACK_ACCEL must be kvm, tcg or auto"; exit 1 ;;
esac
echo "realstack: accelerator $accel: $why"
# A boot's time limit: KVM runs the guest near native speed, TCG emulates it.
if [ "$accel" = kvm ]; then
  boot_limit=240
else
  boot_limit=420
fi

# The boots and the groups of scenarios each carries (scenarios.py, groups()):
# several groups share a boot, as a boot's set-up costs about 20 s under TCG,
# and the groups that take hci1 from bluetoothd (own_stack) come last in
# theirs. MORVIK_REALSTACK_GROUPS=<group>,... runs those in one boot instead.
if [ -n "${MORVIK_REALSTACK_GROUPS:-}" ]; then
  boots=("$MORVIK_REALSTACK_GROUPS")
else
  boots=("one_printer,two_printers" "random,own_stack")
fi

# Runs one boot with the groups "$2" in the folder "$1"; status 0 when its
# scenarios ran to the end and passed, 1 when one failed, 2 when the boot
# did not get as far as the scenarios' results (the controllers never set up
# under TCG, bluetoothd crashed, a time-out).
boot() {
  local scratch="$1" groups="$2" started status variable
  mkdir -p "$scratch/source"
  cp "$helper" "$scratch/morvik-ble-helper"
  cp "$here"/*.py "$here"/*.js "$scratch/source/"
  # The guest hides this machine's /tmp: the printer's packages go along.
  if [ -d "$npm_dir/node_modules" ]; then
    mkdir -p "$scratch/npm" && cp -r "$npm_dir/node_modules" "$scratch/npm/"
  fi
  # Generated before the boot: the guest runs its own copy.
  {
    printf 'HELPER=/run/scratch/morvik-ble-helper\nSOURCE=/run/scratch/source\n'
    printf 'SCRATCH=/run/scratch\n'
    printf 'export MORVIK_REALSTACK_GROUPS=%q\n' "$groups"
    for variable in MORVIK_REALSTACK_ONLY MORVIK_REALSTACK_STEPS MORVIK_REALSTACK_SEED; do
      printf 'export %s=%q\n' "$variable" "${!variable:-}"
    done
    cat "$here/guest.sh"
  } >"$scratch/guest.sh"
  started=$SECONDS
  timeout --kill-after=10 "$boot_limit" qemu-system-x86_64 \
    -machine "q35,accel=$accel" -cpu max -m 1024 -smp 2 -no-reboot \
    -display none -serial stdio -monitor none \
    -kernel "$kernel" -initrd "$results/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 realstack.guest=/run/scratch/guest.sh" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$scratch,mount_tag=scratch,security_model=none,multidevs=remap" \
    </dev/null >"$scratch/console.log" 2>&1
  status=$?
  echo "realstack: $groups: VM ran $((SECONDS - started)) s (qemu status $status, $accel)"
  if grep -q '"complete": true' "$scratch/results.json" 2>/dev/null; then
    /usr/bin/python3 "$here/report.py" "$scratch" && return 0
    return 1
  fi
  echo "realstack: $groups: the boot did not run the scenarios to the end:"
  cat "$scratch/stack-failed" 2>/dev/null
  [ -f "$scratch/results.json" ] && /usr/bin/python3 "$here/report.py" "$scratch"
  sed 's/^/  stage: /' "$scratch/stages" 2>/dev/null
  echo "--- console log (last 60 lines) ---"
  tail -n 60 "$scratch/console.log"
  echo "--- driver log (last 30 lines) ---"
  tail -n 30 "$scratch/driver.log" 2>/dev/null
  return 2
}

# Each boot is tried once more when it did not get to its results.
failed=0
for index in "${!boots[@]}"; do
  for attempt in 1 2; do
    boot "$results/boot-$((index + 1))/attempt-$attempt" "${boots[$index]}"
    status=$?
    [ "$status" = 2 ] || break
  done
  case "$status" in
    (0) ;;
    (1) failed=1 ;;
    (*) echo "realstack: FAILED: the boot for ${boots[$index]} did not run its scenarios in two attempts"
        failed=1 ;;
  esac
done
if [ "$failed" = 0 ]; then
  echo "realstack: every boot passed; logs in $results"
else
  echo "realstack: FAILED; logs in $results"
fi
exit "$failed"
