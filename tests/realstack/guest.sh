# The real-stack VM's guest script, run by the initramfs's /init as PID 1 on
# the host's read-only root. run_realstack.sh copies it into the scratch
# folder before the boot, after lines that set HELPER (the helper binary),
# SOURCE (a copy of this folder's scripts) and SCRATCH (the shared results
# folder, as the guest sees it; both copies are in it).
#
# It brings up the stack the way a Debian machine has it: the kernel's
# Bluetooth modules, a system bus with Debian's own policy, a btmon capture
# and four emulated LE controllers (btvirt): hci0 for the helper, hci1 and
# hci2 for printers, hci3 to take hci2's first connection handle (see
# scenarios.py, Stack.occupy_first_handle). bluetoothd, the printers and the
# helper are started by the scenario driver, which has to stop and start
# bluetoothd itself. Whatever happens, the guest powers off at the end.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1

stage() {
  echo "$1" >>"$SCRATCH/stages"
  echo "realstack: $1 ($(cut -d' ' -f1 /proc/uptime) s)"
}

power_off() {
  sync
  echo o >/proc/sysrq-trigger
  sleep 30
}
trap power_off EXIT

stage "guest started"
mount -t devpts devpts /dev/pts 2>/dev/null
hostname realstack

# The initramfs brought the Bluetooth modules along, in load order.
for module in $(cat /run/realstack-modules/order); do
  insmod "/run/realstack-modules/$module.ko" || { stage "FAILED: insmod $module"; exit 1; }
done
stage "modules loaded"

mkdir -p /run/dbus
dbus-daemon --system --nofork --nopidfile >"$SCRATCH/dbus.log" 2>&1 &
for _ in $(seq 100); do
  [ -S /run/dbus/system_bus_socket ] && break
  sleep 0.1
done
[ -S /run/dbus/system_bus_socket ] || { stage "FAILED: system bus"; exit 1; }
stage "system bus up"

btmon -w "$SCRATCH/capture.btsnoop" >/dev/null 2>&1 &
btmon_pid=$!

# Read what the controllers' set-up needs once, so that under TCG the first
# HCI Reset does not miss the kernel's command time-out while pages load.
cat /usr/bin/btvirt /usr/bin/btmgmt /usr/bin/hcitool /usr/sbin/bluetoothd >/dev/null

# The adapters are set up once the kernel has read their addresses. Under
# TCG the first HCI Reset can miss the kernel's 2 s command time-out; such a
# controller never finishes its set-up, so btvirt is started again.
controllers_ready() {
  local info
  local index
  for index in $(seq 0 $((CONTROLLERS - 1))); do
    [ -e "/sys/class/bluetooth/hci$index" ] || return 1
  done
  info="$(timeout 3 btmgmt info 2>/dev/null)"
  [ "$(grep -c 'addr [0-9A-F:]\{17\}' <<<"$info")" -ge "$CONTROLLERS" ] &&
    ! grep -q 'addr 00:00:00:00:00:00' <<<"$info"
}
setup_failures() {
  dmesg | grep -c 'Bluetooth: hci[0-9]*: .*failed: -110'
}

CONTROLLERS=4
ready=0
for attempt in 1 2 3; do
  failures_before="$(setup_failures)"
  btvirt -l"$CONTROLLERS" -L >>"$SCRATCH/btvirt.log" 2>&1 &
  btvirt_pid=$!
  for _ in $(seq 60); do
    sleep 0.5
    if controllers_ready; then ready=1; break; fi
    [ "$(setup_failures)" -gt "$failures_before" ] && break
  done
  [ "$ready" = 1 ] && break
  stage "controllers not set up (attempt $attempt), starting btvirt again"
  kill "$btvirt_pid"
  wait "$btvirt_pid" 2>/dev/null
  for _ in $(seq 50); do
    ls /sys/class/bluetooth/ 2>/dev/null | grep -q '^hci' || break
    sleep 0.2
  done
done
[ "$ready" = 1 ] || { stage "FAILED: controllers never set up"; exit 1; }
stage "controllers ready"

BTMON_PID="$btmon_pid" /usr/bin/python3 "$SOURCE/scenarios.py" \
  --helper "$HELPER" --source "$SOURCE" --scratch "$SCRATCH" >"$SCRATCH/driver.log" 2>&1
stage "driver ended with status $?"
