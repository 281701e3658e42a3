"""Two hosts joined by one link that goes down and comes back. Run as
`unshare -n python3 <this> <tool> <seconds> <times> [disconnect]`: this namespace is host A's, which
holds a simulated device directly (on its loopback) and bridges it; host B is a manager process in
a namespace of its own, joined to A's by a veth pair, that uses the device through A's bridge.
The link goes down for <seconds> and comes back; B must hold the device again within a bounded time
after the heal, and a new subscription must get samples. <times>: "real" (the takeover's own
times) or "short" (shorter takeover and retry times). With "disconnect", B's application
disconnects the name during the partition instead, which ends B's watching for the device at once.
Exit status 0 when the checks hold; the failure otherwise. For a failure's diagnosis:
KOVA_PARTITION_LOG=<file> writes B's log lines (seconds since the link went down),
KOVA_PARTITION_STACKS=<file> B's threads when it hangs, KOVA_PARTITION_GDB=<file> runs B under gdb."""
import json
import os
import subprocess
import sys
import time

from manager_support import NONE, Tool, free_port, received, start_sim

A_IP, B_IP = "192.0.2.1", "192.0.2.2"
SN = "KOVA0000PRT00001"
# B holds the device again within this long after the heal: the longest try under way (an election
# wait, a discovery and a Zenoh connect that find nothing) plus the bridge's return over a link
# whose Zenoh session reconnects with its own backoff. Generous: the verdict must not hang on speed.
RECOVERY = 90
SHORT = {"settle_ms": 200, "base_delay_ms": 300, "per_rank_ms": 500, "jitter_ms": 100,
         "retry_first_ms": 200, "retry_max_ms": 2000}
REFUSE_HELLO = {"cmd": "set_rules", "rules": [{"action": "status", "status": 16, "msg_type": 2}]}


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, capture_output=True)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def own_namespace_prefix():
    return ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']


def join(pid):
    """The veth pair between this namespace (A) and the one of process `pid` (B)."""
    mine = os.readlink("/proc/self/ns/net")
    end = time.monotonic() + 20
    while os.readlink(f"/proc/{pid}/ns/net") == mine:  # until the process has left ours
        check(time.monotonic() < end, "B never got its own network namespace")
        time.sleep(0.01)
    sh(f"ip link add kpa type veth peer name kpb netns {pid}")
    sh(f"ip addr add {A_IP}/24 dev kpa && nsenter -t {pid} -n ip addr add {B_IP}/24 dev kpb")
    link(pid, "up")


def link(pid, state):
    sh(f"ip link set kpa {state} && nsenter -t {pid} -n ip link set kpb {state}")


def lines_after(tool, at, prefix):
    with tool.cv:
        return [e["text"] for e in tool.logs if e["at"] >= at and e["text"].startswith(prefix)]


def samples(tool, name, within):
    """A new subscription of the name's stream, and whether it gets samples within `within` s."""
    sub = tool.call(cmd="open", name=name, path="test_sub")
    if "id" not in sub:
        return False
    got = tool.wait_for(lambda: tool.call(cmd="count", id=sub["id"], ms=300)["n"], timeout=within)
    tool.call(cmd="close", id=sub["id"])
    return bool(got)


THROUGH_BRIDGE = {"device": True, "bridge": False, "node_token": True, "watcher": True}


def main():
    tool_path, seconds, times = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    disconnect = sys.argv[4:] == ["disconnect"]
    sh("ip link set lo up")
    s = start_sim(SN)
    port = free_port()
    a = Tool(tool_path)
    gdb = os.environ.get("KOVA_PARTITION_GDB")
    b = Tool(tool_path, prefix=own_namespace_prefix() + ([] if not gdb else [
        "gdb", "-q", "-batch", "-ex", "set pagination off", "-ex", "set print thread-events off",
        "-ex", f"set logging file {gdb}", "-ex", "set logging redirect on", "-ex", "set logging enabled on",
        "-ex", "handle SIGPIPE nostop noprint", "-ex", "run", "-ex", "thread apply all bt", "--args"]))
    try:
        join(b.proc.pid)
        lease = {"lease_ms": 3000}  # the SDK's: a heartbeat of 1000 ms, 3 missed
        check(a.call(cmd="process_open", listen=[f"tcp/{A_IP}:{port}"], **lease) == {"ok": True}, "A's session")
        r = a.call(cmd="connect", name="dev", address=f"127.0.0.1:{s.udp_port}", timeout=60)
        check(r == {"ok": True, "sn": SN, "kind": 0}, f"A holds the device {r}")
        a.wait_log("Auto-started DeviceBridge for 'dev'")
        s.command(REFUSE_HELLO)
        check(b.call(cmd="process_open", connect=[f"tcp/{A_IP}:{port}"], **lease) == {"ok": True}, "B's session")
        if times == "short":
            check(b.call(cmd="takeover_timing", **SHORT) == {"ok": True}, "short times")
        r = b.call(cmd="connect", name="h", sn=SN, timeout=120)
        check(r == {"ok": True, "sn": SN, "kind": 1}, f"B through A's bridge {r}")
        check(b.call(cmd="entries", name="h") == THROUGH_BRIDGE, "B's entries")
        check(samples(b, "h", 30), "B's samples before the partition")
        hellos, writes = received(s, 0x02), s.call(lambda sim: len(sim.device.writes))

        down = time.monotonic()
        link(b.proc.pid, "down")
        if disconnect:
            disconnected_during(b, s, down, seconds, hellos, writes)
            return
        time.sleep(max(0.0, down + seconds - time.monotonic()))
        healed = time.monotonic()
        link(b.proc.pid, "up")
        back = b.wait_for(lambda: b.call(cmd="entries", name="h") == THROUGH_BRIDGE and
                          b.call(cmd="get", name="h", path="serial_number") == {"value": SN}, timeout=RECOVERY, every=0.2)
        held = time.monotonic()
        check(back, f"{seconds} s partition: B holds no device {RECOVERY} s after the heal: {b.lines()[-30:]}")
        check(samples(b, "h", 30), f"{seconds} s partition: a new subscription gets no samples")
        check(b.call(cmd="snapshot") == {"names": ["h"]}, "one connection")
        check(received(s, 0x02) == hellos and s.call(lambda sim: len(sim.device.writes)) == writes,
              "B asked the device for a session or wrote to it")
        check(not lines_after(b, down, "[h] Takeover succeeded"), "B took nothing over")
        tries = lines_after(b, down, "[h] Reconnect try ")
        # One line per try, at most one try per first pause (and far fewer once the pause has grown).
        first = (SHORT["retry_first_ms"] if times == "short" else 1000) / 1000
        check(len(tries) <= (held - down) / first + 1, f"{len(tries)} tries in {held - down:.1f} s")
        print(json.dumps({"partition_s": seconds, "times": times, "held_after_heal_s": round(held - healed, 2),
                          "failed_tries": len(tries),
                          "takeover_failed": bool(lines_after(b, down, "[h] Takeover failed")),
                          "bridge_found_by_takeover": bool(lines_after(b, down, "[h] New bridge already exists"))}),
              flush=True)
        check(b.call(cmd="disconnect", name="h") == {"ok": True}, "disconnect")
        check(b.call(cmd="entries", name="h") == NONE, "nothing held after the disconnect")
        print(json.dumps({"ok": True}))
    except BaseException:
        b.proc.poll()
        if os.environ.get("KOVA_PARTITION_STACKS") and b.proc.returncode is None:
            subprocess.run(f"gdb -p {b.proc.pid} -batch -ex 'thread apply all bt' > {os.environ['KOVA_PARTITION_STACKS']} 2>&1",
                           shell=True)
        print(f"B's exit status {b.proc.returncode}; its last lines:", *b.lines()[-60:], sep="\n", file=sys.stderr)
        raise
    finally:
        if os.environ.get("KOVA_PARTITION_LOG"):
            with open(os.environ["KOVA_PARTITION_LOG"], "w") as f:
                for e in b.logs:
                    f.write(f"{e['at'] - down if 'down' in locals() else e['at']:9.3f} {e['level']} {e['text']}\n")
        b.close()
        a.close()
        s.stop()


def wait_prefix(tool, prefix, timeout):
    got = tool.wait_for(lambda: lines_after(tool, 0, prefix), timeout=timeout, every=0.05)
    check(got, f"no log line {prefix!r}: {tool.lines()[-30:]}")
    return got[0]


def disconnected_during(b, s, down, seconds, hellos, writes):
    """B's application disconnects the name while B watches for the device: the watching ends at
    once, and nothing comes back under the name after the heal."""
    wait_prefix(b, "[h] Takeover failed: Device not found", 120)
    wait_prefix(b, "[h] Watching for the device", 10)
    wait_prefix(b, "[h] Reconnect try 1 failed", 120)
    t0 = time.monotonic()
    check(b.call(cmd="disconnect", name="h") == {"ok": True}, "disconnect during the partition")
    stopped = b.wait_log("[h] Stopped watching for the device: the name was disconnected or connected", timeout=30)
    check(stopped["at"] - t0 < 10, f"the watching ended {stopped['at'] - t0:.1f} s after the disconnect")
    check(b.call(cmd="entries", name="h") == NONE, "nothing held")
    time.sleep(max(0.0, down + seconds - time.monotonic()))
    link(b.proc.pid, "up")
    # Long enough for the bridge's return to be seen and for several pauses at their longest.
    time.sleep(3 * SHORT["retry_max_ms"] / 1000 + 10)
    check(b.call(cmd="snapshot") == {"names": []} and b.call(cmd="entries", name="h") == NONE,
          f"something came back under the name: {b.lines()[-20:]}")
    check(not lines_after(b, stopped["at"], "[h] Reconnect try"), "a try after the watching ended")
    check(received(s, 0x02) == hellos and s.call(lambda sim: len(sim.device.writes)) == writes, "B reached the device")
    print(json.dumps({"partition_s": seconds, "disconnect": True,
                      "watching_ended_after_s": round(stopped["at"] - t0, 2)}), flush=True)
    print(json.dumps({"ok": True}))


if __name__ == "__main__":
    main()
