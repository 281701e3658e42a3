"""Checks of the simulated device itself: its wire codec against the published examples, and its
fault rules over real UDP."""

import pathlib
import socket
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kova_sim import Device, Rule, SimulatorThread, wire  # noqa: E402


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
    sim = SimulatorThread(Device(resources={5: b"\x2a"}), serial=False).start()
    try:
        sim.call(lambda s: setattr(s.device, "rules", [Rule("drop", msg_type=0x20, copies=1)]))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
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
