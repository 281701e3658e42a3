"""scripts/demo, run the way a newcomer runs it, inside a network namespace whose only way out is a
veth pair carrying the default route: whatever tries to leave loopback shows in its transmit counter."""
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DEMO = ROOT / "scripts" / "demo"

pytest.importorskip("mcap")


def namespaces_available():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    name = f"kova-probe-{uuid.uuid4().hex[:8]}"
    ok = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if ok:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return ok


# Timed end to end against live simulators: run alone, not beside other test workers.
pytestmark = [pytest.mark.skipif(not namespaces_available(), reason="needs root and ip netns"), pytest.mark.serial]


@pytest.fixture
def netns():
    tag = uuid.uuid4().hex[:6]
    ns, peer = f"kova-demo-{tag}", f"kova-peer-{tag}"
    veth = "kd0"

    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    ip("netns", "add", ns)
    ip("netns", "add", peer)
    try:
        ip("-n", ns, "link", "add", veth, "type", "veth", "peer", "name", "kd1", "netns", peer)
        ip("-n", ns, "link", "set", "lo", "up")
        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{veth}.disable_ipv6=1"],
                       check=True)
        ip("-n", ns, "addr", "add", "10.203.7.2/24", "dev", veth)
        ip("-n", ns, "link", "set", veth, "up")
        ip("-n", peer, "addr", "add", "10.203.7.1/24", "dev", "kd1")
        ip("-n", peer, "link", "set", "kd1", "up")
        ip("-n", ns, "route", "add", "default", "via", "10.203.7.1")
        yield ns, veth
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["ip", "netns", "del", peer], capture_output=True)


def tx_packets(ns, veth):
    out = subprocess.run(["ip", "netns", "exec", ns, "cat", f"/sys/class/net/{veth}/statistics/tx_packets"],
                         check=True, capture_output=True, text=True).stdout
    return int(out)


def processes_with_home(home):
    """Processes whose environment carries this run's HOME: what the demo started, if still alive."""
    marker = f"HOME={home}".encode() + b"\0"
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            env = Path(f"/proc/{pid}/environ").read_bytes()
        except OSError:
            continue
        if marker in env:
            found.append(int(pid))
    return found


def demo_env(home):
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["PYTHON"] = sys.executable
    env.pop("KOVA_TELEMETRY_DISABLE", None)  # the demo has to switch it off itself
    return env


def check_recording(path, expect_messages=True):
    from mcap.reader import make_reader

    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        counts = {}
        for _s, channel, _m in reader.iter_messages():
            counts[channel.topic] = counts.get(channel.topic, 0) + 1
        summary = reader.get_summary()
        infos = [dict(m.metadata) for m in reader.iter_metadata() if m.name == "recording_info"]
    assert summary is not None and summary.statistics is not None
    assert summary.statistics.message_count == sum(counts.values())
    assert len(infos) == 1
    info = infos[0]
    assert set(info) == {"start_time", "channel_count", "compression", "devices"}
    assert info["compression"] == "Lz4"
    assert int(info["channel_count"]) == len(summary.channels)
    if expect_messages:
        assert set(counts) == {c.topic for c in summary.channels.values()}
    return counts


def test_demo_runs_on_loopback_only(netns, tmp_path):
    ns, veth = netns
    home, out = tmp_path / "home", tmp_path / "out"
    home.mkdir()
    before = tx_packets(ns, veth)
    r = subprocess.run(["ip", "netns", "exec", ns, str(DEMO), str(out)], env=demo_env(home),
                       capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "Traceback" not in r.stdout + r.stderr
    assert "all checks passed" in r.stdout
    counts = check_recording(out / "kova-demo.mcap")
    assert len(counts) == 24 and all(counts.values())
    assert processes_with_home(home) == []
    assert tx_packets(ns, veth) == before == 0


def test_interrupted_demo_stops_its_simulators_and_leaves_a_whole_file(netns, tmp_path):
    ns, _veth = netns
    # The Ctrl+C is meant for the recording: a run whose simulated device, starved on a busy
    # machine, left a request unanswered before it got there is made again (at most twice).
    for attempt in range(3):
        home, out = tmp_path / f"home{attempt}", tmp_path / f"out{attempt}"
        home.mkdir()
        # A runner started in the background without job control ignores SIGINT, and the demo would
        # inherit that: give it the default disposition a terminal's Ctrl+C meets.
        p = subprocess.Popen(["ip", "netns", "exec", ns, str(DEMO), str(out)], env=demo_env(home),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        seen = []
        try:
            deadline = time.monotonic() + 180
            for line in p.stdout:
                seen.append(line)
                if line.startswith("recording "):
                    break
                assert time.monotonic() < deadline, "".join(seen)
            else:
                p.wait(timeout=60)
                if attempt < 2 and "demo failed: KovaException: Operation timeout - device not responding" in "".join(seen):
                    assert processes_with_home(home) == []
                    print("the demo met an unanswered request before recording; once more")
                    continue
                pytest.fail("the demo ended before recording:\n" + "".join(seen))
            time.sleep(2)
            p.send_signal(signal.SIGINT)
            rest, _ = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        break
    assert p.returncode != 0, "".join(seen) + rest
    assert processes_with_home(home) == []
    check_recording(out / "kova-demo.mcap", expect_messages=False)
