"""A thread or memory the system cannot give is an error of the call that needed it, never the end
of the process: each road that starts threads, a runtime or a Zenoh session (a Zenoh connect, the
first subscribe on a Zenoh device, a direct connect and subscribe, a recording) runs in a child
under a tight address-space limit (RLIMIT_AS), set from no room to plenty. Each road raises KovaException or succeeds; the child always goes
on to report. The places that start threads are the table in platform/runtime's threads.hpp: a
source file that starts threads and is missing there fails here."""
import json
import pathlib
import re
import sys

import pytest

from conftest import namespaces_available

pytest.importorskip("zenoh")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import ROOT, run_child, simulator  # noqa: E402
from zenoh_child import START  # noqa: E402

TABLE = ROOT / "platform" / "runtime" / "include" / "kova" / "rt" / "threads.hpp"
SOURCES = ["platform", "client", "sdk", "recording", "calibration", "sdk-python/src"]
STARTS = re.compile(r"std::thread\s*[({]|std::thread\s+\w+\s*[({]|pthread_create\s*\(|Runtime::multi_thread\s*\(")

SN = "KV2LIMIT0001"
ROADS = r"""
import resource
from kova_sdk import TopicRecorder

def under(limit):
    kind, amount = limit
    which = resource.RLIMIT_AS if kind == "as" else resource.RLIMIT_NPROC
    if kind == "as":
        with open("/proc/self/status") as f:
            amount += [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize")][0]
    else:
        amount += len(__import__("os").listdir("/proc/self/task"))
    resource.setrlimit(which, (amount, resource.getrlimit(which)[1]))

def road(fn):
    try:
        fn()
        return "ok"
    except KovaException as e:
        return "KovaException"
    except BaseException as e:
        return "other " + type(e).__name__ + ": " + str(e)

async def record():
    rec = TopicRecorder()
    rec.record(h.subscribe("imu"))
    handle = await rec.start("limited.mcap")
    await handle.stop()

h = z = None
def connect_hand():
    global h
    h = connect(HAND, "hand")
def connect_z():
    global z
    end = time.monotonic() + 10  # scouting finds the device within this when threads can be had
    while True:
        try:
            z = SdkManager.instance().connect(sn=%(sn)r, device_name="z")
            return
        except KovaException:
            if time.monotonic() > end:
                raise
            time.sleep(0.2)
out = [road(connect_hand) if not ZENOH else "skipped", road(connect_z) if ZENOH else "skipped",
       road(lambda: z.subscribe("s")) if z else "skipped", road(lambda: h.subscribe("imu")) if h else "skipped",
       road(lambda: asyncio.run(record())) if h else "skipped"]
emit(out)
"""


def sources_starting_threads():
    found = set()
    for top in SOURCES:
        for f in (ROOT / top).rglob("*.[ch]pp"):
            rel = str(f.relative_to(ROOT))
            if "/tests/" in rel or "/bench/" in rel or rel.endswith("threads.hpp"):
                continue
            code = "\n".join(line.split("//")[0] for line in f.read_text(errors="replace").splitlines())
            if STARTS.search(code):
                found.add(rel)
    return found


def test_every_place_that_starts_threads_is_in_the_table():
    table = set(re.findall(r'\{"[^"]+", "([^"]+)", "[^"]*"\}', TABLE.read_text()))
    assert table, "the table of thread start places is empty"
    missing = sources_starting_threads() - table
    assert not missing, f"starts threads but is not in {TABLE.name}: {sorted(missing)}"
    assert all((ROOT / f).exists() for f in table)


# (limit kind, room above what the child holds when it sets it): too little, the edge where a
# connect or its first subscribe runs short (about 60 MiB for a session of this size), plenty. A
# thread limit binds no root process, so as root the address space is what runs short.
LIMITS = [("as", room << 20) for room in (16, 56, 60, 64, 256)]


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
def test_roads_that_start_threads_raise_or_succeed_under_limits(tmp_path):
    with simulator("hand2") as hand:
        # the simulator lives outside the namespace: the direct roads run in a child of their own
        for limit in LIMITS:
            for zenoh in (False, True):
                d = tmp_path / f"{limit[0]}-{limit[1]}-{zenoh}"
                d.mkdir()
                code = (f"HAND = {hand.address!r}\nZENOH = {zenoh}\n"
                        f"DEVICE = {{'sn': {SN!r}, 'listen': ['tcp/127.0.0.1:7447'], 'multicast': True, "
                        f"'device_id': 0x2A, 'resources': [{{'path': 's', 'schema_id': 9, 'encoding': 'json', "
                        f"'access': ['sub'], 'value': ''}}]}}\n")
                if zenoh:
                    code += START
                code += ROADS.replace("out = [", f"under({limit!r})\nout = [", 1) % {"sn": SN}
                if zenoh:
                    code += "quit_device()\n"
                r, got = run_child(d, code, timeout=180, prefix=("unshare", "-n", "--") if zenoh else ())
                # no abort, no signal: the child reports and ends
                assert r.returncode == 0 and len(got) == 1, (limit, zenoh, r.returncode, r.stderr[-3000:])
                for result in got[0]:
                    assert result in ("ok", "KovaException", "skipped"), (limit, zenoh, got[0])


# A connect that raises leaves nothing connected and nothing registered: once the limit is lifted,
# the name is free, nothing is listed, and a new connect under the name succeeds and streams. The
# rooms span the edge where a direct connect runs short of address space after the client has
# registered the device (its hub runtime, log task, bridge) up to where it succeeds.
FAILED_CONNECT = r"""
import resource
with open("/proc/self/status") as f:
    held = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize")][0]
resource.setrlimit(resource.RLIMIT_AS, (held + ROOM, resource.getrlimit(resource.RLIMIT_AS)[1]))
m = SdkManager.instance()
try:
    connect(HAND, "d")
    first = "ok"
except KovaException as e:
    first = "KovaException"
except BaseException as e:
    first = "other " + type(e).__name__ + ": " + str(e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.getrlimit(resource.RLIMIT_AS)[1]))
listed = sorted(m.get_connected_devices()) if first != "ok" else []
again = outcome(lambda: type(connect(HAND, "d")).__name__) if first != "ok" else ["ok", "", ""]

def streams_imu():
    s = m.get_device("d").subscribe("imu")
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if s.recv() is not None:
            return True
        time.sleep(0.05)
    return False

streams = outcome(streams_imu)
emit([first, listed, again[:2], streams])
"""


def test_a_connect_that_fails_under_a_limit_leaves_the_name_free(tmp_path):
    firsts = []
    with simulator("hand2") as hand:
        for room in (16, 24, 32, 40, 48, 56, 64, 72, 256):
            d = tmp_path / f"room-{room}"
            d.mkdir()
            code = f"HAND = {hand.address!r}\nROOM = {room << 20}\n" + FAILED_CONNECT
            r, got = run_child(d, code, timeout=120)
            assert r.returncode == 0 and len(got) == 1, (room, r.returncode, r.stderr[-3000:])
            first, listed, again, streams = got[0]
            assert first in ("ok", "KovaException"), (room, first)
            assert listed == [], (room, listed)
            assert again[0] == "ok", (room, again, r.stderr[-2000:])
            assert streams == ["ok", "bool", True], (room, streams)
            firsts.append(first)
    # the table reaches both sides of the edge
    assert "KovaException" in firsts and firsts[-1] == "ok", firsts


# A Zenoh connect by serial number whose runtime cannot start fails as short of threads, not as a
# device that is not there; once the limit is lifted the next connect succeeds. The rooms are those
# where the connect's own runtime is what runs short.
ZENOH_SHORT = r"""
import resource
with open("/proc/self/status") as f:
    held = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize")][0]
resource.setrlimit(resource.RLIMIT_AS, (held + ROOM, resource.getrlimit(resource.RLIMIT_AS)[1]))
first = outcome(lambda: SdkManager.instance().connect(sn=%(sn)r, device_name="z") and None)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.getrlimit(resource.RLIMIT_AS)[1]))
again = outcome(lambda: connect_zenoh(%(sn)r, "z") and None)
emit([first, again])
quit_device()
"""


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
def test_a_zenoh_connect_short_of_threads_says_so(tmp_path):
    for room in (8, 16):
        d = tmp_path / f"room-{room}"
        d.mkdir()
        code = (f"ROOM = {room << 20}\n"
                f"DEVICE = {{'sn': {SN!r}, 'listen': ['tcp/127.0.0.1:7447'], 'multicast': True, "
                f"'device_id': 0x2A, 'resources': []}}\n" + START + ZENOH_SHORT % {"sn": SN})
        r, got = run_child(d, code, timeout=180, prefix=("unshare", "-n", "--"))
        assert r.returncode == 0 and len(got) == 1, (room, r.returncode, r.stderr[-3000:])
        first, again = got[0]
        assert first[:2] == ["raise", "KovaException"] and "cannot start a thread" in first[2], (room, first)
        assert again == ["ok", "NoneType", None], (room, again)
