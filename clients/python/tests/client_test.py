"""The Python client against the built helper on the simulated stack:
    MORVIK_BLE_HELPER=build/morvik-ble-helper python3 -m unittest client_test
(run in clients/python/tests)."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from typing import Any, Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from morvik_ble_helper import (  # noqa: E402
    HELPER_EXITED, REQUEST_TIMED_OUT, HelperError, MorvikBleHelper, Record)

HELPER = os.environ.get("MORVIK_BLE_HELPER", "")
PRINTER = "5E1F0000-0000-4000-8000-00000000C001"

# What the example prints, byte for byte: ESC @, the lines, two line feeds, GS V 0.
EXPECTED_RECEIPT = (b"\x1b\x40" + b"Morvik demo\n1 x Coffee      2.50\n1 x Croissant   1.90\n"
                    b"Total           4.40\n\n" + b"\x1d\x56\x00")


class World:
    """A scenario with one printer that records what it receives, in a fresh folder."""

    def __init__(self, test: unittest.TestCase, **printer: Any) -> None:
        folder = tempfile.TemporaryDirectory(prefix="morvik-python-client-")
        test.addCleanup(folder.cleanup)
        self.output = os.path.join(folder.name, "printed.bin")
        self.control = os.path.join(folder.name, "control.sock")
        scenario = os.path.join(folder.name, "world.json")
        peripheral: Dict[str, Any] = {
            "id": PRINTER, "name": "Test Printer",
            "advertising": {"intervalMs": 20, "rssi": -50, "localName": "Test Printer",
                            "serviceUuids": ["FFE0"], "isConnectable": True},
            "services": [{"uuid": "FFE0", "characteristics": [
                {"uuid": "FFE1", "properties": ["writeWithoutResponse"]}]}],
            "outputFile": self.output}
        peripheral.update(printer)
        with open(scenario, "w") as file:
            json.dump({"peripherals": [peripheral]}, file)
        self.env = {"MORVIK_BLE_BACKEND": "simulated", "MORVIK_BLE_SIMULATION": scenario}

    def printed(self) -> bytes:
        with open(self.output, "rb") as file:
            return file.read()


async def watch_writes(socket_path: str) -> "asyncio.Future[None]":
    """Turns on the control socket's observations and returns, once they are
    on, a future of the first chunk the simulated printer is sent."""
    reader, writer = await asyncio.open_unix_connection(socket_path)
    writer.write(b'{"op":"observations","on":true}\n')
    assert json.loads(await reader.readline()) == {"ok": True}

    async def first_write() -> None:
        while json.loads(await reader.readline()).get("observed") != "write":
            pass
        writer.close()

    return asyncio.ensure_future(first_write())


class Client(unittest.IsolatedAsyncioTestCase):
    def setUp(self) -> None:
        self.assertTrue(HELPER, "MORVIK_BLE_HELPER must name the helper to test")

    async def test_the_example_discovers_connects_and_prints_the_receipt_byte_for_byte(self) -> None:
        world = World(self)
        example = await asyncio.create_subprocess_exec(
            sys.executable, os.path.join(HERE, "..", "examples", "print_receipt.py"),
            env={**os.environ, **world.env, "MORVIK_BLE_HELPER": HELPER},
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out, _ = await asyncio.wait_for(example.communicate(), 60)
        self.assertEqual(example.returncode, 0, out.decode())
        self.assertEqual(world.printed(), EXPECTED_RECEIPT)
        self.assertIn("Printed %d bytes" % len(EXPECTED_RECEIPT), out.decode())

    async def test_answers_are_matched_by_id_and_failures_raise_the_helpers_code(self) -> None:
        world = World(self)
        helper = await MorvikBleHelper.start(HELPER, env=world.env)
        self.addAsyncCleanup(helper.close)
        order: List[str] = []

        async def noted(name: str, request: Any) -> Any:
            try:
                return await request
            except HelperError as error:
                return error
            finally:
                order.append(name)

        # The scan is answered after a second; the requests sent after it, at once.
        found, capabilities, refused, unknown = await asyncio.gather(
            noted("discover", helper.discover(1000)), noted("capabilities", helper.capabilities()),
            noted("connect", helper.connect("not-a-uuid")), noted("unknown", helper.request("Capabilities")))
        self.assertEqual(order, ["capabilities", "connect", "unknown", "discover"])
        self.assertEqual(capabilities["backend"], "Simulated")
        self.assertEqual([d["peripheralId"] for d in found["devices"]], [PRINTER])
        self.assertIsInstance(refused, HelperError)
        self.assertEqual((refused.code, refused.message, refused.method),
                         ("INVALID_ARGUMENT", "peripheralId must be a valid UUID string.", "connect"))
        self.assertEqual(unknown.code, "METHOD_NOT_FOUND")

        events: List[Record] = []
        helper.on("statusChanged", events.append)
        iterated: List[Record] = []

        stream = helper.events()

        async def collect() -> None:
            async for event in stream:
                iterated.append(event)

        collector = asyncio.ensure_future(collect())
        await helper.connect(PRINTER)
        await helper.disconnect(PRINTER)
        self.assertEqual(await helper.close(), 0)
        await collector  # the iterator ends with the helper
        self.assertEqual([e["reason"] for e in events], ["connected", "disconnected"])
        self.assertEqual(iterated, events)

    async def test_a_requests_time_out_raises_and_its_late_answer_is_unmatched(self) -> None:
        world = World(self)
        helper = await MorvikBleHelper.start(HELPER, env=world.env)
        self.addAsyncCleanup(helper.close)
        late: "asyncio.Future[Record]" = asyncio.get_running_loop().create_future()

        def unmatched(record: Record) -> None:
            if not late.done():
                late.set_result(record)

        helper.on("unmatched", unmatched)
        with self.assertRaises(HelperError) as raised:
            await helper.discover(1000, timeout=0.05)
        self.assertEqual(raised.exception.code, REQUEST_TIMED_OUT)
        record = await late
        self.assertEqual((record["id"], record["ok"]), (raised.exception.request_id, True))
        self.assertEqual((await helper.capabilities())["transport"], "ble")

    async def test_a_helper_killed_mid_write_fails_every_pending_request_and_nothing_hangs(self) -> None:
        # Writes with response that are never acknowledged: the write stays pending.
        world = World(self, services=[{"uuid": "FFE0", "characteristics": [
            {"uuid": "FFE1", "properties": ["write"]}]}], ack={"never": True})
        helper = await MorvikBleHelper.start(
            HELPER, env={**world.env, "MORVIK_BLE_SIMULATION_CONTROL": world.control})
        await helper.connect(PRINTER)
        first_write = await watch_writes(world.control)
        write = asyncio.ensure_future(helper.write(PRINTER, b"A" * 100))
        discover = asyncio.ensure_future(helper.discover(30000))
        await first_write
        os.kill(helper.pid, signal.SIGKILL)

        pending: List[Tuple[str, "asyncio.Future[Any]"]] = [("write", write), ("discover", discover)]
        for method, request in pending:
            with self.subTest(method):
                with self.assertRaises(HelperError) as raised:
                    await request
                self.assertEqual((raised.exception.code, raised.exception.method), (HELPER_EXITED, method))
                self.assertRegex(raised.exception.message, r"exited before answering \w+ \(killed by SIGKILL\)")
        self.assertEqual(len(world.printed()), 20)
        with self.assertRaises(HelperError) as later:
            await helper.capabilities()
        self.assertEqual(later.exception.code, HELPER_EXITED)
        self.assertEqual(await helper.close(), -signal.SIGKILL)

    async def test_a_helper_that_cannot_start_fails_its_requests_with_its_exit(self) -> None:
        helper = await MorvikBleHelper.start(HELPER, env={"MORVIK_BLE_BACKEND": "classic"},
                                             stderr=subprocess.DEVNULL)
        with self.assertRaises(HelperError) as raised:
            await helper.capabilities()
        self.assertEqual(raised.exception.code, HELPER_EXITED)
        self.assertIn("exit status 1", raised.exception.message)
        self.assertEqual(await helper.close(), 1)



class AgainstStandIns(unittest.IsolatedAsyncioTestCase):
    """The client against programs standing in for the helper."""

    async def test_records_split_anywhere_and_answered_out_of_order_reach_their_own_requests(self) -> None:
        stand_in = os.path.join(HERE, "..", "..", "testing", "chunking_helper.py")
        # Multi-byte characters, so that pieces also split UTF-8 sequences.
        texts = ["%d Drucker Ü € 😀 %s" % (n, "x" * (n % 50)) for n in range(300)]

        async def ask(helper: MorvikBleHelper, n: int) -> Any:
            try:
                return await helper.request("fail" if n % 7 == 3 else "echo", {"n": n, "text": texts[n]})
            except HelperError as error:
                return error

        for seed in (1, 2, 3, 4):
            with self.subTest(seed=seed):
                helper = await MorvikBleHelper.start(sys.executable, [stand_in], env={"CHUNKING_SEED": str(seed)})
                echoed: List[int] = []
                helper.on("echoed", lambda event: echoed.append(event["n"]))
                answers = await asyncio.gather(*(ask(helper, n) for n in range(len(texts))))
                for n, answer in enumerate(answers):
                    if n % 7 == 3:
                        self.assertIsInstance(answer, HelperError)
                        self.assertEqual(answer.message, texts[n])
                    else:
                        self.assertEqual(answer, {"echo": {"n": n, "text": texts[n]}})
                # Each event follows its answer; all of them have come once the output ended.
                self.assertEqual(await helper.close(), 0)
                self.assertEqual(sorted(echoed), list(range(len(texts))))

    async def test_close_kills_a_helper_that_does_not_exit_in_time(self) -> None:
        # A stand-in that reads nothing and never exits by itself.
        stuck = await MorvikBleHelper.start("/bin/sleep", ["600"])
        pending = asyncio.ensure_future(stuck.capabilities())
        self.assertEqual(await stuck.close(timeout=0.1), -signal.SIGKILL)
        with self.assertRaises(HelperError) as raised:
            await pending
        self.assertEqual(raised.exception.code, HELPER_EXITED)


if __name__ == "__main__":
    unittest.main()
