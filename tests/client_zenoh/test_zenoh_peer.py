"""Our Zenoh session, watcher and queries against the independent Python zenoh peer, on loopback."""
import json
import queue
import socket
import subprocess
import threading
import time

import pytest

from conftest import dev_tool

zenoh = pytest.importorskip("zenoh")

WAIT = 15.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tool:
    """The C++ side: kova_zenoh_peer_tool, one JSON object per line each way."""

    def __init__(self):
        self.proc = subprocess.Popen([str(dev_tool("kova_zenoh_peer_tool"))], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.replies = queue.Queue()
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            (self.events if "event" in msg else self.replies).put(msg)

    def call(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        reply = self.replies.get(timeout=WAIT)
        assert "error" not in reply, reply
        return reply

    def next_event(self, pred):
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            try:
                ev = self.events.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if pred(ev):
                return ev
        pytest.fail("expected event did not arrive")

    def close(self):
        try:
            self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=WAIT)
        except Exception:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def peers():
    port = free_port()
    conf = zenoh.Config()
    conf.insert_json5("mode", '"peer"')
    conf.insert_json5("listen/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    conf.insert_json5("connect/endpoints", "[]")
    conf.insert_json5("scouting/multicast/enabled", "false")
    py = zenoh.open(conf)
    tool = Tool()
    # The process session: our transport configuration, kept on loopback by the tool.
    tool.call(cmd="open", listen=[], connect=[f"tcp/127.0.0.1:{port}"])
    # The process session, through which device connects reach the Python device peers.
    tool.call(cmd="process_open", connect=[f"tcp/127.0.0.1:{port}"])
    yield py, tool
    tool.close()
    py.close()


def is_log(text, level):
    return lambda ev: ev["event"] == "log" and ev["text"] == text and ev["level"] == level \
        and ev["target"] == "kova_client::zenoh::watcher"


def test_watcher_reports_python_token(peers):
    py, tool = peers
    tool.call(cmd="watch")
    token = py.liveliness().declare_token("kova/A_B/@alive")
    tool.next_event(is_log("Bridge up: device A_B", "INFO"))
    token.undeclare()
    tool.next_event(is_log("Bridge down: device A_B", "WARN"))
    assert tool.next_event(lambda ev: ev["event"] == "down") == {"event": "down", "sn": "A_B"}


def get_until_answered(tool, **cmd):
    # A queryable is known to the other side a moment after its declaration returns.
    end = time.monotonic() + WAIT
    while True:
        r = tool.call(cmd="get", **cmd)
        if r["replies"] or time.monotonic() > end:
            return r["replies"]
        time.sleep(0.05)


@pytest.mark.parametrize("payload, params, seen", [
    (None, "", None),
    ("", "", ""),
    ("hi", "a=1;b=2", "hi"),
])
def test_python_queryable_answers_our_get(peers, payload, params, seen):
    py, tool = peers
    got = []

    def on_query(q):
        got.append(None if q.payload is None else q.payload.to_bytes().decode())
        q.reply(q.key_expr, json.dumps({"params": str(q.parameters), "payload": got[-1]}))

    qbl = py.declare_queryable("kova/PY/**", on_query)
    try:
        replies = get_until_answered(tool, key="kova/PY/joint/state", params=params, payload=payload)
    finally:
        qbl.undeclare()
    assert len(replies) == 1
    assert replies[0]["ok"] and replies[0]["key"] == "kova/PY/joint/state"
    assert json.loads(replies[0]["payload"]) == {"params": params, "payload": seen}
    assert got[-1] == seen


def python_get(py, selector, **kw):
    end = time.monotonic() + WAIT
    while True:
        replies = list(py.get(selector, timeout=5.0, **kw))
        if replies or time.monotonic() > end:
            return replies
        time.sleep(0.05)


def test_our_queryable_answers_python_get(peers):
    py, tool = peers
    tool.call(cmd="queryable", key="kova/CPP/**")
    cases = [({}, "kova/CPP/x", {"key": "kova/CPP/x", "params": "", "payload": None}),
             ({"payload": b""}, "kova/CPP/x", {"key": "kova/CPP/x", "params": "", "payload": ""}),
             ({"payload": b"abc"}, "kova/CPP/y?n=3", {"key": "kova/CPP/y", "params": "n=3", "payload": "abc"})]
    for kw, selector, expect in cases:
        replies = python_get(py, selector, **kw)
        assert len(replies) == 1, selector
        assert replies[0].ok is not None
        assert str(replies[0].ok.key_expr) == expect["key"]
        assert json.loads(replies[0].ok.payload.to_bytes()) == expect
        tool.next_event(lambda ev: ev["event"] == "query" and ev["query"] == expect)

    err = python_get(py, "kova/CPP/z?fail")
    assert len(err) == 1 and err[0].ok is None
    assert json.loads(err[0].err.payload.to_bytes())["params"] == "fail"


def test_error_reply_reaches_our_get(peers):
    py, tool = peers
    qbl = py.declare_queryable("kova/PYERR/**", lambda q: q.reply_err(b"nope"))
    try:
        replies = get_until_answered(tool, key="kova/PYERR/x")
    finally:
        qbl.undeclare()
    assert replies == [{"ok": False, "key": "", "payload": "nope"}]


# ---- a Zenoh device made of the Python peer -------------------------------------------------

SUMMARY_RESOURCES = [
    {"path": "/hand/joint/state", "schema_id": 5, "can_get": True, "can_sub": True},
    {"path": "cfg/name", "can_get": True, "can_set": True, "encoding": "json", "json_schema": {"type": "string"}},
]


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text(s):
    return varint(len(s)) + s.encode()


class PyDevice:
    """A device as the network sees it: alive token, capability, resources and time sync.

    `capability` is None (full JSON only, no summary), "summary" (summary without flag), 1 or 2
    (summary with a flag, then pages in JSON or postcard). `fail` names what answers with an error.
    """

    def __init__(self, py, sn, capability="summary", fail=()):
        self.sn, self.capability, self.fail = sn, capability, set(fail)
        self.values = {"cfg/name": b'"left"'}
        self.apply = []
        key = sn.replace(".", "_")
        self.decls = [
            py.declare_queryable(f"kova/{key}/@capability", self.on_capability),
            py.declare_queryable(f"kova/{key}/@time_sync", self.on_time),
            py.declare_queryable(f"kova/{key}/**", self.on_resource),
            py.liveliness().declare_token(f"kova/{key}/@alive"),
        ]

    def close(self):
        for d in self.decls:
            d.undeclare()

    def summary(self, flag=None):
        doc = {"device_id": 42, "firmware_version": "3.0", "serial_number": self.sn}
        if flag is None:
            doc["resources"] = SUMMARY_RESOURCES
            doc["nodes"] = [{"path": "hand"}, {"path": "cfg"}]
        else:
            doc["flag"] = flag
        return json.dumps(doc)

    def on_capability(self, q):
        params = dict(p.split("=", 1) for p in str(q.parameters).split("&") if "=" in p)
        kind = params.get("kind")
        if "capability" in self.fail:
            q.reply_err("unsupported capability query")
        elif kind is None:
            q.reply(q.key_expr, self.summary())
        elif kind == "summary":
            if self.capability is None:
                q.reply_err("unsupported capability query")
            else:
                q.reply(q.key_expr, self.summary(None if self.capability == "summary" else self.capability))
        else:
            index = int(params.get("index", "0") or 0)
            if kind == "node_types" and self.capability == 1:
                q.reply(q.key_expr, json.dumps({"current_index": index, "total_count": 1, "node_types": [
                    {"type_id": 3, "resources": [{"resource_id": 1, "path": "state", "access": 5, "schema_id": 4}]}]}))
            elif kind == "nodes" and self.capability == 1:
                q.reply(q.key_expr, json.dumps({"current_index": index, "total_count": 1,
                                                "nodes": [{"node_id": 7, "type_id": 3, "path": "hand"}]}))
            elif kind == "node_types":
                body = varint(1) + bytes([3]) + varint(1) + varint(1) + text("state") + bytes([5]) + varint(4) \
                    + varint(2) + bytes([0])
                q.reply(q.key_expr, varint(0) + bytes([1, index]) + body)
            elif kind == "nodes":
                q.reply(q.key_expr, varint(0) + bytes([1, index]) + varint(1) + varint(7) + bytes([3]) + text("hand"))
            else:
                q.reply_err("unsupported capability query")

    def on_resource(self, q):
        path = str(q.key_expr).split("/", 2)[2]
        if path.startswith("@"):
            return
        if path in self.fail:
            q.reply_err("refused")
        elif q.payload is not None:
            self.values[path] = q.payload.to_bytes()
            q.reply(q.key_expr, b"")
        elif path in self.values:
            q.reply(q.key_expr, self.values[path])

    def on_time(self, q):
        body = q.payload.to_bytes() if q.payload is not None else b""
        if body == b"probe":
            now = time.time_ns() // 1000 + 600
            reply = now.to_bytes(8, "little", signed=True) * 2
            q.reply(q.key_expr, reply[:15] if "short_probe" in self.fail else reply)
        elif len(body) == 8:
            self.apply.append(int.from_bytes(body, "little", signed=True))
            q.reply(q.key_expr, b"ok\n" if "apply" in self.fail else b"ok")


def zconnect(tool, py, name, sn, **kw):
    # Declarations reach our sessions a moment after they return. The connect asks for the summary
    # first and for the full capability only when that gets no reply, so a summary query that came
    # too early would show the other form: wait until the device answers it, then connect (and
    # retry while the connecting session has not seen the device yet).
    get_until_answered(tool, key=f"kova/{sn.replace('.', '_')}/@capability", params="kind=summary")
    end = time.monotonic() + WAIT
    while True:
        r = tool.call(cmd="zconnect", name=name, sn=sn)
        if r["ok"] or time.monotonic() > end or "No reply" not in r["text"]:
            return r
        time.sleep(0.05)


@pytest.mark.parametrize("form", ["summary", 1, 2, None])
def test_connect_reads_every_capability_form(peers, form):
    py, tool = peers
    dev = PyDevice(py, f"CAP.{form}", capability=form)
    try:
        r = zconnect(tool, py, f"cap-{form}", f"CAP.{form}")
        assert r["ok"], r
        assert r["sn"] == f"CAP.{form}"
        # The reported identifier becomes the handle's device type, as on a direct connection.
        assert r["device_id"] == 0x2A
        if form in (1, 2):
            assert r["resources"] == [{"path": "hand/state", "resource_id": 1, "node_id": 7, "schema_id": 4,
                                       "encoding": 0, "access": 5}]
        else:
            assert r["resources"] == [
                {"path": "hand/joint/state", "resource_id": 1, "node_id": 1, "schema_id": 5, "encoding": 0, "access": 5},
                {"path": "cfg/name", "resource_id": 2, "node_id": 2, "schema_id": 0, "encoding": 1, "access": 3},
            ]
        tool.next_event(lambda ev: ev["event"] == "log" and ev["text"] == "capability negotiation: "
                        f"{len(r['resources'])} resources, device_id=0x2A")
    finally:
        dev.close()


def test_requests_time_sync_and_failures(peers):
    py, tool = peers
    dev = PyDevice(py, "REQ.1")
    try:
        assert zconnect(tool, py, "req", "REQ.1")["ok"]
        assert tool.call(cmd="zget", name="req", path="cfg/name") == {"ok": True, "payload": '"left"'}
        assert tool.call(cmd="zset", name="req", path="/cfg/name", payload='"right"') == {"ok": True}
        assert dev.values["cfg/name"] == b'"right"'
        r = tool.call(cmd="zsync", name="req")
        # The connection's first sync runs in the background from the connect and may apply its
        # offset just after this one.
        assert r["ok"] and r["offset_us"] in dev.apply
        assert abs(r["offset_us"] + 600) < 5000
        dev.fail.update({"cfg/name", "short_probe"})
        assert tool.call(cmd="zget", name="req", path="cfg/name") == {
            "ok": False, "text": "Zenoh query error: Reply error: refused"}
        assert tool.call(cmd="zset", name="req", path="cfg/name", payload="x") == {
            "ok": False, "text": "Zenoh query error: SET error: refused"}
        assert tool.call(cmd="zsync", name="req") == {
            "ok": False, "text": "Zenoh query error: time probe: short reply (15 bytes, expected 16)"}
        dev.fail = {"apply"}
        assert tool.call(cmd="zsync", name="req") == {
            "ok": False, "text": "Zenoh query error: time apply rejected: ok\n"}
    finally:
        dev.close()


def test_second_connection_of_a_serial_number_is_refused(peers):
    py, tool = peers
    dev = PyDevice(py, "TWO.1")
    try:
        assert zconnect(tool, py, "one", "TWO.1")["ok"]
        assert tool.call(cmd="zconnect", name="two", sn="TWO.1") == {
            "ok": False, "text": "Serial number 'TWO.1' already connected as 'one'"}
        assert tool.call(cmd="zget", name="one", path="cfg/name") == {"ok": True, "payload": '"left"'}
    finally:
        dev.close()


# (the device's serial number, the one asked for): "G.1" and "G_1" share the key kova/G_1, so the
# answer must name exactly the serial number asked for, also when the key form is asked (a device
# "G_1" may exist beside the one answering).
@pytest.mark.parametrize("device, asked, ok", [
    ("KEY_2", "KEY.2", False),
    ("KEY.4", "KEY_4", False),
    ("KEY_5", "KEY_5", True),
    ("KEY.6", "KEY.6", True),
])
def test_connect_takes_only_the_asked_serial_numbers_answer(peers, device, asked, ok):
    py, tool = peers
    dev = PyDevice(py, device)
    try:
        r = zconnect(tool, py, f"key-{asked}", asked)
        if ok:
            assert r["ok"] and r["sn"] == device, r
        else:
            assert r == {"ok": False, "text": f"Zenoh capability answer for '{asked}' names another serial number "
                         f"'{device}'"}
    finally:
        dev.close()


def test_connect_refuses_a_key_answered_by_two_devices(peers):
    """Devices whose serial numbers share a key both answer there (two hosts bridging them): a connect
    by either is refused, naming both, rather than taking the answers of each in turn."""
    py, tool = peers
    devs = [PyDevice(py, "TWO.1"), PyDevice(py, "TWO_1")]
    try:
        for i, asked in enumerate(("TWO.1", "TWO_1")):
            r = zconnect(tool, py, f"two-{i}", asked)
            assert not r["ok"] and r["text"] in {
                f"Zenoh key 'kova/TWO_1' is answered by more than one device ('{a}', '{b}')"
                for a, b in (("TWO.1", "TWO_1"), ("TWO_1", "TWO.1"))}, r
    finally:
        for d in devs:
            d.close()


def test_capability_failure_text(peers):
    py, tool = peers
    dev = PyDevice(py, "NOCAP", capability=None, fail={"capability"})
    try:
        time.sleep(0.3)
        r = tool.call(cmd="zconnect", name="nocap", sn="NOCAP")
        assert r == {"ok": False, "text": "Failed to get Zenoh capabilities: Zenoh query error: summary failed: "
                     "Zenoh query error: capability reply error: unsupported capability query; no-param fallback "
                     "failed: Zenoh query error: capability reply error: unsupported capability query"}
    finally:
        dev.close()


def test_scan_resolves_dotted_serial_numbers(peers):
    py, tool = peers
    dev = PyDevice(py, "SCAN.7")
    try:
        end = time.monotonic() + WAIT
        while True:
            found = tool.call(cmd="zscan")["found"]
            if {"sn": "SCAN.7", "address": "zenoh://SCAN_7"} in found or time.monotonic() > end:
                break
            time.sleep(0.05)
        assert {"sn": "SCAN.7", "address": "zenoh://SCAN_7"} in found
    finally:
        dev.close()
