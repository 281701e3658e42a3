"""RetargetSession against the package's own Retargeter: the same landmarks give the same angles,
narrowed to float32 and put in the hand's firmware joint order."""
import sys
import pathlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import run_ok  # noqa: E402

ORDER2 = [16, 17, 18, 19, 0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11]


def test_step_equals_the_retargeter_permuted(tmp_path):
    [got] = run_ok(tmp_path, """
        import numpy as np
        import kova_sdk._retargeting as pkg
        from kova_sdk import RetargetSession, HandModel, Handedness
        rng = np.random.default_rng(7)
        frames = []
        for _ in range(3):
            kp = rng.normal(size=(21, 3)) * 0.03
            kp[0] = 0
            frames.append(kp)
        out = {}
        for model, conf in ((HandModel.VedoZuvi, "topo_kova_hand.yaml"), (HandModel.VedoZuvi2, "topo_kova_hand_2.yaml")):
            for side, text in ((Handedness.Left, "left"), (Handedness.Right, "right")):
                s = RetargetSession.for_hand(model, side)
                r = pkg.Retargeter.from_yaml(pkg.__path__[0] + "/configs/topo/" + conf, hand_side=text)
                rows = []
                for kp in frames:
                    a = s.step(kp)
                    b = np.asarray(r.retarget(kp.astype(np.float32).astype(np.float64))).astype(np.float32)
                    rows.append([a.dtype.name, list(a.shape), a.tolist(), b.tolist()])
                out[f"{model!r}/{text}"] = rows
        emit(out)
        """)
    assert len(got) == 4
    for key, rows in got.items():
        order = ORDER2 if "VedoZuvi2" in key else list(range(20))
        for dtype, shape, a, b in rows:
            assert dtype == "float32" and shape == [20]
            assert a == [b[i] for i in order], key


def test_keypoint_shapes_hand_model_and_failures(tmp_path):
    [got] = run_ok(tmp_path, """
        import pathlib
        import numpy as np
        import kova_sdk._retargeting as pkg
        from kova_sdk import RetargetSession, HandModel, Handedness

        calls = []
        class Fake:
            values = list(range(20))
            @classmethod
            def from_yaml(cls, path, hand_side):
                calls.append(["from_yaml", path, hand_side])
                return cls()
            def retarget(self, kp):
                calls.append(["retarget", list(kp.shape), str(kp.dtype), kp.ravel().tolist()])
                return np.asarray(Fake.values, dtype=np.float64)
            def reset(self):
                calls.append(["reset"])
        real = pkg.Retargeter
        pkg.Retargeter = Fake
        s1 = RetargetSession.from_yaml("x.yaml", Handedness.Right, HandModel.VedoZuvi)
        s2 = RetargetSession.for_hand(HandModel.VedoZuvi2, Handedness.Left)
        flat = np.arange(63)
        shapes = [s1.step(x).tolist() for x in (flat.reshape(21, 3), flat, flat.reshape(3, 21), flat.reshape(1, 63),
                                               flat.reshape(21, 3).tolist())]
        seen = [c[3] == [float(v) for v in range(63)] and c[1:3] == [[21, 3], "float64"]
                for c in calls if c[0] == "retarget"]
        permuted = s2.step(flat * 0.5).tolist()
        errors = {
            "sixty": outcome(lambda: s1.step(np.zeros(60))),
            "empty": outcome(lambda: s1.step([])),
            "path_object": outcome(lambda: RetargetSession.from_yaml(pathlib.Path("x"), Handedness.Left, HandModel.VedoZuvi)),
            "bad_model": outcome(lambda: RetargetSession.for_hand(1, Handedness.Left)),
        }
        Fake.values = list(range(21))
        errors["twentyone"] = outcome(lambda: s1.step(flat))
        Fake.values = [0.0] * 5 + [float("nan")] + [0.0] * 14
        errors["nan"] = outcome(lambda: s1.step(flat))
        Fake.values = list(range(20))
        after = s1.step(flat).tolist()
        calls.clear()
        reset = [s1.reset(), calls]
        pkg.Retargeter = real
        missing = outcome(lambda: RetargetSession.from_yaml("/nonexistent/none.yaml", Handedness.Left, HandModel.VedoZuvi))
        m = HandModel
        model = [str(m.VedoZuvi2), repr(m.VedoZuvi), int(m.VedoZuvi2), m.VedoZuvi == 0, m.VedoZuvi2 == 1,
                 m.VedoZuvi != m.VedoZuvi2, outcome(lambda: m.VedoZuvi < m.VedoZuvi2)[1]]
        emit({"shapes": shapes, "seen": seen, "permuted": permuted, "errors": errors, "after": after,
              "reset": reset, "missing": missing, "model": model,
              "from_yaml": calls[:0]})
        """)
    assert all(row == [float(v) for v in range(20)] for row in got["shapes"])
    assert got["seen"] == [True] * 5
    assert got["permuted"] == [float(i) for i in ORDER2]
    e = got["errors"]
    assert e["sixty"] == ["raise", "ValueError", "keypoints must have 63 values (21x3), got 60"]
    assert e["empty"] == ["raise", "ValueError", "keypoints must have 63 values (21x3), got 0"]
    assert e["path_object"][1] == "TypeError" and "config_path" in e["path_object"][2]
    assert e["bad_model"][1] == "TypeError" and "hand_model" in e["bad_model"][2]
    assert e["twentyone"] == ["raise", "KovaException", "Algorithm error: retargeting returned 21 joints, expected 20"]
    assert e["nan"] == ["raise", "KovaException",
                        "Algorithm error: retargeting returned a non-finite joint angle"]
    assert got["after"] == [float(v) for v in range(20)]
    assert got["reset"] == [None, [["reset"]]]
    assert got["missing"][1] == "KovaException" and got["missing"][2].startswith("Algorithm error: retargeting: ")
    assert got["model"] == ["kova_hand_2", "HandModel.VedoZuvi", 1, True, True, True, "TypeError"]


def test_threads_stepping_one_session_or_one_retargeter_match_serial_stepping(tmp_path):
    """Two and four threads share one session, then one bare Retargeter. Every thread steps the same
    frame, so the k-th step of the shared object must give what the k-th step of a serial twin
    gives, whatever thread made it: the results, as a multiset, equal the serial ones. Two threads
    with a session each get the serial stream step for step. A fixed, small number of steps per
    thread (the switch interval is shortened so the threads interleave)."""
    [got] = run_ok(tmp_path, """
        import collections, sys, threading
        import numpy as np
        import kova_sdk._retargeting as pkg
        from kova_sdk import RetargetSession, HandModel, Handedness
        rng = np.random.default_rng(11)
        kp = rng.normal(size=(21, 3)) * 0.03
        kp[0] = 0
        conf = pkg.__path__[0] + "/configs/topo/topo_kova_hand_2.yaml"
        makers = {
            "session": lambda: RetargetSession.for_hand(HandModel.VedoZuvi2, Handedness.Right).step,
            "retargeter": lambda: pkg.Retargeter.from_yaml(conf, hand_side="right").retarget,
        }

        sys.setswitchinterval(1e-5)

        def shared_run(step, threads, steps):
            results, errors = [], []
            go = threading.Barrier(threads)
            def run():
                try:
                    go.wait()
                    for _ in range(steps):
                        results.append(np.asarray(step(kp)).tobytes())
                except BaseException as e:
                    errors.append(repr(e))
            ts = [threading.Thread(target=run) for _ in range(threads)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            return results, errors

        out = {}
        for name, make in makers.items():
            for threads in (2, 4):
                results, errors = shared_run(make(), threads, 24 // threads)
                twin = make()
                serial = [np.asarray(twin(kp)).tobytes() for _ in results]
                out[f"{name}/{threads}"] = [len(results), errors,
                                            collections.Counter(results) == collections.Counter(serial)]
        # One session per thread: each stream is its own, step for step the serial one's.
        own, errors = [], []
        def alone(step, into):
            try:
                go.wait()
                into.extend(np.asarray(step(kp)).tobytes() for _ in range(12))
            except BaseException as e:
                errors.append(repr(e))
        go = threading.Barrier(2)
        lists = [[], []]
        ts = [threading.Thread(target=alone, args=(makers["session"](), lists[i])) for i in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        twin = makers["session"]()
        serial = [np.asarray(twin(kp)).tobytes() for _ in range(12)]
        out["separate/2"] = [sum(map(len, lists)), errors, lists == [serial, serial]]
        emit(out)
        """)
    assert sorted(got) == ["retargeter/2", "retargeter/4", "separate/2", "session/2", "session/4"]
    for key, (count, errors, same) in got.items():
        assert errors == [], key
        assert count == 24, key
        assert same, key
