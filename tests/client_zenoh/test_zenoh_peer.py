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
