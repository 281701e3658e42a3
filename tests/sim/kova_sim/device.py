"""The simulated device: request handling, fault rules, streams and the record of received frames."""

import asyncio
import os
import pty
import random
import socket
import struct
import termios
import time
import tty

from . import wire

REQUEST_TYPES = {0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x20, 0x22, 0x30, 0x32, 0x34}
FAULTS = {"drop", "ignore", "twice", "wrong_type", "bad_crc", "short", "status", "delay",
          "garbage", "split", "coalesce", "oversize"}


class Rule:
    """A fault applied to requests of one message type (or of every type when msg_type is None).

    action: drop (the first `copies` copies of each request go unanswered, default 1), ignore (never answer),
    twice, wrong_type, bad_crc, short (reply cut to `length` bytes), status (reply with `status`),
    delay (`delay_ms`), and on serial: garbage (`bytes` hex written before the reply), split (the reply
    written in `pieces` parts, `gap_ms` apart), coalesce (the reply waits and goes out in one write
    with the next reply), oversize (a header announcing 1481 payload bytes written before the reply).
    `times` limits how many requests the rule affects (None: all); for actions other than drop,
    `copies` limits the fault to the first copies of each request (None: every copy).
    """

    def __init__(self, action, msg_type=None, copies=None, times=None, **params):
        if action not in FAULTS:
            raise ValueError(f"unknown fault {action!r}")
        self.action = action
        self.msg_type = msg_type
        self.copies = copies
        self.times = times
        self.params = params
        self.affected = set()
        self.copies_seen = {}

    def matches(self, h):
        return self.msg_type is None or self.msg_type == h["msg_type"]


class Device:
    """Protocol logic shared by the UDP and serial sides."""

    def __init__(self, serial_number="KOVA0000SIM00001", firmware=(1, 2, 3), discover_code=0x0101,
                 port=0, ip=(0, 0, 0, 0), session_id=0x1234, resources=None):
        self.identity = {"serial_number": serial_number, "firmware": list(firmware), "discover_code": discover_code,
                         "port": port, "ip": list(ip), "session_id": session_id}
        self.resources = dict(resources or {})  # resource id -> value bytes
        self.writes = []  # (node id, resource id, value hex) of every SET applied, in order
        self.replies = {}  # request type -> canned reply body (after the reply prefix), or (status, body)
        self.rules = []
        # Replies to recent requests of the open session, by (session, type, sequence number): a
        # request that comes again (resent, or its first copy late) is answered again from here,
        # not carried out a second time. A new session starts afresh (its numbers start again).
        self.answered = {}
        self.frames = []  # record of everything received
        self.t0 = time.monotonic()
        self.streams = set()
        # Device clock: host wall clock minus clock_skew_us plus the offset the host last applied.
        self.clock_skew_us = 0
        self.applied_offset_us = None  # None until a TIME_SYNC_APPLY arrives
        self.applies = []  # every applied offset, in order
        self.closes = []  # session ids of received CLOSE requests
        # Streams: stream id -> {"kind": "pub"|"sub", "resource": id, "node": id, "active": bool}
        self.stream_table = {}
        self.next_stream_id = 5
        self.cancels = []  # stream ids named by CANCEL requests, in order
        self.received = []  # host-to-device samples: {stream_id, timestamp_us, data, fragments}
        self.partial = {}  # (stream_id, timestamp) -> {total, len, pieces}
        # Each host (peer) has a session of its own: its HELLO opens it, its CLOSE ends it. Replies
        # and the streams a peer subscribed go to that peer.
        self.peer = None  # the sender of the request being handled
        self.sessions = set()
        # After a successful SUB reply: {"count", "size", "fragmented"} samples sent at once.
        self.sub_burst = None

    @property
    def session_open(self):
        return self.peer in self.sessions

    @session_open.setter
    def session_open(self, on):
        if on:
            self.sessions.add(self.peer)
        else:
            self.sessions.discard(self.peer)

    def offline(self):
        return False

    def open_stream(self, kind, resource, node):
        # A second SUB of an active resource shares its stream; every PUB gets a new one.
        if kind == "sub":
            for sid, st in self.stream_table.items():
                if st["active"] and st["kind"] == "sub" and st["resource"] == resource and st.get("peer") == self.peer:
                    return sid
        sid = self.next_stream_id
        self.next_stream_id = sid + 1 if sid < 0xFFFF else 1
        self.stream_table[sid] = {"kind": kind, "resource": resource, "node": node, "active": True, "peer": self.peer}
        return sid

    def on_stream_frame(self, h, payload):
        if h["msg_type"] == 0x50:
            if len(payload) < 10:
                return
            sid, ts = struct.unpack_from("<HQ", payload, 0)
            self.received.append({"stream_id": sid, "timestamp_us": ts, "data": bytes(payload[10:]), "fragments": 0})
            return
        pos = 0
        try:
            fields = []
            for _ in range(6):
                v, pos = wire.read_varint(payload, pos)
                fields.append(v)
        except ValueError:
            return
        sid, ts, total_len, offset, index, total = fields
        key = (sid, ts)
        group = self.partial.setdefault(key, {"total": total, "len": total_len, "pieces": {}})
        group["pieces"][index] = (offset, bytes(payload[pos:]))
        if len(group["pieces"]) == group["total"]:
            del self.partial[key]
            data = bytearray(group["len"])
            for off, piece in group["pieces"].values():
                data[off:off + len(piece)] = piece
            self.received.append({"stream_id": sid, "timestamp_us": ts, "data": bytes(data),
                                  "fragments": group["total"]})

    def device_now_us(self):
        return int(time.time() * 1e6) - self.clock_skew_us + (self.applied_offset_us or 0)

    # -- record -----------------------------------------------------------------------------
    def record(self, data, transport):
        entry = {"t": time.monotonic() - self.t0, "transport": transport, "len": len(data)}
        parsed = wire.parse_frame(data)
        if parsed is None:
            entry["malformed"] = True
            entry["hex"] = data.hex()
            self.frames.append(entry)
            return None
        h, payload, ok = parsed
        entry.update(h)
        entry["crc_ok"] = ok
        entry["payload"] = payload.hex()
        self.frames.append(entry)
        return h, payload, ok

    # -- replies ----------------------------------------------------------------------------
    def refusal(self, h, payload):
        """The status a device refuses a request with, or None to serve it."""
        t = h["msg_type"]
        if not payload or payload[0] != 0x01:
            return 6  # UnsupportedVersion
        if t in (0x00, 0x02):
            return None
        if not self.session_open:
            return 17  # SessionNotFound: never opened, or closed
        if h["session_id"] != self.identity["session_id"]:
            return 18  # InvalidSession
        return None

    def body_for(self, h, payload):
        """(status, body) of the reply to a request."""
        t = h["msg_type"]
        refused = self.refusal(h, payload)
        if refused is not None:
            return refused, b""
        if t == 0x02:
            self.session_open = True
        if t == 0x06:
            self.session_open = False
        if t in self.replies:
            reply = self.replies[t]
            return reply if isinstance(reply, tuple) else (0, reply)
        ident = self.identity
        if t == 0x00:
            sn = ident["serial_number"].encode()[:16].ljust(16, b"\x00")
            return 0, (wire.varint(ident["discover_code"]) + bytes(ident["firmware"]) + wire.varint(ident["port"])
                       + sn + bytes(ident["ip"]))
        if t == 0x02:
            hb, pos = 1000, 1
            count = 3
            try:
                hb, pos = wire.read_varint(payload, 1)
                count = payload[pos]
            except (ValueError, IndexError):
                pass
            return 0, wire.varint(ident["session_id"]) + wire.varint(hb) + bytes([count]) + wire.varint(0)
        if t == 0x20:
            try:
                _, pos = wire.read_varint(payload, 1)
                rid, _ = wire.read_varint(payload, pos)
            except ValueError:
                return 14, b""
            if rid not in self.resources:
                return 3, b""
            return 0, b"\x00\x00" + self.resources[rid]
        if t == 0x22:
            if len(payload) < 5:
                return 14, b""
            rid = struct.unpack_from("<H", payload, 3)[0]
            self.resources[rid] = bytes(payload[5:])
            self.writes.append((h["node_id"], rid, bytes(payload[5:]).hex()))
            return 0, b""
        if t == 0x0C:
            t2 = self.device_now_us()
            t3 = self.device_now_us()
            return 0, wire.varint(t2) + wire.varint(t2) + wire.varint(t3)
        if t == 0x0E:
            try:
                z, _ = wire.read_varint(payload, 1)
            except ValueError:
                return 14, b""
            offset = (z >> 1) ^ -(z & 1)
            self.applied_offset_us = offset
            self.applies.append(offset)
            return 0, b""
        if t == 0x06:
            self.closes.append(h["session_id"])
            return 0, b""
        if t in (0x30, 0x32):
            try:
                req, pos = wire.read_varint(payload, 1)
                rid, pos = wire.read_varint(payload, pos)
            except ValueError:
                return 14, b""
            sid = self.open_stream("pub" if t == 0x30 else "sub", rid, h["node_id"])
            return 0, wire.varint(req) + wire.varint(sid) + wire.varint(100)
        if t == 0x34:
            try:
                _, pos = wire.read_varint(payload, 1)
                sid, _ = wire.read_varint(payload, pos)
            except ValueError:
                return 14, b""
            self.cancels.append(sid)
            if sid not in self.stream_table or not self.stream_table[sid]["active"]:
                return 9, b""  # StreamNotFound
            self.stream_table[sid]["active"] = False
            return 0, b""
        return 0, b""

    def respond(self, h, payload):
        """Plan for one received request: a list of (delay_s, bytes, write-mode) items."""
        if h["msg_type"] in (0x50, 0x51):
            self.on_stream_frame(h, payload)
            return []
        if h["msg_type"] not in REQUEST_TYPES:
            return []
        if self.offline():  # rebooting: every session is gone and nothing is answered
            self.sessions.clear()
            return []
        self.reply_delay = 0.0
        key = (self.peer, h["session_id"], h["msg_type"], h["seq"])
        if h["msg_type"] in (0x02, 0x06):  # HELLO, CLOSE: a session of this peer begins or ends
            self.answered = {k: v for k, v in self.answered.items() if k[0] != self.peer}
        if key in self.answered:
            status, body, self.reply_delay = self.answered[key]
        else:
            status, body = self.body_for(h, payload)
            if status is not None and h["session_id"] != 0:
                self.answered[key] = (status, body, self.reply_delay)
                while len(self.answered) > 1024:
                    del self.answered[next(iter(self.answered))]
        if status is None:  # the device leaves this request unanswered
            return []
        reply_type = h["msg_type"] + 1
        session_id = self.identity["session_id"] if h["msg_type"] == 0x02 else h["session_id"]
        bad_crc = False
        delay = self.reply_delay
        copies = 1
        pre = b""
        split = None
        coalesce = False
        cut = None
        for rule in self.rules:
            if not rule.matches(h):
                continue
            key = (h["msg_type"], h["seq"])
            if key not in rule.affected:
                if rule.times is not None and len(rule.affected) >= rule.times:
                    continue
                rule.affected.add(key)
            seen = rule.copies_seen.get(key, 0) + 1
            rule.copies_seen[key] = seen
            a, p = rule.action, rule.params
            if a == "drop":
                if seen <= (1 if rule.copies is None else rule.copies):
                    return []
                continue
            if rule.copies is not None and seen > rule.copies:
                continue  # the fault hits only the first `copies` copies of a request
            if a == "drop":
                pass
            elif a == "ignore":
                return []
            elif a == "twice":
                copies = 2
            elif a == "wrong_type":
                reply_type = p.get("reply_type", reply_type + 2)
            elif a == "bad_crc":
                bad_crc = True
            elif a == "short":
                cut = p.get("length", 10)
            elif a == "status":
                status, body = p.get("status", 1), b""
            elif a == "delay":
                delay += p.get("delay_ms", 100) / 1000.0
            elif a == "garbage":
                pre += bytes.fromhex(p.get("bytes", "0000"))
            elif a == "oversize":
                pre += wire.HEADER.pack(wire.MAGIC, wire.VERSION, 0x21, 0, 0, 0, 0, 0, 1481)
            elif a == "split":
                split = (p.get("pieces", 3), p.get("gap_ms", 30) / 1000.0)
            elif a == "coalesce":
                coalesce = True
        frame = wire.build_frame(reply_type, h["seq"], wire.reply_prefix(status) + body, session_id=session_id,
                                 node_id=h["node_id"], bad_crc=bad_crc)
        if cut is not None:
            frame = frame[:cut]
        out = []
        for _ in range(copies):
            out.append((delay, pre + frame, {"split": split, "coalesce": coalesce}))
        if h["msg_type"] == 0x32 and status == 0 and self.sub_burst and out:
            # A device may stream as soon as it has answered SUB.
            sid = wire.read_varint(body, wire.read_varint(body, 0)[1])[0]
            b = self.sub_burst
            for k in range(b.get("count", 1)):
                for f in Device.sample_frames(sid, b.get("timestamp_us", 1_000_000) + k, pattern(b.get("size", 32), k),
                                              b.get("fragmented", False), "in", None, h["session_id"], h["node_id"]):
                    out.append((delay, f, {}))
        return out

    # -- streams ----------------------------------------------------------------------------
    @staticmethod
    def sample_frames(stream_id, timestamp_us, data, fragmented, order, rng, session_id=0, node_id=0, seq=0):
        """Frames carrying one sample, in the requested order."""
        if not fragmented:
            payload = wire.varint(stream_id) + wire.varint(timestamp_us) + bytes(data)
            return [wire.build_frame(0x50, seq, payload, session_id=session_id, node_id=node_id)]
        pieces = [data[i:i + 1024] for i in range(0, len(data), 1024)] or [b""]
        frames = [wire.build_frame(0x51, (seq + i) % 2**32, wire.fragment_payload(stream_id, timestamp_us, len(data), i * 1024,
                                                                        i, len(pieces), piece),
                                   session_id=session_id, node_id=node_id)
                  for i, piece in enumerate(pieces)]
        if order == "shuffled":
            rng.shuffle(frames)
        elif order == "duplicated":
            frames = frames + frames[: max(1, len(frames) // 2)]
            rng.shuffle(frames)
        elif order == "repeated":
            frames = frames + frames  # every copy after the sample was complete
        elif order == "missing":
            del frames[rng.randrange(len(frames))]
        return frames


def pattern(size, salt=0):
    return bytes(((i * 31) + salt) % 251 for i in range(size))


class Simulator:
    """UDP endpoint and pseudo-terminal around one Device, on the running asyncio loop."""

    def __init__(self, device=None, udp_port=0, serial=True, udp=True):
        self.device = device or Device()
        self.udp_port = udp_port
        self.want_serial = serial
        self.want_udp = udp
        self.udp_transport = None
        self.udp_peer = None
        self.master = self.slave = None
        self.pty_path = None
        self.parser = wire.StreamParser()
        self.reading_serial = True
        self.held = []  # coalesced replies waiting for the next one
        self.out_buf = bytearray()
        self.tasks = set()
        self.rng = random.Random(1234)
        self.stream_seq = 0  # sequence number of the next stream frame sent by stream()

    async def start(self):
        loop = asyncio.get_running_loop()
        self.loop = loop
        if self.want_udp:
            sim = self

            class Proto(asyncio.DatagramProtocol):
                def datagram_received(self, data, addr):
                    sim.on_udp(data, addr)

            self.udp_transport, _ = await loop.create_datagram_endpoint(Proto, local_addr=("127.0.0.1", self.udp_port))
            self.udp_port = self.udp_transport.get_extra_info("sockname")[1]
        if self.want_serial:
            self.master, self.slave = pty.openpty()
            tty.setraw(self.slave)
            tty.setraw(self.master)
            os.set_blocking(self.master, False)
            self.pty_path = os.ttyname(self.slave)
            loop.add_reader(self.master, self.on_serial_readable)
        return self

    def info(self):
        return {"udp_port": self.udp_port, "pty": self.pty_path}

    def close(self):
        for t in list(self.tasks):
            t.cancel()
        if self.udp_transport:
            self.udp_transport.close()
        if self.master is not None:
            if self.reading_serial:
                self.loop.remove_reader(self.master)
            try:
                self.loop.remove_writer(self.master)
            except Exception:
                pass
            os.close(self.master)
            os.close(self.slave)
            self.master = None

    # -- inbound ----------------------------------------------------------------------------
    def on_udp(self, data, addr):
        self.udp_peer = addr
        self.device.peer = addr
        rec = self.device.record(data, "udp")
        if rec and rec[2]:
            self.schedule(self.device.respond(rec[0], rec[1]), "udp")

    def on_serial_readable(self):
        try:
            data = os.read(self.master, 65536)
        except BlockingIOError:
            return
        except OSError:
            return
        for frame in self.parser.feed(data):
            self.device.peer = None
            rec = self.device.record(frame, "serial")
            if rec:
                self.schedule(self.device.respond(rec[0], rec[1]), "serial")

    def set_serial_reading(self, on):
        if on == self.reading_serial or self.master is None:
            return
        self.reading_serial = on
        if on:
            self.loop.add_reader(self.master, self.on_serial_readable)
        else:
            self.loop.remove_reader(self.master)

    # -- outbound ---------------------------------------------------------------------------
    def spawn(self, coro):
        t = self.loop.create_task(coro)
        self.tasks.add(t)
        t.add_done_callback(self.tasks.discard)
        return t

    def schedule(self, plan, transport):
        peer = self.udp_peer  # a late reply still goes to the one who asked
        for delay, data, mode in plan:
            if delay > 0:
                self.loop.call_later(delay, self.emit, data, transport, mode, peer)
            else:
                self.emit(data, transport, mode, peer)

    def emit(self, data, transport, mode=None, peer=None):
        mode = mode or {}
        if mode.get("coalesce"):
            self.held.append(data)
            return
        held, self.held = self.held, []
        if transport == "udp":
            # One datagram is one frame: held replies go out back to back.
            to = peer or self.udp_peer
            if to and self.udp_transport:
                for d in held + [data]:
                    self.udp_transport.sendto(d, to)
            return
        data = b"".join(held) + data
        split = mode.get("split")
        if split:
            pieces, gap = split
            step = max(1, -(-len(data) // pieces))
            for i, off in enumerate(range(0, len(data), step)):
                self.loop.call_later(gap * i, self.write_serial, data[off:off + step])
        else:
            self.write_serial(data)

    def write_serial(self, data):
        if self.master is None:
            return
        self.out_buf += data
        self.flush_serial()

    def flush_serial(self):
        while self.out_buf and self.master is not None:
            try:
                n = os.write(self.master, self.out_buf)
            except BlockingIOError:
                self.loop.add_writer(self.master, self.on_serial_writable)
                return
            except OSError:
                self.out_buf.clear()
                return
            del self.out_buf[:n]

    def on_serial_writable(self):
        self.loop.remove_writer(self.master)
        self.flush_serial()

    def send_raw(self, data, transport):
        self.emit(bytes(data), transport)

    def renumbered(self, frame, numbering):
        """The frame under its sequence number: the next of the device's counter, its piece index
        ("per_sample") or 0 ("zero")."""
        h, payload, _ = wire.parse_frame(frame)
        if numbering == "zero":
            seq = 0
        elif numbering == "per_sample":
            seq, pos = 0, 0
            if h["msg_type"] == 0x51:
                for n in range(5):
                    seq, pos = wire.read_varint(payload, pos)
        else:
            seq = self.stream_seq
            self.stream_seq = (self.stream_seq + 1) % 2**32
        return wire.build_frame(h["msg_type"], seq, payload, session_id=h["session_id"], node_id=h["node_id"])

    async def stream(self, transport, stream_id=1, count=1, rate_hz=100.0, size=64, fragmented=False,
                     order="in", timestamp_us=1_000_000, data=None, session_id=0, node_id=0, timestamp_step=1,
                     numbering="counter", content="own", with_stream=None, per_timestamp=1):
        """Send `count` samples at `rate_hz`; sample k carries pattern(size, k) (or `data`) and the
        timestamp timestamp_us + (k // per_timestamp) * timestamp_step (0: a clock that does not move).
        numbering: "counter" (every frame its own number, a sample's pieces in a row), "per_sample"
        (0, 1, 2 afresh in each sample) or "zero". content "repeat_later": the pieces after the first
        are sample 0's (a sensor left untouched; the first piece still differs). with_stream: a second
        stream sending the same samples (salted), its pieces interleaved one by one with this one's
        under the one counter (each stream's pieces numbered c, c+2, c+4)."""
        period = 1.0 / rate_hz if rate_hz > 0 else 0.0
        streams = [stream_id] + ([with_stream] if with_stream is not None else [])
        for k in range(count):
            ts = timestamp_us + (k // max(1, per_timestamp)) * timestamp_step
            per_stream = []
            for n, sid in enumerate(streams):
                sample = bytes(data) if data is not None else pattern(size, k + 97 * n)
                if content == "repeat_later" and data is None:
                    sample = sample[:1024] + pattern(size, 97 * n)[1024:]
                per_stream.append(Device.sample_frames(sid, ts, sample, fragmented, order, self.rng, session_id, node_id,
                                                       self.stream_seq))
                if numbering == "counter" and with_stream is None:  # numbered before the path reorders them
                    self.stream_seq = (self.stream_seq + (max(1, -(-len(sample) // 1024)) if fragmented else 1)) % 2**32
            frames = []
            for i in range(max(len(f) for f in per_stream)):
                for f in per_stream:
                    if i < len(f):
                        frames.append(f[i])
            # Numbered as a device numbers its frames: each its own (the pieces of a sample in a row,
            # or interleaved with the other stream's), or as asked.
            if numbering != "counter" or with_stream is not None:
                frames = [self.renumbered(f, numbering) for f in frames]
            if transport == "udp":
                for f in frames:
                    self.emit(f, "udp")
            else:
                self.emit(b"".join(frames), "serial")
            if period:
                await asyncio.sleep(period)
