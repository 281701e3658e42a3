"""Checks of the simulated device itself: its wire codec against the published examples, and its
fault rules over real UDP."""

import json
import pathlib
import re
import socket
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kova_sim import Device, Rule, SimulatorThread, control, pattern, wire  # noqa: E402


def test_check_values_and_example_frame():
    assert wire.crc16_ibm3740(b"123456789") == 0x29B1
    assert wire.build_frame(0x00, 1, b"\x01\x00").hex() == "4b10000000000000010000000000000002000100" "7daa"


def test_stream_parser_resynchronises():
    good = wire.build_frame(0x21, 5, b"\x00\x00\x01")
    bad = wire.build_frame(0x21, 6, b"\x00\x00\x01", bad_crc=True)
    oversize = wire.HEADER.pack(0x4B, 0x10, 0x21, 0, 0, 0, 0, 0, 1481)
    p = wire.StreamParser()
    frames = []
    for b in b"\x00\x4b" + bad + oversize + good + good:
        frames += p.feed(bytes([b]))
    assert frames == [good, good]


def test_drop_rule_and_record_over_udp():
    sim = SimulatorThread(Device(resources={5: b"\x2a"}, session_id=77), serial=False).start()
    try:
        sim.call(lambda s: setattr(s.device, "rules", [Rule("drop", msg_type=0x20, copies=1)]))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        _hello(u, sim.udp_port, 77)
        req = wire.build_frame(0x20, 9, b"\x01\x00\x05", session_id=77)
        u.sendto(req, ("127.0.0.1", sim.udp_port))
        u.sendto(wire.build_frame(0x20, 9, b"\x01\x00\x05", session_id=77, flags=1), ("127.0.0.1", sim.udp_port))
        h, payload, ok = wire.parse_frame(u.recv(2000))
        assert ok and h["msg_type"] == 0x21 and h["seq"] == 9 and h["session_id"] == 77
        assert payload == b"\x00\x00\x01\x00\x00\x2a"
        frames = sim.command({"cmd": "frames", "msg_type": 0x20})["frames"]
        assert [f["flags"] for f in frames] == [0, 1]
    finally:
        sim.stop()


def _request(u, port, msg_type, seq, payload, session_id=0x1234, node_id=0):
    u.sendto(wire.build_frame(msg_type, seq, payload, session_id=session_id, node_id=node_id), ("127.0.0.1", port))
    h, body, ok = wire.parse_frame(u.recv(2000))
    assert ok and h["msg_type"] == msg_type + 1 and h["seq"] == seq
    return body


def _hello(u, port, session_id=0x1234):
    body = _request(u, port, 0x02, 100, b"\x01" + wire.varint(1000) + b"\x03", session_id=0)
    assert body[:2] == b"\x00\x00" and wire.read_varint(body, 3)[0] == session_id


def _status(body):
    return body[0] | body[1] << 8


def test_device_refuses_what_a_device_refuses():
    sim = SimulatorThread(Device(resources={5: b"\x2a"}), serial=False).start()
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        port = sim.udp_port
        get = b"\x01\x00\x05"
        assert _status(_request(u, port, 0x20, 1, get)) == 17  # no session yet
        _hello(u, port)
        sub = b"\x01" + wire.varint(1) + wire.varint(0x105) + wire.varint(100)
        sid = wire.read_varint(_request(u, port, 0x32, 2, sub), 4)[0]
        cases = [  # (msg_type, payload, session id, status)
            (0x20, get, 0x1234, 0),
            (0x20, get, 0x1235, 18),                 # wrong session id
            (0x04, b"\x01\x00", 0x9999, 18),
            (0x20, b"\x02\x00\x05", 0x1234, 6),      # wrong payload version
            (0x02, b"\x00" + wire.varint(1000) + b"\x03", 0, 6),
            (0x34, b"\x01\x02" + wire.varint(sid + 40), 0x1234, 9),  # CANCEL of an unknown stream
            (0x34, b"\x01\x03" + wire.varint(sid), 0x1234, 0),
            (0x34, b"\x01\x04" + wire.varint(sid), 0x1234, 9),       # already cancelled
            (0x06, b"\x01\x00", 0x1234, 0),
            (0x20, get, 0x1234, 17),                 # after CLOSE
            (0x04, b"\x01\x00", 0x1234, 17),
        ]
        for i, (t, payload, session, status) in enumerate(cases):
            assert _status(_request(u, port, t, 10 + i, payload, session_id=session)) == status, (t, session)
        _hello(u, port)  # a new session after CLOSE
        assert _status(_request(u, port, 0x20, 30, get)) == 0
    finally:
        sim.stop()


def test_sub_burst_streams_right_after_the_reply_and_repeated_fragments():
    sim = SimulatorThread(Device(), serial=False).start()
    try:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        _hello(u, sim.udp_port)
        sim.command({"cmd": "sub_burst", "burst": {"count": 2, "size": 8}})
        sub = b"\x01" + wire.varint(1) + wire.varint(0x105) + wire.varint(100)
        sid = wire.read_varint(_request(u, sim.udp_port, 0x32, 2, sub), 4)[0]
        for k in range(2):
            h, body, ok = wire.parse_frame(u.recv(2000))
            assert ok and h["msg_type"] == 0x50
            assert wire.read_varint(body, 0)[0] == sid and body[-8:] == pattern(8, k)
        sim.command({"cmd": "stream", "transport": "udp", "stream_id": 3, "size": 2000, "fragmented": True,
                     "order": "repeated"})
        got = [wire.parse_frame(u.recv(2000))[0]["msg_type"] for _ in range(4)]
        assert got == [0x51] * 4
    finally:
        sim.stop()


def test_time_sync_apply_and_streams_over_udp():
    sim = SimulatorThread(Device(), serial=False).start()
    try:
        sim.command({"cmd": "clock", "skew_us": 250_000})
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        _hello(u, sim.udp_port)
        import time
        t1 = int(time.time() * 1e6)
        body = _request(u, sim.udp_port, 0x0C, 1, b"\x01" + wire.varint(t1))
        _, pos = wire.read_varint(body, 3)
        t2, pos = wire.read_varint(body, pos)
        t3, pos = wire.read_varint(body, pos)
        assert 200_000 < t1 - t2 < 300_000  # device clock behind by the skew
        # Zigzag 250000 -> 500000.
        assert _request(u, sim.udp_port, 0x0E, 2, b"\x01" + wire.varint(500_000))[:2] == b"\x00\x00"
        assert sim.command({"cmd": "clock"})["applied_offset_us"] == 250_000
        assert _request(u, sim.udp_port, 0x0E, 3, b"\x01" + wire.varint(3))[:2] == b"\x00\x00"
        assert sim.command({"cmd": "clock"})["applied_offset_us"] == -2
        # Two SUBs of one resource share a stream; a PUB gets its own.
        sub = b"\x01" + wire.varint(1) + wire.varint(0x105) + wire.varint(100)
        a = wire.read_varint(_request(u, sim.udp_port, 0x32, 4, sub), 4)[0]
        b = wire.read_varint(_request(u, sim.udp_port, 0x32, 5, sub), 4)[0]
        p = wire.read_varint(_request(u, sim.udp_port, 0x30, 6, sub), 4)[0]
        assert a == b != p
        _request(u, sim.udp_port, 0x34, 7, b"\x01" + wire.varint(2) + wire.varint(a))
        c = wire.read_varint(_request(u, sim.udp_port, 0x32, 8, sub), 4)[0]
        assert c not in (a, p)
        # Host-to-device samples: one whole frame, and two fragments out of order.
        import struct
        u.sendto(wire.build_frame(0x50, 9, struct.pack("<HQ", p, 77) + b"abc"), ("127.0.0.1", sim.udp_port))
        data = bytes(range(256)) * 5
        frags = [wire.build_frame(0x51, 10 + i, wire.fragment_payload(p, 78, len(data), i * 1024, i, 2,
                                                                      data[i * 1024:(i + 1) * 1024]))
                 for i in range(2)]
        for f in reversed(frags):
            u.sendto(f, ("127.0.0.1", sim.udp_port))
        for _ in range(100):
            got = sim.command({"cmd": "streams"})
            if len(got["received"]) == 2:
                break
            time.sleep(0.02)
        rec = got["received"]
        assert [(r["stream_id"], r["len"], r["fragments"]) for r in rec] == [(p, 3, 0), (p, len(data), 2)]
        assert got["cancels"] == [a]
    finally:
        sim.stop()


def test_runs_with_stdin_from_dev_null_until_quit():
    proc = subprocess.Popen([sys.executable, "-m", "kova_sim", "--profile", "glove", "--no-serial", "--udp-port", "0"],
                            cwd=pathlib.Path(__file__).parent, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line, proc.communicate(timeout=10)[1]
        port = json.loads(line)["control_port"]
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            f = c.makefile("r")
            for cmd in ("ping", "quit"):
                c.sendall((json.dumps({"cmd": cmd}) + "\n").encode())
                assert json.loads(f.readline()) == {"ok": True}
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_help_lists_every_control_command():
    handled = set(re.findall(r'cmd"?\)? == "(\w+)"', pathlib.Path(control.__file__).read_text()))
    assert handled == set(control.COMMANDS)
    out = subprocess.run([sys.executable, "-m", "kova_sim", "--help"], cwd=pathlib.Path(__file__).parent,
                         capture_output=True, text=True, timeout=30).stdout
    listed = {line.split()[0] for line in out.split("control commands", 1)[1].splitlines()[1:] if line.strip()}
    assert listed == handled and "calibration_session" in listed
