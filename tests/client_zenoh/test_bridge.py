"""The device bridge: a simulated second-generation hand connected directly (UDP) in kova_bridge_tool,
shared on Zenoh, and read, subscribed and written by an independent Python zenoh session on loopback."""
import json
import pathlib
import queue
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import dev_tool

zenoh = pytest.importorskip("zenoh")

WAIT = 15.0
SIM_DIR = pathlib.Path(__file__).resolve().parents[1] / "sim"
GET, SUB, CANCEL = 0x20, 0x32, 0x34
DIRECT_ONLY = ("direct_only: device is already controlled by another process. Only one writer allowed "
               "\u2014 close that process and reconnect to take over.")
LOG = "kova_client::zenoh::bridge"
MANAGER = "kova_sdk::manager"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sim:
    def __init__(self, profile):
        self.proc = subprocess.Popen([sys.executable, "-m", "kova_sim", "--profile", profile, "--no-serial"],
                                     cwd=SIM_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.udp_port = info["udp_port"]
        self.ctl = socket.create_connection(("127.0.0.1", info["control_port"]))
        self.ctl_file = self.ctl.makefile("r")

    def command(self, **msg):
        self.ctl.sendall((json.dumps(msg) + "\n").encode())
        reply = json.loads(self.ctl_file.readline())
        assert reply.get("ok"), reply
        return reply

    def frames(self, msg_type):
        return self.command(cmd="frames", msg_type=msg_type)["frames"]

    def close(self):
        self.ctl.close()
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Tool:
    def __init__(self, udp_port, endpoint):
        self.proc = subprocess.Popen([str(dev_tool("kova_bridge_tool")), str(udp_port), endpoint],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.replies = queue.Queue()
        self.logs = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if msg.get("event") == "log":
                with self.lock:
                    self.logs.append((msg["level"], msg["target"], msg["text"]))
            else:
                self.replies.put(msg)

    def call(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        reply = self.replies.get(timeout=WAIT)
        assert "error" not in reply, reply
        return reply

    def lines(self, target=LOG):
        with self.lock:
            return [(lv, text) for lv, tg, text in self.logs if tg == target]

    def wait_log(self, level, text, target=LOG):
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            if (level, text) in self.lines(target):
                return
            time.sleep(0.02)
        pytest.fail(f"no log line {level} {text!r}; have {self.lines(target)}")

    def close(self):
        try:
            self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=WAIT)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def open_python(port):
    conf = zenoh.Config()
    conf.insert_json5("mode", '"peer"')
    conf.insert_json5("listen/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    conf.insert_json5("connect/endpoints", "[]")
    conf.insert_json5("scouting/multicast/enabled", "false")
    return zenoh.open(conf)


class Bridge:
    """One bridged simulator and the remote Python session."""

    def __init__(self, profile="hand2", start=True):
        port = free_port()
        self.py = open_python(port)
        self.sim = Sim(profile)
        self.tool = Tool(self.sim.udp_port, f"tcp/127.0.0.1:{port}")
        self.info = None
        if start:
            self.start()

    def start(self):
        self.info = self.tool.call(cmd="start")
        self.key = self.info["sn"].replace(".", "_")
        self.tool.wait_log("INFO", "Auto-started DeviceBridge for 'hand'", MANAGER)
        return self.info

    def get(self, path, params="", payload=None, key=None):
        # A queryable reaches the other side a moment after its declaration.
        sel = (key or f"kova/{self.key}/{path}") + (f"?{params}" if params else "")
        end = time.monotonic() + WAIT
        while True:
            kw = {} if payload is None else {"payload": payload}
            replies = list(self.py.get(sel, timeout=5.0, **kw))
            if replies or time.monotonic() > end:
                return replies
            time.sleep(0.05)

    def close(self):
        self.tool.close()
        self.sim.close()
        self.py.close()


@pytest.fixture(scope="module")
def bridge():
    b = Bridge()
    yield b
    b.close()


def ok_bytes(reply):
    assert reply.ok is not None, reply.err.payload.to_bytes()
    return reply.ok.payload.to_bytes()


def err_text(reply):
    assert reply.err is not None, reply.ok.payload.to_bytes()
    return reply.err.payload.to_bytes().decode()


def expected_full_json(info):
    """The full capability text, written here in declaration order from the device's tables."""
    def entry(r):
        a = r["access"]
        return {"path": r["path"], "schema_id": r["schema_id"], "can_get": bool(a & 1), "can_set": bool(a & 2),
                "can_sub": bool(a & 4), "can_pub": bool(a & 8), "can_exec": bool(a & 16),
                "internal": r["internal"], "serde_format": "postcard", "json_schema": None}
    doc = {"device_id": info["device_id"], "firmware_version": info["firmware_version"],
           "serial_number": info["sn"]}
    if info["resources"]:
        doc["resources"] = [entry(r) for r in info["resources"]]
    if info["nodes"]:
        doc["nodes"] = [{"path": p} for p in info["nodes"]]
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def test_start_log_lines_and_online_status(bridge):
    sn, key = bridge.info["sn"], bridge.key
    n = len(bridge.info["resources"])
    tasks = 1 + sum(bool(r["access"] & 4) + bool(r["access"] & 0x13) for r in bridge.info["resources"])
    bridge.tool.wait_log("INFO", f"Starting Bridge for device {sn} (key: {key})")
    bridge.tool.wait_log("INFO", f"Bridge started: {n} resources exposed ({tasks} tasks)")
    # The token reaches this peer some time after the log line: ask until it answers.
    until = time.monotonic() + 20
    while True:
        alive = [str(r.ok.key_expr) for r in bridge.py.liveliness().get(f"kova/{key}/@alive", timeout=5.0) if r.ok]
        if alive or time.monotonic() > until:
            break
        time.sleep(0.2)
    assert alive == [f"kova/{key}/@alive"]


def test_full_capability_is_byte_exact(bridge):
    replies = bridge.get("@capability")
    assert len(replies) == 1
    assert ok_bytes(replies[0]) == expected_full_json(bridge.info)


def test_summary_holds_device_fields_and_flag_2(bridge):
    [reply] = bridge.get("@capability", params="kind=summary")
    doc = json.loads(ok_bytes(reply))
    assert doc == {"device_id": bridge.info["device_id"], "firmware_version": bridge.info["firmware_version"],
                   "serial_number": bridge.info["sn"], "flag": 2}


@pytest.mark.parametrize("params", ["index=0", "kind=bogus", "kind=nodes&index=2", "kind=node_types&index=99",
                                    "kind=nodes&index=18446744073709551616x"])
def test_bad_paged_queries_are_refused(bridge, params):
    [reply] = bridge.get("@capability", params=params)
    if params.endswith("x"):  # a malformed index reads as page 0
        assert reply.ok is not None
        return
    assert err_text(reply) == "unsupported capability query"


def test_our_capability_query_reads_the_bridge_back(bridge):
    got = bridge.tool.call(cmd="capability", sn=bridge.key)
    assert got["flag"] == 2
    want = sorted((r["path"], r["schema_id"], r["access"], r["internal"]) for r in bridge.info["resources"])
    have = sorted((r["path"], r["schema_id"], r["access"], r["internal"]) for r in got["resources"])
    assert have == want
    # 16 finger nodes plus the root: more than one node page.
    assert len(bridge.info["nodes"]) > 16


def test_get_returns_device_bytes(bridge):
    [reply] = bridge.get("firmware_version")
    assert str(reply.ok.key_expr) == f"kova/{bridge.key}/firmware_version"
    value = ok_bytes(reply)
    # The simulator's value: a postcard string "2.0.1".
    assert value == bytes([5]) + b"2.0.1"


@pytest.mark.parametrize("payload", [b"", b"\x01\x02"])
def test_query_with_payload_is_refused_without_device_access(bridge, payload):
    bridge.sim.command(cmd="clear_frames")
    [reply] = bridge.get("ip_address", payload=payload)
    assert err_text(reply) == DIRECT_ONLY
    assert len(DIRECT_ONLY.encode()) == 136
    assert bridge.sim.frames(GET) == []


def test_execute_only_resource_is_write_only(bridge):
    [reply] = bridge.get("reboot")
    assert err_text(reply) == "unsupported: resource is write-only"


def test_failed_read_answers_device_error(bridge):
    bridge.sim.command(cmd="set_rules", rules=[{"action": "ignore", "msg_type": GET}])
    try:
        [reply] = bridge.get("hw_version")
    finally:
        bridge.sim.command(cmd="set_rules", rules=[])
    assert err_text(reply) == "device_error:OperationTimeout"


def wait_until(pred, what):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.02)
    pytest.fail(what)


def test_device_subscribed_only_while_a_remote_subscriber_matches(bridge):
    key = f"kova/{bridge.key}/imu"
    subs_before = len(bridge.sim.frames(SUB))
    samples = []
    sub = bridge.py.declare_subscriber(key, lambda s: samples.append(s.payload.to_bytes()))
    wait_until(lambda: len(samples) >= 5, "no samples forwarded")
    bridge.tool.wait_log("INFO", "Zenoh subscriber matched for imu, starting device subscription")
    assert len(bridge.sim.frames(SUB)) == subs_before + 1
    cancels_before = len(bridge.sim.frames(CANCEL))
    sub.undeclare()
    wait_until(lambda: len(bridge.sim.frames(CANCEL)) == cancels_before + 1, "device stream not cancelled")
    bridge.tool.wait_log("INFO", "No Zenoh subscribers for imu, pausing device subscription")
    # Resubscribing subscribes the device again.
    more = []
    sub = bridge.py.declare_subscriber(key, lambda s: more.append(s))
    wait_until(lambda: len(more) >= 2, "no samples after resubscribing")
    sub.undeclare()
    assert len(bridge.sim.frames(SUB)) == subs_before + 2


def test_two_resources_subscribe_one_after_the_other(bridge):
    # Each SUB is answered 300 ms late: overlapping subscribe calls would reach the device together.
    bridge.sim.command(cmd="set_rules", rules=[{"action": "delay", "msg_type": SUB, "delay_ms": 300}])
    before = len(bridge.sim.frames(SUB))
    got = {"imu": [], "tactile_data": []}
    subs = [bridge.py.declare_subscriber(f"kova/{bridge.key}/{p}", lambda s, p=p: got[p].append(1)) for p in got]
    try:
        wait_until(lambda: all(len(v) >= 2 for v in got.values()), "both streams forwarded")
        frames = bridge.sim.frames(SUB)[before:]
        assert len(frames) == 2
        assert frames[1]["t"] - frames[0]["t"] >= 0.29
    finally:
        bridge.sim.command(cmd="set_rules", rules=[])
        for s in subs:
            s.undeclare()


@pytest.mark.parametrize("how", ["stop", "drop"])
def test_stop_puts_offline_then_token_goes(how):
    b = Bridge(start=False)
    try:
        events = []
        status = b.py.declare_subscriber("kova/*/@status", lambda s: events.append(("status", s.payload.to_bytes())))
        alive = b.py.liveliness().declare_subscriber(
            "kova/*/@alive", lambda s: events.append(("alive", str(s.kind))))
        # A subscriber present at start is served at once.
        samples = []
        b.start()
        imu = b.py.declare_subscriber(f"kova/{b.key}/imu", lambda s: samples.append(1))
        wait_until(lambda: len(samples) >= 2, "no samples")
        wait_until(lambda: ("status", b"online") in events, "no online status")
        b.tool.call(cmd=how)
        wait_until(lambda: any(e[0] == "alive" and "DELETE" in e[1] for e in events), "alive token stayed")
        # The status put and the token's removal travel on different zenoh paths: both arrive,
        # in either order.
        wait_until(lambda: ("status", b"offline") in events, "no offline status")
        assert b.tool.lines().index(("INFO", f"Stopping Bridge for device {b.key}")) >= 0
        b.tool.wait_log("INFO", f"Stopping Bridge for device {b.key}")
        b.tool.wait_log("INFO", "DeviceBridge for 'hand' stopped gracefully", MANAGER)
        imu.undeclare()
        status.undeclare()
        alive.undeclare()
    finally:
        b.close()


def test_subscriber_present_at_start_is_served_at_once():
    b = Bridge(start=False)
    try:
        samples = []
        port_sub = None
        sn_guess = "KOVAHAND20000001"
        port_sub = b.py.declare_subscriber(f"kova/{sn_guess}/imu", lambda s: samples.append(1))
        b.start()
        assert b.key == sn_guess
        wait_until(lambda: len(samples) >= 2, "no samples")
        b.tool.wait_log("INFO", "Zenoh subscriber already present for imu, starting device subscription")
        port_sub.undeclare()
    finally:
        b.close()


def wait_prefix(tool, level, prefix, suffix=""):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        hits = [t for lv, t in tool.lines() if lv == level and t.startswith(prefix) and t.endswith(suffix)]
        if hits:
            return hits
        time.sleep(0.02)
    pytest.fail(f"no log line {level} {prefix!r}...; have {tool.lines()}")


def test_transient_subscribe_failures_retry_with_doubling_delays():
    b = Bridge(start=False)
    try:
        b.tool.call(cmd="retry_timing", first_ms=20, cap_ms=100)
        b.sim.command(cmd="set_rules", rules=[{"action": "ignore", "msg_type": SUB, "times": 4}])
        b.start()
        samples = []
        sub = b.py.declare_subscriber(f"kova/{b.key}/imu", lambda s: samples.append(1))
        b.tool.wait_log("INFO", "Retry succeeded for imu, starting device subscription")
        wait_until(lambda: len(samples) >= 2, "no samples after the retries")
        warns = [t for lv, t in b.tool.lines() if lv == "WARN"]
        assert warns == [
            "Failed to subscribe device resource imu: OperationTimeout, will retry",
            "Retry subscribe_raw failed for imu: OperationTimeout, next retry in 40ms",
            "Retry subscribe_raw failed for imu: OperationTimeout, next retry in 80ms",
            "Retry subscribe_raw failed for imu: OperationTimeout, next retry in 100ms",
        ]
        sub.undeclare()
    finally:
        b.close()


def test_non_transient_subscribe_failure_waits_for_the_next_match(bridge):
    b = bridge
    key = f"kova/{b.key}/tactile_data"
    subs = len(b.sim.frames(SUB))
    b.sim.command(cmd="set_rules", rules=[{"action": "status", "msg_type": SUB, "status": 4, "times": 1}])
    sub = b.py.declare_subscriber(key, lambda s: None)
    hits = wait_prefix(b.tool, "ERROR", "Non-transient subscribe error for tactile_data: ", ", not retrying")
    assert len(hits) == 1
    time.sleep(0.3)
    assert len(b.sim.frames(SUB)) == subs + 1  # no retry
    sub.undeclare()
    time.sleep(0.3)
    b.sim.command(cmd="set_rules", rules=[])
    samples = []
    sub = b.py.declare_subscriber(key, lambda s: samples.append(1))
    wait_until(lambda: len(samples) >= 2, "the next match did not subscribe")
    sub.undeclare()


def test_many_remote_gets_at_once_never_stall_the_device(bridge):
    # Reads of every readable resource at once, while a stream keeps flowing.
    paths = [r["path"] for r in bridge.info["resources"] if r["access"] & 1]
    samples = []
    sub = bridge.py.declare_subscriber(f"kova/{bridge.key}/imu", lambda s: samples.append(time.monotonic()))
    try:
        wait_until(lambda: len(samples) >= 2, "no samples")
        results = {}

        def read(p):
            results[p] = bridge.get(p)

        threads = [threading.Thread(target=read, args=(p,)) for p in paths * 4]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=WAIT)
        assert all(len(r) == 1 and r[0].ok is not None for r in results.values()), results
        # The stream kept flowing during the reads.
        before = len(samples)
        wait_until(lambda: len(samples) >= before + 5, "stream stalled")
    finally:
        sub.undeclare()
