"""RetargetSession against the package's own Retargeter: the same landmarks give the same angles,
narrowed to float32 and put in the hand's firmware joint order."""
import pathlib
import sys
import textwrap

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
    # a path object is a path, as open() takes it
    assert e["path_object"][0] == "ok"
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


# The built-in configurations with the robots named by absolute paths, and the optimiser's budgets
# cut to a few evaluations (the limits must hold whatever the solve reaches).
CONFIG = """
import pathlib, yaml
import kova_sdk._retargeting as pkg
from kova_sdk import RetargetSession, HandModel, Handedness
PKG = pathlib.Path(pkg.__path__[0])

def config_file(gen, optimizer="ChainFit", **retarget):
    c = yaml.safe_load((PKG / "configs" / "topo" / f"topo_{gen}.yaml").read_text())
    c["optimizer"]["type"] = optimizer
    c["optimizer"]["urdf_by_hand"] = {s: str(PKG / "assets" / "robots" / f"{gen}_{s}.urdf") for s in ("left", "right")}
    c["retarget"].update(retarget)
    path = pathlib.Path(f"{gen}-{optimizer}-{len(list(pathlib.Path().glob('*.yaml')))}.yaml")
    path.write_text(yaml.safe_dump(c))
    return str(path)
"""


def test_every_angle_leaving_a_session_is_within_the_joint_limits(tmp_path):
    """40,000 random frames (hand-like, scaled from a millimetre to a kilometre, and noise) through
    sessions of both models and sides, low-pass coefficients from 0.05 to 1 and both optimisers,
    with a reset now and then: every angle that leaves is within its robot's joint limits, compared
    in double precision (the angles are float32; a limit such as 1.2 must not be rounded past)."""
    [got] = run_ok(tmp_path, CONFIG + textwrap.dedent("""
        import numpy as np
        from kova_sdk._retargeting.robot import RobotWrapper
        ORDER2 = [16, 17, 18, 19, 0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11]
        fast = dict(first_frame_stage1_maxeval=2, first_frame_stage2_maxeval=2, later_frame_stage1_maxeval=1,
                    later_frame_stage2_maxeval=1, max_iter=3)
        sessions = []
        for gen, model, order in (("kova_hand", HandModel.VedoZuvi, list(range(20))),
                                  ("kova_hand_2", HandModel.VedoZuvi2, ORDER2)):
            for side, text in ((Handedness.Left, "left"), (Handedness.Right, "right")):
                limits = RobotWrapper(PKG / "assets" / "robots" / f"{gen}_{text}.urdf").joint_limits[order]
                for optimizer, alpha in (("ChainFit", 0.05), ("ChainFit", 0.4), ("ChainFit", 1.0),
                                         ("AdaptiveOptimizerAnalytical", 0.7)):
                    path = config_file(gen, optimizer, lp_alpha=alpha, **fast)
                    sessions.append((RetargetSession.from_yaml(path, side, model), limits))
        rng = np.random.default_rng(2026)
        frames = errors = outside = 0
        failures = set()
        worst = 0.0
        per_session = 40_000 // len(sessions) + 1
        for s, limits in sessions:
            for n in range(per_session):
                if n % 700 == 0:
                    s.reset()
                kind = n % 3
                kp = rng.normal(size=(21, 3)) * 0.03
                kp[0] = 0
                if kind == 1:
                    kp = kp * 10.0 ** rng.uniform(-3, 3) + rng.normal(size=3)
                elif kind == 2:
                    kp = rng.uniform(-1, 1, size=(21, 3)) * 10.0 ** rng.uniform(-2, 2)
                try:
                    a = s.step(kp).astype(np.float64)
                except Exception as e:
                    errors += 1
                    failures.add(type(e).__name__)
                    continue
                frames += 1
                low, high = np.minimum(a - limits[:, 0], 0.0), np.maximum(a - limits[:, 1], 0.0)
                outside += int(np.count_nonzero(low) + np.count_nonzero(high))
                worst = max(worst, float(np.max(-low)), float(np.max(high)))
        emit({"frames": frames, "errors": errors, "failures": sorted(failures), "outside": outside, "worst": worst})
        """), timeout=600)
    assert got["frames"] + got["errors"] >= 40_000
    assert got["errors"] < 400 and set(got["failures"]) <= {"KovaException"}, got
    assert got["outside"] == 0 and got["worst"] == 0.0, got


def test_bad_configurations_are_refused_when_the_session_is_built(tmp_path, sparse_file):
    """Through RetargetSession.from_yaml: a FIFO or a 5 GiB file as the YAML file or as the URDF it
    names is refused at once, and low-pass coefficients out of (0, 1], a NaN or huge weight, an
    offset beyond a metre, a "billion laughs" file and an empty one are refused, all as retargeting
    errors."""
    import os
    os.mkfifo(tmp_path / "fifo.yaml")
    os.mkfifo(tmp_path / "fifo.urdf")
    sparse_file(tmp_path / "huge.yaml")
    sparse_file(tmp_path / "huge.urdf")
    [got] = run_ok(tmp_path, CONFIG + textwrap.dedent("""
        import math
        cases = {"fifo yaml": "fifo.yaml", "huge yaml": "huge.yaml"}
        for which in ("fifo", "huge"):
            c = yaml.safe_load(open(config_file("kova_hand_2")).read())
            c["optimizer"]["urdf_by_hand"]["right"] = str(pathlib.Path(which + ".urdf").resolve())
            pathlib.Path(which + "-urdf.yaml").write_text(yaml.safe_dump(c))
            cases[which + " urdf"] = which + "-urdf.yaml"
        for alpha in (-1, 0, 2.5, math.nan):
            cases[f"lp_alpha {alpha}"] = config_file("kova_hand_2", lp_alpha=alpha)
        cases["lambda_lap nan"] = config_file("kova_hand_2", lambda_lap=math.nan)
        cases["lambda_smooth 1e300"] = config_file("kova_hand_2", lambda_smooth=1e300)
        cases["offset 1e20"] = config_file("kova_hand_2", wrist_offset_cm=[1e20] * 3)
        laughs = ["a0: &a0 [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]"]
        laughs += [f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]" for i in range(1, 30)]
        pathlib.Path("laughs.yaml").write_text("\\n".join(laughs) + "\\nretarget: {wrist_offset_cm: *a29}\\n")
        cases["laughs"] = "laughs.yaml"
        pathlib.Path("empty.yaml").write_text("")
        cases["empty"] = "empty.yaml"
        out = {}
        for name, path in cases.items():
            start = time.monotonic()
            r = outcome(lambda: RetargetSession.from_yaml(path, Handedness.Right, HandModel.VedoZuvi2))
            out[name] = r + [time.monotonic() - start]
        emit(out)
        """), timeout=120)
    prefix = "Algorithm error: retargeting: "
    for name, (how, kind, text, seconds) in got.items():
        assert (how, kind) == ("raise", "KovaException") and text.startswith(prefix), (name, text)
        assert seconds < 1.0, name
    assert got["fifo yaml"][2].endswith("fifo.yaml is not a regular file")
    assert got["fifo urdf"][2].endswith("fifo.urdf is not a regular file")
    assert f"file of {5 << 30} bytes exceeds the limit of" in got["huge yaml"][2]
    assert f"file of {5 << 30} bytes exceeds the limit of" in got["huge urdf"][2]
    for alpha in ("-1", "0", "2.5", "nan"):
        assert got[f"lp_alpha {alpha}"][2] == prefix + f"lp_alpha must be a number in (0, 1], got {alpha}"
    assert got["lambda_lap nan"][2] == prefix + "lambda_lap must be a finite number, got nan"
    assert got["lambda_smooth 1e300"][2] == prefix + "lambda_smooth must be a number in [-10000, 10000], got 1e+300"
    assert got["offset 1e20"][2] == prefix + "retarget.wrist_offset_cm must be a number in [-100, 100], got 1e+20"
    assert got["laughs"][2].endswith("laughs.yaml: its aliases expand the configuration beyond 10000 values")
    assert got["empty"][2].endswith(
        "empty.yaml: a retargeting configuration must be a mapping of sections, got an empty document")


def test_yaml_aliases_of_long_texts_are_refused_when_the_session_is_built(tmp_path):
    """An 89 KB file whose aliases nest 9 texts of 10 kB 5 levels deep (59,049 texts, 590 MB) as
    one setting: the session used to raise a KovaException quoting all of them, after seconds and
    1.7 GB. Refused by the loader at once now, under 300 MB at the child's peak."""
    keys = [("retarget", "lp_alpha"), ("retarget", "handmark_rotation"), ("retarget", "first_frame_stage1_maxeval"),
            ("retarget", "first_frame_stage2_maxeval"), ("retarget", "later_frame_stage1_maxeval"),
            ("retarget", "later_frame_stage2_maxeval"), ("optimizer", "fingers")]
    [got] = run_ok(tmp_path, CONFIG + textwrap.dedent(f"""
        import os, resource
        # A failing build stops at a gigabyte more than the child holds now, not at the machine's end.
        held = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (held + (1 << 30),) * 2)
        lines = ["l1: &l1 [" + ", ".join(chr(ord("a") + j) * 10_000 for j in range(9)) + "]"]
        lines += [f"l{{i}}: &l{{i}} [" + ", ".join([f"*l{{i - 1}}"] * 9) + "]" for i in range(2, 6)]
        out = {{}}
        for section, key in {keys!r}:
            c = yaml.safe_load(open(config_file("kova_hand_2")).read())
            c[section][key] = "LAUGHS"
            path = pathlib.Path(key + ".yaml").resolve()
            path.write_text("\\n".join(lines) + "\\n" + yaml.safe_dump(c).replace("LAUGHS", "*l5"))
            start = time.monotonic()
            r = outcome(lambda: RetargetSession.from_yaml(str(path), Handedness.Right, HandModel.VedoZuvi2))
            out[key] = r + [str(path), path.stat().st_size, time.monotonic() - start]
        out["peak"] = int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024
        emit(out)
        """), timeout=300)
    peak = got.pop("peak")
    for key, (how, kind, text, path, size, seconds) in got.items():
        assert size < 92_000, key
        assert (how, kind) == ("raise", "KovaException"), (key, kind, text[:200])
        assert text == (f"Algorithm error: retargeting: {path}: its aliases expand the configuration beyond "
                        "1048576 characters"), (key, text[:200])
    assert peak < 300 << 20, peak


def test_configurations_are_refused_by_what_they_cost_and_hold_when_the_session_is_built(tmp_path):
    """Through RetargetSession.from_yaml, files within the file limit and without aliases: 500,000
    short values as a setting (977 KB, which cost 384 MB and 18 s), fingers given as a 900 kB text,
    thumb_free given as the text "false" (read as true), and paths of 900 kB or 4 kB to the file or
    to the URDF it names (quoted whole). Each is refused with a short text, under 200 MB at the
    child's peak; the built-in configuration still builds."""
    [got] = run_ok(tmp_path, CONFIG + textwrap.dedent("""
        import os
        def edited(name, section, key, text):
            c = yaml.safe_load(open(config_file("kova_hand_2")).read())
            c[section][key] = "VALUE"
            path = pathlib.Path(name + ".yaml").resolve()
            path.write_text(yaml.safe_dump(c).replace("VALUE", text))
            return str(path)
        here = str(pathlib.Path().resolve())
        absent = "/".join(["d" * 200] * 20)
        cases = {
            "values": edited("values", "retarget", "lp_alpha", "[" + ",".join(["1"] * 500_000) + "]"),
            "fingers": edited("fingers", "optimizer", "fingers", '"' + "z" * 900_000 + '"'),
            "thumb_free": edited("thumb_free", "retarget", "thumb_free", '"false"'),
            "long yaml path": here + "/" + "z" * 900_000,
            "absent yaml path": here + "/" + absent,
            "long urdf path": edited("urdf", "optimizer", "urdf_by_hand", "{right: " + here + "/" + "y" * 900_000 + "}"),
            "absent urdf path": edited("urdf2", "optimizer", "urdf_by_hand", "{right: " + here + "/" + absent + "}"),
            "built-in": config_file("kova_hand_2"),
        }
        out = {}
        for name, path in cases.items():
            r = outcome(lambda: RetargetSession.from_yaml(path, Handedness.Right, HandModel.VedoZuvi2))
            out[name] = r + [path[:300]]
        out["peak"] = int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024
        emit(out)
        """), timeout=300)
    peak = got.pop("peak")
    prefix = "Algorithm error: retargeting: "
    built = got.pop("built-in")
    assert built[0] == "ok", built
    expected = {
        "values": "{path}: the configuration holds more than 10000 values",
        "fingers": "optimizer.fingers must be a list of finger names, got 'zzzz",
        "thumb_free": "thumb_free must be true or false, got 'false'",
        "long yaml path": "[Errno 36] File name too long: '{path:.255}...'",
        "absent yaml path": "[Errno 2] No such file or directory: '{path:.255}...'",
        "long urdf path": "[Errno 36] File name too long: '",
        "absent urdf path": "[Errno 2] No such file or directory: '",
    }
    for name, (how, kind, text, path) in got.items():
        assert (how, kind) == ("raise", "KovaException"), (name, kind, text[:200])
        assert text.startswith(prefix + expected[name].format(path=path)), (name, text[:400])
        assert len(text) < 400, (name, len(text))
    assert peak < 200 << 20, peak
