#!/usr/bin/python3
"""Prints the demo receipt through the helper's BlueZ backend.

The helper is started the way an application starts it on Linux, with no
backend chosen; its system bus is a private dbus-daemon on which a fake
bluetoothd (tests/support/fake_bluetoothd.py on python3-dbusmock) plays an
adapter and a receipt printer. Shows the application's side, then what
bluetoothd was asked over D-Bus and what the printer received. Every wait is
for a record, with a limit; nothing sleeps.

Needs Debian's python3 (for dbus and gi). Usage: demo_bluez_print.py HELPER_BINARY
"""

import base64
import os
import subprocess
import sys

import dbus
from dbusmock import DBusTestCase

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo_print import RECEIPT, Demo, Failure, LineChannel, render_escpos  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_BLUETOOTHD = os.path.join(ROOT, "tests", "support", "fake_bluetoothd.py")
LIMIT_SECONDS = 20
PRINTER = "/org/bluez/hci0/dev_DC_0D_30_12_34_56"
CHARACTERISTIC = PRINTER + "/service000c/char000d"
MOCK = "org.bluez.Mock"


def start_fake_bluetoothd():
    """A private system bus with the fake bluetoothd, one adapter and one printer."""
    DBusTestCase.start_system_bus()  # exports DBUS_SYSTEM_BUS_ADDRESS
    daemon, root = DBusTestCase.spawn_server_template(
        FAKE_BLUETOOTHD, {"DisconnectDelayMs": dbus.Int32(2000)}, stdout=subprocess.DEVNULL,
        system_bus=True)
    root.AddLeAdapter("hci0", "00:1A:7D:DA:71:13", dbus_interface=MOCK)
    root.AddPeripheral("hci0", "DC:0D:30:12:34:56", "public", "Morvik Demo Printer",
                       ["000018f0-0000-1000-8000-00805f9b34fb"],
                       dbus.Dictionary({}, signature="sv"), dbus_interface=MOCK)
    root.AddGattService(PRINTER, dbus.UInt16(0x0C), "000018f0-0000-1000-8000-00805f9b34fb",
                        dbus_interface=MOCK)
    root.AddGattCharacteristic(PRINTER, dbus.UInt16(0x0C), dbus.UInt16(0x0D),
                               "00002af1-0000-1000-8000-00805f9b34fb",
                               ["write-without-response", "write"], dbus_interface=MOCK)
    return daemon, root


class Helper:
    def __init__(self, binary):
        env = dict(os.environ)
        env.pop("MORVIK_BLE_BACKEND", None)  # what an application does: choose nothing
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env)
        self.records = LineChannel(self.process.stdout.fileno(), "the helper")
        self.next_id = 1

    # The application's side is the same as in the simulated demo; there is
    # no virtual printer to watch while it runs.
    request = Demo.request

    def show_observations(self):
        pass


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    daemon, root = start_fake_bluetoothd()
    helper = None
    try:
        print(f"   system bus: {os.environ['DBUS_SYSTEM_BUS_ADDRESS']} (private)")
        helper = Helper(sys.argv[1])
        capabilities = helper.request("capabilities")
        if capabilities["backend"] != "BlueZ":
            raise Failure(f"the default backend is {capabilities['backend']}, not BlueZ")
        found = helper.request("discover", {"timeoutMs": 2000})
        printers = [d for d in found["devices"] if d.get("name") == "Morvik Demo Printer"]
        if not printers:
            raise Failure("the printer was not discovered")
        printer = printers[0]["peripheralId"]
        helper.request("connect", {"peripheralId": printer}, then_event="connected")
        helper.request("write", {"peripheralId": printer,
                                 "dataBase64": base64.b64encode(RECEIPT).decode()})
        helper.request("disconnect", {"peripheralId": printer}, then_event="disconnected")
        helper.request("shutdown")
        status = helper.process.wait(timeout=LIMIT_SECONDS)
        print(f"   the helper exited with status {status}")

        print("\n   bluetoothd was asked, over D-Bus (runs of writes shown as one line):")
        writes = root.GetWrites(CHARACTERISTIC, dbus_interface=MOCK)
        log = [str(line) for line in root.GetCallLog(dbus_interface=MOCK)]
        for index, line in enumerate(log):
            path, method = line.split(" ")[:2]
            if method != "WriteValue":
                print(f"bluetoothd: {line}")
            elif index == 0 or not log[index - 1].startswith(f"{path} WriteValue"):
                run = 0
                while index + run < len(log) and log[index + run].startswith(f"{path} WriteValue"):
                    run += 1
                print(f"bluetoothd: {path} WriteValue x{run}")
        received = b"".join(bytes(value) for value, _ in writes)
        types = sorted({str(kind) for _, kind in writes})
        print(f"\n   the printer received {len(received)} bytes in {len(writes)} writes "
              f"of at most {max(len(bytes(v)) for v, _ in writes)} bytes, "
              f"type {', '.join(types)}:")
        print(render_escpos(received))
        if received != RECEIPT:
            raise Failure("the printer did not receive the receipt byte for byte")
        print("   byte for byte the receipt that was sent")
        return 0
    except Failure as failure:
        print(f"Demo failed: {failure}", file=sys.stderr)
        return 1
    finally:
        if helper and helper.process.poll() is None:
            helper.process.kill()
            helper.process.wait()
        daemon.terminate()
        daemon.wait()
        DBusTestCase.stop_dbus(DBusTestCase.system_bus_pid)


if __name__ == "__main__":
    sys.exit(main())
