"""Finds a receipt printer, connects to it, prints a receipt and disconnects.
The helper is $MORVIK_BLE_HELPER, else morvik-ble-helper on the PATH."""

import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from morvik_ble_helper import MorvikBleHelper, Record  # noqa: E402


def receipt(lines: list[str]) -> bytes:
    """ESC/POS: initialise, the lines, feed, cut."""
    return b"\x1b@" + ("\n".join(lines) + "\n\n").encode("latin-1") + b"\x1dV\x00"


async def main() -> None:
    async with await MorvikBleHelper.start() as helper:
        def on_status(event: Record) -> None:
            print("%s: %s" % (event["peripheralId"], event["reason"]))

        helper.on("statusChanged", on_status)
        found = await helper.discover(timeout_ms=1000)
        if not found["devices"]:
            raise SystemExit("No printer found.")
        printer = await helper.connect(found["devices"][0]["peripheralId"])
        print("Connected to %s" % printer.get("name", printer["peripheralId"]))
        data = receipt(["Morvik demo", "1 x Coffee      2.50", "1 x Croissant   1.90", "Total           4.40"])
        written = await helper.write(printer["peripheralId"], data)
        print("Printed %d bytes" % written["bytesAccepted"])
        await helper.disconnect(printer["peripheralId"])


if __name__ == "__main__":
    asyncio.run(main())
