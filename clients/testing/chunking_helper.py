"""A stand-in for the helper that tests the clients' framing and matching.

Answers every request with {"id","ok":true,"result":{"echo":params}} and then
writes an event {"event":"echoed","n":params.n}, but answers the requests it
has read so far in a shuffled order, and writes its output in pieces of 1 to
40 bytes, so that lines (and UTF-8 sequences) are split across reads. A
request whose method is "fail" is answered with a failure. The order and the
pieces come from the seed in $CHUNKING_SEED; stdin's end ends it.
"""

import json
import os
import random
import select
import sys

rng = random.Random(int(os.environ.get("CHUNKING_SEED", "1")))
out = sys.stdout.buffer


def emit(record):
    data = (json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
    while data:
        size = rng.randint(1, 40)
        out.write(data[:size])
        out.flush()
        data = data[size:]


def answer(request):
    params = request.get("params") or {}
    if request.get("method") == "fail":
        emit({"id": request["id"], "ok": False, "error": {"code": "PRINTER_WRITE_FAILED", "message": params.get("text", "")}})
    else:
        emit({"id": request["id"], "ok": True, "result": {"echo": params}})
    emit({"event": "echoed", "n": params.get("n")})


def main():
    stdin = sys.stdin.buffer
    rest = b""
    ended = False
    while not ended:
        chunk = os.read(stdin.fileno(), 65536)
        ended = not chunk
        data = rest + chunk
        # Take whatever else is already there, so that a batch is shuffled.
        while select.select([stdin.fileno()], [], [], 0)[0]:
            more = os.read(stdin.fileno(), 65536)
            if not more:
                ended = True
                break
            data += more
        lines = data.split(b"\n")
        rest = lines.pop()
        requests = [json.loads(line) for line in lines if line.strip()]
        rng.shuffle(requests)
        for request in requests:
            if request.get("method") == "shutdown":
                emit({"id": request["id"], "ok": True, "result": {"shuttingDown": True}})
                return
            answer(request)


if __name__ == "__main__":
    main()
