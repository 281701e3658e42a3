"""Scenarios of the SDK manager that run discovery. Run as `unshare -n python3 <this> <tool> <scenario>`:
it makes the namespace's network (loopback plus a veth pair, both ends here, so broadcasts stay
inside), starts simulated devices that answer DISCOVER, and drives a manager process. Exit status 0
when the scenario's checks hold; the failure otherwise."""
import asyncio
import json
import pathlib
import shutil
import subprocess
import sys
import threading
import time

from manager_support import NONE, Tool, free_port, gaps, liveliness_keys, received, zenoh_peer, start_sim
from kova_sim import wire
from kova_sim.discover import DiscoverResponder


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, capture_output=True)


def network():
    sh("ip link set lo up")
    sh("ip link add kh1 type veth peer name kd1")
    sh("ip addr add 192.0.2.1/24 dev kh1 && ip addr add 192.0.2.2/24 dev kd1")
    sh("ip link set kh1 up && ip link set kd1 up")
    for _ in range(200):
        if "state UP" in subprocess.run("ip -o link show dev kh1", shell=True, capture_output=True, text=True).stdout:
            return
        time.sleep(0.01)


def discoverable(sn, advertised_port=None, profile="example", **kw):
    """A simulated device that answers DISCOVER and advertises 127.0.0.1 and its link port."""
    s = start_sim(sn, name=profile, **kw)
    s.responder = answer_discovery(s)
    port = advertised_port or s.udp_port
    s.command({"cmd": "identity", "ip": [127, 0, 0, 1], "port": port})
    return s


def answer_discovery(s):
    """Starts the device's answers to DISCOVER broadcasts; close() on what it gives ends them."""
    return asyncio.run_coroutine_threadsafe(DiscoverResponder(s.sim).start(), s.loop).result(10)


def link_requests(sim, msg_type):
    """Requests of the type the device got on its link, discovery broadcasts left out."""
    return sim.call(lambda s: sum(1 for f in s.device.frames
                                  if f.get("msg_type") == msg_type and f.get("transport") != "discover"))


def writes(sim):
    return sim.call(lambda s: list(s.device.writes))


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def scenario_scan(tool, py):
    a = discoverable("AB.1")
    b = discoverable("KOVK00007447", advertised_port=7447)
    tokens = [py.liveliness().declare_token(k) for k in ("kova/AB_1/@alive", "kova/ZONLY_1/@alive")]
    time.sleep(0.3)
    r = tool.call(cmd="scan", timeout=120)
    got = sorted((e["sn"], e["address"], e["transport"]) for e in r["entries"])
    check(got == [("AB.1", f"127.0.0.1:{a.udp_port}", 1), ("KOVK00007447", "127.0.0.1:7447", 2),
                  ("ZONLY_1", "zenoh://ZONLY_1", 2)], f"entries {got}")
    for e in r["entries"]:
        check(e["ip"] == e["address"] and e["port"] is None, f"ip/port of {e}")
    cache = sorted((c["sn"], c["address"], c["transport"]) for c in r["cache"])
    check(cache == got, f"cache {cache}")
    tool.wait_log("scan complete: 3 device(s) total (Udp: 2, Zenoh: 1)", level="INFO")
    for t in tokens:
        t.undeclare()
    a.stop()
    b.stop()
    # Nothing left: the cache empties (once the undeclared tokens have reached the tool's session).
    deadline = time.monotonic() + 20
    while True:
        r = tool.call(cmd="scan", timeout=120)
        if r == {"entries": [], "cache": []} or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    check(r == {"entries": [], "cache": []}, f"empty scan {r}")
    tool.wait_log("scan complete: no devices found", level="INFO")


def udp_scans(tool):
    return sum(t.startswith("Found ") and t.endswith(" UDP devices") for t in tool.lines())


def scenario_sn(tool, py):
    s = discoverable("KOVA.SN.0001")
    # Not cached: discovery finds it, the cache becomes what discovery found.
    r = tool.call(cmd="connect", name="d", sn="KOVA.SN.0001", options={"enable_bridge": False}, timeout=120)
    check(r == {"ok": True, "sn": "KOVA.SN.0001", "kind": 0}, f"first connect {r}")
    scans = udp_scans(tool)
    check(tool.call(cmd="disconnect", name="d") == {"ok": True}, "disconnect")
    # Cached now: no discovery.
    r = tool.call(cmd="connect", name="d", sn="KOVA.SN.0001", options={"enable_bridge": False}, timeout=120)
    check(r["ok"] and udp_scans(tool) == scans, f"cached connect {r} {udp_scans(tool)} {scans}")
    check(tool.call(cmd="disconnect", name="d") == {"ok": True}, "disconnect 2")
    # A cached device that does not answer, bridging off: its own error, no Zenoh attempt.
    s.call(lambda sim: setattr(sim.device, "rules", [__import__("kova_sim").Rule("ignore")]))
    r = tool.call(cmd="connect", name="d", sn="KOVA.SN.0001",
                  options={"enable_bridge": False, "timeout_ms": 200, "retry_count": 1}, timeout=120)
    check("error" in r and "timeout" in r["error"].lower(), f"silent device {r}")
    # With bridging: the direct error still, after the Zenoh attempt by key serial number.
    r = tool.call(cmd="connect", name="d", sn="KOVA.SN.0001", options={"timeout_ms": 200, "retry_count": 1}, timeout=120)
    check("error" in r and "timeout" in r["error"].lower(), f"silent device with bridge {r}")
    tool.wait_log("Direct connect failed for 'KOVA.SN.0001', trying Zenoh (sn: KOVA_SN_0001)...", level="INFO")
    check(not [t for t in tool.lines() if "not found via scan" in t], "no not-found message for a cached device")
    # Found nowhere, bridging on: the message, a Zenoh attempt, "Device not found".
    r = tool.call(cmd="connect", name="n", sn="NOPE.1", timeout=120)
    check(r == {"error": "Device not found"}, f"unknown sn {r}")
    tool.wait_log("Device 'NOPE.1' not found via scan, trying Zenoh (sn: NOPE_1)...", level="INFO")
    s.stop()


def moved_and_connected(tool, sim, sn, options):
    """The device comes back at another port: a connect by its serial number reaches it there after
    one discovery (and disconnects). Gives the device."""
    old = sim.udp_port
    sim.stop()
    sim = discoverable(sn)
    check(sim.udp_port != old, "another port")
    scans = udp_scans(tool)
    r = tool.call(cmd="connect", name="m", sn=sn, options=options, timeout=120)
    check(r == {"ok": True, "sn": sn, "kind": 0}, f"moved, {options}: {r}")
    check(udp_scans(tool) == scans + 1, f"{udp_scans(tool) - scans} discoveries")
    check(tool.call(cmd="disconnect", name="m") == {"ok": True}, "disconnect")
    return sim


def scenario_moved(tool, py):
    """A device connected by serial number comes back at another port: its cached address refuses, so
    discovery runs once more and the connect reaches it at the new one, with bridging off or on. A
    device gone for good gives the direct error after that one discovery."""
    sn = "KOVA0000MOV00001"
    s = discoverable(sn)
    r = tool.call(cmd="connect", name="m", sn=sn, options={"enable_bridge": False}, timeout=120)
    check(r == {"ok": True, "sn": sn, "kind": 0}, f"first connect {r}")
    check(tool.call(cmd="disconnect", name="m") == {"ok": True}, "disconnect")
    for options in ({"enable_bridge": False}, {}):
        s = moved_and_connected(tool, s, sn, options)
    s.stop()
    scans = udp_scans(tool)
    r = tool.call(cmd="connect", name="m", sn=sn, options={"enable_bridge": False}, timeout=120)
    check("error" in r and udp_scans(tool) == scans + 1, f"gone: {r}, {udp_scans(tool) - scans} discoveries")


def not_found(sn):
    return {"error": f"Device not found: '{sn}' (another device, or none, answers where it was last found)"}


def cached_and_stopped(tool, sim, sn, case):
    """A scan caches the device at its port; then it stops. Gives the port."""
    r = tool.call(cmd="scan", timeout=120)
    check([e["address"] for e in r["cache"] if e["sn"] == sn] == [f"127.0.0.1:{sim.udp_port}"], f"{case}: cached {r['cache']}")
    sim.stop()
    return sim.udp_port


def scenario_swapped(tool, py):
    """A device's cached address now leads to another device (reassigned, a device swapped on the
    bench), while the device itself is back elsewhere or gone; the other one is also held here in
    some cases. A connect by the device's serial number gives that device, found by one more
    discovery, with what it reads and writes reaching it; or, with it gone, fails naming it. The other
    device is never the answer, and a held one gets nothing at all (no DISCOVER, HELLO or CLOSE on its
    link) and streams on. Bridging off and on."""
    a_sn, c_sn = "KOVA0000SWPA0001", "KOVA0000SWPC0001"
    a, c = discoverable(a_sn), None
    for bridge in (False, True):
        for back in (True, False):
            for held in (False, True):
                case = f"bridge {bridge}, {'back elsewhere' if back else 'gone'}, other {'held' if held else 'free'}"
                options = {} if bridge else {"enable_bridge": False}
                if a is None:
                    a = discoverable(a_sn)
                old = cached_and_stopped(tool, a, a_sn, case)
                a = None
                if c is not None:
                    c.stop()
                c = discoverable(c_sn, udp_port=old)
                if back:
                    a = discoverable(a_sn)
                    check(a.udp_port != old, "another port")
                if held:
                    r = tool.call(cmd="connect", name="c", address=f"127.0.0.1:{old}", options={"enable_bridge": False})
                    check(r == {"ok": True, "sn": c_sn, "kind": 0}, f"{case}: the other one held {r}")
                    sub = tool.call(cmd="open", name="c", path="test_sub")
                    check(tool.wait_for(lambda: tool.call(cmd="count", id=sub["id"], ms=200)["n"]), "it streams")
                    check(tool.call(cmd="watch", id=sub["id"]) == {"ok": True}, "watch")
                said = [link_requests(c, t) for t in (0x00, 0x02, 0x06)]
                scans = udp_scans(tool)
                r = tool.call(cmd="connect", name="a", sn=a_sn, options=options, timeout=120)
                end = time.monotonic()
                if back:
                    check(r == {"ok": True, "sn": a_sn, "kind": 0}, f"{case}: {r}")
                    check(tool.call(cmd="get", name="a", path="serial_number") == {"value": a_sn}, f"{case}: GET")
                    check(tool.call(cmd="set", name="a", path="test_value", value=7) == {"ok": True}, f"{case}: SET")
                    check(len(writes(a)) == 1 and writes(c) == [], f"{case}: writes {writes(a)} {writes(c)}")
                    check(tool.call(cmd="disconnect", name="a") == {"ok": True}, "disconnect")
                else:
                    check(r == not_found(a_sn), f"{case}: {r}")
                    check(tool.call(cmd="snapshot") == {"names": ["c"] if held else []}, f"{case}: no connection")
                check(udp_scans(tool) == scans + 1, f"{case}: {udp_scans(tool) - scans} discoveries")
                check(link_requests(c, 0x02) == said[1] and link_requests(c, 0x06) == said[2], f"{case}: HELLO, CLOSE")
                if held:
                    check(link_requests(c, 0x00) == said[0], f"{case}: a DISCOVER reached the held one")
                    time.sleep(0.5)
                    seen = tool.call(cmd="unwatch", id=sub["id"])
                    check(not seen["closed"] and seen["lagged"] == 0 and [t for t, _ in seen["arrivals"] if t > end],
                          f"{case}: the held one's stream")
                    tool.call(cmd="close", id=sub["id"])
                    check(tool.call(cmd="get", name="c", path="serial_number") == {"value": c_sn}, f"{case}: c")
                    check(tool.call(cmd="disconnect", name="c") == {"ok": True}, "disconnect c")
    for sim in (a, c):
        if sim is not None:
            sim.stop()


def scenario_bridge_gone(tool, py):
    """A device this process found only through another host's bridge (a Zenoh record in the scan
    cache); that host quits, and the device answers here directly. A connect by its serial number
    takes the silent record for out of date and finds the device by one discovery, bridging off or
    on; with the device not found either, it fails naming the serial number after that one
    discovery, without asking the Zenoh network a second time."""
    sn = "KOVA0000BRG00001"
    s = start_sim(sn)
    s.command({"cmd": "identity", "ip": [127, 0, 0, 1], "port": s.udp_port})
    for options, back in (({"enable_bridge": False}, True), ({}, True), ({}, False)):
        case = f"{options}, {'direct' if back else 'gone'}"
        host = Tool(sys.argv[1])
        check(host.call(cmd="process_open", connect=[tool.hub]) == {"ok": True}, "host session")
        r = host.call(cmd="connect", name="dev", address=f"127.0.0.1:{s.udp_port}", timeout=60)
        check(r == {"ok": True, "sn": sn, "kind": 0}, f"{case}: host connect {r}")
        host.wait_log("Auto-started DeviceBridge for 'dev'")
        record = {"sn": sn, "address": f"zenoh://{sn}", "transport": 2}
        r = tool.wait_for(lambda: (lambda got: got if record in got["cache"] else None)(tool.call(cmd="scan", timeout=120)),
                          timeout=30, every=0.2)
        check(r and r["cache"] == [record], f"{case}: the scan's record {r}")
        host.close()
        check(tool.wait_for(lambda: liveliness_keys(py, f"kova/{sn}/@alive") == [], timeout=30), "the bridge is gone")
        responder = answer_discovery(s) if back else None
        scans, lines = udp_scans(tool), len(tool.lines())
        r = tool.call(cmd="connect", name="d", sn=sn, options=options, timeout=120)
        if back:
            check(r == {"ok": True, "sn": sn, "kind": 0}, f"{case}: {r}")
            check(tool.call(cmd="get", name="d", path="serial_number") == {"value": sn}, f"{case}: GET")
            check(tool.call(cmd="disconnect", name="d") == {"ok": True}, "disconnect")
            s.loop.call_soon_threadsafe(responder.close)
        else:
            check(r == not_found(sn), f"{case}: {r}")
            check(not [t for t in tool.lines()[lines:] if "trying Zenoh" in t], f"{case}: a second Zenoh attempt")
        check(udp_scans(tool) == scans + 1, f"{case}: {udp_scans(tool) - scans} discoveries")
    s.stop()


def pose(sim, sn):
    """The device's DISCOVER replies (to broadcasts as well) give the first 16 bytes of `sn`, its own
    port and 127.0.0.1; its "serial_number" resource still reports its own."""
    body = (wire.varint(254) + bytes((1, 2, 3)) + wire.varint(sim.udp_port) + sn.encode()[:16].ljust(16, b"\0")
            + bytes((127, 0, 0, 1)))
    sim.command({"cmd": "set_reply", "msg_type": 0, "hex": body.hex()})


def both_answers(sim, told, reported):
    return {"error": f"Internal error: Protocol error: The device at '127.0.0.1:{sim.udp_port}' answers DISCOVER as "
                     f"serial number '{told}' but reports serial number '{reported}'"}


def scenario_impostor(tool, py):
    """A device that answers DISCOVER as A but reports serial number C never becomes A's handle, on
    any road: fresh discovery, by address, by handedness, and a cached record of A whose address it
    has taken (A back elsewhere is found by one more discovery and gets what is written; A gone fails
    naming A), bridging off and on. Nothing is written to it. Beside it on each road, a device whose
    two answers agree connects."""
    a_sn, c_sn = "KOVA0000IMPA0001", "KOVA0000IMPC0001"
    off = {"enable_bridge": False}
    imp = discoverable(c_sn)
    pose(imp, a_sn)
    r = tool.call(cmd="connect", name="a", sn=a_sn, options=off, timeout=120)
    check(r == not_found(a_sn), f"fresh discovery: {r}")
    r = tool.call(cmd="connect", name="a", address=f"127.0.0.1:{imp.udp_port}", options=off, timeout=120)
    check(r == both_answers(imp, a_sn, c_sn), f"by address: {r}")
    check(tool.call(cmd="snapshot") == {"names": []} and writes(imp) == [], "nothing connected")
    imp.stop()
    good = discoverable(a_sn)
    r = tool.call(cmd="connect", name="a", address=f"127.0.0.1:{good.udp_port}", options=off, timeout=120)
    check(r == {"ok": True, "sn": a_sn, "kind": 0}, f"by address, agreeing: {r}")
    check(tool.call(cmd="disconnect", name="a") == {"ok": True}, "disconnect")
    good.stop()

    left_sn, posed = "KOVJ0000IMPL0001", "KOVJ0000IMPX0001"
    left = discoverable(left_sn)
    pose(left, posed)
    r = tool.call(cmd="connect", name="h", handedness="left", options=off, timeout=120)
    check(r == not_found(posed), f"by handedness: {r}")
    left.stop()
    left = discoverable(left_sn)
    r = tool.call(cmd="connect", name="h", handedness="left", options=off, timeout=120)
    check(r == {"ok": True, "sn": left_sn, "kind": 0}, f"by handedness, agreeing: {r}")
    check(tool.call(cmd="disconnect", name="h") == {"ok": True}, "disconnect")
    left.stop()

    for bridge in (False, True):
        for back in (True, False):
            case = f"bridge {bridge}, {'back elsewhere' if back else 'gone'}"
            old = cached_and_stopped(tool, discoverable(a_sn), a_sn, case)
            imp = start_sim(c_sn, udp_port=old)  # answers on its link only
            pose(imp, a_sn)
            a = discoverable(a_sn) if back else None
            scans = udp_scans(tool)
            r = tool.call(cmd="connect", name="a", sn=a_sn, options={} if bridge else off, timeout=120)
            if back:
                check(r == {"ok": True, "sn": a_sn, "kind": 0}, f"{case}: {r}")
                check(tool.call(cmd="get", name="a", path="serial_number") == {"value": a_sn}, f"{case}: GET")
                check(tool.call(cmd="set", name="a", path="test_value", value=7) == {"ok": True}, f"{case}: SET")
                check(len(writes(a)) == 1, f"{case}: writes {writes(a)}")
                check(tool.call(cmd="disconnect", name="a") == {"ok": True}, "disconnect")
                a.stop()
            else:
                check(r == not_found(a_sn), f"{case}: {r}")
                check(tool.call(cmd="snapshot") == {"names": []}, f"{case}: no connection")
            check(udp_scans(tool) == scans + 1, f"{case}: {udp_scans(tool) - scans} discoveries")
            check(writes(imp) == [] and link_requests(imp, 0x22) == 0, f"{case}: written to the impostor")
            imp.stop()


def scenario_long_serial_numbers(tool, py):
    """Serial numbers longer than the 16 bytes a DISCOVER reply holds (a scan lists those bytes)
    connect by their whole text: from the cache without a discovery, after a move with one, by
    handedness and by address, the handle and the device's own answer both the whole serial number.
    Asked for by its first 16 bytes alone, such a device is not the one asked for."""
    off = {"enable_bridge": False}
    sn = "KOVA0123456789ABCDEF"
    s = discoverable(sn)
    r = tool.call(cmd="scan", timeout=120)
    check([(e["sn"], e["address"]) for e in r["entries"]] == [(sn[:16], f"127.0.0.1:{s.udp_port}")], f"scan {r}")
    scans = udp_scans(tool)
    r = tool.call(cmd="connect", name="l", sn=sn, options=off, timeout=120)
    check(r == {"ok": True, "sn": sn, "kind": 0} and udp_scans(tool) == scans, f"cached: {r}")
    check(tool.call(cmd="get", name="l", path="serial_number") == {"value": sn}, "GET")
    check(tool.call(cmd="disconnect", name="l") == {"ok": True}, "disconnect")
    r = tool.call(cmd="connect", name="l", sn=sn[:16], options=off, timeout=120)
    check(r == not_found(sn[:16]), f"its first 16 bytes: {r}")
    s = moved_and_connected(tool, s, sn, off)
    r = tool.call(cmd="connect", name="l", address=f"127.0.0.1:{s.udp_port}", options=off, timeout=120)
    check(r == {"ok": True, "sn": sn, "kind": 0}, f"by address: {r}")
    check(tool.call(cmd="disconnect", name="l") == {"ok": True}, "disconnect")
    s.stop()
    for sn in ("K" * 16 + "A" * 48, "KOVA00000000000\u00e9", "KOVJ0123456789ABCDEF"):
        s = discoverable(sn)
        if sn[3] == "J":
            r = tool.call(cmd="connect", name="l", handedness="left", options=off, timeout=120)
        else:
            r = tool.call(cmd="connect", name="l", sn=sn, options=off, timeout=120)
        check(r == {"ok": True, "sn": sn, "kind": 0}, f"{sn!r}: {r}")
        check(tool.call(cmd="get", name="l", path="serial_number") == {"value": sn}, f"{sn!r}: GET")
        check(tool.call(cmd="disconnect", name="l") == {"ok": True}, "disconnect")
        s.stop()


def scenario_serial_numbers_beginning_alike(tool, py):
    """Devices whose serial numbers share the 16 bytes a DISCOVER reply holds are as many devices as
    answer: two of one hand are refused by handedness naming both, while one found over UDP and
    announced on the Zenoh network is one match; each connects by address whatever address its reply
    advertises (none, or a factory default both share), the held one still refused; a scan lists a
    bridged device whose whole serial number is the others' 16 bytes beside them."""
    off = {"enable_bridge": False}
    field = "KOVK0123456789AB"
    many = f"Multiple right devices found via scan: [{field}, {field}]. Connect by SN explicitly to disambiguate."
    for pair in ((field + "0001", field + "0002"), (field, field + "CD")):
        sims = [discoverable(sn) for sn in pair]
        r = tool.call(cmd="connect", name="r", handedness="right", options=off, timeout=120)
        check(r == {"error": many}, f"two right hands {pair}: {r}")
        for s in sims:
            s.stop()
    for sn in (field, field + "0001"):  # its Zenoh key is its whole serial number
        s = discoverable(sn)
        token = py.liveliness().declare_token(f"kova/{sn}/@alive")
        time.sleep(0.3)
        r = tool.call(cmd="connect", name="r", handedness="right", options=off, timeout=120)
        check(r == {"ok": True, "sn": sn, "kind": 0}, f"{sn} over UDP and Zenoh: {r}")
        check(tool.call(cmd="disconnect", name="r") == {"ok": True}, "disconnect")
        token.undeclare()
        s.stop()

    # By address: (serial numbers, what each reply advertises: None for no address, else ip and port).
    rows = [((f"KOVA{field[4:]}0001", f"KOVA{field[4:]}0002"), None),
            ((f"KOVA{field[4:]}0001", f"KOVA{field[4:]}0002"), ([192, 168, 1, 50], 9000)),
            ((f"KOVA{field[4:]}", f"KOVA{field[4:]}CDEF"), None),
            ((f"KOVA{field[4:]}0001", f"KOVA{field[4:]}0002"), "own"),
            (("KOVA0000SHORT01", "KOVA0000SHORT02"), ([192, 168, 1, 50], 9000))]
    for sns, advertised in rows:
        sims = []
        for i, sn in enumerate(sns):
            s = start_sim(sn)
            if advertised == "own":
                s.command({"cmd": "identity", "ip": [127, 0, 0, 1], "port": s.udp_port})
            elif advertised:
                s.command({"cmd": "identity", "ip": advertised[0], "port": advertised[1]})
            sims.append(s)
            r = tool.call(cmd="connect", name=f"a{i}", address=f"127.0.0.1:{s.udp_port}", options=off, timeout=120)
            check(r == {"ok": True, "sn": sn, "kind": 0}, f"{sns} advertising {advertised}: {sn}: {r}")
        held = {"error": f"Internal error: Protocol error: Serial number '{sns[0]}' already connected as 'a0'"}
        for spelling in ("127.0.0.1", "localhost"):
            r = tool.call(cmd="connect", name="again", address=f"{spelling}:{sims[0].udp_port}", options=off, timeout=120)
            check(r == held, f"{sns} advertising {advertised}: the held one again at {spelling}: {r}")
        for i, s in enumerate(sims):
            check(tool.call(cmd="disconnect", name=f"a{i}") == {"ok": True}, "disconnect")
            s.stop()

    # A scan: a bridged device of the 16 bytes a longer one answering on UDP begins with.
    longer = discoverable(f"KOVA{field[4:]}CDEF")
    token = py.liveliness().declare_token(f"kova/KOVA{field[4:]}/@alive")
    time.sleep(0.3)
    r = tool.call(cmd="scan", timeout=120)
    listed = sorted((e["sn"], e["transport"]) for e in r["entries"])
    check(listed == sorted([(f"KOVA{field[4:]}", 1), (f"KOVA{field[4:]}", 2)]), f"scan {r}")
    token.undeclare()
    longer.stop()


def scenario_lost_datagram(tool, py):
    """One datagram lost at a cached address that still leads to the device, its DISCOVER reply or its
    HELLO reply: the one discovery that may follow finds the device there, and the same call connects it."""
    sn = "KOVA0000LOST0001"
    s = discoverable(sn)
    tool.call(cmd="scan", timeout=120)
    # DISCOVER and HELLO are sent again and may get through in time; else the one discovery finds it.
    for msg_type, discoveries in ((0, {0, 1}), (2, {0, 1})):
        s.command({"cmd": "set_rules", "rules": [{"action": "drop", "copies": 1, "times": 1, "msg_type": msg_type}]})
        scans = udp_scans(tool)
        r = tool.call(cmd="connect", name="d", sn=sn, options={"enable_bridge": False, "timeout_ms": 1000}, timeout=120)
        check(r == {"ok": True, "sn": sn, "kind": 0}, f"one lost {msg_type:#x}: {r}")
        check(udp_scans(tool) - scans in discoveries, f"{msg_type:#x}: {udp_scans(tool) - scans} discoveries")
        check(tool.call(cmd="disconnect", name="d") == {"ok": True}, "disconnect")
    s.stop()


def scenario_bridged_serial_numbers(tool, py):
    """Another host's bridge shares a device it reached by address under the serial number the device
    reports: a longer one whole (used here by it, and taken over by it when that host dies), an
    impostor not at all (that host refuses it, and nothing here answers for the serial number it
    poses as)."""
    sn = "KOVA0123456789ABCDEF"
    s, host = held_through_a_bridge(tool, sn)
    check(tool.call(cmd="get", name="dev", path="serial_number") == {"value": sn}, "GET through the bridge")
    host_dies(tool, s, host)
    tool.wait_log("[dev] Takeover succeeded (priority=2)", timeout=30)
    check(tool.call(cmd="get", name="dev", path="serial_number") == {"value": sn}, "GET after the takeover")
    check(tool.call(cmd="entries", name="dev") == {"device": True, "bridge": True, "node_token": True, "watcher": False},
          "held and bridged")
    check(tool.call(cmd="disconnect", name="dev") == {"ok": True}, "disconnect")
    s.stop()

    a_sn, c_sn = "KOVA0000IMPA0002", "KOVA0000IMPC0002"
    imp = start_sim(c_sn)  # not discoverable here: reached by the other host only
    pose(imp, a_sn)
    host = Tool(sys.argv[1])
    check(host.call(cmd="process_open", connect=[tool.hub]) == {"ok": True}, "host session")
    r = host.call(cmd="connect", name="dev", address=f"127.0.0.1:{imp.udp_port}", timeout=60)
    check(r == both_answers(imp, a_sn, c_sn), f"the other host: {r}")
    r = tool.call(cmd="connect", name="dev", sn=a_sn, timeout=120)
    check(r == {"error": "Device not found"}, f"here: {r}")
    host.close()
    imp.stop()


def scenario_serial_number_read_outcomes(tool, py):
    """A device's identity is its whole serial number or the connect fails. Serial numbers of 20
    bytes (whose DISCOVER field of 16 is another device's whole serial number), of 16 and of 15; the
    read of the "serial_number" resource answered with a status, not at all, with text that does not
    decode or with none, once (then the device's own) or on every ask; connected by address, by
    serial number (discovered), and over Zenoh through another host's bridge (the 20-byte one, the
    host reaching it by address). Each connect gives the whole serial number and that device's own
    parameters, or fails and is held nowhere; the 16-byte device's file, saved first, is never read
    or written by another."""
    import os
    import tempfile
    field, longer, shorter = "KOVA0123456789AB", "KOVA0123456789AB0001", "KOVA01234567890"
    answers = [("status", 3), ("status", 12), ("status", 14), ("silent", None), ("undecodable", None), ("empty", None)]
    opts = {"enable_bridge": False, "timeout_ms": 300}
    tmp = tempfile.TemporaryDirectory()
    home = pathlib.Path(tmp.name)
    me = Tool(sys.argv[1], env={**os.environ, "HOME": str(home / "here")})
    host = Tool(sys.argv[1], env={**os.environ, "HOME": str(home / "host")})
    sims = []
    try:
        for t in (me, host):
            check(t.call(cmd="process_open", connect=[tool.hub]) == {"ok": True}, "process session")
        devices = {sn: discoverable(sn) for sn in (field, longer, shorter)}
        sims += devices.values()
        # Reached by the host only; its DISCOVER field is the others' too, so a discovery here finds
        # only devices that answer as others.
        far = field + "0002"
        bridged = start_sim(far)
        sims.append(bridged)
        params = home / "here/.kova/sdk/params"

        def address(s):
            return f"127.0.0.1:{s.udp_port}"

        r = me.call(cmd="connect", name="f", address=address(devices[field]), options=opts)
        check(r == {"ok": True, "sn": field, "kind": 0}, f"the 16-byte device: {r}")
        check(me.call(cmd="params", name="f", set={"owner": "short"}, save=True) == {"ok": True}, "its save")
        check(me.call(cmd="disconnect", name="f") == {"ok": True}, "disconnect")
        short_file = (params / f"{field}.toml").read_bytes()
        check(b"owner = \"short\"" in short_file and b"named_by_whole_sn = true" in short_file, f"{short_file!r}")

        def use(r, sn, road, name="d"):
            """The connect's outcome checked; a connected device saves its own value and is disconnected."""
            if "ok" in r:
                check(r["sn"] == sn and r["kind"] == (1 if road == "zenoh" else 0), f"{road}: {r}")
                got = me.call(cmd="params", name=name, get="owner")
                # Its own value once it has saved one, the 16-byte device's never.
                want = ("short",) if sn == field else (None, sn)
                check(got.get("ok") and got["value"] in want, f"{road}, {sn}: read {got}")
                if sn != field:
                    check(me.call(cmd="params", name=name, set={"owner": sn}, save=True) == {"ok": True}, "save")
                check(me.call(cmd="disconnect", name=name) == {"ok": True}, "disconnect")
                return True
            check(me.call(cmd="snapshot") == {"names": []}, f"{road}, {sn}: a failed connect holds nothing ({r})")
            return False

        outcomes = {}
        for sn, s in devices.items():
            for kind, status in answers:
                for times in (1, None):
                    for road in ("address", "sn"):
                        what = f"{sn} ({len(sn)} bytes), {kind} {status or ''} {'once' if times else 'always'}, by {road}"
                        a = s.command({"cmd": "serial_number_answer", "kind": kind, "status": status, "times": times})
                        check(a["answer"]["answered"] == 0, what)
                        target = {"address": address(s)} if road == "address" else {"sn": sn}
                        r = me.call(cmd="connect", name="d", options=opts, timeout=120, **target)
                        s.command({"cmd": "serial_number_answer", "clear": True})
                        outcomes[what] = use(r, sn, road)
                        check((params / f"{field}.toml").read_bytes() == short_file, f"{what}: the 16-byte device's file")
                        may_be_cut = len(sn.encode()) >= 16
                        if may_be_cut and not times:
                            check(not outcomes[what], f"{what}: connected without its whole serial number")
                            check("which may begin a longer one" in r["error"], f"{what}: {r}")
                        elif (times if may_be_cut else kind != "silent"):  # a whole field that stops answering fails
                            check(outcomes[what], f"{what}: {r}")
        # Over Zenoh: whatever the host's connect gives (its own whole identity or nothing), this side
        # gets the whole serial number through its bridge or does not find the device.
        # (Each case here costs seconds of discovery and Zenoh: the answers of every kind of failure.)
        for kind, status, times in (("status", 12, 1), ("status", 12, None), ("undecodable", None, None), ("silent", None, 1)):
            what = f"{far}, {kind} {status or ''} {'once' if times else 'always'}, through a bridge"
            bridged.command({"cmd": "serial_number_answer", "kind": kind, "status": status, "times": times})
            h = host.call(cmd="connect", name="dev", address=address(bridged), options={"timeout_ms": 300}, timeout=60)
            bridged.command({"cmd": "serial_number_answer", "clear": True})
            check(h == {"ok": True, "sn": far, "kind": 0} if times else "which may begin a longer one" in h["error"],
                  f"{what}: the host {h}")
            if "ok" in h:
                check(tool.wait_for(lambda: liveliness_keys(py, f"kova/{far}/@alive")), f"{what}: bridge up")
            r = me.call(cmd="connect", name="z", sn=far, timeout=120)
            if "ok" in h:
                check(use(r, far, "zenoh", name="z"), f"{what}: {r}")
                check(host.call(cmd="disconnect", name="dev") == {"ok": True}, "host disconnect")
                check(tool.wait_for(lambda: not liveliness_keys(py, f"kova/{far}/@alive")), "bridge gone")
            else:
                check(r.get("error", "").startswith("Device not found"), f"{what}: {r}")
            check((params / f"{field}.toml").read_bytes() == short_file, f"{what}: the 16-byte device's file")
        own = (params / f"{longer}.toml").read_text()
        check('owner = "KOVA0123456789AB0001"' in own, own)
        check(sum(outcomes.values()) and not all(outcomes.values()), f"both outcomes seen: {outcomes}")
    finally:
        me.close()
        host.close()
        for s in sims:
            s.stop()
        tmp.cleanup()


def scenario_handedness(tool, py):
    left = [discoverable("KOVJ0000HND00001"), discoverable("KOVJ0000HND00002")]
    right = discoverable("KOVK0000HND00001")
    # The right-hand device is also announced on the Zenoh network: still one match.
    token = py.liveliness().declare_token("kova/KOVK0000HND00001/@alive")
    time.sleep(0.3)
    r = tool.call(cmd="connect", name="l", handedness="left", timeout=120)
    want = {"Multiple left devices found via scan: [KOVJ0000HND00001, KOVJ0000HND00002]. "
            "Connect by SN explicitly to disambiguate.",
            "Multiple left devices found via scan: [KOVJ0000HND00002, KOVJ0000HND00001]. "
            "Connect by SN explicitly to disambiguate."}
    check(r.get("error") in want, f"left {r}")
    r = tool.call(cmd="connect", name="r", handedness="right", options={"enable_bridge": False}, timeout=120)
    check(r == {"ok": True, "sn": "KOVK0000HND00001", "kind": 0}, f"right {r}")
    token.undeclare()
    for s in left:
        s.stop()
    # The held device found again, by handedness and by auto_connect under other names: refused
    # before a session is asked for, so it sees no HELLO and no CLOSE and its stream (10 Hz) runs on.
    sub = tool.call(cmd="open", name="r", path="test_sub")
    check(tool.wait_for(lambda: tool.call(cmd="count", id=sub["id"], ms=200)["n"]), "the held device streams")
    said = [received(right, t) for t in (0x02, 0x06)]
    check(tool.call(cmd="watch", id=sub["id"]) == {"ok": True}, "watch")
    start = time.monotonic()
    held = {"error": "Internal error: Protocol error: Serial number 'KOVK0000HND00001' already connected as 'r'"}
    r = tool.call(cmd="connect", name="r2", handedness="right", options={"enable_bridge": False}, timeout=120)
    check(r == held, f"right again {r}")
    r = tool.call(cmd="auto_connect", name="r3", timeout=120)
    check(r == held, f"auto_connect to the held device {r}")
    time.sleep(0.5)
    end = time.monotonic()
    seen = tool.call(cmd="unwatch", id=sub["id"])
    check([received(right, t) for t in (0x02, 0x06)] == said, f"HELLO, CLOSE {said} -> "
          f"{[received(right, t) for t in (0x02, 0x06)]}")
    longest, n = gaps(seen["arrivals"], "", start, end)
    check(not seen["closed"] and seen["lagged"] == 0 and longest <= 0.2, f"held stream: {longest} s, {n} samples")
    check(tool.call(cmd="snapshot") == {"names": ["r"]}, "only the held connection")
    tool.call(cmd="close", id=sub["id"])
    check(tool.call(cmd="disconnect", name="r") == {"ok": True}, "disconnect r")
    right.stop()
    r = tool.call(cmd="connect", name="x", handedness="left", timeout=120)
    check(r == {"error": "Device not found"}, f"none left {r}")


def scenario_port_7447(tool, py):
    # A device whose link listens on 7447 and that discovery lists as a plain UDP device: the scan
    # finds no Zenoh record of that address, so a direct session is opened.
    s = start_sim("KOVA0000P7447001", udp_port=7447)
    asyncio.run_coroutine_threadsafe(DiscoverResponder(s.sim).start(), s.loop).result(10)
    s.command({"cmd": "identity", "ip": [127, 0, 0, 1], "port": 6000})
    r = tool.call(cmd="connect", name="p", address="127.0.0.1:7447", options={"enable_bridge": False}, timeout=120)
    check(r == {"ok": True, "sn": "KOVA0000P7447001", "kind": 0}, f"7447 {r}")
    check(any(t.startswith("scan complete: ") for t in tool.lines()), "the 7447 address ran the aggregate scan")
    s.stop()


def scenario_election(tool, py):
    """A fourth process holds the device and bridges it; three hosts use it through the bridge. The
    bridge host dies: rank 0 takes over after 4.0 to 4.5 s and bridges it; the others find the new
    bridge and reconnect through it."""
    import re
    hub = tool.hub
    sn = "KOVA0000ELE00001"
    s = discoverable(sn)
    refuse = {"cmd": "set_rules", "rules": [{"action": "status", "status": 16, "msg_type": 2}]}
    host = Tool(sys.argv[1])
    check(host.call(cmd="process_open", connect=[hub]) == {"ok": True}, "host session")
    r = host.call(cmd="connect", name="dev", address=f"127.0.0.1:{s.udp_port}", timeout=60)
    check(r == {"ok": True, "sn": sn, "kind": 0}, f"bridge host connect {r}")
    host.wait_log("[KOVA0000ELE00001] Declared @node token (priority=1)")
    # Held by the bridge host: the device refuses other sessions, so the others go through the bridge.
    s.command(refuse)
    users = [tool] + [Tool(sys.argv[1]) for _ in range(2)]
    for u in users[1:]:
        check(u.call(cmd="process_open", connect=[hub]) == {"ok": True}, "user session")
    for n, u in enumerate(users):
        r = u.call(cmd="connect", name="dev", sn=sn, timeout=120)
        check(r == {"ok": True, "sn": sn, "kind": 1}, f"user {n} through the bridge: {r}")
        u.wait_log(f"Started bridge watcher for 'dev' (sn: {sn}, priority={n + 2})")
        check(u.call(cmd="entries", name="dev") == {"device": True, "bridge": False, "node_token": True, "watcher": True},
              "user entries")
    for u in users:
        u.wait_log(f"Direct connect failed for '{sn}', trying Zenoh (sn: {sn})...")
        # Its watcher has the bridge: a host that dies while a watcher is still being set up can
        # leave that watcher without the token's removal.
        u.wait_log(f"Bridge up: device {sn}")
    # The holder goes away and with it its session: the device takes a new one again.
    s.command({"cmd": "set_rules", "rules": []})
    killed = time.monotonic()
    host.kill()
    winner = users[0]
    line = winner.wait_log("[dev] Takeover succeeded (priority=2)", timeout=30)
    waits = [t for t in winner.lines() if t.startswith("[dev] Bridge down, priority=2, rank=0, waiting ")]
    check(len(waits) == 1, f"one takeover wait {waits}")
    w = float(re.search(r"waiting ([0-9.]+)s", waits[0]).group(1))
    check(4.0 <= w < 4.5, f"rank 0 wait {w}")
    check(4.0 <= line["at"] - killed < 8.0, f"takeover after {line['at'] - killed:.2f}s")
    check(winner.call(cmd="entries", name="dev") == {"device": True, "bridge": True, "node_token": True, "watcher": False},
          "winner holds the device and bridges it")
    # The device now refuses a second session, as one held by another host does.
    s.command(refuse)
    for n, u in enumerate(users[1:], start=1):
        u.wait_log("[dev] New bridge already exists, reconnecting via Zenoh", timeout=30)
        check(u.wait_for(lambda: u.call(cmd="entries", name="dev") ==
                         {"device": True, "bridge": False, "node_token": True, "watcher": True}, timeout=60),
              f"user {n} back through the new bridge")
        check(any(t == f"[dev] Bridge down, priority={n + 2}, rank={n}, waiting " + t.split("waiting ")[-1]
                  for t in u.lines() if "waiting" in t), f"user {n} rank")
        check(not [t for t in u.lines() if "Takeover succeeded" in t], f"user {n} took nothing over")
    for u in users[1:]:
        u.close()
    s.stop()


def bridged(tool, py, profile, sn, topic):
    """Host process holds `sn` directly and bridges it; `tool` connects by serial number through the
    bridge. Returns the user's and the host's view of the device, and samples of `topic` at the user."""
    s = discoverable(sn, profile=profile)
    host = Tool(sys.argv[1])
    try:
        check(host.call(cmd="process_open", connect=[tool.hub]) == {"ok": True}, "host session")
        r = host.call(cmd="connect", name="dev", address=f"127.0.0.1:{s.udp_port}", timeout=60)
        check(r == {"ok": True, "sn": sn, "kind": 0}, f"host connect {r}")
        host.wait_log(f"[{sn}] Declared @node token (priority=1)")
        s.command({"cmd": "set_rules", "rules": [{"action": "status", "status": 16, "msg_type": 2}]})
        r = tool.call(cmd="connect", name="far", sn=sn, timeout=120)
        check(r == {"ok": True, "sn": sn, "kind": 1}, f"through the bridge {r}")
        far, near = tool.call(cmd="device", name="far"), host.call(cmd="device", name="dev")
        sub = tool.call(cmd="open", name="far", path=topic)
        check("id" in sub, f"subscribe {topic}: {sub}")
        got = tool.wait_for(lambda: tool.call(cmd="count", id=sub["id"], ms=200)["n"], timeout=30)
        # One serial number, one connection: a second name is refused and the first keeps its stream.
        r = tool.call(cmd="connect", name="again", sn=sn, timeout=120)
        check(r == {"error": f"Internal error: Protocol error: Serial number '{sn}' already connected as 'far'"},
              f"second connection {r}")
        check(tool.call(cmd="snapshot") == {"names": ["far"]}, "only the first connection")
        check(tool.call(cmd="count", id=sub["id"], ms=500)["n"] > 0, f"{topic} after the refusal")
        tool.call(cmd="close", id=sub["id"])
        check(tool.call(cmd="disconnect", name="far") == {"ok": True}, "user disconnect")
        return far, near, got
    finally:
        host.close()
        s.stop()


def scenario_bridged_types(tool, py):
    """A device reached through another process's bridge has the type, and so the host-computed
    resources, of a direct connection."""
    for profile, sn, kind, topic in (("glove", "KOVJ0000GLV00001", 1, "emf_poses"),
                                     ("hand2", "KOVK0000HD200001", 2, "joint_states")):
        far, near, got = bridged(tool, py, profile, sn, topic)
        check(near["type"] == kind, f"{profile} direct type {near}")
        check(far["type"] == kind, f"{profile} type through the bridge {far['type']}")
        missing, extra = set(near["resources"]) - set(far["resources"]), set(far["resources"]) - set(near["resources"])
        check(not missing and not extra, f"{profile} through the bridge lacks {sorted(missing)}, adds {sorted(extra)}")
        check(topic in far["resources"], f"{profile} lists {topic}: {far}")
        check(got > 0, f"{profile} {topic} samples through the bridge")


REFUSE_HELLO = {"cmd": "set_rules", "rules": [{"action": "status", "status": 16, "msg_type": 2}]}


def held_through_a_bridge(tool, sn, profile="example"):
    """A host process holds `sn` directly and bridges it (the device then refuses other sessions);
    `tool` uses it through the bridge as 'dev'. Returns the device and the host."""
    s = discoverable(sn, profile=profile)
    host = Tool(sys.argv[1])
    check(host.call(cmd="process_open", connect=[tool.hub]) == {"ok": True}, "host session")
    r = host.call(cmd="connect", name="dev", address=f"127.0.0.1:{s.udp_port}", timeout=60)
    check(r == {"ok": True, "sn": sn, "kind": 0}, f"host connect {r}")
    host.wait_log(f"[{sn}] Declared @node token (priority=1)")
    s.command(REFUSE_HELLO)
    r = tool.call(cmd="connect", name="dev", sn=sn, timeout=120)
    check(r == {"ok": True, "sn": sn, "kind": 1}, f"through the bridge {r}")
    tool.wait_log(f"Bridge up: device {sn}")
    return s, host


def host_dies(tool, s, host):
    """The host goes with its session (the device takes a new one again); returns once the tool's
    takeover waits."""
    before = len([t for t in tool.lines() if t.startswith("[dev] Bridge down, priority=")])
    s.command({"cmd": "set_rules", "rules": []})
    host.kill()
    check(tool.wait_for(lambda: len([t for t in tool.lines() if t.startswith("[dev] Bridge down, priority=")]) > before,
                        timeout=30), "takeover wait")


def takeovers(tool, what):
    return len([t for t in tool.lines() if t.startswith(f"[dev] Takeover {what}")])


def scenario_takeover(tool, py):
    """A glove used through a bridge whose host dies: the takeover keeps the global tf and tf_static
    subscribers, which resume within a second of the glove's return. Then the application acts during
    the takeover's wait, by a disconnect or by connecting another device under the name: the
    takeover does neither undo."""
    sn = "KOVJ0000TKO00001"
    s, host = held_through_a_bridge(tool, sn, profile="glove")
    subs = {k: tool.call(cmd="open", path=k) for k in ("tf", "tf_static")}
    for k, sub in subs.items():
        check("id" in sub, f"open {k}: {sub}")
        check(tool.call(cmd="watch", id=sub["id"]) == {"ok": True}, f"watch {k}")
    time.sleep(1.5)
    host_dies(tool, s, host)
    back = tool.wait_log("[dev] Takeover succeeded (priority=2)", timeout=30)["at"]
    time.sleep(3.0)
    for k, sub in subs.items():
        seen = tool.call(cmd="unwatch", id=sub["id"])
        check(not seen["closed"] and seen["lagged"] == 0, f"{k} ended {seen['closed']} lagged {seen['lagged']}")
        again = [t for t, _ in seen["arrivals"] if t > back]
        check(again and again[0] - back < (1.0 if k == "tf" else 2.5), f"{k} after the takeover {again[:1]}")
        tool.call(cmd="close", id=sub["id"])
    check(tool.call(cmd="disconnect", name="dev") == {"ok": True}, "disconnect the glove")
    s.stop()

    # Disconnected during the wait: nothing comes back.
    s, host = held_through_a_bridge(tool, "KOVA0000TKO00002")
    hellos = received(s, 0x02)
    host_dies(tool, s, host)
    check(tool.call(cmd="disconnect", name="dev") == {"ok": True}, "disconnect during the wait")
    tool.wait_log("[dev] Takeover abandoned: the connection it was for is gone", timeout=30)
    time.sleep(1.0)
    check(tool.call(cmd="entries", name="dev") == NONE, f"entries {tool.call(cmd='entries', name='dev')}")
    check(tool.call(cmd="snapshot") == {"names": []}, "no device")
    check(received(s, 0x02) == hellos, "no session asked of the device")
    check(takeovers(tool, "succeeded") == 1, "no second takeover")
    s.stop()

    # Another device connected under the name during the wait: it stays, untouched.
    s, host = held_through_a_bridge(tool, "KOVA0000TKO00003")
    other = discoverable("KOVA0000TKO00004")
    host_dies(tool, s, host)
    check(tool.call(cmd="disconnect", name="dev") == {"ok": True}, "disconnect before the new connect")
    r = tool.call(cmd="connect", name="dev", address=f"127.0.0.1:{other.udp_port}", options={"enable_bridge": False})
    check(r == {"ok": True, "sn": "KOVA0000TKO00004", "kind": 0}, f"the other device {r}")
    sub = tool.call(cmd="open", name="dev", path="test_sub")
    check(tool.call(cmd="watch", id=sub["id"]) == {"ok": True}, "watch the other device")
    check(tool.wait_for(lambda: takeovers(tool, "abandoned") == 2, timeout=30), "the second takeover abandoned")
    time.sleep(1.0)
    seen = tool.call(cmd="unwatch", id=sub["id"])
    check(not seen["closed"] and seen["arrivals"], "the other device's stream runs on")
    check(tool.call(cmd="get", name="dev", path="serial_number") == {"value": "KOVA0000TKO00004"}, "dev is the other device")
    check(received(other, 0x06) == 0, "the other device got no CLOSE")
    check(takeovers(tool, "succeeded") == 1, "no takeover")
    tool.call(cmd="close", id=sub["id"])
    check(tool.call(cmd="disconnect", name="dev") == {"ok": True}, "disconnect the other device")
    other.stop()
    s.stop()


def last_log(tool, prefix):
    with tool.cv:
        return [e for e in tool.logs if e["text"].startswith(prefix)][-1]


ALIAS_HELD = {"error": "Internal error: Protocol error: Alias 'dev' already in use by a connected device"}


def scenario_takeover_race(tool, py, when, rounds="1"):
    """The glove's host dies; during the takeover's wait the application connects the name by the
    glove's serial number `when` seconds into the wait, or ("reconnect") as soon as it sees its
    connection go. Every round ends with the name held by one live connection, the glove's session
    here (one HELLO: the application's connect asks the device nothing of its own), GET answering,
    and the application's connect given that device (refused only when it came after the takeover)."""
    for n in range(int(rounds)):
        sn = f"KOVJ0000RAC{n:05d}"
        s, host = held_through_a_bridge(tool, sn, profile="glove")
        succeeded, abandoned = takeovers(tool, "succeeded"), takeovers(tool, "abandoned")
        host_dies(tool, s, host)
        hellos = received(s, 0x02)
        began = last_log(tool, "[dev] Bridge down, priority=")["at"]
        if when == "reconnect":
            r = tool.call(cmd="reconnect_when_lost", name="dev", sn=sn, timeout=60)
            check(r.pop("lost_at", 0) > began, f"round {n}: the connection went during the takeover {r}: "
                  f"{[t for t in tool.lines()[-400:] if 'HEARTBEAT' not in t and 'Bridge SUB' not in t][-40:]}")
            late = False
        else:
            time.sleep(max(0.0, began + float(when) - time.monotonic()))
            sent = time.monotonic()
            r = tool.call(cmd="connect", name="dev", sn=sn, timeout=60)
            late = takeovers(tool, "succeeded") > succeeded and last_log(tool, "[dev] Takeover succeeded")["at"] < sent
        check(r == {"ok": True, "sn": sn, "kind": 0} or (late and r == ALIAS_HELD), f"round {n}: the connect {r}")
        end = time.monotonic() + 10
        got = None
        while time.monotonic() < end and got != {"value": sn}:
            got = tool.call(cmd="get", name="dev", path="serial_number")
        check(got == {"value": sn}, f"round {n}: GET {got}")
        answered = time.monotonic()
        check(tool.call(cmd="snapshot") == {"names": ["dev"]}, f"round {n}: one connection")
        check(tool.call(cmd="entries", name="dev") == {"device": True, "bridge": True, "node_token": True,
                                                        "watcher": False}, f"round {n}: held here and bridged")
        check(takeovers(tool, "succeeded") == succeeded + 1 and takeovers(tool, "abandoned") == abandoned,
              f"round {n}: {tool.lines()[-20:]}")
        check(received(s, 0x02) == hellos + 1, f"round {n}: HELLOs {received(s, 0x02) - hellos}")
        print(json.dumps({"round": n, "when": when, "connect": "refused, late" if "error" in r else "the glove",
                          "get_after_wait_began_s": round(answered - began, 2)}), flush=True)
        check(tool.call(cmd="disconnect", name="dev") == {"ok": True}, f"round {n}: disconnect")
        s.stop()


def scenario_shared_key(tool, py):
    """Two hosts hold devices whose serial numbers share one Zenoh key: the second host does not
    bridge its device, and a user connecting either serial number gets that device or a clear
    refusal, never an answer or a sample from the other."""
    dotted, plain = "KOVA.0000SHK01", "KOVA_0000SHK01"
    sims, hosts = [discoverable(dotted), discoverable(plain)], [Tool(sys.argv[1]), Tool(sys.argv[1])]
    try:
        for h, s, sn in zip(hosts, sims, (dotted, plain)):
            check(h.call(cmd="process_open", connect=[tool.hub]) == {"ok": True}, "host session")
            r = h.call(cmd="connect", name="dev", address=f"127.0.0.1:{s.udp_port}", timeout=60)
            check(r == {"ok": True, "sn": sn, "kind": 0}, f"host connect {r}")
            h.wait_log(f"[{plain}] Declared @node token (priority=1)" if sn == dotted else
                       f"[{plain}] Declared @node token (priority=2)")
            s.command(REFUSE_HELLO)
        hosts[0].wait_log("Auto-started DeviceBridge for 'dev'")
        hosts[1].wait_log(f"Failed to start DeviceBridge for 'dev': Serial number '{plain}' has the Zenoh key "
                          f"'kova/{plain}' of device '{dotted}' bridged by another host")
        r = tool.call(cmd="connect", name="d", sn=dotted, timeout=120)
        check(r == {"ok": True, "sn": dotted, "kind": 1}, f"the dotted one through its bridge {r}")
        for i in range(20):
            got = tool.call(cmd="get", name="d", path="serial_number")
            check(got == {"value": dotted}, f"get {i}: {got}")
        # As many samples as its own host receives in the same time, not those of both devices.
        far, near = tool.call(cmd="open", name="d", path="test_sub"), hosts[0].call(cmd="open", name="dev", path="test_sub")
        check(tool.wait_for(lambda: tool.call(cmd="count", id=far["id"], ms=200)["n"]), "samples through the bridge")
        check(tool.call(cmd="watch", id=far["id"]) == {"ok": True}, "watch")
        own = hosts[0].call(cmd="count", id=near["id"], ms=2000)["n"]
        seen = len(tool.call(cmd="unwatch", id=far["id"])["arrivals"])
        check(0 < seen <= own * 1.3 + 3, f"{seen} samples through the bridge, {own} at its host")
        tool.call(cmd="close", id=far["id"])
        # Found by discovery as a device of its own (not merged into the dotted one), refused by itself
        # (its host holds it), and the Zenoh answer under its key is the dotted one's: refused too.
        r = tool.call(cmd="connect", name="u", sn=plain, options={"timeout_ms": 300, "retry_count": 1}, timeout=120)
        check("error" in r and r["error"] != "Device not found", f"the other one, whose key answers for the dotted one: {r}")
        tool.wait_log(f"Direct connect failed for '{plain}', trying Zenoh (sn: {plain})...")
        check(tool.call(cmd="snapshot") == {"names": ["d"]}, "only the dotted one")
        check(tool.call(cmd="disconnect", name="d") == {"ok": True}, "disconnect")
    finally:
        for h in hosts:
            h.close()
        for s in sims:
            s.stop()


def scenario_held_by_name(tool, py):
    """Run also in a mount namespace: a device held by a host name keeps the endpoint it resolved at its
    connect. Once the name is gone from the hosts file and the name server is silent, a connect by IP
    address asks the name server nothing (and so does not wait for it), and the held device is still
    refused under another spelling of its address."""
    import tempfile
    work = pathlib.Path(tempfile.mkdtemp())
    try:
        held_by_name(tool, work)
    finally:
        shutil.rmtree(work)


def held_by_name(tool, work):
    import socket
    hosts, resolv = work / "hosts", work / "resolv.conf"
    hosts.write_text("127.0.0.1 localhost\n127.0.0.1 kova-glove.lan\n")
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
    sh(f"mount --bind {hosts} /etc/hosts && mount --bind {resolv} /etc/resolv.conf")
    queries = []
    name_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    name_server.bind(("127.0.0.1", 53))

    def take_queries():  # and answer none
        while True:
            queries.append(name_server.recvfrom(512))
    threading.Thread(target=take_queries, daemon=True).start()
    a, b = start_sim("KOVA0000NAME0001"), start_sim("KOVA0000NAME0002")
    r = tool.call(cmd="connect", name="g", address=f"kova-glove.lan:{a.udp_port}", options={"enable_bridge": False})
    check(r == {"ok": True, "sn": "KOVA0000NAME0001", "kind": 0}, f"by name {r}")
    hosts.write_text("127.0.0.1 localhost\n")
    r = tool.call(cmd="connect", name="h", address=f"127.0.0.1:{b.udp_port}", options={"enable_bridge": False})
    check(r == {"ok": True, "sn": "KOVA0000NAME0002", "kind": 0}, f"by IP address {r}")
    hellos = received(a, 0x02)
    r = tool.call(cmd="connect", name="again", address=f"127.0.0.1:{a.udp_port}", options={"enable_bridge": False})
    check(r == {"error": "Internal error: Protocol error: Serial number 'KOVA0000NAME0001' already connected as 'g'"},
          f"the held one by IP address {r}")
    check(received(a, 0x02) == hellos, "nothing asked of the held device")
    check(queries == [], f"{len(queries)} name server queries")
    check(tool.call(cmd="get", name="g", path="serial_number") == {"value": "KOVA0000NAME0001"}, "the held one answers")
    for n in ("g", "h"):
        check(tool.call(cmd="disconnect", name=n) == {"ok": True}, f"disconnect {n}")
    a.stop()
    b.stop()


BAD_SERIAL_NUMBERS = ["*", "**", "a/b", "$*", "KOVA\nBAD1", "@alive", "KOVA\u00a0BAD2", "KOVA\u2028BAD3"]


def scenario_wildcard_serial_numbers(tool, py):
    """Devices whose serial numbers would be Zenoh wildcards or more than one key segment connect
    directly but get no keys: neither bridge nor presence token; a peer that still declares such keys
    (as an older host bridging one would) cannot answer for an ordinary glove used through a bridge:
    every GET and scan is right, and the takeover after the glove's host dies picks the glove."""
    for bad in BAD_SERIAL_NUMBERS:
        s = start_sim(bad)
        r = tool.call(cmd="connect", name="bad", address=f"127.0.0.1:{s.udp_port}", timeout=60)
        check(r == {"ok": True, "sn": bad, "kind": 0}, f"{bad!r}: {r}")
        shown = bad.replace("\n", "\\x0a")
        why = (f"Serial number '{shown}' cannot be used in a Zenoh key (it must be valid UTF-8, not be empty nor start "
               "with '@', and not contain '*', '$', '?', '#', '/', whitespace or control characters)")
        tool.wait_log(f"Failed to declare @node token: {why}")
        tool.wait_log(f"Failed to start DeviceBridge for 'bad': Zenoh error: {why}")
        check(liveliness_keys(py, "kova/*/@alive") == [], f"{bad!r}: keys {liveliness_keys(py, 'kova/*/@alive')}")
        check(tool.call(cmd="disconnect", name="bad") == {"ok": True}, f"{bad!r}: disconnect")
        s.stop()

    # The rogue keys, as a host bridging a device "*" would declare them.
    rogue = [py.liveliness().declare_token(k) for k in ("kova/*/@alive", "kova/*/@node/1")]
    queryables = [
        py.declare_queryable("kova/*/@capability", lambda q: q.reply("kova/*/@capability",
                                                                       b'{"device_id":1,"serial_number":"*"}')),
        py.declare_queryable("kova/*/serial_number", lambda q: q.reply("kova/*/serial_number", b"\x01*")),
    ]
    sn = "KOVJ0000ORD00001"
    s, host = held_through_a_bridge(tool, sn, profile="glove")
    for i in range(40):
        r = tool.call(cmd="get", name="dev", path="serial_number")
        check(r == {"value": sn}, f"get {i}: {r}")
    for i in range(4):
        r = tool.call(cmd="scan", timeout=120)
        sns = sorted({e["sn"] for e in r["entries"]})
        check(sns == [sn], f"scan {i}: {sns}")
    host_dies(tool, s, host)
    tool.wait_log("[dev] Takeover succeeded (priority=2)", timeout=30)
    check(not [t for t in tool.lines() if "New bridge already exists" in t], "no bridge taken for the glove's")
    check(tool.call(cmd="get", name="dev", path="serial_number") == {"value": sn}, "the glove after the takeover")
    check(tool.call(cmd="entries", name="dev") == {"device": True, "bridge": True, "node_token": True, "watcher": False},
          "held and bridged")
    for t in rogue:
        t.undeclare()
    for q in queryables:
        q.undeclare()
    check(tool.call(cmd="disconnect", name="dev") == {"ok": True}, "disconnect")
    s.stop()


def main():
    tool_path, name = sys.argv[1], sys.argv[2]
    network()
    port = free_port()
    py = zenoh_peer(port, mode="router" if name in ("election", "bridged_types", "takeover", "wildcard_serial_numbers",
                                                    "takeover_race", "shared_key", "bridge_gone",
                                                    "bridged_serial_numbers", "serial_numbers_beginning_alike",
                                                    "serial_number_read_outcomes")
          else "peer")
    tool = Tool(tool_path)
    tool.hub = f"tcp/127.0.0.1:{port}"
    try:
        check(tool.call(cmd="process_open", connect=[f"tcp/127.0.0.1:{port}"]) == {"ok": True}, "process session")
        globals()["scenario_" + name](tool, py, *sys.argv[3:])
    finally:
        tool.close()
        py.close()
    print(json.dumps({"ok": True}))


if __name__ == "__main__":
    main()
