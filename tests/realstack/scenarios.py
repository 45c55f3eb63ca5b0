#!/usr/bin/python3
"""Drives the shipped helper through the real-stack scenarios inside the VM.

Runs as root in the guest once the controllers are up (guest.sh). It owns
bluetoothd (some scenarios stop and start it), starts the printer peripheral
on hci1 and, for each scenario, the helper on hci0 as an unprivileged user
with MORVIK_BLE_BACKEND unset. Each scenario checks the helper's records
against docs/protocol.md, what the printer received, and afterwards what
went over the air (the btmon capture). Results go to <scratch>/results.json,
the helper's records to <scratch>/helper-<scenario>.log.

The first scenarios run with bluetoothd's defaults, so the two adapters talk
EATT; the ones that check write commands byte for byte run after bluetoothd
was restarted with `[GATT] Channels = 1` (one ATT bearer, as a printer has),
because bluetoothd 5.66 may spread write commands over its EATT bearers and
nothing a D-Bus client can do keeps them in order there (docs/bluez.md).
"""

import argparse
import base64
import json
import os
import queue
import signal
import statistics
import subprocess
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import att_capture  # noqa: E402

PRINT_UUID = "2AF1"
# The printers' names: each printer's adapter has its name as its alias too,
# so that the GAP name read after connecting is the same.
KITCHEN = "MORVIK-POS58"
COUNTER = "MORVIK-POS80"
WRITE_ONLY_UUID = "6E4D0001-3C1A-4F6B-9D2E-7A1B5C0D8E21"
# The printer's characteristic that only the floor client writes to.
FLOOR_UUID = "6e4d0002-3c1a-4f6b-9d2e-7a1b5c0d8e21"
FLOOR_BYTES = 400000
FLOOR_RUNS = 5
CHUNK = 20

SHUTTING_DOWN = ("HELPER_SHUTTING_DOWN", "The BLE helper is shutting down.")
LOST_WHILE_PRINTING = ("PRINTER_WRITE_FAILED",
                       "The Bluetooth connection was lost before printing completed.")
UNAVAILABLE_WHILE_PRINTING = ("PRINTER_WRITE_FAILED", "Bluetooth became unavailable while printing.")
BLUETOOTH_OFF = ("BLUETOOTH_DISABLED", "Bluetooth is turned off.")
NOT_CONNECTED = ("PRINTER_NOT_CONNECTED", "Printer is not connected.")
# The stack's texts of a "connection_lost" event on BlueZ (docs/protocol.md).
PRINTER_GONE = ("PRINTER_CONNECTION_FAILED", "The printer disconnected or went out of range.")


class ScenarioFailed(Exception):
    """Ends a scenario at a check that later steps depend on."""


def receipt(tag, lines):
    """ESC/POS-like text whose every line is different, so a swap shows."""
    body = "".join("%s line %03d: 1 x item %03d ....... %3d.%02d\n" % (tag, i, i, i, i % 100)
                   for i in range(lines))
    return b"\x1b@" + body.encode() + b"\x1dV\x00"


def receipt_of(tag, size):
    """A receipt of exactly `size` bytes."""
    lines = size // (len(tag) + 30) + 1
    return receipt(tag, lines)[:size]


# --- the guest's stack -------------------------------------------------------

def run(*command, check=True):
    result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    if check and result.returncode != 0:
        raise ScenarioFailed("%s failed: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


class Printer:
    """A printer peripheral that the driver runs on one adapter, with its own write log.

    `command` starts it: by default printer_peripheral.py, a GATT application
    served by bluetoothd; a printer with a BLE stack of its own brings its own
    (own_stack.py). `peripheral_id` is what the helper's discover reported."""

    def __init__(self, stack, key, adapter, name, command=None, env=None):
        self.stack = stack
        self.key = key
        self.adapter = adapter
        self.name = name
        self.writes = os.path.join(stack.scratch, "printer-%s-writes.jsonl" % key)
        self.ready = os.path.join(stack.scratch, "printer-%s-ready" % key)
        self.command = command or [
            "/usr/bin/python3", os.path.join(stack.source, "printer_peripheral.py"),
            "/org/bluez/" + adapter, self.writes, self.ready, name]
        self.env = env
        self.process = None
        self.peripheral_id = None
        self.address = None

    def start(self):
        self.expect_readvertising()
        self.process = subprocess.Popen(
            self.command, env=self.env,
            stdout=open(os.path.join(self.stack.scratch, "printer-%s.log" % self.key), "a"),
            stderr=subprocess.STDOUT)
        self.wait_advertising()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def wait_advertising(self):
        self.stack.wait_until(lambda: os.path.exists(self.ready), 20,
                              "printer %s did not start advertising" % self.key)

    def expect_readvertising(self):
        """The printer writes its ready file again once it advertises again."""
        if os.path.exists(self.ready):
            os.unlink(self.ready)

    def received(self):
        """Every write it recorded, in order."""
        if not os.path.exists(self.writes):
            return []
        with open(self.writes) as log:
            return [json.loads(line) for line in log if line.strip()]

    def bytes_since(self, before):
        return b"".join(bytes.fromhex(w["hex"]) for w in self.received()[before:])


class Stack:
    # hci0 is the helper's, hci1 and hci2 the printers', hci3 only takes
    # hci2's first connection handle (occupy_first_handle).
    ADAPTERS = ("hci0", "hci1", "hci2", "hci3")

    def __init__(self, scratch, source):
        self.scratch = scratch
        self.source = source
        self.bluetoothd = None
        self.printers = {}  # key -> Printer
        self.primary = None  # the key of the printer that scenarios use unless told another
        self.config = None
        # Adapters that bluetoothd must not use: a printer with a stack of its
        # own holds them.
        self.held = set()
        self.log = open(os.path.join(scratch, "bluetoothd.log"), "a")

    def start_bluetoothd(self, gatt_channels=None):
        """Starts bluetoothd (with a main.conf when the GATT bearers are set)."""
        command = ["/usr/sbin/bluetoothd", "-n", "-d"]
        if gatt_channels is not None:
            self.config = "/run/realstack-main.conf"
            with open(self.config, "w") as conf:
                conf.write("[GATT]\nChannels = %d\n" % gatt_channels)
        if self.config:
            command += ["-f", self.config]
        self.log.write("=== realstack: %s at %.3f\n" % (" ".join(command), time.time()))
        self.log.flush()
        self.bluetoothd = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT)
        served = [a for a in self.ADAPTERS if a not in self.held]
        self.wait_until(lambda: all(self.powered(a) for a in served), 20,
                        "bluetoothd did not power %s" % ", ".join(served))

    def crashed(self):
        """bluetoothd ended without being stopped.

        One bluetoothd serves both adapters, so a crash of its GATT server
        side (seen when a link ends while write commands are still arriving
        for an external characteristic: `att_get_device()` fails and libdbus
        aborts on the invalid device path) takes the test's printer and the
        helper's adapter down together. That says nothing of the helper: the
        boot is reported as failed and tried again."""
        return self.bluetoothd is not None and self.bluetoothd.poll() is not None

    def stop_bluetoothd(self):
        self.bluetoothd.send_signal(signal.SIGTERM)
        self.bluetoothd.wait(timeout=10)
        self.bluetoothd = None
        self.log.write("=== realstack: bluetoothd ended at %.3f\n" % time.time())
        self.log.flush()

    def add_printer(self, key, adapter, name, **options):
        printer = Printer(self, key, adapter, name, **options)
        self.printers[key] = printer
        printer.address = self.kernel_address(adapter)
        return printer

    # The printer that scenarios use unless told another: the primary one,
    # else the first.
    @property
    def printer(self):
        return self.printers.get(self.primary) or next(iter(self.printers.values()))

    def wait_advertising(self):
        self.printer.wait_advertising()

    def expect_readvertising(self):
        self.printer.expect_readvertising()

    def characteristic_path(self, uuid):
        """The object path of the characteristic `uuid` of the printer, on hci0's side."""
        out = run("busctl", "--system", "--auto-start=no", "--json=short", "call", "org.bluez", "/",
                  "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
        for objects in json.loads(out)["data"]:
            for path, interfaces in objects.items():
                chrc = interfaces.get("org.bluez.GattCharacteristic1")
                if path.startswith("/org/bluez/hci0/") and chrc and \
                        chrc.get("UUID", {}).get("data", "").lower() == uuid.lower():
                    return path
        raise ScenarioFailed("no characteristic %s on hci0" % uuid)

    def printer_writes(self, printer=None):
        return (printer or self.printer).received()

    def reset_controllers(self):
        """Powers every adapter bluetoothd serves off and on again.

        The kernel resets a controller when it powers it, and a reset btvirt
        controller forgets its links without telling the other end. A link
        whose handles the emulator mixed up (see occupy_first_handle) can
        stay behind at one end and spoil the next links of that controller;
        groups start from controllers without links."""
        served = [a for a in self.ADAPTERS if a not in self.held]
        for adapter in served:
            run("btmgmt", "--index", adapter[3:], "power", "off")
        for printer in self.printers.values():
            printer.expect_readvertising()
        # The printers look at their adapter once a second: they register
        # again, and say so, only when they have seen it off.
        time.sleep(2)
        for adapter in served:
            run("btmgmt", "--index", adapter[3:], "power", "on")
        self.wait_until(lambda: all(self.powered(a) for a in served), 10,
                        "the adapters did not power on again")
        for printer in self.printers.values():
            printer.wait_advertising()

    def occupy_first_handle(self, central="hci2", spare="hci3"):
        """Makes `central` hold a link to `spare` with the emulator's first handle.

        btvirt numbers a new link's handle on each controller from 42 up, the
        lowest free one, yet tells the peripheral the central's number. The
        helper's second link (43 on hci0) would then be 43 to hci2's kernel
        and 42 in hci2's emulated controller, which answers nothing on it.
        With 42 taken on hci2 by a link to hci3, both ends say 43. The link is
        made with raw HCI commands, below bluetoothd: hci3 advertises
        (connectable, public address), hci2 connects to it. It has to be made
        again whenever hci2 lost its links (powered off, bluetoothd restarted)."""
        spare_address = self.address(spare)
        if spare_address in run("hcitool", "-i", central, "con", check=False).upper():
            return
        # LE Set Advertising Parameters: 100 ms, ADV_IND, public, all channels.
        run("hcitool", "-i", spare, "cmd", "0x08", "0x0006", "a0", "00", "a0", "00", "00", "00",
            "00", "00", "00", "00", "00", "00", "00", "07", "00")
        run("hcitool", "-i", spare, "cmd", "0x08", "0x000a", "01")
        subprocess.run(["hcitool", "-i", central, "lecc", spare_address], capture_output=True,
                       text=True, timeout=15)
        self.wait_until(lambda: spare_address in run("hcitool", "-i", central, "con",
                                                        check=False).upper(), 10,
                        "%s did not connect to %s" % (central, spare))
        run("hcitool", "-i", spare, "cmd", "0x08", "0x000a", "00", check=False)

    def property(self, path, interface, name):
        """A property as busctl prints it, or None (no such object, no bluetoothd)."""
        try:
            # Without --auto-start=no a missing bluetoothd is activated: slowly, in vain.
            result = subprocess.run(["busctl", "--system", "--auto-start=no", "get-property", "org.bluez",
                                     path, interface, name], capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            return None
        return result.stdout.strip() if result.returncode == 0 else None

    def powered(self, adapter):
        return self.property("/org/bluez/" + adapter, "org.bluez.Adapter1", "Powered") == "b true"

    def set_powered(self, adapter, on):
        run("busctl", "--system", "--auto-start=no", "set-property", "org.bluez", "/org/bluez/" + adapter,
            "org.bluez.Adapter1", "Powered", "b", "true" if on else "false")

    def address(self, adapter):
        value = self.property("/org/bluez/" + adapter, "org.bluez.Adapter1", "Address")
        return value.split('"')[1]

    def link_state(self, address):
        """What bluetoothd and the kernel say about a link from hci0 to `address`."""
        if isinstance(address, Printer):
            address = address.address
        path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        connected = self.property(path, "org.bluez.Device1", "Connected")
        kernel = run("btmgmt", "--index", "0", "con", check=False)
        return connected == "b true", address in kernel.upper(), kernel.strip()

    def kernel_address(self, adapter):
        """An adapter's address as the kernel has it, with or without bluetoothd."""
        info = run("btmgmt", "--index", adapter[3:], "info", check=False)
        for word in info.split():
            if len(word) == 17 and word.count(":") == 5:
                return word.upper()
        raise ScenarioFailed("no address for %s: %s" % (adapter, info.strip()))

    @staticmethod
    def wait_until(predicate, seconds, message):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        raise ScenarioFailed(message)


# --- the helper ----------------------------------------------------------------

class Helper:
    """The shipped helper, run as nobody, with its records timestamped."""

    def __init__(self, binary, log_path):
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}  # MORVIK_BLE_BACKEND unset: BlueZ
        self.log = open(log_path, "w", buffering=1)
        self.stderr = open(log_path.replace(".log", ".stderr"), "w")
        self.process = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", binary],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        self.records = []  # (time, record) in the order written
        self.lines = queue.Queue()
        self.sent = []  # ids in the order sent
        self.next_id = 1
        self.seen = 0
        self.finished = False
        self.shutdown_sent = False
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            self.lines.put((time.time(), line.decode(errors="replace").rstrip("\n")))
        self.lines.put(None)

    def send(self, method, params=None):
        request_id = str(self.next_id)
        self.next_id += 1
        request = {"id": request_id, "method": method}
        self.shutdown_sent |= method == "shutdown"
        if params is not None:
            request["params"] = params
        line = json.dumps(request, separators=(",", ":"))
        self.log.write("%.3f > %s\n" % (time.time(), line if len(line) < 300 else line[:300] + "..."))
        self.sent.append(request_id)
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        return request_id

    def pump(self, timeout):
        """Takes one record off the pipe; False when none came in time."""
        try:
            item = self.lines.get(timeout=max(timeout, 0))
        except queue.Empty:
            return False
        if item is None:
            self.lines.put(None)
            time.sleep(min(timeout, 0.05))
            return False
        stamp, line = item
        self.log.write("%.3f < %s\n" % (stamp, line))
        try:
            record = json.loads(line)
        except ValueError:
            record = {"unparsable": line}
        self.records.append((stamp, record))
        return True

    def wait_for(self, predicate, seconds, what):
        """The first record from the current read position that matches."""
        deadline = time.monotonic() + seconds
        while True:
            while self.seen < len(self.records):
                stamp, record = self.records[self.seen]
                self.seen += 1
                if predicate(record):
                    return stamp, record
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self.pump(remaining):
                if remaining <= 0 or self.process.poll() is not None:
                    raise ScenarioFailed("no %s within %.0f s" % (what, seconds))

    def answer(self, request_id, seconds=20):
        return self.wait_for(lambda r: r.get("id") == request_id, seconds, "answer to " + request_id)

    def answer_anywhere(self, request_id, seconds=20):
        """The answer to `request_id` wherever it is, read or not, for requests
        whose answers may come in any order; the read position stays."""
        deadline = time.monotonic() + seconds
        while True:
            for stamp, record in self.records:
                if record.get("id") == request_id:
                    return stamp, record
            remaining = deadline - time.monotonic()
            if remaining <= 0 or (not self.pump(remaining) and self.process.poll() is not None):
                raise ScenarioFailed("no answer to %s within %.0f s" % (request_id, seconds))

    def call(self, method, params=None, seconds=20):
        request_id = self.send(method, params)
        return self.answer(request_id, seconds)[1]

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.pump(deadline - time.monotonic()):
            pass

    def events(self, since=0.0):
        return [r for t, r in self.records if r.get("event") and t >= since]

    def finish(self, check):
        """Shuts the helper down, then checks that every request got one answer."""
        if self.finished:
            return
        self.finished = True
        if self.process.poll() is None and not self.shutdown_sent:
            request_id = self.send("shutdown")
            try:
                self.answer(request_id, 5)
            except ScenarioFailed as failure:
                check(False, str(failure))
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            status = self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
            check(False, "the helper did not exit within 5 s of its shutdown")
        self.drain(0.5)
        check(status == 0, "the helper exited with status %s" % status)
        answers = {}
        for _, record in self.records:
            if "id" in record:
                answers.setdefault(record["id"], []).append(record)
        for request_id in self.sent:
            count = len(answers.get(request_id, []))
            check(count == 1, "request %s answered %d times" % (request_id, count))
        for request_id in answers:
            check(request_id in self.sent, "an answer with id %r that no request had" % request_id)


# --- scenarios -------------------------------------------------------------------

class Scenario:
    def __init__(self, name, driver):
        self.name = name
        self.driver = driver
        self.stack = driver.stack
        self.failures = []
        self.notes = []
        self.helper = None
        self.capture_checks = []  # (label, start, end, expected bytes, opcode)
        # The printer that the steps below use unless told another.
        self.printer = driver.stack.printer if driver.stack.printers else None

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def require(self, condition, message):
        if not condition:
            raise ScenarioFailed(message)

    def start_helper(self):
        self.helper = Helper(self.driver.helper_binary,
                             os.path.join(self.driver.scratch, "helper-%s.log" % self.name))
        return self.helper

    def expect_error(self, record, expected, what):
        error = record.get("error", {})
        self.check(record.get("ok") is False and (error.get("code"), error.get("message")) == expected,
                   "%s: expected %s %r, got %s" % (what, expected[0], expected[1], json.dumps(record)))

    def connect(self, params=None, write_type="withoutResponse", characteristic=PRINT_UUID, printer=None):
        printer = printer or self.printer
        helper = self.helper
        params = dict(params or {}, peripheralId=printer.peripheral_id)
        request_id = helper.send("connect", params)
        _, answer = helper.answer(request_id, 25)
        self.require(answer.get("ok") is True, "connect failed: %s" % json.dumps(answer))
        result = answer["result"]
        self.check(result.get("connected") is True and result.get("writeType") == write_type and
                   result.get("characteristicUuid") == characteristic and result.get("serviceUuid") == "18F0",
                   "connect answered %s, expected serviceUuid 18F0, characteristicUuid %s, writeType %s"
                   % (json.dumps(result), characteristic, write_type))
        _, event = helper.wait_for(lambda r: True, 2, "record after the connect answer")
        self.check(event.get("event") == "statusChanged" and event.get("reason") == "connected" and
                   event.get("peripheralId") == printer.peripheral_id,
                   "the connect answer was followed by %s, not the 'connected' event" % json.dumps(event))

    def disconnect(self, printer=None):
        printer = printer or self.printer
        start = time.monotonic()
        answer = self.helper.call("disconnect", {"peripheralId": printer.peripheral_id}, 10)
        took = time.monotonic() - start
        self.check(answer.get("ok") is True and answer["result"].get("connected") is False,
                   "disconnect answered %s" % json.dumps(answer))
        _, event = self.helper.wait_for(lambda r: True, 2, "record after the disconnect answer")
        self.check(event.get("reason") == "disconnected",
                   "the disconnect answer was followed by %s" % json.dumps(event))
        # Answered when bluetoothd reports the link down, which it ends 2 s
        # after being asked: an answer much sooner did not wait for it.
        self.check(1.5 <= took < 5, "disconnect answered after %.1f s, expected about 2 s" % took)
        connected, in_kernel, kernel = self.stack.link_state(printer)
        self.check(not connected and not in_kernel,
                   "after the disconnect answer the link is still up (bluetoothd Connected: %s, kernel: %s)"
                   % (connected, kernel))
        self.notes.append("disconnect answered after %.1f s" % took)

    def print_job(self, data, opcode, seconds=60, printer=None, air=True):
        """Sends one job, checks its answer and what the printer received,
        and with `air` afterwards what the helper's adapter sent (the capture)."""
        printer = printer or self.printer
        before = len(printer.received())
        start = time.time()
        answer = self.helper.call("write", {"peripheralId": printer.peripheral_id,
                                            "dataBase64": base64.b64encode(data).decode()}, seconds)
        end = time.time()
        self.require(answer.get("ok") is True, "write failed: %s" % json.dumps(answer))
        self.check(answer["result"].get("bytesAccepted") == len(data),
                   "write answered %s for %d bytes" % (json.dumps(answer["result"]), len(data)))
        self.notes.append("%d bytes printed in %.1f s" % (len(data), end - start))
        received = self.received_since(before, len(data), printer)
        self.check(received == data, "the printer received %d bytes that differ from the %d printed%s"
                   % (len(received), len(data), first_difference(received, data)))
        if air:
            self.capture_checks.append(("job of %d bytes" % len(data), start, end, data, opcode))

    def received_since(self, before, expected, printer=None):
        """What the printer got after its `before`th write, once `expected` bytes are in.

        The helper answers a write without response when bluetoothd has taken
        its last chunk; the printer's bluetoothd and D-Bus service lag behind
        under an emulated CPU, so wait while its log still grows."""
        printer = printer or self.printer
        received, last_growth = b"", time.monotonic()
        while time.monotonic() - last_growth < 3:
            now = b"".join(bytes.fromhex(w["hex"]) for w in printer.received()[before:])
            if len(now) > len(received):
                received, last_growth = now, time.monotonic()
            if len(received) >= expected:
                break
            time.sleep(0.2)
        return received

    def start_long_job(self, size=16000, printer=None):
        """Starts a job long enough to be interrupted, and waits until it runs."""
        printer = printer or self.printer
        data = receipt(self.name[:6], size // 44)
        before = len(printer.received())
        request_id = self.helper.send("write", {"peripheralId": printer.peripheral_id,
                                                "dataBase64": base64.b64encode(data).decode()})
        self.stack.wait_until(lambda: len(printer.received()) - before >= 10, 20,
                              "the printer received no bytes of the long job")
        return request_id, data, before

    def check_prefix(self, data, before, printer=None):
        printer = printer or self.printer
        received = b"".join(bytes.fromhex(w["hex"]) for w in printer.received()[before:])
        self.check(data.startswith(received) and len(received) < len(data),
                   "the interrupted job's bytes at the printer are not a part of its start (%d bytes)%s"
                   % (len(received), first_difference(received, data)))

    def expect_end_of_link(self, job_id, job_error, reason, event_errors, printer=None):
        """The job's failure, then exactly one event of `reason` carrying one of `event_errors`."""
        printer = printer or self.printer
        helper = self.helper
        _, failure = helper.answer(job_id, 15)
        self.expect_error(failure, job_error, "the interrupted write")
        helper.drain(1.0)
        records = [r for _, r in helper.records]
        mine = printer.peripheral_id
        connected = max(i for i, r in enumerate(records)
                        if r.get("reason") == "connected" and r.get("peripheralId") == mine)
        events = [(i, r) for i, r in enumerate(records)
                  if r.get("event") and r.get("peripheralId") == mine and i > connected]
        self.check(len(events) == 1 and events[0][1].get("reason") == reason and
                   events[0][1].get("connected") is False,
                   "expected one %r event, got %s" % (reason, json.dumps([r for _, r in events])))
        if not events:
            return
        position, event = events[0]
        self.check(position > records.index(failure), "the %r event came before the job's failure" % reason)
        error = event.get("error", {})
        self.check((error.get("code"), error.get("message")) in event_errors,
                   "the event carries %s, expected one of %s" % (json.dumps(error), event_errors))

    def expect_no_link(self, printer=None):
        """After the helper exited: no link to the printer stays up."""
        printer = printer or self.printer
        time.sleep(4)  # bluetoothd keeps a link 2 s after it was asked to end it
        connected, in_kernel, kernel = self.stack.link_state(printer)
        self.check(not connected, "bluetoothd still reports the printer Connected after the helper exited")
        self.check(not in_kernel, "the kernel still lists a connection to the printer: %s" % kernel)


def first_difference(received, expected):
    for i, (a, b) in enumerate(zip(received, expected)):
        if a != b:
            return " (first difference at byte %d, chunk %d)" % (i, i // CHUNK + 1)
    return ""


def discover_finds_printer(s):
    helper = s.start_helper()
    caps = helper.call("capabilities", {})
    s.check(caps.get("result", {}).get("backend") == "BlueZ", "capabilities: %s" % json.dumps(caps))
    answer = helper.call("discover", {"timeoutMs": 4000}, 30)
    s.require(answer.get("ok") is True, "discover failed: %s" % json.dumps(answer))
    printers = [d for d in answer["result"]["devices"] if "18F0" in d.get("serviceUuids", [])]
    s.require(len(printers) == 1, "discover found %d printers: %s" % (len(printers), json.dumps(answer)))
    s.check(printers[0].get("matchReason") == "known_service:18F0",
            "the printer was matched by %r" % printers[0].get("matchReason"))
    s.printer.peripheral_id = printers[0]["peripheralId"]
    s.notes.append("printer %s, named %r" % (printers[0]["peripheralId"], printers[0].get("name")))


def write_requests(s):
    s.start_helper()
    s.connect({"serviceUuid": "18F0", "characteristicUuid": WRITE_ONLY_UUID}, "withResponse",
              WRITE_ONLY_UUID)
    s.print_job(receipt("REQ", 8), att_capture.WRITE_REQUEST)
    s.disconnect()


def eatt_write_commands(s):
    """Write commands over EATT: what order the printer gets is recorded as a note.

    The job's answer and its bearers are checked; the order is not, since
    bluetoothd 5.66 does not keep it there (docs/bluez.md)."""
    s.start_helper()
    s.connect()
    data = receipt("EATT", 40)
    before = len(s.printer.received())
    start = time.time()
    answer = s.helper.call("write", {"peripheralId": s.printer.peripheral_id,
                                     "dataBase64": base64.b64encode(data).decode()}, 60)
    s.require(answer.get("ok") is True, "write failed: %s" % json.dumps(answer))
    received = s.received_since(before, len(data))
    s.notes.append("over EATT the printer received the %d bytes %s" % (
        len(data), "in order" if received == data else "out of order" + first_difference(received, data)))
    s.capture_checks.append(("EATT job", start, time.time(), None, att_capture.WRITE_COMMAND))
    s.disconnect()


def full_speed_print(s, one_bearer):
    """A receipt at full speed (chunkBytes 512, pauseMs 0) with progress.

    The helper takes bluetoothd's write socket, and the progress events must
    open and close the job. Over one ATT bearer the printer must receive the
    payload byte for byte. Over EATT bluetoothd 5.66 spreads the commands
    over its bearers and the printer may get them in another order
    (docs/bluez.md): there every chunk must arrive exactly once, and the
    order is a note."""
    helper = s.start_helper()
    s.connect()
    data = receipt("FAST", 500)
    before = len(s.printer.received())
    start = time.time()
    job_id = helper.send("write", {"peripheralId": s.printer.peripheral_id,
                                   "dataBase64": base64.b64encode(data).decode(),
                                   "chunkBytes": 512, "pauseMs": 0, "progress": True})
    _, answer = helper.answer(job_id, 60)
    end = time.time()
    s.require(answer.get("ok") is True, "write failed: %s" % json.dumps(answer))
    progress = [r for _, r in helper.records
                if r.get("event") == "writeProgress" and r.get("requestId") == job_id]
    s.check(progress and progress[0].get("bytesSent") == 0 and progress[-1].get("bytesSent") == len(data)
            and all(r.get("totalBytes") == len(data) for r in progress),
            "progress events %s" % json.dumps(progress))
    chunk = progress[0].get("chunkBytes") if progress else None
    received = s.received_since(before, len(data))
    s.notes.append("%d bytes in %.2f s at full speed in %s-byte chunks, %d progress events" % (
        len(data), end - start, chunk, len(progress)))
    if one_bearer:
        s.check(received == data, "the printer received %d bytes that differ from the %d printed%s"
                % (len(received), len(data), first_difference(received, data)))
    else:
        chunks = [bytes.fromhex(w["hex"]) for w in s.printer.received()[before:]]
        sent = [data[i:i + chunk] for i in range(0, len(data), chunk)] if chunk else []
        s.check(sorted(chunks) == sorted(sent),
                "the printer received %d chunks that are not the %d sent, each once" % (
                    len(chunks), len(sent)))
        s.notes.append("over EATT the chunks arrived %s" % (
            "in order" if received == data else "out of order" + first_difference(received, data)))
    s.capture_checks.append(("full-speed job", start, end, None, att_capture.WRITE_COMMAND))
    s.disconnect()


def ordered_full_speed_print(s):
    """A receipt at full speed with `"withResponse":true`: each Write Request
    goes after the previous one's Write Response, so the printer gets the
    payload byte for byte on any number of ATT bearers."""
    helper = s.start_helper()
    s.connect()
    data = receipt("ORDERED", 300)
    before = len(s.printer.received())
    start = time.time()
    job_id = helper.send("write", {"peripheralId": s.printer.peripheral_id,
                                   "dataBase64": base64.b64encode(data).decode(),
                                   "chunkBytes": 512, "pauseMs": 0, "withResponse": True,
                                   "progress": True})
    _, answer = helper.answer(job_id, 120)
    end = time.time()
    s.require(answer.get("ok") is True, "write failed: %s" % json.dumps(answer))
    progress = [r for _, r in helper.records
                if r.get("event") == "writeProgress" and r.get("requestId") == job_id]
    chunk = progress[0].get("chunkBytes") if progress else None
    received = s.received_since(before, len(data))
    s.notes.append("%d bytes in %.2f s with response at full speed in %s-byte chunks" % (
        len(data), end - start, chunk))
    s.check(received == data, "the printer received %d bytes that differ from the %d printed%s"
            % (len(received), len(data), first_difference(received, data)))
    # The capture's parser does not join ATT PDUs longer than an ACL
    # fragment, so the air is a note here; the printer's record is the check.
    s.capture_checks.append(("ordered full-speed job", start, end, None, att_capture.WRITE_REQUEST))
    s.disconnect()


def bench_payload(size):
    """The bytes of bench/ratios/bench_payload.h, which the floor client sends."""
    out, state = bytearray(size), 1
    for i in range(size):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = state >> 24
    return bytes(out)


def cpu_seconds(pid):
    """CPU time of every thread of `pid` so far."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as stat:
                total += int(stat.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def wake_ups(pid):
    """Voluntary context switches of every thread of `pid` so far."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def full_speed_against_floor(s, one_bearer):
    """The helper at full speed against the floor client (bench/ratios), which
    takes the write socket of the printer's floor characteristic and sends
    the same bytes in the same datagrams: throughput (until the last datagram
    is in the socket, and until the printer has it all) and CPU per kB of
    every thread, medians of FLOOR_RUNS alternating runs. The figures are
    notes; the checks are that both sides delivered the same bytes in the
    same chunk sizes: in order over one bearer, each chunk once over EATT."""
    floor_binary = os.path.join(s.driver.scratch, "morvik_bluez_socket_floor")
    if not os.path.exists(floor_binary):
        s.notes.append("no floor client in this build: not measured")
        return
    helper = s.start_helper()
    s.connect()
    data = bench_payload(FLOOR_BYTES)
    line = {"peripheralId": s.printer.peripheral_id, "dataBase64": base64.b64encode(data).decode(),
            "chunkBytes": 512, "pauseMs": 0}
    print_uuid = "00002af1-0000-1000-8000-00805f9b34fb"

    def delivered(uuid, before, expected):
        """The chunks `uuid` got after the `before`th write, once `expected` bytes are in."""
        deadline, chunks = time.monotonic() + 60, []
        while time.monotonic() < deadline:
            chunks = [bytes.fromhex(w["hex"]) for w in s.printer.received()[before:]
                      if w.get("uuid") == uuid]
            if sum(len(c) for c in chunks) >= expected:
                break
            time.sleep(0.05)
        return chunks, time.monotonic()

    # A first job takes the helper's write socket and says the chunk size.
    before = len(s.printer.received())
    job_id = helper.send("write", dict(line, progress=True))
    _, answer = helper.answer(job_id, 120)
    s.require(answer.get("ok") is True, "write failed: %s" % json.dumps(answer))
    chunk = [r for _, r in helper.records if r.get("event") == "writeProgress"][0]["chunkBytes"]
    delivered(print_uuid, before, len(data))

    report_read, report_write = os.pipe()
    floor = subprocess.Popen(
        ["bash", "-c", 'exec "$@" 3>&%d' % report_write, "bash", "setpriv", "--reuid=nobody",
         "--regid=nogroup", "--clear-groups", floor_binary,
         s.stack.characteristic_path(FLOOR_UUID), str(len(data)), str(chunk)],
        pass_fds=(report_write,), stderr=open(os.path.join(s.driver.scratch, "floor-%s.log" % s.name), "w"))
    os.close(report_write)
    reports = os.fdopen(report_read)
    try:
        ready = reports.readline().strip()
        s.require(ready == "ready", "the floor client did not start: %r" % ready)
        runs = {"helper": [], "floor": []}
        expected = [data[i:i + chunk] for i in range(0, len(data), chunk)]

        def run_helper():
            _, answer = helper.answer(helper.send("write", line), 120)
            s.require(answer.get("ok") is True, "write failed: %s" % json.dumps(answer))

        def run_floor():
            os.kill(floor.pid, signal.SIGUSR1)
            done = reports.readline().strip()
            s.require(done.startswith("done"), "floor client: %s" % done)

        for i in range(FLOOR_RUNS):
            for who in (("helper", "floor") if i % 2 == 0 else ("floor", "helper")):
                pid, uuid = (helper.process.pid, print_uuid) if who == "helper" else (floor.pid, FLOOR_UUID)
                before = len(s.printer.received())
                cpu, woken, start = cpu_seconds(pid), wake_ups(pid), time.monotonic()
                (run_helper if who == "helper" else run_floor)()
                taken, cpu, woken = time.monotonic() - start, cpu_seconds(pid) - cpu, wake_ups(pid) - woken
                chunks, arrived = delivered(uuid, before, len(data))
                same = chunks == expected if one_bearer else sorted(chunks) == sorted(expected)
                s.check(same, "%s run %d: the printer got %d chunks of sizes %s, not the %d %d-byte chunks "
                        "of the payload%s" % (who, i + 1, len(chunks), sorted({len(c) for c in chunks}),
                                              len(expected), chunk, " in order" if one_bearer else " once each"))
                runs[who].append((taken, arrived - start, cpu, woken))
        figures = {}
        for who, values in runs.items():
            figures[who] = [statistics.median(v[k] for v in values) for k in range(4)]
        h, f = figures["helper"], figures["floor"]
        s.notes.append(
            "%d bytes in %d-byte chunks, medians of %d runs: into the socket helper %.0f kB/s, floor %.0f "
            "kB/s (ratio %.2f); at the printer helper %.0f kB/s, floor %.0f kB/s (ratio %.2f); CPU per kB "
            "helper %.1f us, floor %.1f us (ratio %.2f)" % (
                len(data), chunk, FLOOR_RUNS, len(data) / h[0] / 1e3, len(data) / f[0] / 1e3, f[0] / h[0],
                len(data) / h[1] / 1e3, len(data) / f[1] / 1e3, f[1] / h[1],
                h[2] / (len(data) / 1e3) * 1e6, f[2] / (len(data) / 1e3) * 1e6, h[2] / f[2]))
        s.notes.append("wake-ups per print: helper %.0f, floor %.0f" % (h[3], f[3]))
        # The request alone: the same line for a printer that is not
        # connected, which the helper reads, parses and decodes in full
        # before refusing it. The floor has no such cost.
        alone = []
        for _ in range(FLOOR_RUNS):
            cpu = cpu_seconds(helper.process.pid)
            _, answer = helper.answer(helper.send(
                "write", dict(line, peripheralId="00000000-0000-4000-8000-000000000000")), 120)
            s.require(answer.get("error", {}).get("code") == "PRINTER_NOT_CONNECTED",
                      "a write for no printer: %s" % json.dumps(answer))
            alone.append(cpu_seconds(helper.process.pid) - cpu)
        request = statistics.median(alone)
        s.notes.append(
            "the request alone (read, parsed, decoded, refused): helper %.1f us per kB, %.0f %% of its "
            "CPU per print; without it the ratio would be %.2f" % (
                request / (len(data) / 1e3) * 1e6, request / h[2] * 100, (h[2] - request) / f[2]))
    finally:
        floor.terminate()
        floor.wait(10)
        reports.close()
    s.disconnect()


def shutdown_while_connecting(s, delay):
    helper = s.start_helper()
    connect_id = helper.send("connect", {"peripheralId": s.printer.peripheral_id})
    time.sleep(delay)
    s.check(not any(r.get("id") == connect_id for _, r in helper.records) and helper.lines.empty(),
            "the connect was answered before the shutdown was sent")
    shutdown_id = helper.send("shutdown")
    _, answer = helper.answer(shutdown_id, 5)
    s.check(answer.get("result") == {"shuttingDown": True}, "shutdown answered %s" % json.dumps(answer))
    _, failure = helper.answer(connect_id, 5)
    s.expect_error(failure, SHUTTING_DOWN, "the pending connect")
    helper.finish(s.check)
    s.expect_no_link()


def shutdown_while_connected(s):
    helper = s.start_helper()
    s.connect()
    since = time.time()
    answer = helper.call("shutdown", None, 5)
    s.check(answer.get("result") == {"shuttingDown": True}, "shutdown answered %s" % json.dumps(answer))
    helper.finish(s.check)
    s.check(not helper.events(since), "events at shutdown: %s" % json.dumps(helper.events(since)))
    s.expect_no_link()


def print_in_order(s):
    s.start_helper()
    s.connect()
    s.print_job(receipt("ONE", 30), att_capture.WRITE_COMMAND)
    s.disconnect()
    s.connect()
    s.print_job(receipt("TWO", 45), att_capture.WRITE_COMMAND)
    s.disconnect()


def printer_link_lost(s):
    helper = s.start_helper()
    s.connect()
    job_id, data, before = s.start_long_job()
    s.stack.expect_readvertising()
    run("btmgmt", "--index", "1", "power", "off")
    try:
        s.expect_end_of_link(job_id, LOST_WHILE_PRINTING, "connection_lost", [PRINTER_GONE])
        s.check_prefix(data, before)
        answer = helper.call("write", {"peripheralId": s.printer.peripheral_id, "dataBase64": "SGVsbG8K"})
        s.expect_error(answer, NOT_CONNECTED, "a write after the lost link")
    finally:
        run("btmgmt", "--index", "1", "power", "on")
        s.stack.wait_advertising()


def own_adapter_off(s):
    helper = s.start_helper()
    s.connect()
    job_id, data, before = s.start_long_job()
    s.stack.set_powered("hci0", False)
    try:
        s.expect_end_of_link(job_id, UNAVAILABLE_WHILE_PRINTING, "bluetooth_unavailable", [BLUETOOTH_OFF])
        s.check_prefix(data, before)
        answer = helper.call("discover", {"timeoutMs": 1000})
        s.expect_error(answer, BLUETOOTH_OFF, "discover with the adapter off")
        caps = helper.call("capabilities", {})
        s.check(caps.get("result", {}).get("state") == "poweredOff",
                "capabilities with the adapter off: %s" % json.dumps(caps))
    finally:
        s.stack.set_powered("hci0", True)
        s.stack.wait_until(lambda: s.stack.powered("hci0"), 10, "hci0 did not power on again")


def bluetoothd_restarted(s):
    helper = s.start_helper()
    s.connect()
    job_id, data, before = s.start_long_job()
    s.stack.expect_readvertising()
    s.stack.stop_bluetoothd()
    try:
        # bluetoothd switches its adapters off before it leaves the bus
        # (adapter_shutdown), so the print ends as Bluetooth switched off.
        s.expect_end_of_link(job_id, UNAVAILABLE_WHILE_PRINTING, "bluetooth_unavailable",
                             [BLUETOOTH_OFF])
        s.check_prefix(data, before)
        caps = helper.call("capabilities", {})
        s.check(caps.get("result", {}).get("state") == "resetting",
                "capabilities right after bluetoothd left: %s" % json.dumps(caps))
    finally:
        s.stack.start_bluetoothd()
        s.stack.wait_advertising()
    answer = helper.call("discover", {"timeoutMs": 4000}, 30)
    s.require(answer.get("ok") is True, "discover after the restart failed: %s" % json.dumps(answer))
    ids = [d["peripheralId"] for d in answer["result"]["devices"] if "18F0" in d.get("serviceUuids", [])]
    s.check(ids == [s.printer.peripheral_id], "after the restart discover found %s, expected the printer as %s"
            % (ids, s.printer.peripheral_id))


def one_printer(driver):
    """One printer on hci1, first with bluetoothd's defaults (EATT between the
    two adapters), then with one ATT bearer."""
    stack = driver.stack
    driver.printer("kitchen", "hci1", KITCHEN)
    scenario = driver.scenario
    if not stack.config:
        scenario("discover_finds_printer", discover_finds_printer, setup=True)
        scenario("write_requests_over_eatt", write_requests)
        scenario("write_commands_over_eatt", eatt_write_commands)
        scenario("full_speed_over_eatt", full_speed_print, False)
        scenario("ordered_full_speed_over_eatt", ordered_full_speed_print)
        scenario("shutdown_at_once_while_connecting", shutdown_while_connecting, 0.0)
        scenario("shutdown_while_connecting", shutdown_while_connecting, 0.3)
        scenario("shutdown_while_connected", shutdown_while_connected)
    driver.one_bearer()
    if stack.printer.peripheral_id is None:
        scenario("discover_finds_printer", discover_finds_printer, setup=True)
    scenario("print_in_order", print_in_order)
    scenario("full_speed_one_bearer", full_speed_print, True)
    scenario("printer_link_lost", printer_link_lost)
    scenario("own_adapter_powered_off", own_adapter_off)
    scenario("bluetoothd_restarted", bluetoothd_restarted)


def floor(driver):
    """A measurement, not a test: the helper at full speed against the floor
    client, over EATT and over one bearer, with the figures as notes. It
    takes minutes, so no boot of the test runs it; name it by hand with
    MORVIK_REALSTACK_GROUPS=floor."""
    stack = driver.stack
    driver.printer("kitchen", "hci1", KITCHEN)
    scenario = driver.scenario
    if not stack.config:
        scenario("discover_finds_printer", discover_finds_printer, setup=True)
        scenario("full_speed_against_floor_over_eatt", full_speed_against_floor, False)
    driver.one_bearer()
    if stack.printer.peripheral_id is None:
        scenario("discover_finds_printer", discover_finds_printer, setup=True)
    scenario("full_speed_against_floor_one_bearer", full_speed_against_floor, True)


# --- the run -------------------------------------------------------------------------

class Driver:
    def __init__(self, args):
        self.helper_binary = args.helper
        self.scratch = args.scratch
        self.source = args.source
        self.stack = Stack(args.scratch, args.source)
        self.results = []
        self.scenarios = []
        # MORVIK_REALSTACK_ONLY=<name>,... runs only those (and the set-up
        # scenarios that they need, such as the discovery), by hand.
        self.only = [n for n in os.environ.get("MORVIK_REALSTACK_ONLY", "").split(",") if n]
        # MORVIK_REALSTACK_GROUPS=<group>,... runs only those groups of a boot.
        self.groups = [n for n in os.environ.get("MORVIK_REALSTACK_GROUPS", "").split(",") if n]

    def scenario(self, name, function, *args, setup=False, needs=None):
        """Runs one scenario: `function(s, *args)` with `s` its Scenario.

        `needs` are the printers that it prints to (by default the first one);
        it is reported as skipped when one of them was never discovered. A
        `setup` scenario (the discovery of a group's printers) runs even when
        MORVIK_REALSTACK_ONLY names others."""
        if self.only and name not in self.only and not setup:
            return
        s = Scenario(name, self)
        self.scenarios.append(s)
        started = time.monotonic()
        needs = [self.stack.printer] if needs is None else needs
        missing = [p.key for p in needs if p.peripheral_id is None]
        if missing and not setup:
            s.failures.append("skipped: printer %s was never discovered" % ", ".join(missing))
        else:
            try:
                self.settle(s)
                function(s, *args)
            except ScenarioFailed as failure:
                s.failures.append(str(failure))
            except Exception:  # a fault of the driver: report it with the scenario
                s.failures.append("driver error: " + traceback.format_exc())
            if s.helper is not None:
                try:
                    s.helper.finish(s.check)
                except Exception:
                    s.failures.append("driver error at the end: " + traceback.format_exc())
        s.seconds = time.monotonic() - started
        crashed = self.stack.crashed()
        if crashed:
            s.failures.insert(0, "bluetoothd crashed (status %s); its log ends the run"
                              % self.stack.bluetoothd.returncode)
        self.write_results(complete=False)
        print("scenario %s: %s in %.1f s" % (name, "FAILED" if s.failures else "passed", s.seconds),
              flush=True)
        if crashed:
            raise ScenarioFailed("bluetoothd crashed during %s" % name)

    def settle(self, s):
        """Waits until the previous scenario's links have gone.

        bluetoothd ends a link 2 s after a Disconnect; a helper that connects
        within those 2 s is answered at once on the old link, which then drops."""
        started = time.monotonic()
        for printer in self.stack.printers.values():
            probes = 0
            while time.monotonic() - started < 8:
                connected, in_kernel, _ = self.stack.link_state(printer)
                probes += 1
                if not connected and not in_kernel:
                    break
                time.sleep(0.2)
            else:
                raise ScenarioFailed("a link to printer %s from before the scenario stayed up for 8 s"
                                     % printer.key)
        if time.monotonic() - started > 0.5:
            s.notes.append("waited %.1f s for the previous links to end" % (time.monotonic() - started))

    def one_bearer(self):
        """bluetoothd with one ATT bearer, as docs/bluez.md asks of an administrator."""
        stack = self.stack
        if stack.config:
            return
        for printer in stack.printers.values():
            printer.expect_readvertising()
        stack.stop_bluetoothd()
        stack.start_bluetoothd(gatt_channels=1)
        for printer in stack.printers.values():
            printer.wait_advertising()

    def printer(self, key, adapter, name):
        """The printer `key` served by bluetoothd, started on first use."""
        if key not in self.stack.printers:
            self.stack.add_printer(key, adapter, name).start()
        return self.stack.printers[key]

    def run(self):
        stack = self.stack
        stack.start_bluetoothd()
        print("stack up: hci0 %s" % stack.address("hci0"), flush=True)
        first = True
        for name, group in groups():
            if name in self.groups or (not self.groups and name not in MEASUREMENTS):
                print("group %s" % name, flush=True)
                if not first:
                    stack.reset_controllers()
                first = False
                group(self)

    def check_capture(self):
        """The capture's checks, once btmon has written everything."""
        btmon = int(os.environ.get("BTMON_PID", "0"))
        if btmon and os.path.exists("/proc/%d" % btmon):
            os.kill(btmon, signal.SIGINT)
            for _ in range(50):
                if not os.path.exists("/proc/%d" % btmon):
                    break
                time.sleep(0.1)
        path = os.path.join(self.scratch, "capture.btsnoop")
        pdus = list(att_capture.att_pdus(path, 0))
        ended = max((t for t, _, _, _ in att_capture.read_records(path)), default=0.0)
        for s in self.scenarios:
            for label, start, end, data, opcode, *chunk in s.capture_checks:
                if end > ended:
                    # btmon stopped early (it crashes on some traffic): what
                    # it did not see cannot pass for checked.
                    s.failures.append("%s: the capture ends at %.1f, before the job did (%.1f): btmon "
                                      "stopped, nothing of the job's air traffic could be checked"
                                      % (label, ended, end))
                    continue
                # From the moment the job was sent (btmon stamps packets with the
                # same clock), so that the connection's own ATT set-up stays out.
                window = [p for p in pdus if start <= p.time <= end + 0.5]
                check_air(s, label, window, data, opcode, *chunk)

    def write_results(self, complete):
        """Written after every scenario, so that a VM that times out still tells what ran."""
        results = [{"name": s.name, "passed": not s.failures, "failures": s.failures, "notes": s.notes,
                    "seconds": round(s.seconds, 1)} for s in self.scenarios]
        with open(os.path.join(self.scratch, "results.json.new"), "w") as out:
            json.dump({"complete": complete, "scenarios": results}, out, indent=1)
        os.replace(os.path.join(self.scratch, "results.json.new"), os.path.join(self.scratch, "results.json"))


# The groups of scenarios in the order a boot runs them; one boot runs those
# that MORVIK_REALSTACK_GROUPS names (run_realstack.sh sets it per boot), or
# all. A group sets up what it needs (printers, bluetoothd's configuration)
# and can run alone.
def groups():
    # Imported here: the groups' files use this module's classes.
    import own_stack
    import random_run
    import two_printers

    return [
        ("one_printer", one_printer),
        ("two_printers", two_printers.run),
        ("random", random_run.run),
        ("own_stack", own_stack.run),
        ("floor", floor),
    ]


# Groups that measure rather than test: they run only when named.
MEASUREMENTS = {"floor"}


def check_air(s, label, window, data, opcode, chunk=CHUNK):
    """What the helper's adapter sent for one job: its bytes, in order, as `opcode` PDUs."""
    writes = [p for p in window if p.sent and p.opcode in (att_capture.WRITE_COMMAND, att_capture.WRITE_REQUEST)]
    bearers = sorted({p.cid for p in writes})
    s.notes.append("%s: %d ATT writes on bearer(s) %s" % (label, len(writes),
                                                           ", ".join("0x%04x" % c for c in bearers)))
    if data is None:
        return
    s.check(writes and all(p.opcode == opcode for p in writes),
            "%s: expected every write as opcode 0x%02x, saw %s" % (
                label, opcode, sorted({"0x%02x" % p.opcode for p in writes})))
    values = [p.body[2:] for p in writes]
    s.check(all(len(v) == chunk for v in values[:-1]) and values and 0 < len(values[-1]) <= chunk,
            "%s: write sizes %s, expected %d-byte chunks" % (label, sorted({len(v) for v in values}), chunk))
    sent = b"".join(values)
    s.check(sent == data, "%s: the capture holds %d bytes that differ from the %d printed%s" % (
        label, len(sent), len(data), first_difference(sent, data)))
    if opcode == att_capture.WRITE_REQUEST:
        answered = [p for p in window if not p.sent and p.opcode == att_capture.WRITE_RESPONSE]
        errors = [p for p in window if not p.sent and p.opcode == att_capture.ERROR_RESPONSE]
        s.check(len(answered) == len(writes) and not errors,
                "%s: %d Write Requests, %d Write Responses, %d Error Responses" % (
                    label, len(writes), len(answered), len(errors)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    driver = Driver(parser.parse_args())
    complete = False
    try:
        driver.run()
        complete = True
    except Exception as failure:  # the stack, or the driver, could not go on
        message = str(failure) if isinstance(failure, ScenarioFailed) else traceback.format_exc()
        print("the stack failed: %s" % message, flush=True)
        with open(os.path.join(driver.scratch, "stack-failed"), "w") as out:
            out.write(message + "\n")
    finally:
        try:
            driver.check_capture()
        except Exception:
            traceback.print_exc()
        driver.write_results(complete)


if __name__ == "__main__":
    # Run as the module that the groups' files import, so that there is one
    # copy of its classes.
    import scenarios
    scenarios.main()
