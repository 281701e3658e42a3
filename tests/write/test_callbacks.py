"""Callback subscriptions on the simulated second-generation hand."""
import concurrent.futures
import contextlib
import os
import re
import subprocess
import sys
import textwrap

from read_support import PRELUDE, run_ok, simulator

def with_hand(address, body):
    return HAND % (address,) + textwrap.dedent(body)


HAND = """
hand = connect(%r)
def wait_for(cond, limit=10.0):
    end = time.monotonic() + limit
    while not cond() and time.monotonic() < end:
        time.sleep(0.01)
    return cond()
"""


def test_samples_counted_and_raising_callback_keeps_receiving(hand2_sim, tmp_path):
    [got] = run_ok(tmp_path, with_hand(hand2_sim.address, """
        seen = []
        sub = hand.imu().subscribe_with_callback(lambda v: seen.append(type(v).__name__))
        fresh = repr(sub)
        ok = wait_for(lambda: len(seen) >= 30)
        sub.close()
        closed_at = len(seen)
        time.sleep(0.1)
        out = {"ok": ok, "fresh": fresh, "dtype": sub.dtype, "types": sorted(set(seen)),
               "count_matches": sub.received_count == closed_at, "no_more": len(seen) == closed_at,
               "active": sub.is_active, "repr": repr(sub).split(",")[:2], "close again": outcome(sub.close)}
        calls = []
        def bad(v):
            calls.append(1)
            raise ValueError("no")
        with hand.imu().subscribe_with_callback(bad) as s2:
            wait_for(lambda: len(calls) >= 10)
        out["raising"] = [len(calls) >= 10, s2.error_count, s2.received_count >= 10, s2.is_active]
        emit(out)
    """))
    assert got["ok"] and got["count_matches"] and got["no_more"]
    # The hand streams at once: a sample may already have been delivered when repr runs.
    assert re.fullmatch(r"CallbackSubscription\(dtype='ImuData', active=true, received=\d+, errors=0\)", got["fresh"])
    assert got["dtype"] == "ImuData" and got["types"] == ["ImuData"]
    assert got["active"] is False
    assert got["repr"] == ["CallbackSubscription(dtype='ImuData'", " active=false"]
    assert got["close again"] == ["ok", "NoneType", None]
    assert got["raising"] == [True, 0, True, False]


def test_queued_samples_are_called_back_in_order_and_close_inside_stops_at_once(hand2_sim, tmp_path):
    # The first call holds the thread until a backlog is queued behind it; the calls that follow
    # take the backlog in order, and closing inside the fifth call leaves the rest of it uncalled.
    [got] = run_ok(tmp_path, with_hand(hand2_sim.address, """
        import threading
        release = threading.Event()
        seqs = []
        holder = {}
        def cb(v):
            seqs.append(v.header.seq)
            if len(seqs) == 1:
                release.wait(30)
            if len(seqs) == 5:
                holder["sub"].close()
        holder["sub"] = sub = hand.imu().subscribe_with_callback(cb)
        probe = hand.imu().subscribe()
        def probe_count(n):
            got = 0
            end = time.monotonic() + 20
            while got < n and time.monotonic() < end:
                if probe.recv() is not None:
                    got += 1
                else:
                    time.sleep(0.001)
            return got
        started = wait_for(lambda: len(seqs) == 1)
        queued = probe_count(20)  # these are queued for the held callback too
        release.set()
        wait_for(lambda: not sub.is_active)
        later = probe_count(20)  # time for more calls, were they still made
        emit({"started": started, "queued": queued, "later": later, "seqs": seqs})
    """))
    assert got["started"] and got["queued"] == 20 and got["later"] == 20
    seqs = got["seqs"]
    assert len(seqs) == 5
    assert seqs == list(range(seqs[0], seqs[0] + 5))


def test_disconnect_ends_the_loop_with_one_error(hand2_sim, tmp_path):
    [got] = run_ok(tmp_path, with_hand(hand2_sim.address, """
        errors = []
        sub = hand.imu().subscribe_with_callback(lambda v: None, on_error=errors.append)
        wait_for(lambda: sub.received_count > 3)
        hand.disconnect()
        wait_for(lambda: not sub.is_active)
        time.sleep(0.1)
        emit({"active": sub.is_active, "errors": sub.error_count, "on_error": errors})
        sub.close()
    """))
    assert got == {"active": False, "errors": 1, "on_error": ["Device disconnected"]}


def test_close_from_inside_the_callback_and_blocking_send_refused(hand2_sim, writes_sim, tmp_path):
    [got] = run_ok(tmp_path, with_hand(hand2_sim.address, """
        other = connect(%r, name="writes")
        pub = other.publish("p/u8")  # a direct stream
        out = {}
        holder = {}
        def cb(v):
            if "send" not in out:
                out["send"] = outcome(lambda: pub.send(7))
                holder["sub"].close()
                out["closed inside"] = True
        holder["sub"] = sub = hand.imu().subscribe_with_callback(cb)
        wait_for(lambda: "closed inside" in out)
        wait_for(lambda: not sub.is_active)
        out["active"] = sub.is_active
        out["close outside"] = outcome(sub.close)
        out["send outside"] = outcome(lambda: pub.send(8))
        emit(out)
    """ % (writes_sim.address,)))
    assert got["closed inside"] is True
    assert got["active"] is False
    assert got["close outside"] == got["send outside"] == ["ok", "NoneType", None]
    assert got["send"] == ["raise", "KovaException", "Internal error: Sync API not supported in current-thread "
                           "runtime. Please use async API instead."]


def test_callback_thread_keeps_one_python_thread_state_until_it_ends(hand2_sim, tmp_path):
    # Thread-local data lives in the thread's Python state: it survives from one callback to the
    # next only when the state is kept, and is dropped when the thread ends.
    [got] = run_ok(tmp_path, with_hand(hand2_sim.address, """
        import gc, threading, weakref
        local = threading.local()
        class Token:
            pass
        counts, tokens = [], []
        def cb(v):
            if not hasattr(local, "token"):
                local.token = Token()
                tokens.append(weakref.ref(local.token))
            local.n = getattr(local, "n", 0) + 1
            counts.append(local.n)
        sub = hand.imu().subscribe_with_callback(cb)
        wait_for(lambda: len(counts) >= 20)
        sub.close()
        gc.collect()
        emit({"counts": counts[:20], "tokens": len(tokens), "freed": [t() is None for t in tokens]})
    """))
    assert got == {"counts": list(range(1, 21)), "tokens": 1, "freed": [True]}


def test_close_ends_a_receive_pending_on_a_silent_topic(tmp_path):
    # the IMU sends its first sample and then stays silent
    with simulator("hand2", "--rate", "imu=0.001") as sim:
        [got] = run_ok(tmp_path, with_hand(sim.address, """
            seen = []
            sub = hand.imu().subscribe_with_callback(seen.append)
            wait_for(lambda: len(seen) == 1)
            time.sleep(0.2)
            t = time.monotonic()
            sub.close()
            emit({"took": time.monotonic() - t, "seen": len(seen), "received": sub.received_count,
                  "active": sub.is_active})
        """), timeout=60)
    assert got["seen"] == got["received"] == 1
    assert got["active"] is False
    # The next sample is 1000 s away: a close that waited for it would not return for minutes.
    assert got["took"] < 20.0


def run_exit_child(address, home):
    code = PRELUDE + with_hand(address, """
        subs = [hand.imu().subscribe_with_callback(lambda v: sum(range(100))) for _ in range(2)]
        subs += [hand.tactile().subscribe_with_callback(lambda v: None) for _ in range(2)]
        wait_for(lambda: all(s.received_count > 2 for s in subs))
        print("live", flush=True)
    """)
    env = dict(os.environ, HOME=str(home), KOVA_TELEMETRY_DISABLE="1")
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=home, capture_output=True, text=True, timeout=60)


def test_interpreter_exit_with_live_callback_subscriptions(tmp_path):
    # four workers, each with a simulated hand of its own (a device serves one host session)
    with contextlib.ExitStack() as stack:
        sims = [stack.enter_context(simulator("hand2")) for _ in range(4)]

        def worker(w):
            out = []
            for i in range(w, 50, 4):
                home = tmp_path / f"h{i}"
                home.mkdir()
                out.append(run_exit_child(sims[w].address, home))
            return out

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = [r for rs in pool.map(worker, range(4)) for r in rs]
    assert len(results) == 50
    for r in results:
        assert r.returncode == 0, r.stderr[-2000:]
        assert "live" in r.stdout


STACK_PROBE = """
    import ctypes
    libc = ctypes.CDLL(None)
    libc.pthread_self.restype = ctypes.c_ulong
    libc.pthread_getattr_np.argtypes = [ctypes.c_ulong, ctypes.c_void_p]
    libc.pthread_attr_getstacksize.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
    libc.pthread_attr_destroy.argtypes = [ctypes.c_void_p]

    def stack_size():
        attr = ctypes.create_string_buffer(256)
        assert libc.pthread_getattr_np(libc.pthread_self(), attr) == 0
        size = ctypes.c_size_t()
        libc.pthread_attr_getstacksize(attr, ctypes.byref(size))
        libc.pthread_attr_destroy(attr)
        return size.value

    sizes = []
    sub = hand.imu().subscribe_with_callback(lambda v: sizes.append(stack_size()))
    wait_for(lambda: len(sizes) >= 3)
    sub.close()
    emit(sorted(set(sizes)))
"""


def test_callback_thread_stack_size(hand2_sim, tmp_path):
    # 2 MiB unless the minimum-stack variable holds a whole number of bytes; the SDK's callback path
    # (conversion and a Python callback calling into C) runs in it.
    MiB = 1 << 20
    cases = [(None, 2 * MiB), ("4194304", 4 * MiB), ("4 MiB", 2 * MiB), ("", 2 * MiB)]
    for value, want in cases:
        env = {} if value is None else {"RUST_MIN_STACK": value}
        [got] = run_ok(tmp_path, with_hand(hand2_sim.address, STACK_PROBE), env=env)
        assert len(got) == 1 and abs(got[0] - want) <= 64 * 1024, (value, got)
