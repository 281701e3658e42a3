"""The manager's frame-transform accessors: global topics merged over every glove that computes them."""
import contextlib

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
