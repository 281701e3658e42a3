"""Stream rate of the simulated second-generation hand: realtime_stream samples per second received
over UDP loopback by a plain socket client, against the profile's 1 kHz."""

import pathlib
import socket
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kova_sim import wire  # noqa: E402
from kova_sim.profiles import profile_thread  # noqa: E402


def main(seconds=2.0):
    sim = profile_thread("hand2", serial=False).start()
    try:
        path, nid, res = next(x for x in sim.device.profile.full_paths() if x[0] == "realtime_stream")
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        u.sendto(wire.build_frame(0x32, 1, b"\x01\x01" + wire.varint(res.rid), session_id=0x1234, node_id=nid),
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
