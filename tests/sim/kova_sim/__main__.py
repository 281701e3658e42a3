"""Run the simulated device as a process; see the package docstring for the control commands."""

import argparse
import asyncio
import json
import os
import stat
import sys

from .control import COMMANDS, serve_control
from .device import Device, Simulator
from .discover import DISCOVER_PORT, DiscoverResponder
from .profiles import PROFILES, ProfileDevice, ProfileSimulator, profile


async def main(argv):
    epilog = "control commands (one JSON object per line on the control port, {\"cmd\": NAME, ...}):\n" + "\n".join(
        f"  {name} {args}".rstrip() for name, args in COMMANDS.items())
    ap = argparse.ArgumentParser(prog="kova_sim", epilog=epilog, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--udp-port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--no-serial", action="store_true")
    ap.add_argument("--serial-number", help="the device's serial number (default: one per profile)")
    ap.add_argument("--profile", choices=sorted(PROFILES), help="serve a device profile")
    ap.add_argument("--side", choices=["left", "right"], help="the glove's hand side (default left)")
    ap.add_argument("--device-type", type=int, help="the upgrade profile's device type (default 1)")
    ap.add_argument("--discover", action="store_true", help=f"answer DISCOVER broadcasts on port {DISCOVER_PORT}")
    ap.add_argument("--control-host", default="127.0.0.1")
    ap.add_argument("--rate", action="append", default=[], metavar="PATH=HZ", help="stream rate of a profile")
    args = ap.parse_args(argv)
    if args.side and args.profile != "glove":
        ap.error("--side applies to the glove profile only")

    if args.serial_number and args.profile == "bench":
        ap.error("--serial-number does not apply to the bench profile")
    if args.profile:
        rates = {p: float(hz) for p, hz in (r.split("=", 1) for r in args.rate)}
        kwargs = {"side": args.side} if args.side else {}
        if args.device_type is not None:
            if args.profile != "upgrade":
                ap.error("--device-type applies to the upgrade profile only")
            kwargs["device_type"] = args.device_type
        ident = {}
        if args.serial_number:  # the GET answer and the identity DISCOVER reports agree
            kwargs["serial_number"] = ident["serial_number"] = args.serial_number
        sim = ProfileSimulator(ProfileDevice(profile(args.profile, **kwargs), rates=rates, **ident),
                               udp_port=args.udp_port, serial=not args.no_serial)
    else:
        sim = Simulator(Device(serial_number=args.serial_number or "KOVA0000SIM00001"), udp_port=args.udp_port,
                        serial=not args.no_serial)
    await sim.start()
    responder = await DiscoverResponder(sim).start() if args.discover else None
    done = asyncio.Event()
    server, port = await serve_control(sim, host=args.control_host, port=args.control_port, on_quit=done.set)
    loop = asyncio.get_running_loop()
    # A pipe (or socket) on standard input is our parent: its closing means the parent is gone.
    # Anything else (/dev/null, a file, a terminal) is no control channel: run until "quit".
    if _is_parent_channel(sys.stdin):
        loop.add_reader(sys.stdin.fileno(), lambda: done.set() if not sys.stdin.buffer.read1(4096) else None)
    print(json.dumps({**sim.info(), "control_port": port}), flush=True)
    await done.wait()
    server.close()
    if responder:
        responder.close()
    sim.close()


def _is_parent_channel(f):
    try:
        mode = os.fstat(f.fileno()).st_mode
    except (OSError, ValueError, AttributeError):  # closed or absent
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
