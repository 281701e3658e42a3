"""Helpers and fixtures of the read side tests. The SDK manager is one per process, so each check runs in
a child interpreter with a home directory of its own; the simulated devices run as subprocesses
too (a call into the SDK holds the interpreter lock while the device answers)."""
import contextlib
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM_DIR = ROOT / "tests" / "sim"


class Sim:
    def __init__(self, proc, info):
        self.proc, self.info = proc, info
        self.udp_port = info["udp_port"]
        self.address = f"127.0.0.1:{self.udp_port}"

    def command(self, **cmd):
        import socket

        with socket.create_connection(("127.0.0.1", self.info["control_port"]), timeout=10) as s:
            s.sendall((json.dumps(cmd) + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        return json.loads(buf)


@contextlib.contextmanager
def simulator(profile, *extra):
    proc = subprocess.Popen([sys.executable, "-m", "kova_sim", "--profile", profile, "--no-serial", *extra],
                            cwd=SIM_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield Sim(proc, json.loads(proc.stdout.readline()))
    finally:
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def rows_sim():
    with simulator("rows") as s:
        yield s


@pytest.fixture(scope="module")
def glove_sim():
    with simulator("glove") as s:
        yield s


@pytest.fixture(scope="module")
def hand2_sim():
    with simulator("hand2") as s:
        yield s


PRELUDE = """
import asyncio, json, sys, time
import kova_sdk
from kova_sdk import SdkManager, ConnectOptions, KovaException

def connect(address, name="dev"):
    # A simulator on a busy machine can take seconds to answer.
    return SdkManager.instance().connect(address=address, device_name=name,
                                         options=ConnectOptions(timeout_ms=5000, enable_bridge=False))

def outcome(fn):
    try:
        v = fn()
    except BaseException as e:
        return ["raise", type(e).__name__, str(e)]
    return ["ok", type(v).__name__, v if isinstance(v, (int, float, str, bool, type(None), list)) else repr(v)]

def emit(value):
    print("RESULT " + json.dumps(value), flush=True)
"""


def run_child(tmp_path, code, timeout=120, env=None, prefix=()):
    """Runs PRELUDE + code in a fresh interpreter (started through the `prefix` command, if any);
    gives (completed process, emitted values)."""
    e = dict(os.environ, HOME=str(tmp_path), KOVA_TELEMETRY_DISABLE="1")
    e.update(env or {})
    r = subprocess.run([*prefix, sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=e, cwd=tmp_path,
                       capture_output=True, text=True, timeout=timeout)
    results = [json.loads(line[7:]) for line in r.stdout.splitlines() if line.startswith("RESULT ")]
    return r, results


def run_ok(tmp_path, code, **kw):
    r, results = run_child(tmp_path, code, **kw)
    assert r.returncode == 0, r.stderr[-4000:]
    return results


def run_emitting_one(tmp_path, code, **kw):
    """run_child for a child that must end well having emitted one value: gives (completed process,
    the value), else fails showing its exit status and log."""
    r, results = run_child(tmp_path, code, **kw)
    assert r.returncode == 0 and len(results) == 1, (r.returncode, len(results), r.stderr[-4000:])
    return r, results[0]


# A user's own excepthook, installed before the SDK's: it must be called for the KeyboardInterrupt.
USER_HOOK = """
def _user_hook(t, v, tb):
    print("user excepthook:", t.__name__, file=sys.stderr, flush=True)
    sys.__excepthook__(t, v, tb)
sys.excepthook = _user_hook
"""


def interrupt_child(tmp_path, setup, call, after="", prepare=None, env=None, prefix=(), user_hook=False, again=None,
                    outlasts=None):
    """Ctrl-C in a child interpreter (started through the `prefix` command, if any, which must exec
    it in place): runs `setup`, then `call` and sends a real SIGINT one second into it (`prepare()`,
    if given, runs in this process between the two), and a second one `again` seconds after the first
    when given (or, when `again` is callable, as soon as `again()` returns). The call is not caught, so the child ends with the interpreter's own report; `after`
    runs in the child first, where the KeyboardInterrupt arrived. `user_hook` installs USER_HOOK first.
    Gives (seconds from the signal to the KeyboardInterrupt, the child's standard error, the values
    `after` emitted, seconds from the (last) signal to the child's end).
    `outlasts`, when given, is the least time the call's own wait lasts when no signal ends it: the
    KeyboardInterrupt must come before the call could have ended by itself, however late the signal
    came on a busy machine."""
    import signal
    import time

    code = (PRELUDE + "import signal\n" + (USER_HOOK if user_hook else "") + "m = SdkManager.instance()\n"
            + textwrap.dedent(setup) + textwrap.dedent("""
        def _after():
        %s
        print("READY", flush=True)
        sys.stdin.readline()
        try:
            # Announced inside the try: a signal that lands as the announcement returns (a child
            # paused on busy cores) is still this handler's.
            print("CALLING", time.monotonic(), flush=True)
            %s
        except KeyboardInterrupt:
            emit(["interrupted", time.monotonic()])
            _after()
            raise
        emit(["returned", time.monotonic()])
        """) % (textwrap.indent(textwrap.dedent(after).strip() or "pass", "    "), call))
    e = dict(os.environ, HOME=str(tmp_path), KOVA_TELEMETRY_DISABLE="1", KOVA_LOG="warn")
    e.update(env or {})
    # A runner started in the background without job control ignores SIGINT, and so would the
    # child: it gets the default disposition back, as a program started from a terminal has.
    proc = subprocess.Popen([*prefix, sys.executable, "-c", code], env=e, cwd=tmp_path, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert proc.stdout.readline().strip() == "READY", proc.communicate(timeout=30)[1]
        if prepare:
            prepare()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        calling = proc.stdout.readline().split()
        assert calling[:1] == ["CALLING"], proc.communicate(timeout=30)[1]
        started = float(calling[1])  # the same monotonic clock as this process's
        time.sleep(1.0)  # the scenario: Ctrl-C one second into the call
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        last = sent
        if again is not None:
            again() if callable(again) else time.sleep(again)
            last = time.monotonic()
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        ended = time.monotonic() - last
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    results = [json.loads(line[7:]) for line in out.splitlines() if line.startswith("RESULT ")]
    assert results and results[0][0] == "interrupted", (results, out[-2000:], err[-3000:])
    assert proc.returncode != 0
    if outlasts is not None:
        assert results[0][1] - started < outlasts, (results[0][1] - started, outlasts)
    return results[0][1] - sent, err, results[1:], ended


def only_keyboard_interrupt(err):
    """Standard error holds the one traceback of KeyboardInterrupt: no second error, no crash report,
    no error of the interrupted call."""
    assert err.count("Traceback (most recent call last)") == 1, err
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    for other in ("Error in sys.excepthook", "KovaException", "Python crash", "ERROR"):
        assert other not in err, err
