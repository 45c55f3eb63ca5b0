"""The protocol's JSON Schema against the reference document and the helper.

    protocol_schema_test.py SOURCE_DIR HELPER_BINARY

- every record of docs/protocol.md's transcripts is allowed by the schema,
  and every request in them is accepted by $defs/request exactly when the
  helper did not refuse it with INVALID_ARGUMENT or INVALID_JSON;
- every code and message of the document's error table is allowed by the
  schema's error of that code;
- a table of requests: those the helper refuses are refused by
  $defs/request, the ones it takes are accepted, and each is played against
  the helper to show that it does what the table says;
- a table of records the helper never writes, each refused by the schema.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from validate_records import validator_for  # noqa: E402

SOURCE_DIR = HELPER = None
PRINTER = "D3E0A001-5C1A-4B7E-9F00-000000000001"


def read(path):
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as file:
        return file.read()


def transcripts(markdown):
    """The lines of each marked example: (name, [(prefix, text)])."""
    examples = []
    for match in re.finditer(r"<!-- example: (\S+)[^>]*-->\n```[a-z]*\n(.*?)```", markdown, re.S):
        steps = []
        for line in match.group(2).splitlines():
            if line[:2] in ("> ", "< "):
                steps.append((line[0], line[2:]))
        examples.append((match.group(1), steps))
    return examples


class Schema(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = os.path.join(SOURCE_DIR, "docs", "protocol.schema.json")
        cls.records = validator_for(path)
        cls.requests = validator_for(path, "request")
        cls.errors = validator_for(path, "error")

    def refusals(self, validator, value):
        return [error.message for error in validator.iter_errors(value)]


class DocumentExamples(Schema):
    def test_every_record_and_request_of_the_transcripts(self):
        examples = transcripts(read("docs/protocol.md"))
        self.assertGreater(len(examples), 10, "the document's examples were not found")
        for name, steps in examples:
            answers = {}
            for prefix, text in steps:
                if prefix == "<":
                    record = json.loads(text)
                    with self.subTest(example=name, record=text[:120]):
                        self.assertEqual(self.refusals(self.records, record), [])
                    if "id" in record and record["id"] is not None:
                        answers.setdefault(record["id"], record)
            for prefix, text in steps:
                if prefix != ">":
                    continue
                try:
                    request = json.loads(text)
                except ValueError:
                    continue  # not JSON: nothing a schema could take
                usable_id = isinstance(request, dict) and isinstance(request.get("id"), str) \
                    and request["id"] != ""
                answer = answers.get(request["id"]) if usable_id else None
                # Refused: answered with "id":null, or a failure of the request
                # itself (an unknown method is refused by the schema too).
                refused = not usable_id or (
                    answer is not None and not answer["ok"]
                    and answer["error"]["code"] in ("INVALID_ARGUMENT", "METHOD_NOT_FOUND"))
                with self.subTest(example=name, request=text[:120]):
                    accepted = self.requests.is_valid(request)
                    self.assertEqual(accepted, not refused,
                                     "answered %s" % (json.dumps(answer) if answer else "with id null"))


class ErrorTable(Schema):
    def test_each_code_and_message_is_in_the_schema(self):
        document = read("docs/protocol.md")
        table = document[document.index("\n## Errors"):]
        table = table[:table.index("\n## ", 5)]
        rows = re.findall(r"^\| `([A-Z_]+)` \| (.*?) \| (.*?) \|$", table, re.M)
        self.assertGreater(len(rows), 30, "the error table was not found")
        for code, messages, origin in rows:
            quoted = re.findall(r'"([^"]+)"', messages)
            if code == "METHOD_NOT_FOUND":
                quoted = [quoted[0] + "Capabilities"]
            if "(stack)" in messages:
                quoted.append("org.bluez.Error.Failed: Not connected")
            self.assertTrue(quoted, "no message in the row of " + code)
            for message in quoted:
                with self.subTest(code=code, message=message):
                    error = {"code": code, "message": message}
                    if message == "Unknown command-line argument.":
                        record = {"ok": False, "error": error}
                    elif "(`\"id\":null`)" in origin:
                        record = {"id": None, "ok": False, "error": error}
                    else:
                        record = {"id": "1", "ok": False, "error": error}
                    self.assertEqual(self.refusals(self.records, record), [])


def helper_answers(requests):
    """Plays the requests against the helper, on a simulated stack with
    Bluetooth off (so that a discover or connect whose parameters pass fails
    at once), and returns its answer to each, by id."""
    with tempfile.TemporaryDirectory() as folder:
        world = os.path.join(folder, "off.json")
        with open(world, "w") as file:
            json.dump({"state": "poweredOff", "peripherals": []}, file)
        lines = "".join(json.dumps(r) + "\n" for r in requests)
        environment = dict(os.environ, MORVIK_BLE_BACKEND="simulated", MORVIK_BLE_SIMULATION=world)
        done = subprocess.run([HELPER], input=lines.encode(), capture_output=True,
                              env=environment, timeout=60, check=True)
    answers = {}
    for line in done.stdout.decode().splitlines():
        record = json.loads(line)
        answers[record.get("id")] = record
    return answers


UUID = PRINTER
LOWER = PRINTER.lower()
DATA = "SGVsbG8K"

# (what, request params or a whole request, whether the helper takes it)
REQUESTS = [
    ("discover, no params", {"method": "discover"}, True),
    ("timeoutMs 1000.0 counts as 1000", {"method": "discover", "params": {"timeoutMs": 1000.0}}, True),
    ("timeoutMs 30000", {"method": "discover", "params": {"timeoutMs": 30000}}, True),
    ("timeoutMs 999", {"method": "discover", "params": {"timeoutMs": 999}}, False),
    ("timeoutMs 30001", {"method": "discover", "params": {"timeoutMs": 30001}}, False),
    ("timeoutMs 1500.5", {"method": "discover", "params": {"timeoutMs": 1500.5}}, False),
    ("timeoutMs as a string", {"method": "discover", "params": {"timeoutMs": "1500"}}, False),
    ("timeoutMs null", {"method": "discover", "params": {"timeoutMs": None}}, False),
    ("allowPermissionPrompt 1", {"method": "discover", "params": {"allowPermissionPrompt": 1}}, False),
    ("256 saved identifiers", {"method": "discover", "params": {"savedPeripheralIds": [LOWER] * 256}}, True),
    ("257 saved identifiers", {"method": "discover", "params": {"savedPeripheralIds": [UUID] * 257}}, False),
    ("a saved identifier without hyphens",
     {"method": "discover", "params": {"savedPeripheralIds": [UUID.replace("-", "") + "0000"]}}, False),
    ("savedPeripheralIds as a string", {"method": "discover", "params": {"savedPeripheralIds": UUID}}, False),
    ("connect in lower case, with a short service", {"method": "connect", "params": {
        "peripheralId": LOWER, "serviceUuid": "ffe0", "characteristicUuid": "0000FFE1"}}, True),
    ("connect without peripheralId", {"method": "connect", "params": {}}, False),
    ("connect with a braced identifier", {"method": "connect", "params": {"peripheralId": "{%s}" % UUID}}, False),
    ("serviceUuid 0xFFE0", {"method": "connect", "params": {"peripheralId": UUID, "serviceUuid": "0xFFE0"}}, False),
    ("characteristicUuid of 6 digits",
     {"method": "connect", "params": {"peripheralId": UUID, "characteristicUuid": "FFE1FF"}}, False),
    ("name of 256 characters", {"method": "connect", "params": {"peripheralId": UUID, "name": "n" * 256}}, True),
    ("name of 257 characters", {"method": "connect", "params": {"peripheralId": UUID, "name": "n" * 257}}, False),
    ("name as a number", {"method": "connect", "params": {"peripheralId": UUID, "name": 5}}, False),
    ("write", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": DATA}}, True),
    ("write of one byte", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": "AA=="}}, True),
    ("dataBase64 without padding", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": "SGVsbG8"}}, False),
    ("dataBase64 empty", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": ""}}, False),
    ("dataBase64 with a line break",
     {"method": "write", "params": {"peripheralId": UUID, "dataBase64": "SGVs\nbG8K"}}, False),
    ("dataBase64 URL-safe", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": "-_-_"}}, False),
    ("dataBase64 missing", {"method": "write", "params": {"peripheralId": UUID}}, False),
    ("disconnect", {"method": "disconnect", "params": {"peripheralId": UUID}}, True),
    ("disconnect of a short UUID", {"method": "disconnect", "params": {"peripheralId": "FFE0"}}, False),
    ("params null", {"method": "capabilities", "params": None}, False),
    ("params an array", {"method": "shutdown", "params": []}, False),
    ("an unread member", {"method": "capabilities", "extra": [1], "params": {"x": 1}}, True),
    ("method empty", {"method": ""}, False),
    ("id empty", {"id": "", "method": "capabilities"}, False),
    ("id a number", {"id": 7, "method": "capabilities"}, False),
    ("id of 129 characters", {"id": "i" * 129, "method": "capabilities"}, False),
    ("no method", {"params": {}}, False),
    # Opt-in members: played against the helper only when it lists them.
    ("chunkBytes 512 and pauseMs 0", {"method": "write", "params": {
        "peripheralId": UUID, "dataBase64": DATA, "chunkBytes": 512, "pauseMs": 0, "progress": True}}, True),
    ("chunkBytes 0", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": DATA, "chunkBytes": 0}}, False),
    ("chunkBytes 513", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": DATA, "chunkBytes": 513}}, False),
    ("pauseMs 1001", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": DATA, "pauseMs": 1001}}, False),
    ("pauseMs -1", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": DATA, "pauseMs": -1}}, False),
    ("write progress \"yes\"", {"method": "write", "params": {"peripheralId": UUID, "dataBase64": DATA, "progress": "yes"}}, False),
    ("discover progress", {"method": "discover", "params": {"progress": True}}, True),
    ("discover progress 1", {"method": "discover", "params": {"progress": 1}}, False),
]
EXTENSIONS = ("chunkBytes", "pauseMs", "progress", "withResponse")


class Requests(Schema):
    def test_the_schema_takes_what_the_helper_takes(self):
        requests = []
        for number, (what, request, _) in enumerate(REQUESTS):
            request = dict(request)
            request.setdefault("id", "r%d" % number)
            requests.append(request)
        answers = helper_answers([{"id": "caps", "method": "capabilities"}] + requests)
        offered = set(answers["caps"]["result"].get("extensions", []))
        for request, (what, _, taken) in zip(requests, REQUESTS):
            with self.subTest(what):
                self.assertEqual(self.requests.is_valid(request), taken)
                params = request.get("params")
                uses = {m for m in EXTENSIONS if isinstance(params, dict) and m in params}
                if uses - offered:
                    continue  # this helper does not read the member yet
                answer = answers.get(request["id"] if isinstance(request["id"], str)
                                     and request["id"] and len(request["id"]) <= 128 else None)
                self.assertIsNotNone(answer, "the helper did not answer")
                refused = not answer["ok"] and answer["error"]["code"] in ("INVALID_ARGUMENT", "INVALID_JSON")
                self.assertEqual(refused, not taken, json.dumps(answer))


CONNECTED_EVENT = {"peripheralId": UUID, "connected": True, "reason": "connected", "event": "statusChanged"}
DEVICE = {"peripheralId": UUID, "name": "Demo Printer", "rssi": -52, "isConnectable": True,
          "serviceUuids": ["FFE0"], "matchPriority": 0, "matchReason": "known_service:FFE0"}


def changed(record, **members):
    copy = json.loads(json.dumps(record))
    for key, value in members.items():
        if value is None and key in copy:
            del copy[key]
        else:
            copy[key] = value
    return copy


RECORDS_NEVER_WRITTEN = [
    ("a response with a member too many", {"id": "1", "ok": True, "result": {"bytesAccepted": 3}, "extra": 1}),
    ("a result of no method", {"id": "1", "ok": True, "result": {"bytesAccepted": 3, "connected": False}}),
    ("a write of no bytes", {"id": "1", "ok": True, "result": {"bytesAccepted": 0}}),
    ("ok as a string", {"id": "1", "ok": "true", "result": {"shuttingDown": True}}),
    ("an unknown code", {"id": "1", "ok": False, "error": {"code": "TIMEOUT", "message": "Timed out."}}),
    ("a known code with another's message",
     {"id": "1", "ok": False, "error": {"code": "BLUETOOTH_DISABLED", "message": "Printer is not connected."}}),
    ("the unsupported message of another platform",
     {"id": "1", "ok": False, "error": {"code": "BLUETOOTH_UNSUPPORTED", "message": "Bluetooth Low Energy is not supported on this Mac."}}),
    ("a deviceFound event with a member too many",
     {"event": "deviceFound", "requestId": "2", "device": DEVICE, "id": "2"}),
    ("INVALID_JSON with an id", {"id": "1", "ok": False, "error": {"code": "INVALID_JSON", "message": "Request must be valid JSON."}}),
    ("a request's failure with id null", {"id": None, "ok": False, "error": {"code": "PRINTER_NOT_CONNECTED", "message": "Printer is not connected."}}),
    ("progress on a failure that is no job's",
     {"id": "1", "ok": False, "error": {"code": "PRINTER_NOT_CONNECTED", "message": "Printer is not connected.", "bytesSent": 0, "totalBytes": 5}}),
    ("bytesSent without totalBytes",
     {"id": "1", "ok": False, "error": {"code": "PRINTER_WRITE_FAILED", "message": "Timed out while sending printer data.", "bytesSent": 3}}),
    ("a lower-case identifier in an event", changed(CONNECTED_EVENT, peripheralId=LOWER)),
    ("connected with another reason", changed(CONNECTED_EVENT, reason="connection_lost")),
    ("an unknown reason", changed(CONNECTED_EVENT, reason="gone", connected=False)),
    ("write_failed without its error", changed(CONNECTED_EVENT, reason="write_failed", connected=False)),
    ("bluetooth_unavailable with a printer's error", changed(
        CONNECTED_EVENT, reason="bluetooth_unavailable", connected=False,
        error={"code": "PRINTER_WRITE_FAILED", "message": "Bluetooth is turned off."})),
    ("a device ranked 0 for its name", {"id": "1", "ok": True, "result": {"devices": [changed(DEVICE, matchReason="printer_name")]}}),
    ("a device without rssi", {"id": "1", "ok": True, "result": {"devices": [changed(DEVICE, rssi=None)]}}),
    ("a device with a lower-case service", {"id": "1", "ok": True, "result": {"devices": [changed(DEVICE, serviceUuids=["ffe0"])]}}),
    ("deviceFound without its request", {"event": "deviceFound", "device": DEVICE}),
    ("writeProgress without chunkBytes", {"event": "writeProgress", "requestId": "4", "peripheralId": UUID,
                                          "bytesSent": 0, "totalBytes": 56}),
    ("capabilities with another chunk size", {"id": "1", "ok": True, "result": {
        "transport": "ble", "backend": "Simulated", "authorization": "allowed", "state": "poweredOn",
        "maxPayloadBytes": 4194304, "writeChunkBytes": 182, "version": "1.0.0"}}),
]


class Records(Schema):
    def test_records_the_helper_never_writes_are_refused(self):
        for what, record in RECORDS_NEVER_WRITTEN:
            with self.subTest(what):
                self.assertFalse(self.records.is_valid(record))

    def test_the_opt_in_records_as_they_are_described(self):
        allowed = [
            {"event": "writeProgress", "requestId": "4", "peripheralId": UUID, "bytesSent": 0, "totalBytes": 56, "chunkBytes": 182},
            {"event": "deviceFound", "requestId": "2", "device": DEVICE},
            {"id": "4", "ok": False, "error": {"code": "PRINTER_WRITE_FAILED", "message": "Out of range.", "bytesSent": 4000, "totalBytes": 60000}},
            {"id": "5", "ok": False, "error": {"code": "HELPER_SHUTTING_DOWN", "message": "The BLE helper is shutting down.", "bytesSent": 0, "totalBytes": 10}},
            {"id": "6", "ok": False, "error": {"code": "REQUEST_TOO_LARGE", "message": "The JSON request is too large."}},
            {"id": "1", "ok": True, "result": {"transport": "ble", "backend": "BlueZ", "authorization": "allowed", "state": "poweredOn",
                                               "maxPayloadBytes": 4194304, "writeChunkBytes": 20, "version": "1.1.0",
                                               "extensions": ["chunkBytes", "pauseMs", "progress", "withResponse"]}},
        ]
        for record in allowed:
            with self.subTest(json.dumps(record)[:80]):
                self.assertEqual(self.refusals(self.records, record), [])


if __name__ == "__main__":
    SOURCE_DIR, HELPER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
