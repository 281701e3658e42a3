"""Interpreter exit and fork with native work in flight: daemon threads inside calls and callback
threads inside Python at exit, Ctrl-C in the waits for a callback thread and in a retargeting loop,
and children forked after import or beside live callbacks."""
import json
import os
import textwrap
import time

import pytest

from read_support import (glove_sim, hand2_sim, interrupt_child, only_keyboard_interrupt, run_child,  # noqa: F401
                          simulator)

RUNS = 10
# A wait for a callback that is still inside Python (sleeping 60 s, or blocked for ever) takes that
# long; a wait for an awaitable or a connect that never completes takes its time-out (30 s, 60 s).
# The bounds are a tenth of that: far more than a busy machine takes to end a process or answer a
# signal, far less than any of those waits.
BOUND_S = 6.0


# A daemon thread loops on the call while the main thread simply ends: the interpreter ends the
# thread when it next takes the interpreter lock, and no native frame may turn that into an abort.
DAEMON_CALLS = {
    "RetargetSession.step": """
        import numpy as np
        from kova_sdk import RetargetSession, HandModel, Handedness
        s = RetargetSession.for_hand(HandModel.VedoZuvi2, Handedness.Right)
        pts = np.random.default_rng(1).normal(0, 0.05, (21, 3)).astype(np.float32)
        def body():
            s.step(pts)
        """,
    "resource get": """
        d = connect({address!r})
        def body():
            d.sn().get()
        """,
    "recv": """
        d = connect({address!r})
        sub = d.tactile().subscribe()
        def body():
            sub.recv()
        """,
    "callback": """
        d = connect({address!r})
        calls = []
        def busy(m):
            calls.append(sum(range(2000)))
            time.sleep(0.0005)
        sub = d.tactile().subscribe_with_callback(busy)
        def body():
            if not calls:
                time.sleep(0.01)
        """,
    # A daemon thread waits in close() or the with-exit for a callback blocked on a full queue (no
    # looping thread: body None).
    "close() of a blocked callback": """
        import queue, threading
        d = connect({address!r})
        q = queue.Queue(1)
        entered = []
        sub = d.tactile().subscribe_with_callback(lambda m: (entered.append(1), q.put(m)))
        end = time.monotonic() + 20
        while len(entered) < 2 and time.monotonic() < end:
            time.sleep(0.01)
        threading.Thread(target=sub.close, daemon=True).start()
        time.sleep(0.3)
        body = None  # the main thread ends now
        """,
    "with-exit of a blocked callback": """
        import queue, threading
        d = connect({address!r})
        q = queue.Queue(1)
        entered = []
        def leave():
            with d.tactile().subscribe_with_callback(lambda m: (entered.append(1), q.put(m))):
                while len(entered) < 2:
                    time.sleep(0.01)
        threading.Thread(target=leave, daemon=True).start()
        end = time.monotonic() + 20
        while len(entered) < 2 and time.monotonic() < end:
            time.sleep(0.01)
        time.sleep(0.3)
        body = None
        """,
    "subscribe with a callback and close()": """
        d = connect({address!r})
        def body():
            d.tactile().subscribe_with_callback(lambda m: None).close()
        """,
}


@pytest.mark.parametrize("case", list(DAEMON_CALLS))
def test_exit_with_a_daemon_thread_inside_a_call(case, tmp_path, glove_sim):
    code = textwrap.dedent(DAEMON_CALLS[case]).format(address=glove_sim.address) + textwrap.dedent("""
        import threading
        done = [0]
        exiting = []
        def loop():
            while True:
                try:
                    body()
                except Exception as e:
                    # The exit's clean-up disconnects the device under a call that is still running.
                    if exiting and type(e).__name__ == "KovaException" and "disconnected" in str(e):
                        return
                    raise
                done[0] += 1
        if body:
            threading.Thread(target=loop, daemon=True).start()
        end = time.monotonic() + 30
        while body and done[0] < 3 and time.monotonic() < end:
            time.sleep(0.005)
        emit(not body or done[0] >= 3)
        exiting.append(1)
        """)
    for run in range(RUNS):
        r, results = run_child(tmp_path, code, timeout=90)
        assert (r.returncode, results) == (0, [True]), (case, run, r.returncode, r.stderr[-3000:])
        for crash in ("FATAL", "FatalError", "Traceback", "terminate called"):
            assert crash not in r.stderr, (case, run, r.stderr[-3000:])


# A callback that is still inside Python when the interpreter exits: blocked on a full queue (only
# the main loop empties it), or sleeping for a minute.
BLOCKED = """
import queue
d = connect({address!r})
q = queue.Queue(1)
entered = []
sub = d.tactile().subscribe_with_callback({callback})
end = time.monotonic() + 20
while not {inside} and time.monotonic() < end:
    time.sleep(0.01)
"""
# The second call blocks on the queue the first one filled; the first one sleeps.
CALLBACKS = {"blocked on a full queue": ("lambda m: (entered.append(1), q.put(m))", "len(entered) >= 2"),
             "sleeping": ("lambda m: (entered.append(1), time.sleep(60)) if not entered else None", "entered")}


@pytest.mark.parametrize("callback", list(CALLBACKS))
def test_exit_with_a_callback_inside_python(callback, tmp_path, glove_sim):
    cb, inside = CALLBACKS[callback]
    setup = BLOCKED.format(address=glove_sim.address, callback=cb, inside=inside)
    # A normal end of the script: the exit does not wait for the callback.
    for run in range(3):
        started = time.time()
        r, results = run_child(tmp_path, setup + "emit(time.time())", timeout=60)
        ended = time.time()
        assert r.returncode == 0 and len(results) == 1, (callback, r.returncode, r.stderr[-3000:])
        assert "FATAL" not in r.stderr and "Traceback" not in r.stderr, r.stderr[-3000:]
        print(f"{callback}: process ended {ended - results[0]:.2f} s after the script's end")
        assert ended - results[0] < BOUND_S and results[0] > started
    # Ctrl-C in the main loop, and a second one during the exit.
    for again in (None, 0.3):
        took, err, _, ended = interrupt_child(tmp_path, setup, "time.sleep(30)", again=again)
        print(f"{callback}, second Ctrl-C {again}: exit {ended * 1000:.0f} ms after the last SIGINT")
        only_keyboard_interrupt(err)
        assert ended < BOUND_S, again


@pytest.mark.parametrize("callback", list(CALLBACKS))
@pytest.mark.parametrize("call", ["sub.close()", "sub.__exit__(None, None, None)"])
def test_ctrl_c_while_waiting_for_a_callback_thread(callback, call, tmp_path, glove_sim):
    cb, inside = CALLBACKS[callback]
    took, err, after, ended = interrupt_child(
        tmp_path, BLOCKED.format(address=glove_sim.address, callback=cb, inside=inside), call,
        after="emit([sub.is_active, outcome(sub.close)])")
    print(f"{call} ({callback}): KeyboardInterrupt {took * 1000:.0f} ms after SIGINT, exit {ended * 1000:.0f} ms")
    assert took < BOUND_S
    only_keyboard_interrupt(err)
    # The subscription is stopped; closing again has nothing left to wait for.
    assert after == [[False, ["ok", "NoneType", None]]]
    assert ended < BOUND_S


RETARGETER = """
import numpy as np
from kova_sdk import RetargetSession, HandModel, Handedness
s = RetargetSession.for_hand(HandModel.VedoZuvi2, Handedness.Right)
pts = np.random.default_rng(1).normal(0, 0.05, (21, 3)).astype(np.float32)
s.step(pts)
"""


def test_ctrl_c_in_a_retargeting_loop(tmp_path):
    # Most of a step runs in the optimiser's objective: the KeyboardInterrupt raised there ends the
    # loop, neither as a failed stage (the loop would go on) nor as a KovaException; the session
    # steps again afterwards.
    for run in range(4):
        took, err, after, _ = interrupt_child(tmp_path, RETARGETER, "while True: s.step(pts)",
                                              after="emit(outcome(lambda: len(s.step(pts))))")
        print(f"retargeting loop: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT")
        # A KeyboardInterrupt taken for a failed stage would leave the loop running for ever.
        assert took < BOUND_S, run
        only_keyboard_interrupt(err)
        assert after == [["ok", "int", 20]]


def test_fork_right_after_import(tmp_path, glove_sim):
    # The parent only imported the package: a forked worker connects a device of its own and every
    # awaitable completes in it (the runtime threads made at import are not the child's).
    with simulator("writes") as writes:
        r, results = run_child(tmp_path, f"""
            import multiprocessing
            from kova_sdk import TopicRecorder

            async def awaitables(out):
                g = connect({glove_sim.address!r}, "glove")
                w = connect({writes.address!r}, "writes")
                pub = w.publish("p/u32")
                rec = TopicRecorder()
                rec.record(g.subscribe("tactile"))
                steps = [
                    ("send_async", lambda: pub.send_async(7)),
                    ("calibrate", lambda: g.calibrate(timeout_s=0.2)),
                    ("recorder start", lambda: rec.start("child.mcap")),
                ]
                for name, make in steps:
                    t = time.monotonic()
                    try:
                        v = await asyncio.wait_for(make(), 30)
                        got = ["ok", type(v).__name__]
                    except BaseException as e:
                        got = ["raise", type(e).__name__, str(e)]
                    out[name] = got + [time.monotonic() - t]
                    if name == "recorder start" and got[0] == "ok":
                        summary = await asyncio.wait_for(v.stop(), 5)
                        out["recorder stop"] = summary.total_frames >= 0

            def worker(q):
                out = {{}}
                asyncio.run(awaitables(out))
                q.put(out)

            ctx = multiprocessing.get_context("fork")
            q = ctx.Queue()
            p = ctx.Process(target=worker, args=(q,))
            p.start()
            emit(q.get(timeout=60))
            p.join(10)
            emit(p.exitcode)
            """, timeout=120)
    assert r.returncode == 0 and len(results) == 2, (r.stdout[-2000:], r.stderr[-4000:])
    got, exitcode = results
    print(f"forked after import: {got}")
    assert exitcode == 0
    assert got["send_async"][:2] == ["ok", "NoneType"]
    # No user is set up in the child's home: the run's own error, not the wait's time-out.
    assert got["calibrate"][0] == "raise" and got["calibrate"][2], got["calibrate"]
    assert got["recorder start"][:1] == ["ok"] and got["recorder stop"] is True
    for name in ("send_async", "calibrate", "recorder start"):
        assert got[name][-1] < BOUND_S, name


# What the parent did with the SDK before the fork.
PARENT_BEFORE_FORK = {
    "instance() only": "SdkManager.instance()",
    "connect and disconnect_all": "connect({glove!r}, 'glove'); SdkManager.instance().disconnect_all()",
    "a device still connected": "g = connect({glove!r}, 'glove')",
}


@pytest.mark.parametrize("before", list(PARENT_BEFORE_FORK))
def test_forked_child_connects_a_device_of_its_own(before, tmp_path, glove_sim, hand2_sim):
    # Only the parent's devices are the parent's: a new connection in the child works (get,
    # subscribe, callbacks), the parent's device refuses there with the fork error.
    r, results = run_child(tmp_path, PARENT_BEFORE_FORK[before].format(glove=glove_sim.address) + f"""
import os, threading
pid = os.fork()
if pid == 0:
    out = {{}}
    t = time.monotonic()
    try:
        h = SdkManager.instance().connect(address={hand2_sim.address!r}, device_name="child",
                                          options=ConnectOptions(timeout_ms=60000, enable_bridge=False))
        out["connect"] = outcome(lambda: h.get("serial_number"))
    except BaseException as e:
        out["connect"] = ["raise", type(e).__name__, str(e)]
    out["connect took"] = time.monotonic() - t
    if out["connect"][0] == "ok":
        sub = h.tactile().subscribe()
        out["recv"] = outcome(lambda: type(sub.recv()).__name__)
        called = threading.Event()
        with h.tactile().subscribe_with_callback(lambda m: called.set()):
            out["callback"] = called.wait(10)
        out["devices"] = [name for name, _ in SdkManager.instance().get_connected_devices()]
    if "g" in globals():
        out["parent's device"] = outcome(lambda: g.sn().get())
    print("CHILD " + json.dumps(out), flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
emit([status, outcome(lambda: g.sn().get()) if "g" in globals() else None])
""", timeout=120)
    assert r.returncode == 0 and results, (r.stdout[-2000:], r.stderr[-4000:])
    [[status, parent]] = results
    [child] = [json.loads(line[6:]) for line in r.stdout.splitlines() if line.startswith("CHILD ")]
    print(f"{before}: child {child}")
    assert status == 0
    assert child["connect"] == ["ok", "str", "KOVAHAND20000001"], child
    assert child["connect took"] < BOUND_S
    assert child["recv"][0] == "ok" and child["callback"] is True
    assert child["devices"] == ["child"]
    if parent is not None:
        refused = child["parent's device"]
        assert refused[:2] == ["raise", "KovaException"] and "forked child" in refused[2]
        assert parent == ["ok", "str", "KOVAGLOVE0000001"]


def test_forked_child_logs_while_a_parent_thread_is_inside_a_log_write(tmp_path, glove_sim, hand2_sim):
    # A thread of the parent is stuck writing a log line (standard error is a full pipe) when the
    # main thread forks: the child's own log lines, and with them its connect, must not wait for
    # that thread, which the child does not have.
    r, results = run_child(tmp_path, f"""
        import fcntl, os, threading
        SdkManager.instance()
        rd, wr = os.pipe()
        os.dup2(wr, 2)
        flags = fcntl.fcntl(2, fcntl.F_GETFL)
        fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        for chunk in (b"x" * 4096, b"x"):  # to the last byte: any next line blocks
            try:
                while True:
                    os.write(2, chunk)
            except BlockingIOError:
                pass
        fcntl.fcntl(2, fcntl.F_SETFL, flags)
        parent = {{}}
        def connect_glove():
            parent["glove"] = outcome(lambda: connect({glove_sim.address!r}, "glove").sn().get())
        writer = threading.Thread(target=connect_glove)
        writer.start()
        def writing():  # a thread of ours inside write(2, ...)
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{{tid}}/syscall") as f:
                        if f.read().startswith("1 0x2 "):
                            return True
                except OSError:
                    pass
            return False
        end = time.monotonic() + 30
        while not writing() and time.monotonic() < end:
            time.sleep(0.01)
        blocked = writing()
        pid = os.fork()
        if pid == 0:
            fd = os.open("child.err", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(fd, 2)
            got = outcome(lambda: connect({hand2_sim.address!r}, "child").get("serial_number"))
            with open("child.json", "w") as f:
                json.dump(got, f)
            os._exit(0)
        end = time.monotonic() + 30
        while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < end:
            time.sleep(0.05)
        hung = not done[0]
        if hung:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        drain = threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(rd, 65536), b"")], daemon=True)
        drain.start()
        writer.join(30)
        child = json.load(open("child.json")) if os.path.exists("child.json") else None
        emit({{"blocked": blocked, "hung": hung, "child": child, "parent": parent.get("glove")}})
        os._exit(0)
        """, timeout=120)
    assert r.returncode == 0 and results, (r.stdout[-2000:], r.stderr[-4000:])
    [got] = results
    assert got["blocked"], got
    assert not got["hung"], got
    assert got["child"] == ["ok", "str", "KOVAHAND20000001"], got
    assert got["parent"] == ["ok", "str", "KOVAGLOVE0000001"], got


def test_forked_children_beside_live_callbacks(tmp_path, hand2_sim):
    # Callback threads of the parent are busy taking the interpreter lock at every fork; an idle
    # child's normal exit waits for none of them.
    r, results = run_child(tmp_path, f"""
        import os
        h = connect({hand2_sim.address!r}, "hand")
        counts = [0, 0]
        def imu(m):
            counts[0] += 1
            sum(range(300))
        def tactile(m):
            counts[1] += 1
        subs = [h.imu().subscribe_with_callback(imu), h.tactile().subscribe_with_callback(tactile)]
        end = time.monotonic() + 20
        while not all(counts) and time.monotonic() < end:
            time.sleep(0.01)
        took, statuses = [], []
        for _ in range({RUNS}):
            sum(range(200000))  # busy: callback threads queue for the interpreter lock
            start = time.monotonic()
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            while not (done := os.waitpid(pid, os.WNOHANG))[0]:
                if time.monotonic() - start > 10:
                    os.kill(pid, 9)
                    done = os.waitpid(pid, 0)
                    break
                time.sleep(0.005)
            took.append(time.monotonic() - start)
            statuses.append(done[1])
        emit({{"took": took, "statuses": statuses, "alive": [s.is_active for s in subs]}})
        """, timeout=180)
    assert r.returncode == 0 and results, (r.stdout[-2000:], r.stderr[-4000:])
    [got] = results
    print("forked children ended after", [f"{t:.2f}" for t in got["took"]])
    # Each child ended by itself, not killed stuck on a lock a parent's thread held at the fork.
    assert got["statuses"] == [0] * RUNS
    # An exit that waited for the parent's callback threads would take seconds; a child's own exit
    # takes 0.05 s on idle cores and under 0.4 s on two cores shared with a dozen busy loops.
    assert max(got["took"]) < 3.0
    assert got["alive"] == [True, True]


def _finished_recording(path):
    """A recording finished by an exit: the independent reader takes it whole, every CRC checked."""
    from mcap.reader import make_reader

    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        summary = reader.get_summary()
        messages = sum(1 for _ in reader.iter_messages(log_time_order=False))
    assert summary is not None and summary.statistics is not None, path
    assert summary.statistics.message_count == messages, path
    return messages


def test_forked_child_finishes_its_own_recordings_at_exit(tmp_path, glove_sim, hand2_sim):
    # Parent and child each record a device of their own from a thread that never stops its
    # recording (the handle outlives the interpreter's clean-up): each exit finishes its own
    # process's file, and the child's leaves the parent's recording running.
    r, results = run_child(tmp_path, f"""
        import os, threading
        from kova_sdk import TopicRecorder

        def record(address, name, path):
            d = connect(address, name)
            def keep():
                rec = TopicRecorder(chunk_size=1024)
                rec.record(d.tactile().subscribe())
                async def start():
                    return await rec.start(path)
                handle = asyncio.run(start())
                while True:
                    time.sleep(1)
            threading.Thread(target=keep, daemon=True).start()
            end = time.monotonic() + 20
            while (not os.path.exists(path) or os.path.getsize(path) < 4096) and time.monotonic() < end:
                time.sleep(0.01)
            return d

        parent = record({glove_sim.address!r}, "glove", "parent.mcap")
        pid = os.fork()
        if pid == 0:
            child = record({hand2_sim.address!r}, "hand", "child.mcap")
            sys.exit(0)
        start = time.monotonic()
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() - start > 30:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)
        size = os.path.getsize("parent.mcap")
        end = time.monotonic() + 20
        while os.path.getsize("parent.mcap") <= size and time.monotonic() < end:
            time.sleep(0.01)
        emit({{"child exit": time.monotonic() - start, "parent grew": os.path.getsize("parent.mcap") > size}})
        """, timeout=120)
    assert r.returncode == 0 and results, (r.stdout[-2000:], r.stderr[-4000:])
    [got] = results
    print(f"child recording and exit {got['child exit']:.2f} s; parent and child messages:",
          [_finished_recording(tmp_path / n) for n in ("parent.mcap", "child.mcap")])
    assert got["parent grew"]
    assert _finished_recording(tmp_path / "child.mcap") > 0
    assert _finished_recording(tmp_path / "parent.mcap") > 0


def test_a_forked_child_holds_no_lock_on_the_parents_recording(tmp_path, glove_sim, hand2_sim):
    # The lock on a recording's file is the recording's: a child forked while it runs (a plain fork,
    # a pool worker) neither keeps the file locked once the parent has stopped nor is refused it
    # then. While the parent records into it, the child is refused it, as any other process is.
    r, results = run_child(tmp_path, f"""
        import multiprocessing, os, shutil
        from kova_sdk import TopicRecorder

        def attempt(rec, path):
            # Starts, records briefly and stops: the frames, or the error's text.
            async def run():
                h = await rec.start(path)
                await asyncio.sleep(0.2)
                return (await h.stop()).total_frames
            try:
                return asyncio.run(run())
            except KovaException as e:
                return str(e)

        def start(rec, path):
            async def run():
                return await rec.start(path)
            h = asyncio.run(run())
            while os.path.getsize(path) < 4096:
                time.sleep(0.01)
            return h

        def stop(h):
            async def run():
                return (await h.stop()).total_frames
            return asyncio.run(run())

        def own_recorder(address, name):
            rec = TopicRecorder()
            rec.record(connect(address, name).tactile().subscribe())
            return rec

        def pool_worker(address):
            return attempt(own_recorder(address, "worker"), "worker.mcap")

        rec = own_recorder({glove_sim.address!r}, "glove")
        out = {{}}
        handle = start(rec, "forked.mcap")
        to_child, from_parent = os.pipe()
        to_parent, from_child = os.pipe()
        pid = os.fork()
        if pid == 0:
            child = {{}}
            crec = own_recorder({hand2_sim.address!r}, "child")
            child["while the parent records"] = attempt(crec, "forked.mcap")
            os.write(from_child, b"1")
            os.read(to_child, 1)  # the parent has stopped and recorded the file again
            child["once the parent stopped"] = attempt(crec, "forked.mcap")
            print("CHILD " + json.dumps(child), flush=True)
            os._exit(0)
        os.read(to_parent, 1)
        out["stop"] = stop(handle)
        out["again in the parent"] = attempt(rec, "forked.mcap")
        shutil.copy("forked.mcap", "parent-again.mcap")
        os.write(from_parent, b"1")
        os.waitpid(pid, 0)

        handle = start(rec, "pooled.mcap")
        with multiprocessing.get_context("fork").Pool(1) as pool:
            out["worker"] = pool.apply(pool_worker, ({hand2_sim.address!r},))
            out["pool: stop"] = stop(handle)
            out["pool: again in the parent"] = attempt(rec, "pooled.mcap")  # the worker still lives
        emit(out)
        """, timeout=120)
    assert r.returncode == 0 and results, (r.stdout[-2000:], r.stderr[-4000:])
    [got] = results
    [child] = [json.loads(line[6:]) for line in r.stdout.splitlines() if line.startswith("CHILD ")]
    print(f"parent {got}, child {child}")
    assert child["while the parent records"] == "already recording"
    for row, frames in [("stop", got["stop"]), ("again in the parent", got["again in the parent"]),
                        ("child once the parent stopped", child["once the parent stopped"]),
                        ("pool worker", got["worker"]), ("pool: stop", got["pool: stop"]),
                        ("pool: again in the parent", got["pool: again in the parent"])]:
        assert isinstance(frames, int) and frames > 0, (row, frames)
    assert _finished_recording(tmp_path / "parent-again.mcap") == got["again in the parent"]
    assert _finished_recording(tmp_path / "forked.mcap") == child["once the parent stopped"]
    assert _finished_recording(tmp_path / "worker.mcap") == got["worker"]
    assert _finished_recording(tmp_path / "pooled.mcap") == got["pool: again in the parent"]


GLOVE_TOPICS = ["tactile", "tactile_zones", "imu_raw/palm", "imu_raw/thumb", "imu_raw/index", "imu_raw/middle",
                "imu_raw/ring", "imu_raw/pinky"]


def test_program_ending_without_stop_leaves_whole_recordings(tmp_path, glove_sim):
    # main() returns without stop() (the end of asyncio.run drops the handles) while callbacks and a
    # busy thread run: every file, in each compression and chunk size, is finished before the
    # process ends.
    names = [f"{c}-{s >> 20}.mcap" for c in ("none", "lz4", "zstd") for s in (4 << 20, 64 << 20)]
    r, results = run_child(tmp_path, f"""
        import threading
        from kova_sdk import TopicRecorder
        g = connect({glove_sim.address!r}, "glove")
        calls = []
        subs = [g.tactile().subscribe_with_callback(lambda m: calls.append(sum(range(300)))),
                g.imu_palm().subscribe_with_callback(lambda m: calls.append(1))]

        def busy():
            while True:
                sum(range(5000))
                time.sleep(0.001)
        threading.Thread(target=busy, daemon=True).start()

        async def main():
            handles = []
            for name in {names!r}:
                compression, size = name[:-5].split("-")
                rec = TopicRecorder(compression=compression, chunk_size=int(size) << 20)
                for t in {GLOVE_TOPICS!r}:
                    rec.record(g.subscribe(t))
                handles.append(await rec.start(name))
            await asyncio.sleep(2)
            emit(len(calls) > 0)

        asyncio.run(main())
        """, timeout=120)
    assert r.returncode == 0 and results == [True], (r.stdout[-2000:], r.stderr[-4000:])
    counts = {n: _finished_recording(tmp_path / n) for n in names}
    print(f"messages per file: {counts}")
    assert all(n > 0 for n in counts.values()), counts


RECORDING_WORKER = """
import asyncio
{top_import}

def record_and_return(address, path):
    # Starts a recording and returns without stopping it.
    from kova_sdk import ConnectOptions, SdkManager, TopicRecorder
    d = SdkManager.instance().connect(address=address, device_name="glove",
                                      options=ConnectOptions(enable_bridge=False))
    rec = TopicRecorder()
    rec.record(d.imu_palm().subscribe())
    async def run():
        global handle
        handle = await asyncio.wait_for(rec.start(path), 10)
        await asyncio.sleep(0.5)
    asyncio.run(run())
"""


def test_multiprocessing_child_finishes_its_recordings_when_its_target_returns(tmp_path, glove_sim):
    # A fork or forkserver child ends with os._exit, past atexit: its recordings are still finished,
    # whether the package came from the parent, the child's unpickling or the target itself.
    cases = {
        "fork": ("fork", "import kova_sdk", False),
        "fork after the parent set the SDK up": ("fork", "import kova_sdk", True),
        "forkserver": ("forkserver", "import kova_sdk", False),
        "forkserver, imported by the target": ("forkserver", "", False),
    }
    for i, (_, top, _) in enumerate(cases.values()):
        (tmp_path / f"worker{i}.py").write_text(RECORDING_WORKER.format(top_import=top))
    r, results = run_child(tmp_path, f"""
        import importlib, multiprocessing
        sys.path.insert(0, ".")
        cases = {list(cases.values())!r}
        out = []
        for i, (method, _, parent_sets_up) in enumerate(cases):
            if parent_sets_up:
                SdkManager.instance()  # its exit hooks are the parent's
            worker = importlib.import_module(f"worker{{i}}")
            p = multiprocessing.get_context(method).Process(target=worker.record_and_return,
                                                            args=({glove_sim.address!r}, f"child{{i}}.mcap"))
            p.start()
            p.join(60)
            out.append(p.exitcode)
        emit(out)
        """, timeout=180)
    assert r.returncode == 0 and results, (r.stdout[-2000:], r.stderr[-4000:])
    [exits] = results
    assert exits == [0] * len(cases), r.stderr[-4000:]
    for i, name in enumerate(cases):
        assert _finished_recording(tmp_path / f"child{i}.mcap") > 0, name
