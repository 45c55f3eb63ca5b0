#!/usr/bin/env python3
"""Prints a short receipt on the virtual printer of the built-in world.

Plays the desktop application on the helper's standard input and output and
watches the virtual printer through the simulation control socket, printing
both sides as it goes. Every wait is for a record or an observation, with a
generous limit; nothing sleeps.

Usage: demo_print.py HELPER_BINARY
"""

import base64
import json
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import time

LIMIT_SECONDS = 20

ESC, GS = 0x1B, 0x1D

RECEIPT = (
    bytes([ESC, 0x40])  # initialize
    + bytes([ESC, 0x61, 1])  # centre
    + b"MORVIK DEMO CAFE\n"
    + b"12 Harbour Street\n"
    + bytes([ESC, 0x61, 0])  # left
    + b"--------------------------------\n"
    + b"1 x Flat white              3.40\n"
    + b"1 x Almond croissant        2.90\n"
    + b"--------------------------------\n"
    + b"TOTAL                       6.30\n"
    + b"\n\n\n"  # feed past the cutter
    + bytes([GS, 0x56, 0x00])  # full cut
)


class Failure(Exception):
    pass


class LineChannel:
    """Newline-delimited JSON over a file descriptor, read with a deadline."""

    def __init__(self, fd, label):
        self.fd = fd
        self.label = label
        self.buffer = b""
        self.ended = False
        self.selector = selectors.DefaultSelector()
        self.selector.register(fd, selectors.EVENT_READ)

    def next_record(self, deadline):
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line, self.buffer = self.buffer[:end], self.buffer[end + 1:]
                return json.loads(line)
            if self.ended:
                return None
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self.selector.select(remaining):
                raise Failure(f"nothing came from {self.label} in time")
            chunk = os.read(self.fd, 65536)
            if not chunk:
                self.ended = True
            self.buffer += chunk


    def available(self):
        """The records that can be had now, without waiting."""
        records = []
        while not self.ended and self.selector.select(0):
            chunk = os.read(self.fd, 65536)
            if not chunk:
                self.ended = True
            self.buffer += chunk
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            records.append(json.loads(line))
        return records


def compact(record):
    return json.dumps(record, separators=(",", ":"))


def describe_observation(record):
    kind = record["observed"]
    if kind == "write":
        data = base64.b64decode(record["bytesBase64"])
        return (f"received {len(data)} bytes on {record['characteristicUuid']} "
                f"({record['type']}): {data.hex(' ')}")
    if kind == "scan":
        return "scan " + ("started" if record["on"] else "stopped")
    if kind in ("connect", "cancel", "retrieve"):
        return f"{kind} requested for {record['peripheralId']}"
    return kind


def render_escpos(data):
    """The bytes as the paper would show them, commands in brackets."""
    out, i = [], 0
    names = {(ESC, 0x40): "ESC @ initialize", (GS, 0x56): "GS V cut", (ESC, 0x61): "ESC a align"}
    while i < len(data):
        byte = data[i]
        if byte in (ESC, GS) and i + 1 < len(data):
            name = names.get((byte, data[i + 1]), f"{byte:02X} {data[i + 1]:02X}")
            if (byte, data[i + 1]) in ((ESC, 0x61), (GS, 0x56)) and i + 2 < len(data):
                out.append(f"[{name} {data[i + 2]}]")
                i += 3
            else:
                out.append(f"[{name}]")
                i += 2
        elif byte == 0x0A:
            out.append("\u21b5\n")
            i += 1
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
            i += 1
        else:
            out.append(f"[{byte:02X}]")
            i += 1
    return "".join(out)


class Demo:
    def __init__(self, helper, workdir):
        self.control_path = os.path.join(workdir, "control.sock")
        self.output_path = os.path.join(workdir, "printer-output.bin")
        env = dict(os.environ)
        env["MORVIK_BLE_BACKEND"] = "simulated"
        env.pop("MORVIK_BLE_SIMULATION", None)  # the built-in world
        env["MORVIK_BLE_SIMULATION_CONTROL"] = self.control_path
        self.process = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env)
        self.records = LineChannel(self.process.stdout.fileno(), "the helper")
        self.control = None
        self.observations = None
        self.next_id = 1

    # --- the application's side ------------------------------------------
    def request(self, method, params=None, then_event=None):
        """Sends one request, prints everything up to its answer (and up to the
        statusChanged event with reason `then_event`), returns the result."""
        request_id = str(self.next_id)
        self.next_id += 1
        request = {"id": request_id, "method": method}
        if params is not None:
            request["params"] = params
        shown = dict(request)
        if "dataBase64" in (params or {}):
            shown = dict(request, params=dict(params, dataBase64="<%d bytes>" % len(RECEIPT)))
        print(f"app    > {compact(shown)}", flush=True)
        self.process.stdin.write((compact(request) + "\n").encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + LIMIT_SECONDS
        result = None
        while True:
            self.show_observations()
            record = self.records.next_record(deadline)
            if record is None:
                raise Failure("the helper ended before answering")
            self.show_observations()
            print(f"helper < {compact(record)}", flush=True)
            if record.get("id") == request_id:
                if not record.get("ok"):
                    raise Failure(f"{method} failed: {record['error']['message']}")
                result = record["result"]
                if then_event is None:
                    return result
            if (result is not None and record.get("event") == "statusChanged"
                    and record.get("reason") == then_event):
                return result

    # --- the printer's side ----------------------------------------------
    def open_control(self):
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.connect(self.control_path)
        self.observations = LineChannel(self.control.fileno(), "the control socket")
        self.command({"op": "observations", "on": True})

    def command(self, command):
        print(f"control> {compact(command)}", flush=True)
        self.control.sendall((compact(command) + "\n").encode())
        deadline = time.monotonic() + LIMIT_SECONDS
        while True:
            record = self.observations.next_record(deadline)
            if record is None:
                raise Failure("the control socket closed")
            if "observed" in record:
                print(f"printer: {describe_observation(record)}", flush=True)
                continue
            shown = record
            if "bytesBase64" in record:
                shown = dict(record, bytesBase64="<%d bytes>" % len(
                    base64.b64decode(record["bytesBase64"])))
            print(f"control< {compact(shown)}", flush=True)
            if not record.get("ok"):
                raise Failure(f"control command failed: {record['error']}")
            return record

    def show_observations(self):
        """Prints the observations that have already arrived, without waiting."""
        if self.observations is not None:
            for record in self.observations.available():
                print(f"printer: {describe_observation(record)}", flush=True)

    def run(self):
        self.request("capabilities")
        # The socket exists once the helper answers: it is made before serving.
        self.open_control()
        demo_printer = "D3E0A001-5C1A-4B7E-9F00-000000000001"
        self.command({"op": "setBehavior", "peripheralId": demo_printer,
                      "outputFile": self.output_path})

        devices = self.request("discover", {"timeoutMs": 1000})["devices"]
        names = [device.get("name", "(unnamed)") for device in devices]
        print(f"        discovery offered {len(devices)} device(s): {', '.join(names)}"
              " (the earbuds and the beacon were dropped)")
        if len(devices) != 1:
            raise Failure("expected the printer alone")
        printer = devices[0]["peripheralId"]

        self.request("connect", {"peripheralId": printer}, then_event="connected")
        data = base64.b64encode(RECEIPT).decode()
        self.request("write", {"peripheralId": printer, "dataBase64": data})
        self.request("disconnect", {"peripheralId": printer}, then_event="disconnected")

        written = base64.b64decode(self.command({"op": "written",
                                                 "peripheralId": printer})["bytesBase64"])
        self.request("shutdown")
        status = self.process.wait(timeout=LIMIT_SECONDS)
        self.show_observations()
        print(f"        the helper exited with status {status}")
        if status != 0:
            raise Failure("the helper did not exit cleanly")

        with open(self.output_path, "rb") as output:
            on_paper = output.read()
        print()
        print(f"== What the virtual printer received ({len(on_paper)} bytes, "
              f"{'identical to' if on_paper == RECEIPT == written else 'DIFFERENT from'} "
              "what was sent):")
        print(render_escpos(on_paper))
        if not on_paper == RECEIPT == written:
            raise Failure("the printer did not receive the receipt byte for byte")
        if os.path.exists(self.control_path):
            raise Failure("the control socket was left behind")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="morvik-demo-") as workdir:
        demo = Demo(sys.argv[1], workdir)
        try:
            demo.run()
        except Failure as failure:
            print(f"demo failed: {failure}", file=sys.stderr)
            return 1
        finally:
            demo.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
