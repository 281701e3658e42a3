"""Run the simulated device as a process; see the package docstring for the control commands."""

import argparse
import asyncio
import json
import sys

from .control import serve_control
from .device import Device, Simulator


async def main(argv):
    ap = argparse.ArgumentParser(prog="kova_sim")
    ap.add_argument("--udp-port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--no-serial", action="store_true")
    ap.add_argument("--serial-number", default="KOVA0000SIM00001")
    args = ap.parse_args(argv)

    sim = await Simulator(Device(serial_number=args.serial_number), udp_port=args.udp_port,
                          serial=not args.no_serial).start()
    done = asyncio.Event()
    server, port = await serve_control(sim, port=args.control_port, on_quit=done.set)
    loop = asyncio.get_running_loop()
    # Standard input closing means our parent is gone.
    loop.add_reader(sys.stdin.fileno(), lambda: done.set() if not sys.stdin.buffer.read1(4096) else None)
    print(json.dumps({**sim.info(), "control_port": port}), flush=True)
    await done.wait()
    server.close()
    sim.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
