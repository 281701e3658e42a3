"""Every awaitable of the binding ends, with its result or an exception, when memory runs out on
the way to the event loop: each one of the table in sdk-python/src/subscription/bridge.hpp is
awaited in a child of its own whose address space is limited to what it holds plus a room of 0 to
1 MiB. The verdict is that the await ends (a result or any exception) before a generous bound:
an outcome dropped on its way leaves the future pending. A file that sends outcomes to Python and
is missing from the table fails here."""
import concurrent.futures
import contextlib
import re

import pytest

from read_support import ROOT, run_child, simulator

TABLE = ROOT / "sdk-python" / "src" / "subscription" / "bridge.hpp"
BRIDGE = {"sdk-python/src/subscription/bridge.cpp", "sdk-python/src/subscription/bridge.hpp",
          "sdk-python/src/recording/awaitable.cpp", "sdk-python/src/recording/awaitable.hpp"}
CROSSES = re.compile(r"\b(settle|settle_now|settle_on_loop|settle_value_on_loop|done_future|run_with_gil|"
                     r"new_pending_future|new_loop_future|spawn_awaitable)\s*\(")


def table():
    return re.findall(r'\{"([^"]+)", "([^"]+)",', TABLE.read_text().split("kOutcomeCrossings[]", 1)[1])


def test_every_place_an_outcome_crosses_to_python_is_in_the_table():
    rows = table()
    assert rows
    files = {f for _, f in rows}
    found = set()
    for f in (ROOT / "sdk-python" / "src").rglob("*.[ch]pp"):
        rel = str(f.relative_to(ROOT))
        code = "\n".join(line.split("//")[0] for line in f.read_text().splitlines())
        if rel not in BRIDGE and CROSSES.search(code):
            found.add(rel)
    assert found - files == set(), f"outcomes cross to Python there, not in {TABLE.name}: {sorted(found - files)}"
    assert files <= found, sorted(files - found)
    assert set(AWAITED) == {a for a, _ in rows}, "every awaitable of the table is awaited here"


# Made before the limit (`setup`, in an async function), awaited under it (`awaited`).
AWAITED = {
    "TopicRecorder.start": ("", "rec.start('limited.mcap')"),
    "RecordingHandle.stop": ("handle = await rec.start('limited.mcap')", "handle.stop()"),
    "RecordingHandle.pause": ("handle = await rec.start('limited.mcap')", "handle.pause()"),
    "RecordingHandle.resume": ("handle = await rec.start('limited.mcap')\nawait handle.pause()", "handle.resume()"),
    "status stream __anext__": ("handle = await rec.start('limited.mcap')\ns = handle.subscribe_status()",
                                "s.__anext__()"),
    "metrics stream __anext__": ("handle = await rec.start('limited.mcap')\ns = handle.subscribe_metrics()",
                                 "s.__anext__()"),
    # Ended by the stop: its next item is the end of the stream.
    "alert stream __anext__": ("handle = await rec.start('limited.mcap')\ns = handle.subscribe_alerts()\n"
                               "await handle.stop()", "s.__anext__()"),
    "Publisher.send_async": ("p = h.publish('joint_command')\n"
                             "v = kova_sdk.JointCommandFrame(1, [kova_sdk.JointCommand(0.0, 0.0, 0.0)] * 20)",
                             "p.send_async(v)"),
    "Subscription.recv_async": ("", "sub.recv_async()"),
    "KovaGlove.calibrate": ("", "g.calibrate(timeout_s=1.0)"),
}
# Room above what the child holds, KiB; None: no limit, where each gives its plain outcome.
ROOMS_KIB = (None, 0, 16, 64, 256, 1024)
# StopAsyncIteration (the stream ended by the stop); a calibration the simulator's glove cannot
# complete within its time-out: each with or without a limit.
ENDS_BY_RAISING = {"alert stream __anext__", "KovaGlove.calibrate"}
# Still open: under a few tens of KiB of room the recording's metrics may stop coming while the
# stream stays open, so its next item never comes (no outcome is dropped on the way to the loop).
OPEN = {"metrics stream __anext__"}
BOUND_S = 30  # far past what any of these takes with memory to spare

CHILD = r"""
import resource, textwrap
from kova_sdk import TopicRecorder
h = connect(HAND, 'h')
g = connect(GLOVE, 'g')
sub = h.subscribe('imu')
rec = TopicRecorder()
rec.record(h.subscribe('imu'))

def limit(room):
    if room is None:
        return
    with open('/proc/self/status') as f:
        held = [int(l.split()[1]) * 1024 for l in f if l.startswith('VmSize')][0]
    resource.setrlimit(resource.RLIMIT_AS, (held + room, resource.getrlimit(resource.RLIMIT_AS)[1]))

def lift():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.getrlimit(resource.RLIMIT_AS)[1]))

ns = {}
exec('async def setup():\n' + textwrap.indent(SETUP or 'pass', '    ') + '\n    return locals()', globals(), ns)

async def main():
    globals().update(await ns['setup']())
    limit(ROOM)
    try:
        await asyncio.wait_for(eval(AWAITED), BOUND)
        got = 'result'
    except asyncio.TimeoutError:
        got = 'pending'
    except BaseException as e:
        got = 'raised'
    lift()
    return got

try:
    got = asyncio.run(main())
except BaseException as e:
    lift()
    got = 'raised'
emit(got)
"""


@pytest.fixture(scope="module")
def devices():
    with simulator("hand2") as hand, simulator("glove") as glove:
        yield hand, glove


def _await_in_child(tmp_path, hand, glove, name, room):
    setup, awaited = AWAITED[name]
    d = tmp_path / f"{re.sub(r'[^a-z]+', '-', name.lower())}-{room}"
    d.mkdir()
    code = (f"HAND = {hand.address!r}\nGLOVE = {glove.address!r}\nSETUP = {setup!r}\nAWAITED = {awaited!r}\n"
            f"ROOM = {None if room is None else room << 10}\nBOUND = {BOUND_S}\n" + CHILD)
    r, got = run_child(d, code, timeout=BOUND_S + 90, env={"KOVA_LOG": "error"})
    return r, got


@pytest.mark.parametrize("name", [pytest.param(n, marks=pytest.mark.xfail(reason="metrics stop under the limit "
                                                                        "with the stream open", strict=False))
                                  if n in OPEN else n for n in AWAITED])
def test_awaitable_ends_under_an_address_space_limit(name, tmp_path, devices):
    hand, glove = devices
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        runs = {room: pool.submit(_await_in_child, tmp_path, hand, glove, name, room) for room in ROOMS_KIB}
        table = {room: f.result() for room, f in runs.items()}
    verdicts = {}
    for room, (r, got) in table.items():
        # The child reports, whatever ran short: no abort, no hang.
        assert r.returncode == 0 and len(got) == 1, (name, room, r.returncode, r.stderr[-3000:])
        verdicts[room] = got[0]
    print(name, verdicts)
    assert verdicts.pop(None) == ("raised" if name in ENDS_BY_RAISING else "result"), (name, verdicts)
    assert all(v in ("result", "raised") for v in verdicts.values()), (name, verdicts)
