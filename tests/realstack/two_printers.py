"""Two printers at once, as in a shop with a kitchen and a counter printer.

Both are served by the guest's bluetoothd (printer_peripheral.py), the
kitchen printer on hci1 and the counter printer on hci2; the helper is on
hci0. The emulator gives a controller's second link the wrong handle at the
peripheral's end unless hci2 already holds a link (Stack.occupy_first_handle),
so the kitchen printer is always connected first, and the counter printer
only while the kitchen one is.
"""

import base64
import json
import signal
import time

import scenarios as base


def printers(s):
    return s.stack.printers["kitchen"], s.stack.printers["counter"]


def job(tag, lines):
    return base.receipt(tag, lines)


def encode(data):
    return base64.b64encode(data).decode()


def expect_connected(s, request_id, printer):
    """The connect's answer, and the 'connected' event for that printer right after it."""
    helper = s.helper
    _, answer = helper.answer_anywhere(request_id, 25)
    s.require(answer.get("ok") is True, "connect to %s failed: %s" % (printer.key, json.dumps(answer)))
    s.check(answer["result"].get("peripheralId") == printer.peripheral_id and
            answer["result"].get("characteristicUuid") == base.PRINT_UUID,
            "connect to %s answered %s" % (printer.key, json.dumps(answer)))
    records = [r for _, r in helper.records]
    position = records.index(answer)
    helper.drain(0.3)
    records = [r for _, r in helper.records]
    following = records[position + 1] if position + 1 < len(records) else None
    s.check(following is not None and following.get("reason") == "connected" and
            following.get("peripheralId") == printer.peripheral_id,
            "the answer to the connect to %s was followed by %s" % (printer.key, json.dumps(following)))


def connect_both(s, at_once=False):
    kitchen, counter = printers(s)
    s.stack.occupy_first_handle()
    if at_once:
        # Both connects are pending in the helper at once. The kernel makes
        # a pending link when it hears the printer, so the counter printer
        # stays quiet until the kitchen one is connected: the links come up
        # in the order the emulator's handles need.
        counter.process.send_signal(signal.SIGUSR1)
        time.sleep(1.5)
        first = s.helper.send("connect", {"peripheralId": kitchen.peripheral_id})
        second = s.helper.send("connect", {"peripheralId": counter.peripheral_id})
        try:
            expect_connected(s, first, kitchen)
        finally:
            counter.process.send_signal(signal.SIGUSR2)
        expect_connected(s, second, counter)
    else:
        expect_connected(s, s.helper.send("connect", {"peripheralId": kitchen.peripheral_id}), kitchen)
        expect_connected(s, s.helper.send("connect", {"peripheralId": counter.peripheral_id}), counter)


def start_job(s, printer, data):
    before = len(printer.received())
    request_id = s.helper.send("write", {"peripheralId": printer.peripheral_id, "dataBase64": encode(data)})
    return request_id, before


def expect_printed(s, printer, request_id, before, data, seconds=90):
    _, answer = s.helper.answer_anywhere(request_id, seconds)
    s.check(answer.get("ok") is True and answer.get("result", {}).get("bytesAccepted") == len(data),
            "the job for %s answered %s" % (printer.key, json.dumps(answer)))
    received = s.received_since(before, len(data), printer)
    s.check(received == data, "printer %s received %d bytes that differ from its %d%s" % (
        printer.key, len(received), len(data), base.first_difference(received, data)))


def events_of(s, printer, since):
    return [r for r in s.helper.events(since) if r.get("peripheralId") == printer.peripheral_id]


# --- scenarios ---------------------------------------------------------------------

def discover_both(s):
    kitchen, counter = printers(s)
    helper = s.start_helper()
    answer = helper.call("discover", {"timeoutMs": 4000}, 30)
    s.require(answer.get("ok") is True, "discover failed: %s" % json.dumps(answer))
    found = {d.get("name"): d for d in answer["result"]["devices"] if "18F0" in d.get("serviceUuids", [])}
    for printer in (kitchen, counter):
        device = found.get(printer.name)
        if s.check(device is not None, "discover did not find %s (%s): %s" % (
                printer.key, printer.name, json.dumps(answer))):
            s.check(device.get("matchReason") == "known_service:18F0",
                    "%s was matched by %r" % (printer.key, device.get("matchReason")))
            printer.peripheral_id = device["peripheralId"]
    s.require(kitchen.peripheral_id != counter.peripheral_id or kitchen.peripheral_id is None,
              "both printers have the identifier %s" % kitchen.peripheral_id)
    s.notes.append("kitchen %s, counter %s" % (kitchen.peripheral_id, counter.peripheral_id))


def connect_in_turn_and_at_once(s):
    kitchen, counter = printers(s)
    s.start_helper()
    connect_both(s)
    s.disconnect(counter)
    s.disconnect(kitchen)
    s.driver.settle(s)
    connect_both(s, at_once=True)


def two_prints_at_once(s):
    kitchen, counter = printers(s)
    s.start_helper()
    connect_both(s)
    kitchen_job, counter_job = job("KITCHEN", 70), job("COUNTER", 60)
    kitchen_id, kitchen_before = start_job(s, kitchen, kitchen_job)
    counter_id, counter_before = start_job(s, counter, counter_job)
    started = time.monotonic()
    expect_printed(s, kitchen, kitchen_id, kitchen_before, kitchen_job)
    expect_printed(s, counter, counter_id, counter_before, counter_job)
    s.notes.append("%d and %d bytes printed at once in %.1f s" % (
        len(kitchen_job), len(counter_job), time.monotonic() - started))


def counter_lost_while_both_print(s):
    kitchen, counter = printers(s)
    s.start_helper()
    connect_both(s)
    kitchen_job = job("KITCHEN", 80)
    counter_id, counter_job, counter_before = s.start_long_job(printer=counter)
    kitchen_id, kitchen_before = start_job(s, kitchen, kitchen_job)
    counter.expect_readvertising()
    base.run("btmgmt", "--index", "2", "power", "off")
    try:
        s.expect_end_of_link(counter_id, base.LOST_WHILE_PRINTING, "connection_lost", [base.PRINTER_GONE],
                             printer=counter)
        s.check_prefix(counter_job, counter_before, printer=counter)
        expect_printed(s, kitchen, kitchen_id, kitchen_before, kitchen_job)
        s.check(not [e for e in events_of(s, kitchen, 0) if e.get("reason") != "connected"],
                "the kitchen printer's session ended too: %s" % json.dumps(events_of(s, kitchen, 0)))
    finally:
        base.run("btmgmt", "--index", "2", "power", "on")
        counter.wait_advertising()


def disconnect_one_while_the_other_prints(s):
    kitchen, counter = printers(s)
    s.start_helper()
    connect_both(s)
    kitchen_job = job("KITCHEN", 90)
    kitchen_id, kitchen_before = start_job(s, kitchen, kitchen_job)
    s.stack.wait_until(lambda: len(kitchen.received()) - kitchen_before >= 10, 20,
                       "the kitchen printer received nothing")
    s.disconnect(counter)
    expect_printed(s, kitchen, kitchen_id, kitchen_before, kitchen_job)


def bluetoothd_restarted_with_both(s):
    kitchen, counter = printers(s)
    helper = s.start_helper()
    connect_both(s)
    since = time.time()
    for printer in (kitchen, counter):
        printer.expect_readvertising()
    s.stack.stop_bluetoothd()
    try:
        helper.drain(3)
        for printer in (kitchen, counter):
            ended = events_of(s, printer, since)
            s.check(len(ended) == 1 and ended[0].get("reason") == "bluetooth_unavailable" and
                    (ended[0].get("error", {}).get("code"), ended[0].get("error", {}).get("message"))
                    == base.BLUETOOTH_OFF,
                    "%s: expected one bluetooth_unavailable event, got %s" % (printer.key, json.dumps(ended)))
    finally:
        s.stack.start_bluetoothd()
        kitchen.wait_advertising()
        counter.wait_advertising()
    answer = helper.call("discover", {"timeoutMs": 4000}, 30)
    s.require(answer.get("ok") is True, "discover after the restart failed: %s" % json.dumps(answer))
    ids = sorted(d["peripheralId"] for d in answer["result"]["devices"] if "18F0" in d.get("serviceUuids", []))
    s.check(ids == sorted([kitchen.peripheral_id, counter.peripheral_id]),
            "after the restart discover found %s" % ids)
    connect_both(s)
    for printer, tag in ((kitchen, "KAGAIN"), (counter, "CAGAIN")):
        data = job(tag, 20)
        request_id, before = start_job(s, printer, data)
        expect_printed(s, printer, request_id, before, data)


def shutdown_with_both(s):
    kitchen, counter = printers(s)
    helper = s.start_helper()
    connect_both(s)
    since = time.time()
    answer = helper.call("shutdown", None, 5)
    s.check(answer.get("result") == {"shuttingDown": True}, "shutdown answered %s" % json.dumps(answer))
    helper.finish(s.check)
    s.check(not helper.events(since), "events at shutdown: %s" % json.dumps(helper.events(since)))
    time.sleep(4)  # bluetoothd keeps a link 2 s after it was asked to end it
    for printer in (kitchen, counter):
        connected, in_kernel, kernel = s.stack.link_state(printer)
        s.check(not connected and not in_kernel, "after shutdown the link to %s is up (kernel: %s)"
                % (printer.key, kernel))


def run(driver):
    """The group: both printers on one bluetoothd with one ATT bearer."""
    kitchen = driver.printer("kitchen", "hci1", base.KITCHEN)
    counter = driver.printer("counter", "hci2", base.COUNTER)
    driver.one_bearer()
    both = [kitchen, counter]
    scenario = driver.scenario
    scenario("two_printers_discovered", discover_both, setup=True)
    scenario("two_printers_connected", connect_in_turn_and_at_once, needs=both)
    scenario("two_printers_print_at_once", two_prints_at_once, needs=both)
    scenario("two_printers_one_lost", counter_lost_while_both_print, needs=both)
    scenario("two_printers_disconnect_one", disconnect_one_while_the_other_prints, needs=both)
    scenario("two_printers_bluetoothd_restarted", bluetoothd_restarted_with_both, needs=both)
    scenario("two_printers_shutdown", shutdown_with_both, needs=both)
