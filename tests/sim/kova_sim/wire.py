"""Wire format of the device link, written from the protocol description alone."""

import binascii
import struct

MAGIC = 0x4B
VERSION = 0x10
HEADER_LEN = 18
MAX_PAYLOAD = 1480
HEADER = struct.Struct("<BBBBIIHHH")  # magic, version, type, flags, session, seq, reserved, node, length


def crc16_ibm3740(data, crc=0xFFFF):
    """CRC-16/IBM-3740: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.

    binascii's CRC-CCITT is this same non-reflected 0x1021 register without a final XOR; it keeps
    kilohertz streams affordable (a bitwise loop costs about a millisecond per frame)."""
    return binascii.crc_hqx(bytes(data), crc)


def frame_check(header_and_payload):
    """The frame check covers header and payload followed by two zero bytes."""
    return crc16_ibm3740(bytes(header_and_payload) + b"\x00\x00")


def build_frame(msg_type, seq, payload=b"", session_id=0, node_id=0, flags=0, version=VERSION, reserved=0,
                length=None, bad_crc=False):
    length = len(payload) if length is None else length
    body = HEADER.pack(MAGIC, version, msg_type, flags, session_id, seq, reserved, node_id, length) + bytes(payload)
    crc = frame_check(body)
    if bad_crc:
        crc ^= 0x5A5A
    return body + struct.pack("<H", crc)


def parse_header(data):
    magic, version, msg_type, flags, session_id, seq, reserved, node_id, length = HEADER.unpack_from(data)
    return {"magic": magic, "version": version, "msg_type": msg_type, "flags": flags, "session_id": session_id,
            "seq": seq, "reserved": reserved, "node_id": node_id, "length": length}


def parse_frame(data):
    """One frame from the start of data: (header dict, payload, crc_ok), or None when malformed."""
    if len(data) < HEADER_LEN + 2 or data[0] != MAGIC or data[1] >> 4 != 1:
        return None
    h = parse_header(data)
    n = h["length"]
    if n > MAX_PAYLOAD or len(data) < n + 20:
        return None
    stored = struct.unpack_from("<H", data, HEADER_LEN + n)[0]
    return h, bytes(data[HEADER_LEN:HEADER_LEN + n]), stored == frame_check(data[:HEADER_LEN + n])


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def read_varint(data, pos):
    """(value, new position); raises ValueError when the data ends inside the varint."""
    value = shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def reply_prefix(status=0, version=0x01):
    return struct.pack("<HB", status, version)


def fragment_payload(stream_id, timestamp_us, total_len, offset, index, total, data):
    return (varint(stream_id) + varint(timestamp_us) + varint(total_len) + varint(offset) + varint(index)
            + varint(total) + bytes(data))


class StreamParser:
    """Frames out of a serial byte stream; a candidate whose check fails costs one byte."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        frames = []
        while True:
            i = self.buf.find(bytes([MAGIC]))
            if i < 0:
                self.buf.clear()
                return frames
            del self.buf[:i]
            if len(self.buf) < HEADER_LEN:
                return frames
            if self.buf[1] >> 4 != 1:
                del self.buf[0]
                continue
            n = struct.unpack_from("<H", self.buf, 16)[0]
            if n > MAX_PAYLOAD:
                del self.buf[0]
                continue
            if len(self.buf) < n + 20:
                return frames
            parsed = parse_frame(self.buf)
            if parsed is None or not parsed[2]:
                del self.buf[0]
                continue
            frames.append(bytes(self.buf[:n + 20]))
            del self.buf[:n + 20]
