"""The simulated device's answer to DISCOVER broadcasts, over loopback: the reply goes to the port
that the request names, and what a device refuses stays unanswered."""

import asyncio
import pathlib
import socket
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kova_sim import Device, SimulatorThread, wire  # noqa: E402
from kova_sim.discover import DiscoverResponder  # noqa: E402


def _responder(sim):
    fut = asyncio.run_coroutine_threadsafe(DiscoverResponder(sim.sim, host="127.0.0.1", port=0).start(), sim.loop)
    r = fut.result(10)
    return r, r.transport.get_extra_info("sockname")[1]


def _udp(timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(timeout)
    return s


def test_reply_goes_to_the_named_port_and_refusals_stay_unanswered():
    sim = SimulatorThread(Device(serial_number="KOVA.DISC.1", port=7447, ip=(192, 0, 2, 9)), serial=False).start()
    try:
        responder, port = _responder(sim)
        sender, reply = _udp(0.3), _udp(5)
        reply_port = reply.getsockname()[1]
        sender.sendto(wire.build_frame(0x00, 1, b"\x01" + wire.varint(reply_port)), ("127.0.0.1", port))
        h, payload, ok = wire.parse_frame(reply.recv(2000))
        assert ok and h["msg_type"] == 0x01 and h["seq"] == 1
        assert payload[:3] == wire.reply_prefix(0)
        assert b"KOVA.DISC.1" in payload and payload.endswith(bytes([192, 0, 2, 9]))
        # Argument 0: back to the sender's own port.
        sender.sendto(wire.build_frame(0x00, 2, b"\x01\x00"), ("127.0.0.1", port))
        assert wire.parse_frame(sender.recv(2000))[0]["seq"] == 2
        # Bad check, another message type, a truncated argument: no answer anywhere.
        for bad in (wire.build_frame(0x00, 3, b"\x01" + wire.varint(reply_port), bad_crc=True),
                    wire.build_frame(0x02, 4, b"\x01" + wire.varint(reply_port)),
                    wire.build_frame(0x00, 5, b"\x01\x80")):
            sender.sendto(bad, ("127.0.0.1", port))
        reply.settimeout(0.3)
        for s in (sender, reply):
            try:
                data = s.recv(2000)
            except socket.timeout:
                continue
            raise AssertionError(f"unexpected answer {data.hex()}")
        sim.call(lambda s: responder.close())
    finally:
        sim.stop()
