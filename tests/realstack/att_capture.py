"""Reads the ATT traffic of one adapter out of a btmon capture (btsnoop file).

btmon writes the monitor format (datalink 2001): every record's flags hold
the controller index (high 16 bits) and the packet type (low 16 bits). ACL
packets are reassembled per connection handle into L2CAP frames; ATT PDUs
are taken from the fixed ATT channel (CID 0x0004) and from dynamic channels,
which between two bluetoothd adapters are the EATT bearers (their first
K-frame starts with a two-byte SDU length). Parsed here rather than with
`btmon -r`, which can crash on its own captures.
"""

import struct
from dataclasses import dataclass

# Microseconds from year 0 to 2000-01-01, as src/shared/btsnoop.c counts them.
BTSNOOP_EPOCH_US = 0x00E03AB44A676000
UNIX_2000_S = 946684800

MONITOR_ACL_TX = 4
MONITOR_ACL_RX = 5
ATT_CID = 0x0004
FIRST_DYNAMIC_CID = 0x0040

WRITE_REQUEST = 0x12
WRITE_RESPONSE = 0x13
WRITE_COMMAND = 0x52
ERROR_RESPONSE = 0x01


@dataclass
class AttPdu:
    time: float  # seconds since the Unix epoch, the guest's clock
    sent: bool  # True: sent by the adapter, False: received
    handle: int  # the ACL connection handle
    cid: int  # the L2CAP channel: 0x0004, or an EATT bearer
    opcode: int
    body: bytes  # the PDU after its opcode


def read_records(path):
    """Yields (time, index, packet type, data) for every record of the file."""
    with open(path, "rb") as capture:
        data = capture.read()
    if data[:8] != b"btsnoop\0":
        raise ValueError("%s is not a btsnoop file" % path)
    offset = 16
    while offset + 24 <= len(data):
        _orig, included, flags, _drops, stamp = struct.unpack(">IIIIq", data[offset:offset + 24])
        offset += 24
        payload = data[offset:offset + included]
        offset += included
        if len(payload) < included:
            break  # a record cut short when btmon was stopped
        seconds = (stamp - BTSNOOP_EPOCH_US) / 1e6 + UNIX_2000_S
        yield seconds, flags >> 16, flags & 0xFFFF, payload


def att_pdus(path, index):
    """Every ATT PDU sent or received by controller `index`, in capture order."""
    partial = {}  # (direction, handle) -> [time, expected length, bytes]
    for seconds, record_index, kind, payload in read_records(path):
        if record_index != index or kind not in (MONITOR_ACL_TX, MONITOR_ACL_RX) or len(payload) < 4:
            continue
        sent = kind == MONITOR_ACL_TX
        handle_flags, length = struct.unpack("<HH", payload[:4])
        handle, boundary = handle_flags & 0x0FFF, (handle_flags >> 12) & 0x3
        fragment = payload[4:4 + length]
        key = (sent, handle)
        if boundary == 0x1:  # continuation of an L2CAP frame
            if key not in partial:
                continue
            partial[key][2] += fragment
        else:
            if len(fragment) < 4:
                continue
            partial[key] = [seconds, struct.unpack("<H", fragment[:2])[0] + 4, bytearray(fragment)]
        first_time, expected, frame = partial[key]
        if len(frame) < expected:
            continue
        del partial[key]
        cid = struct.unpack("<H", frame[2:4])[0]
        pdu = bytes(frame[4:expected])
        if cid == ATT_CID:
            pass
        elif cid >= FIRST_DYNAMIC_CID and len(pdu) >= 3:
            pdu = pdu[2:]  # the K-frame's SDU length
        else:
            continue
        if pdu:
            yield AttPdu(first_time, sent, handle, cid, pdu[0], pdu[1:])
