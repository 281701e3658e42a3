"""The manager's frame-transform accessors: global topics merged over every glove that computes them."""
import contextlib
import json

from read_support import run_ok, simulator


def test_tf_accessors_without_devices(tmp_path):
    [got] = run_ok(tmp_path, """
        from kova_sdk import TfResource, TfStaticResource
        m = SdkManager.instance()
        out = {}
        for name, cls in [("tf", TfResource), ("tf_static", TfStaticResource)]:
            r = getattr(m, name)()
            out[name] = {"type": type(r) is cls, "fresh": getattr(m, name)() is not r,
                         "equal": r == getattr(m, name)(), "same": r == r,
                         "class_doc": cls.__doc__, "method_doc": getattr(SdkManager, name).__doc__,
                         "sub_doc": cls.subscribe.__doc__,
                         "members": sorted(k for k in vars(cls) if not k.startswith("__")),
                         "new": outcome(lambda: cls()),
                         "subscribe": outcome(r.subscribe),
                         "callback": outcome(lambda: r.subscribe_with_callback(print)),
                         "no_callback": outcome(lambda: r.subscribe_with_callback())}
        emit(out)
        """)
    for name, doc in [("tf", "Dynamic coordinate transforms"), ("tf_static", "Static coordinate transforms")]:
        g = got[name]
        assert g["type"] and g["fresh"] and g["same"] and not g["equal"]
        assert g["class_doc"] == doc
        assert g["method_doc"] == f"{doc}\uff08\u5168\u5c40\u8bdd\u9898\uff09"
        assert g["new"][:2] == ["raise", "TypeError"]
        assert {"subscribe", "subscribe_with_callback"} <= set(g["members"])
        assert g["subscribe"] == g["callback"] == ["raise", "KovaException", f"Path not found: {name}"]
        assert g["no_callback"][:2] == ["raise", "TypeError"]


def test_tf_merges_two_gloves(tmp_path):
    with contextlib.ExitStack() as stack:
        left = stack.enter_context(simulator("glove", "--side", "left", "--serial-number", "KOVAGLOVE000000L"))
        right = stack.enter_context(simulator("glove", "--side", "right", "--serial-number", "KOVAGLOVE000000R"))
        [got] = run_ok(tmp_path, f"""
            m = SdkManager.instance()
            connect("{left.address}", "left")
            connect("{right.address}", "right")
            a, b = m.tf().subscribe(), m.tf().subscribe()
            st = m.tf_static().subscribe()
            got_cb = []
            cb = m.tf().subscribe_with_callback(lambda v: got_cb.append(type(v).__name__), on_error=None)
            def drain(sub, until, want):
                seen = []
                while time.monotonic() < until and len(seen) < want:
                    v = sub.recv()
                    if v is None:
                        time.sleep(0.01)
                        continue
                    seen.append(v)
                return seen
            end = time.monotonic() + 8
            sa = drain(a, end, 200)
            sb = drain(b, end, len(sa))
            ss = drain(st, time.monotonic() + 4, 2)
            cb.close()
            def kids(samples):
                return [[(t.parent_frame_id, t.child_frame_id) for t in s.transforms] for s in samples]
            emit({{"a": kids(sa), "b": len(sb), "static": [len(s.transforms) for s in ss],
                   "types": sorted({{type(s).__name__ for s in sa + ss}}),
                   "meta": [[s.dtype, s.stream_id] for s in (a, b, st)], "repr": repr(a),
                   "callback": [cb.dtype, len(got_cb) > 0, sorted(set(got_cb))]}})
            """, timeout=180)
    assert got["types"] == ["FrameTransforms"]
    assert got["meta"] == [["FrameTransforms", 0]] * 3
    sides = []
    for kids in got["a"]:
        assert len(kids) == 1 and kids[0][0] == "waist", kids
        sides.append(kids[0][1])
    assert set(sides) == {"l_wrist", "r_wrist"}
    # Interleaved in arrival order, not one glove's stream after the other's.
    switches = sum(1 for x, y in zip(sides, sides[1:]) if x != y)
    assert switches >= 4, sides
    assert got["b"] >= len(got["a"]) // 2  # a second subscription on the same topic receives too
    assert got["static"] and all(n > 0 for n in got["static"])
    assert got["callback"] == ["FrameTransforms", True, ["FrameTransforms"]]


def test_tf_recording_and_subscriber_keep_the_connected_glove_while_the_other_leaves_and_returns(tmp_path):
    """A glove leaving, a later subscriber coming and going, the glove returning: the first subscriber
    and a recording of tf keep every sample of the connected gloves; once no glove is left, the
    recording's metrics show the channel offline, as for any channel that falls silent (a device
    channel recorded beside it keeps the recording going)."""
    from mcap.reader import make_reader

    with contextlib.ExitStack() as stack:
        gloves = {side: stack.enter_context(simulator("glove", "--side", side, "--serial-number", sn, "--rate", "imu_raw/palm=10"))
                  for side, sn in (("left", "KOVJ0000TFREC001"), ("right", "KOVK0000TFREC002"))}
        other = stack.enter_context(simulator("example"))
        [got] = run_ok(tmp_path, f"""
            m = SdkManager.instance()
            for side, addr in (("left", "{gloves['left'].address}"), ("right", "{gloves['right'].address}")):
                connect(addr, side)
            s1 = m.tf().subscribe()
            rec = kova_sdk.TopicRecorder()
            rec.record(m.tf().subscribe())
            rec.record(connect("{other.address}", "other").subscribe("test_sub"))
            seen, marks = [], {{}}
            def drain(secs):
                end = time.monotonic() + secs
                while time.monotonic() < end:
                    v = s1.recv()
                    if v is None:
                        time.sleep(0.005)
                        continue
                    t = v.transforms[0]
                    seen.append([t.child_frame_id, t.timestamp_us])
            async def main():
                handle = await rec.start("tf.mcap")
                metrics = handle.subscribe_metrics()
                drain(2.0)
                marks["gone"] = seen[-1][1]
                m.disconnect("right")
                drain(1.0)
                later = m.tf().subscribe()
                drain(1.0)
                later.close()
                drain(0.5)
                connect("{gloves['right'].address}", "right")
                marks["back"] = seen[-1][1]
                drain(3.0)
                m.disconnect("left")
                m.disconnect("right")
                end = time.monotonic() + 10
                online = None
                while time.monotonic() < end:
                    q = await asyncio.wait_for(metrics.__anext__(), 5)
                    online = sorted([c.channel_name, c.is_online] for c in q.channels)
                    if [False, True] == [o for _, o in online]:
                        break
                await handle.stop()
                return online
            online = asyncio.run(main())
            emit({{"seen": seen, "marks": marks, "online": online}})
            """, timeout=180)
    with open(tmp_path / "tf.mcap", "rb") as f:
        recorded = []
        for _, channel, message in make_reader(f, validate_crcs=True).iter_messages(log_time_order=False):
            if channel.topic.endswith("tf"):
                t = json.loads(message.data)["transforms"][0]
                recorded.append([t["child_frame_id"], t["timestamp_us"]])
    seen, marks = got["seen"], got["marks"]
    # The recording holds every sample the subscriber got, and the subscriber never saw the end.
    first = min(ts for _, ts in recorded)
    kept = {tuple(x) for x in recorded}
    assert [x for x in seen if x[1] >= first + 300_000 and tuple(x) not in kept] == []

    def longest_gap(frame, lo, hi):
        stamps = sorted(ts for f, ts in recorded if f == frame and lo <= ts <= hi)
        assert stamps, (frame, lo, hi)
        return max((b - a for a, b in zip(stamps, stamps[1:])), default=0) / 1e6, len(stamps)

    last = max(ts for _, ts in recorded)
    # The left glove throughout (10 Hz: no pause over two periods); the right one until it left and
    # again once it is back.
    assert longest_gap("l_wrist", first, last)[0] <= 0.2
    assert longest_gap("r_wrist", first, marks["gone"])[0] <= 0.2
    again = min(ts for f, ts in recorded if f == "r_wrist" and ts > marks["back"])
    assert (again - marks["back"]) / 1e6 < 1.5
    gap, n = longest_gap("r_wrist", again, last)
    assert gap <= 0.2 and n >= 15, (gap, n)
    assert [o for n, o in got["online"] if n.endswith("tf")] == [False], got["online"]
    assert [o for n, o in got["online"] if n.endswith("test_sub")] == [True], got["online"]


def test_tf_of_the_last_glove_survives_its_disconnect_and_drop_and_resumes_when_it_returns(tmp_path):
    """The only glove leaves, by disconnect and by going silent (heartbeat timeout), and returns each
    time: the held tf and tf_static subscribers never end and get its frames again within a second
    (tf_static, sent once a second, within two), and a recording of tf, tf_static and another device's
    stream has /tf resume just as fast while the other stream runs on, with nothing lost uncounted."""
    from mcap.reader import make_reader

    with contextlib.ExitStack() as stack:
        glove = stack.enter_context(simulator("glove", "--side", "left", "--serial-number", "KOVJ0000TFLAST01",
                                              "--rate", "imu_raw/palm=10"))
        other = stack.enter_context(simulator("example"))
        [got] = run_ok(tmp_path, f"""
            import socket, threading
            m = SdkManager.instance()
            def ctl(**cmd):
                with socket.create_connection(("127.0.0.1", {glove.info['control_port']}), timeout=10) as s:
                    s.sendall((json.dumps(cmd) + "\\n").encode())
                    s.recv(65536)
            def connect_glove():
                connect("{glove.address}", "g")
            connect_glove()
            other = connect("{other.address}", "other")
            # Made before the recording's: each sees every sample the recording is sent.
            subs = {{"tf": m.tf().subscribe(), "tf_static": m.tf_static().subscribe(),
                     "test_sub": other.subscribe("test_sub")}}
            rec = kova_sdk.TopicRecorder()
            rec.record(m.tf().subscribe())
            rec.record(m.tf_static().subscribe())
            rec.record(other.subscribe("test_sub"))
            seen = {{k: [] for k in subs}}
            ids = {{k: [] for k in subs}}  # [received at, the sample's identity]
            ended = {{}}
            stop = threading.Event()
            def poll():
                while not stop.is_set():
                    quiet = True
                    for k, s in subs.items():
                        if k in ended:
                            continue
                        try:
                            v = s.recv()
                        except Exception as e:
                            ended[k] = str(e)
                            continue
                        if v is not None:
                            quiet = False
                            seen[k].append(time.monotonic())
                            first = None if k == "test_sub" else v.transforms[0]
                            ids[k].append([seen[k][-1], v if first is None else [first.child_frame_id, first.timestamp_us]])
                    if quiet:
                        time.sleep(0.005)
            poller = threading.Thread(target=poll)
            poller.start()
            marks = []
            async def main():
                handle = await rec.start("tf.mcap")
                await asyncio.sleep(1.5)
                for how in ("disconnect", "drop"):
                    left = time.monotonic()
                    if how == "disconnect":
                        m.disconnect("g")
                    else:
                        ctl(cmd="set_rules", rules=[{{"action": "ignore"}}])
                        end = time.monotonic() + 20
                        while m.get_device("g") is not None and time.monotonic() < end:
                            await asyncio.sleep(0.05)
                        left = time.monotonic()  # its stream ran on until the session was given up
                        ctl(cmd="set_rules", rules=[])
                    await asyncio.sleep(1.5)
                    connect_glove()
                    marks.append([how, left, time.monotonic(), time.time()])
                    await asyncio.sleep(2.5)
                marks.append(["stop", time.monotonic()])
                summary = await handle.stop()
                return summary.quality.dropped_frames
            dropped = asyncio.run(main())
            time.sleep(0.3)
            stop.set()
            poller.join()
            stop_at = marks.pop()[1]
            emit({{"seen": seen, "ended": ended, "marks": marks, "dropped": dropped, "ids": ids,
                   "stop_at": stop_at}})
            """, timeout=180)
    assert got["ended"] == {}, got["ended"]
    for how, left, back, back_wall in got["marks"]:
        for kind, within in (("tf", 1.0), ("tf_static", 2.0)):
            again = [t for t in got["seen"][kind] if t > back]
            assert again and again[0] - back < within, (how, kind, again[:1], back)
            # Nothing of the glove while it was away (a sample or two in flight as it left).
            assert len([t for t in got["seen"][kind] if left + 0.5 < t < back - 0.5]) == 0, (how, kind)
    with open(tmp_path / "tf.mcap", "rb") as f:
        logged = {}
        recorded = {}
        for _, channel, message in make_reader(f, validate_crcs=True).iter_messages(log_time_order=False):
            logged.setdefault(channel.topic.rsplit("/", 1)[-1], []).append(message.log_time / 1e9)
            kind = channel.topic.rsplit("/", 1)[-1]
            v = json.loads(message.data)
            recorded.setdefault(kind, []).append(v if kind == "test_sub" else
                                                 [v["transforms"][0]["child_frame_id"], v["transforms"][0]["timestamp_us"]])
    assert {"tf", "tf_static", "test_sub"} <= set(logged), sorted(logged)
    # The other device's counter runs on in the file without a gap while the glove comes and goes.
    counts = recorded["test_sub"]
    assert counts == list(range(counts[0], counts[0] + len(counts))), counts
    # Our own subscribers, made first, got every sample the recording was sent: the file holds an
    # unbroken run of them. A stop counts what the recording's subscriptions still held as dropped
    # (on a loaded machine a sample or so the recorder had not read yet), and only that: a sample
    # that reached ours before the stop reached the recording's too, so it is written or counted.
    held_before_stop = unwritten = 0
    for kind, written in recorded.items():
        own = [i for _, i in got["ids"][kind]]
        start = own.index(written[0])
        assert own[start:start + len(written)] == written, kind
        after = got["ids"][kind][start + len(written):]
        unwritten += len(after)
        held_before_stop += len([i for t, i in after if t < got["stop_at"]])
    assert held_before_stop <= got["dropped"] <= unwritten, (got["dropped"], held_before_stop, unwritten)
    for how, left, back, back_wall in got["marks"]:
        again = [t for t in logged["tf"] if t > back_wall]
        assert again and again[0] - back_wall < 1.0, (how, again[:1], back_wall)
        assert [t for t in logged["tf_static"] if t > back_wall], how
        # The other device's stream ran on while the glove was away.
        assert [t for t in logged["test_sub"] if back_wall - 1.2 < t < back_wall], how
