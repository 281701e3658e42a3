"""Stream rate of the simulated second-generation hand: realtime_stream samples per second received
over UDP loopback by a plain socket client, against the profile's 1 kHz."""

import pathlib
import socket
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kova_sim import wire  # noqa: E402
from kova_sim.profiles import profile_thread  # noqa: E402


def hello(u, port):
    """Opens the session as a host does before any other request; gives the session id."""
    u.sendto(wire.build_frame(0x02, 1, b"\x01" + wire.varint(1000) + b"\x03", session_id=0), ("127.0.0.1", port))
    while True:
        h, body, ok = wire.parse_frame(u.recv(4000))
        if h["msg_type"] == 0x03 and h["seq"] == 1:
            if not ok or body[:2] != b"\x00\x00":
                raise SystemExit(f"HELLO refused: {body[:2].hex()}")
            return wire.read_varint(body, 3)[0]


def main(seconds=2.0):
    sim = profile_thread("hand2", serial=False).start()
    try:
        path, nid, res = next(x for x in sim.device.profile.full_paths() if x[0] == "realtime_stream")
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        session = hello(u, sim.udp_port)
        u.sendto(wire.build_frame(0x32, 2, b"\x01\x01" + wire.varint(res.rid), session_id=session, node_id=nid),
                 ("127.0.0.1", sim.udp_port))
        count, start = 0, None
        while start is None or time.monotonic() - start < seconds:
            h, _, ok = wire.parse_frame(u.recv(4000))
            if h["msg_type"] == 0x50:
                start = start or time.monotonic()
                count += 1
        took = time.monotonic() - start
        print(f"sim realtime_stream (20 joints): {count / took:.0f} samples/s over {took:.1f} s (profile rate 1000)")
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
