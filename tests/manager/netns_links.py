"""A host that reaches a device through another host's bridge, by Zenoh's multicast scouting, over
links that change after its session opened. Run as `unshare -n python3 <this> <tool> <scenario>`:
this namespace is host A's, which holds a simulated device directly (on its loopback) and bridges
it; its address sits on a Linux bridge (a switch, kept up by a port of its own) that the test plugs
host B's links into. Host B is a manager process in a namespace of its own that connects by serial
number only: it learns of A by scouting. Scenarios:
  offline   B starts with no link at all; then it is plugged in
  added     B starts on a link of its own that leads nowhere; then it is plugged in as well
  address   B holds the device; then its address on the link changes
  restart   B holds the device; its link goes down, A's process is replaced (a new bridge), the
            link comes back
B must hold the device again within LINK_BOUND seconds of the link being usable.
Exit status 0 when the checks hold; the failure otherwise."""
import json
import os
import subprocess
import sys
import time

from manager_support import Tool, start_sim

SN = "KOVA0000LNK00001"
A_IP = "192.0.2.1"
LINK_BOUND = 30
SHORT = {"settle_ms": 200, "base_delay_ms": 300, "per_rank_ms": 500, "jitter_ms": 100,
         "retry_first_ms": 200, "retry_max_ms": 2000}
THROUGH_BRIDGE = {"device": True, "bridge": False, "node_token": True, "watcher": True}


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, capture_output=True)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def in_b(pid, cmd):
    sh(f"nsenter -t {pid} -n {cmd}")


def switch():
    """A's switch: a bridge with A's address, running from the start thanks to a port of its own."""
    sh("ip link set lo up")
    sh("ip link add kbr type bridge mcast_snooping 0 stp_state 0 forward_delay 0")
    sh("ip link add kst type veth peer name kstp && ip link set kst master kbr")
    sh(f"ip addr add {A_IP}/24 dev kbr")
    sh("ip link set kstp up && ip link set kst up && ip link set kbr up")
    wait_running("ip -o link show dev kbr")


def wait_running(show, bound=20):
    end = time.monotonic() + bound
    while "LOWER_UP" not in subprocess.run(show, shell=True, capture_output=True, text=True).stdout:
        check(time.monotonic() < end, f"never up: {show}")
        time.sleep(0.02)


def own_namespace(pid):
    mine = os.readlink("/proc/self/ns/net")
    end = time.monotonic() + 20
    while os.readlink(f"/proc/{pid}/ns/net") == mine:
        check(time.monotonic() < end, "B never got its own network namespace")
        time.sleep(0.01)


def plug(pid, address):
    """A cable from A's switch into B, B's end named keth with `address`; when it is usable."""
    sh(f"ip link add kpb type veth peer name keth netns {pid}")
    sh("ip link set kpb master kbr && ip link set kpb up")
    in_b(pid, f"ip addr add {address}/24 dev keth")
    in_b(pid, "ip link set keth up")
    wait_running(f"nsenter -t {pid} -n ip -o link show dev keth")
    return time.monotonic()


def bridge_host(tool_path, s):
    a = Tool(tool_path)
    r = a.call(cmd="connect", name="dev", address=f"127.0.0.1:{s.udp_port}", timeout=60)
    check(r == {"ok": True, "sn": SN, "kind": 0}, f"A holds the device {r}")
    a.wait_log("Auto-started DeviceBridge for 'dev'")
    return a


def connect_until(b, since, what):
    """Connects by serial number until it holds the device (each try as an application would);
    the seconds since `since`."""
    tries = []
    while time.monotonic() - since < LINK_BOUND:
        r = b.call(cmd="connect", name="h", sn=SN, timeout=120)
        if r.get("ok"):
            check(r == {"ok": True, "sn": SN, "kind": 1}, f"{what}: through A's bridge {r}")
            return time.monotonic() - since
        tries.append(r)
        time.sleep(0.5)
    raise AssertionError(f"{what}: no device {LINK_BOUND} s after the link was usable: {tries} {b.lines()[-30:]}")


def held(b):
    return b.call(cmd="entries", name="h") == THROUGH_BRIDGE and \
        b.call(cmd="get", name="h", path="serial_number") == {"value": SN}


def restored(b, since, what):
    """The name held again without the application's help; the seconds since `since`."""
    ok = b.wait_for(lambda: held(b), timeout=LINK_BOUND - (time.monotonic() - since), every=0.2)
    check(ok, f"{what}: the name not restored {LINK_BOUND} s after the link was usable: {b.lines()[-40:]}")
    return time.monotonic() - since


def main():
    tool_path, scenario = sys.argv[1], sys.argv[2]
    switch()
    s = start_sim(SN)
    a = bridge_host(tool_path, s)
    b = Tool(tool_path, prefix=["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'])
    out = {"scenario": scenario}
    try:
        own_namespace(b.proc.pid)
        check(b.call(cmd="takeover_timing", **SHORT) == {"ok": True}, "short times")
        pid = b.proc.pid
        if scenario in ("offline", "added"):
            if scenario == "added":
                for cmd in ("ip link add kx1 type veth peer name kx2", "ip addr add 198.51.100.1/24 dev kx1",
                            "ip addr add 198.51.100.2/24 dev kx2", "ip link set kx1 up", "ip link set kx2 up"):
                    in_b(pid, cmd)
                wait_running(f"nsenter -t {pid} -n ip -o link show dev kx1")
            r = b.call(cmd="connect", name="h", sn=SN, timeout=120)
            check("error" in r, f"a device before B has a link to A: {r}")
            usable = plug(pid, "192.0.2.2")
            out["held_after_s"] = round(connect_until(b, usable, scenario), 2)
        else:
            plug(pid, "192.0.2.2")
            connect_until(b, time.monotonic(), "before the change")
            check(held(b), "B's entries before the change")
            if scenario == "address":
                in_b(pid, "ip addr flush dev keth")
                in_b(pid, "ip addr add 192.0.2.3/24 dev keth")
                usable = time.monotonic()
            else:
                in_b(pid, "ip link set keth down")
                b.wait_log("[h] Watching for the device (sn: KOVA0000LNK00001) to reconnect it, first try in 0.2s",
                           timeout=120)
                a.close()
                a = bridge_host(tool_path, s)
                in_b(pid, "ip link set keth up")
                wait_running(f"nsenter -t {pid} -n ip -o link show dev keth")
                usable = time.monotonic()
            out["held_after_s"] = round(restored(b, usable, scenario), 2)
            check(b.call(cmd="snapshot") == {"names": ["h"]}, "one connection")
        print(json.dumps(out), flush=True)
        check(b.call(cmd="disconnect", name="h") == {"ok": True}, "disconnect")
        print(json.dumps({"ok": True}))
    except BaseException:
        b.proc.poll()
        print(f"B's exit status {b.proc.returncode}; its last lines:", *b.lines()[-60:], sep="\n", file=sys.stderr)
        raise
    finally:
        b.close()
        a.close()
        s.stop()


if __name__ == "__main__":
    main()
