"""A printer whose Bluetooth stack is not bluetoothd.

own_stack_printer.js (@stoprocent/bleno, installed by run_realstack.sh with
`npm ci` into the results folder) drives hci1 over a raw HCI user channel: the
helper on hci0 meets a GATT server, advertising and link handling that
bluetoothd did not write. hci1 is kept from bluetoothd by powering it off
before the printer opens it; whenever the printer's process ends, the kernel
hands hci1 back and bluetoothd powers it again, so each start repeats that.

Switching the printer off is its stack ending the link (HCI Disconnect) and
then stopping: killing its process instead would leave, on this emulator, a
link that never ends (no supervision time-out), which no central can notice.
"""

import base64
import glob
import json
import os
import signal
import time

import scenarios as base

NAME = "MORVIK-OWN58"


def modules(driver):
    return os.path.join(driver.scratch, "npm", "node_modules")


class OwnStackPrinter(base.Printer):
    def start(self):
        stack = self.stack
        stack.held.add(self.adapter)
        base.run("btmgmt", "--index", self.adapter[3:], "power", "off")
        super().start()

    def switch_off(self):
        """Its stack ends the link, then it stops; hci1 goes back to bluetoothd."""
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.process = None


def add_printer(driver):
    stack = driver.stack
    env = dict(os.environ, BLENO_HCI_DEVICE_ID="1", HCI_CHANNEL_USER="1", BLENO_DEVICE_NAME=NAME)
    printer = OwnStackPrinter(stack, "own", "hci1", NAME, env=env)
    printer.command = ["/usr/bin/node", os.path.join(driver.source, "own_stack_printer.js"), modules(driver),
                       printer.writes, printer.ready, NAME]
    printer.address = stack.kernel_address("hci1")
    # The printer has hci1's address, which bluetoothd on hci0 knows from the
    # printers served there, with their names and GATT services: a printer of
    # another make at that address starts with nothing known of it.
    device = "/org/bluez/hci0/dev_" + printer.address.replace(":", "_")
    base.run("busctl", "--system", "call", "org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1",
             "RemoveDevice", "o", device, check=False)
    # bluetoothd also keeps the names it read in a cache of its own.
    for cache in glob.glob("/var/lib/bluetooth/*/cache/" + printer.address):
        os.unlink(cache)
    stack.printers["own"] = printer
    stack.primary = "own"
    printer.start()
    return printer


# --- scenarios ---------------------------------------------------------------------

def discovered(s):
    helper = s.start_helper()
    answer = helper.call("discover", {"timeoutMs": 4000}, 30)
    s.require(answer.get("ok") is True, "discover failed: %s" % json.dumps(answer))
    # The only printer advertising the printer service now.
    found = [d for d in answer["result"]["devices"] if "18F0" in d.get("serviceUuids", [])]
    s.require(len(found) == 1, "discover found %d printers: %s" % (len(found), json.dumps(answer)))
    s.check(found[0].get("matchReason") == "known_service:18F0",
            "the printer was reported as %s" % json.dumps(found[0]))
    s.printer.peripheral_id = found[0]["peripheralId"]
    s.notes.append("printer %s, named %r" % (s.printer.peripheral_id, found[0].get("name")))


def expect_commands(s, before, size):
    """The printer's stack saw the job as 20-byte ATT Write Commands."""
    writes = s.printer.received()[before:]
    sizes = [len(w["hex"]) // 2 for w in writes]
    s.check(writes and all(w.get("withoutResponse") for w in writes),
            "not every write reached the printer as a Write Command")
    s.check(sum(sizes) == size and all(n == base.CHUNK for n in sizes[:-1]),
            "the printer got writes of %s bytes, expected %d-byte chunks" % (sorted(set(sizes)), base.CHUNK))


# Debian's btmon 5.66 crashes on the first ACL data of a controller on a user
# channel, so the capture ends when this printer is first written to: the
# jobs are checked at the printer only (air=False), where its own stack says
# how each write came.
def prints(s):
    s.start_helper()
    s.connect()
    for tag, size in (("OWN2K", 2000), ("OWN20K", 20000)):
        before = len(s.printer.received())
        s.print_job(base.receipt_of(tag, size), None, seconds=90, air=False)
        expect_commands(s, before, size)
    s.disconnect()


def prints_at_full_speed(s):
    """The same sizes at full speed (chunkBytes 512, pauseMs 0): byte for byte."""
    helper = s.start_helper()
    s.connect()
    for tag, size in (("FAST2K", 2000), ("FAST20K", 20000)):
        data = base.receipt_of(tag, size)
        before = len(s.printer.received())
        started = time.monotonic()
        answer = helper.call("write", {"peripheralId": s.printer.peripheral_id,
                                       "dataBase64": base64.b64encode(data).decode(),
                                       "chunkBytes": 512, "pauseMs": 0}, 60)
        took = time.monotonic() - started
        s.require(answer.get("ok") is True and answer["result"].get("bytesAccepted") == size,
                  "the full-speed job of %d bytes answered %s" % (size, json.dumps(answer)))
        received = s.received_since(before, size)
        s.check(received == data, "the printer received %d bytes that differ from the %d printed%s"
                % (len(received), size, base.first_difference(received, data)))
        sizes = sorted({len(w["hex"]) // 2 for w in s.printer.received()[before:]})
        s.notes.append("%d bytes at full speed in %.2f s, writes of %s bytes" % (size, took, sizes))
    s.disconnect()


def switched_off_and_back(s):
    helper = s.start_helper()
    s.connect()
    job_id, data, before = s.start_long_job()
    started = time.monotonic()
    s.printer.switch_off()
    try:
        s.expect_end_of_link(job_id, base.LOST_WHILE_PRINTING, "connection_lost", [base.PRINTER_GONE])
        s.notes.append("the job failed %.2f s after the printer was switched off" % (time.monotonic() - started))
        s.check_prefix(data, before)
        answer = helper.call("write", {"peripheralId": s.printer.peripheral_id, "dataBase64": "SGVsbG8K"})
        s.expect_error(answer, base.NOT_CONNECTED, "a write after the printer was switched off")
    finally:
        s.printer.start()
    # Back on: the same printer, found again and printed to.
    answer = helper.call("discover", {"timeoutMs": 4000}, 30)
    s.require(answer.get("ok") is True, "discover after the printer came back failed: %s" % json.dumps(answer))
    ids = [d["peripheralId"] for d in answer["result"]["devices"] if "18F0" in d.get("serviceUuids", [])]
    s.check(ids == [s.printer.peripheral_id], "after it came back discover found %s, expected %s"
            % (ids, s.printer.peripheral_id))
    s.connect()
    s.print_job(base.receipt("AGAIN", 20), None, air=False)
    s.disconnect()


def killed_mid_print(s):
    """The printer's process killed mid-print: what the helper does then.

    The emulated controller is reset and forgets the link without telling
    the other end, and the emulator has no supervision time-out: hci0's link
    stays up for ever and bluetoothd keeps taking Write Commands that go
    nowhere. No central can tell without an acknowledgement, so the job's
    outcome is noted, not judged. What is checked: the bytes that arrived are
    the job's start, every request is answered once, `disconnect` answers
    and ends the session, and a `connect` after the printer is back answers
    (whether the stack lets the link be made again is noted)."""
    helper = s.start_helper()
    s.connect()
    job_id, data, before = s.start_long_job(size=4000)
    s.printer.process.kill()
    s.printer.process.wait()
    s.printer.process = None
    _, answer = helper.answer(job_id, 30)
    s.notes.append("the job after the kill answered %s" % json.dumps(answer.get("error") or answer.get("result")))
    s.check_prefix(data, before)
    started = time.monotonic()
    answer = helper.call("disconnect", {"peripheralId": s.printer.peripheral_id}, 15)
    s.check(answer.get("ok") is True and answer.get("result", {}).get("connected") is False,
            "disconnect after the kill answered %s" % json.dumps(answer))
    s.notes.append("disconnect answered after %.1f s" % (time.monotonic() - started))
    answer = helper.call("write", {"peripheralId": s.printer.peripheral_id, "dataBase64": "SGVsbG8K"})
    s.expect_error(answer, base.NOT_CONNECTED, "a write after the disconnect")
    s.printer.start()
    answer = helper.call("connect", {"peripheralId": s.printer.peripheral_id}, 25)
    s.notes.append("a connect after the printer came back answered %s" % json.dumps(
        answer.get("error") or {"connected": answer.get("result", {}).get("connected")}))


def run(driver):
    """The group: the own-stack printer on hci1, the helper on hci0 through bluetoothd.

    Runs last in a boot that has other groups: it takes hci1 from bluetoothd."""
    if not os.path.isdir(modules(driver)):
        print("own_stack: skipped: @stoprocent/bleno was not installed (%s)" % modules(driver), flush=True)
        return
    stack = driver.stack
    # The printers served by bluetoothd go: hci1 is this printer's now.
    for printer in list(stack.printers.values()):
        printer.stop()
    stack.printers.clear()
    driver.one_bearer()
    add_printer(driver)
    scenario = driver.scenario
    scenario("own_stack_discovered", discovered, setup=True)
    scenario("own_stack_prints", prints)
    scenario("own_stack_prints_at_full_speed", prints_at_full_speed)
    scenario("own_stack_switched_off", switched_off_and_back)
    # Last: it may leave hci0 with a link that never ends.
    scenario("own_stack_killed_mid_print", killed_mid_print)
