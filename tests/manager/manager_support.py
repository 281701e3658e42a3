"""Shared pieces of the SDK manager tests: the manager tool (one manager per process), simulated
devices and a loopback Zenoh peer that plays the network."""
import json
import pathlib
import queue
import socket
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "sim"))

from kova_sim import SimulatorThread, Rule  # noqa: E402
from kova_sim.profiles import ProfileDevice, ProfileSimulator, profile  # noqa: E402

WAIT = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sim(sn, name="example", rates=None, side=None, **kw):
    """`rates`: full path -> Hz overrides; `side`: the glove's hand."""
    t = SimulatorThread()
    prof = profile(name, serial_number=sn, **({"side": side} if side else {}))
    t.sim = ProfileSimulator(ProfileDevice(prof, serial_number=sn, rates=rates), **kw)
    return t.start()


def received(sim, msg_type):
    """How many requests of the type the simulated device has received."""
    return sim.call(lambda s: sum(1 for f in s.device.frames if f.get("msg_type") == msg_type))


def gaps(arrivals, source, start=None, end=None):
    """The longest interval without a sample of `source` between `start` and `end` (monotonic seconds,
    default: its first and last sample), and how many samples fell in there."""
    times = [t for t, s in arrivals if s == source and (start is None or t >= start) and (end is None or t <= end)]
    if not times:
        return float("inf"), 0
    edges = [start if start is not None else times[0], *times, end if end is not None else times[-1]]
    return max(b - a for a, b in zip(edges, edges[1:])), len(times)


def stop_answering(sim):
    sim.call(lambda s: setattr(s.device, "rules", [Rule("ignore")]))


class Tool:
    """One manager process; answers and log lines come back on its standard output."""

    def __init__(self, path, env=None, prefix=None):
        cmd = [str(path)] if prefix is None else prefix + [str(path)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.answers = queue.Queue()
        self.logs = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            if ev.get("event") == "log":
                ev["at"] = time.monotonic()
                with self.cv:
                    self.logs.append(ev)
                    self.cv.notify_all()
            else:
                self.answers.put(ev)

    def call(self, timeout=60, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.answers.get(timeout=timeout)

    def lines(self, level=None):
        with self.cv:
            return [e["text"] for e in self.logs if level is None or e["level"] == level]

    def wait_log(self, text, timeout=WAIT, level=None):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for e in self.logs:
                    if e["text"] == text and (level is None or e["level"] == level):
                        return e
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line {text!r}; got {[e['text'] for e in self.logs][-30:]}")
                self.cv.wait(left)

    def wait_for(self, pred, timeout=WAIT, every=0.05):
        end = time.monotonic() + timeout
        while True:
            v = pred()
            if v or time.monotonic() > end:
                return v
            time.sleep(every)

    def close(self):
        try:
            self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()

    def kill(self):
        self.proc.kill()
        self.proc.wait()


NONE = {"device": False, "bridge": False, "node_token": False, "watcher": False}


def liveliness_keys(py, selector):
    return sorted(str(r.ok.key_expr) for r in py.liveliness().get(selector, timeout=2.0) if r.ok is not None)


def presence_keys(py, sn):
    """The device's liveliness keys: its bridge's "@alive" and the hosts' "@node/<n>". Chunks that
    start with "@" are verbatim in Zenoh, so no "**" may match them: each is asked for by name."""
    return sorted(liveliness_keys(py, f"kova/{sn}/@alive") + liveliness_keys(py, f"kova/{sn}/@node/*"))


def wait_presence(py, sn, expected, timeout=WAIT):
    """The device's liveliness keys once they equal `expected`, else the last ones seen."""
    end = time.monotonic() + timeout
    while True:
        keys = presence_keys(py, sn)
        if keys == expected or time.monotonic() > end:
            return keys
        time.sleep(0.05)


def zenoh_peer(port, mode="peer"):
    import zenoh
    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps(mode))
    conf.insert_json5("listen/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    conf.insert_json5("connect/endpoints", "[]")
    conf.insert_json5("scouting/multicast/enabled", "false")
    return zenoh.open(conf)
