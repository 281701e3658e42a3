"""Scenarios of the SDK manager that run discovery. Run as `unshare -n python3 <this> <tool> <scenario>`:
it makes the namespace's network (loopback plus a veth pair, both ends here, so broadcasts stay
inside), starts simulated devices that answer DISCOVER, and drives a manager process. Exit status 0
when the scenario's checks hold; the failure otherwise."""
import asyncio
import json
import subprocess
import sys
import time

from manager_support import Tool, free_port, gaps, received, zenoh_peer, start_sim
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


def discoverable(sn, advertised_port=None, profile="example"):
    """A simulated device that answers DISCOVER and advertises 127.0.0.1 and its link port."""
    s = start_sim(sn, name=profile)
    asyncio.run_coroutine_threadsafe(DiscoverResponder(s.sim).start(), s.loop).result(10)
    port = advertised_port or s.udp_port
    s.command({"cmd": "identity", "ip": [127, 0, 0, 1], "port": port})
    return s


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


def main():
    tool_path, name = sys.argv[1], sys.argv[2]
    network()
    port = free_port()
    py = zenoh_peer(port, mode="router" if name in ("election", "bridged_types") else "peer")
    tool = Tool(tool_path)
    tool.hub = f"tcp/127.0.0.1:{port}"
    try:
        check(tool.call(cmd="process_open", connect=[f"tcp/127.0.0.1:{port}"]) == {"ok": True}, "process session")
        globals()["scenario_" + name](tool, py)
    finally:
        tool.close()
        py.close()
    print(json.dumps({"ok": True}))


if __name__ == "__main__":
    main()
