"""KovaGlove.offline_pipeline: the model choice, one solve per distinct pose array for the three
EMF stages, fingertip numbering, wrist frames, refusals that leave the state as it was."""
import pathlib
import sys
import textwrap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import run_ok, simulator  # noqa: E402

PRELUDE = """
import kova_sdk as k
from kova_sdk import KovaGlove

def frame(seq, shift=0.0, n=5, frame_id="emf_tx"):
    poses = [k.EmfPose(k.Pose([0.02 * i + shift, 0.09, 0.05], k.Quaternion(0, 0, 0, 1)), 0.9) for i in range(n)]
    return k.EmfPoseArray(k.FrameHeader(seq, 1000 + seq, frame_id), poses)
"""


def test_stages_share_one_solve_and_number_fingertips(tmp_path):
    [got] = run_ok(tmp_path, PRELUDE + textwrap.dedent("""
        out = {}
        for side in ("right", "left"):
            p = KovaGlove.offline_pipeline("KOVAGLOVE0000009", side)
            a, b = frame(40), frame(77, shift=0.01)
            angles = p.hand_joint_angles().compute(a)
            tips1 = p.tip_poses().compute(a)
            tips1_again = p.tip_poses().compute(a)
            skel = p.hand_skeleton().compute(a)
            tips2 = p.tip_poses().compute(b)
            skel2 = p.hand_skeleton().compute(b)
            bad = outcome(lambda: p.hand_joint_angles().compute(frame(99, n=4)))
            still = p.tip_poses().compute(b)
            out[side] = {
                "props": [p.sn, p.hand_side, p.urdf_source, p.urdf_source_path],
                "angles_header": [angles.header.seq, angles.header.frame_id, len(angles.fingers)],
                "tips": [tips1.header.seq, tips1_again.header.seq, repr(tips1) == repr(tips1_again),
                         tips2.header.seq, still.header.seq, tips1.header.frame_id, tips1.header.timestamp_us,
                         len(tips1.poses)],
                "skel": [skel.header.seq, skel2.header.seq, skel.header.frame_id, len(skel.joints),
                         skel.joints[0].name, skel.joints[20].name],
                "bad": bad,
            }
        out["errors"] = [outcome(lambda: KovaGlove.offline_pipeline("X", "Left")),
                         outcome(lambda: KovaGlove.offline_pipeline("X", "right", urdf_path="/no/such.urdf"))[:2],
                         outcome(lambda: KovaGlove.offline_pipeline("X", "right", urdf_path="/no/such.urdf"))[2][:51],
                         outcome(lambda: KovaGlove.offline_pipeline("X", 5))[1],
                         outcome(lambda: KovaGlove.offline_pipeline("X", "right", urdf_path=%r)),
                         outcome(lambda: k.KovaGloveOfflinePipeline())[1]]
        imu = KovaGlove.offline_pipeline("X", "right").imu_data_palm()
        out["imu_bad"] = outcome(lambda: imu.compute(frame(1)))[1]
        emit(out)
        """ % str(tmp_path)))
    for side, wrist in (("right", "r_wrist"), ("left", "l_wrist")):
        g = got[side]
        assert g["props"] == ["KOVAGLOVE0000009", side, "builtin_default", None]
        assert g["angles_header"] == [40, "emf_tx", 5]
        assert g["tips"] == [1, 1, True, 2, 2, wrist, 1040, 5]
        assert g["skel"] == [40, 77, wrist, 21, "wrist", "pinky_tip"]
        side_word = "Right" if side == "right" else "Left"
        assert g["bad"] == ["raise", "KovaException",
                            f"Internal error: hand_solver({side_word}): expected 5 EMF poses, got 4"]
    e = got["errors"]
    assert e[0] == ["raise", "ValueError", "hand_side must be 'left' or 'right', got 'Left'"]
    assert e[1] == ["raise", "KovaException"]
    assert e[2] == "Internal error: failed to read explicit urdf_path ("
    assert e[3] == "TypeError" and e[5] == "TypeError"
    # a directory is refused when read, not handed to the parser as an empty document
    assert e[4] == ["raise", "KovaException", f"Internal error: failed to read explicit urdf_path ({tmp_path}): "
                    "Is a directory (os error 21)"]
    assert got["imu_bad"] == "TypeError"


def test_stage_objects_are_bound_to_their_thread(tmp_path):
    [got] = run_ok(tmp_path, PRELUDE + textwrap.dedent("""
        import sys, threading
        res = KovaGlove.offline_pipeline("X", "right").tip_poses()
        seen = []
        t = threading.Thread(target=lambda: seen.append(outcome(lambda: res.compute(frame(1)))))
        t.start(); t.join()
        dropped = []
        sys.unraisablehook = lambda u: dropped.append(str(u.exc_value))
        made = []
        t = threading.Thread(target=lambda: made.append(KovaGlove.offline_pipeline("X", "right")))
        t.start(); t.join()
        made.clear()  # the last reference goes on this thread, not the creating one
        emit({"thread": seen[0], "dropped": dropped, "home": res.compute(frame(1)).header.seq})
        """))
    # The messages name the native type, not the Python class.
    assert got["thread"] == ["raise", "FatalError", "_kova_sdk::offline_pipeline_ext::PyOfflineTipPosesResource "
                             "is unsendable, but sent to another thread"]
    assert got["dropped"] == ["_kova_sdk::offline_pipeline_ext::PyKovaGloveOfflinePipeline is unsendable, "
                              "but is being dropped on another thread"]
    assert got["home"] == 1


def test_imu_stages_give_what_the_live_streams_give_on_bad_samples(tmp_path):
    """The offline IMU stages fed the raw samples a glove sent give the live imu_data samples, bad
    samples, lost samples and stamp jumps included: nothing before the first good sample, the last
    orientation again for a non-finite one or a rate no gyroscope reports, never a non-finite value;
    NaN in the fields the filter does not read stops neither. The palm (level, turning at 0.3 rad/s
    about the vertical) loses 1.5 s of samples and keeps its heading, live and offline."""
    sites = ["palm", "thumb", "index", "middle"]
    lost = range(60, 210)
    glitches = ([{"site": "palm", "sample": n, "kind": "gyro_nan"} for n in (40, 41)]
                + [{"site": "palm", "sample": 50, "kind": "gyro_1000"}, {"site": "palm", "sample": 55, "kind": "gyro_fltmax"},
                   {"site": "index", "sample": 0, "kind": "unread_nan"}]
                + [{"site": "palm", "sample": n, "kind": "lost"} for n in lost]
                + [{"site": "thumb", "sample": n, "kind": "accel_nan"} for n in range(30)]  # the first samples
                + [{"site": "index", "sample": 40, "kind": "stamp_step", "offset_us": 7_200_000_000},
                   {"site": "middle", "sample": 40, "kind": "stamp_one", "offset_us": -1_000_000}])
    with simulator("glove", "--side", "right") as sim:
        assert sim.command(cmd="imu_glitch", glitches=glitches)["ok"]
        [got] = run_ok(tmp_path, f"""
            import math
            from kova_sdk import KovaGlove
            g = connect("{sim.address}", "glove")
            sites = {sites!r}
            # The raw streams first: the live filters then start on a sample the raw subscription has.
            raw = {{s: getattr(g, "imu_" + s)().subscribe() for s in sites}}
            while raw["palm"].recv() is None:
                time.sleep(0.005)
            fused = {{s: getattr(g, "imu_data_" + s)().subscribe() for s in sites}}
            raw_seen = {{s: {{}} for s in sites}}
            live = {{s: {{}} for s in sites}}
            deadline = time.monotonic() + 30
            want = {{s: {lost.stop + 20} if s == "palm" else 70 for s in sites}}
            while any(max(live[s], default=0) < want[s] for s in sites) and time.monotonic() < deadline:
                for s in sites:
                    while (v := raw[s].recv()) is not None:
                        raw_seen[s][v.header.seq] = v
                    while (v := fused[s].recv()) is not None:
                        live[s][v.header.seq] = v
                time.sleep(0.005)

            def q(v):
                o = v.orientation
                return [o.x, o.y, o.z, o.w]

            pipeline = KovaGlove.offline_pipeline(g.serial_number, "right")
            out = {{}}
            for s in sites:
                stage = getattr(pipeline, "imu_data_" + s)()
                first = min(live[s])  # the live filter's first sample, or its first good one
                start = first if s != "thumb" else min(raw_seen[s])
                offline = {{n: stage.compute(raw_seen[s][n]) for n in sorted(raw_seen[s]) if n >= start}}
                out[s] = {{
                    "first": first,
                    "none": sorted(n for n, v in offline.items() if v is None),
                    "differ": [n for n, v in live[s].items() if n in offline
                               and (offline[n] is None or q(offline[n]) != q(v))],
                    "compared": sum(1 for n in live[s] if n in offline),
                    "finite": all(math.isfinite(c) for v in list(live[s].values()) + [v for v in offline.values() if v]
                                  for c in q(v) + [v.angular_velocity.x, v.linear_acceleration.z]),
                    "held": [q(live[s][n]) == q(live[s][n - 1]) for n in (40, 50, 55)] if s == "palm" else None,
                }}
                if s == "palm":
                    # Heading error against the turn since the live filter's first sample, after the gap.
                    def off(v, n):
                        o = v.orientation
                        yaw = 2 * math.atan2(o.z, o.w) - 0.3 * (n - first) / 100
                        return abs(math.remainder(yaw, 2 * math.pi))
                    after = [n for n in live[s] if n >= {lost.stop}]
                    out[s]["heading"] = [max((off(live[s][n], n) for n in after), default=9),
                                         max((off(offline[n], n) for n in after if offline.get(n)), default=9), len(after)]
            emit(out)
            """)
    for s in sites:
        g = got[s]
        assert g["finite"] and g["differ"] == [] and g["compared"] >= 40, (s, g)
    # Nothing published or computed before the first good sample; a NaN gyroscope repeats the last
    # orientation.
    assert got["thumb"]["first"] == 30 and got["thumb"]["none"] == list(range(got["thumb"]["none"][0], 30))
    assert got["palm"]["held"] == [True, True, True] and got["palm"]["none"] == []
    live_off, offline_off, after = got["palm"]["heading"]
    assert after >= 10 and live_off < 0.05 and offline_off < 0.05, got["palm"]["heading"]
    assert got["index"]["none"] == []  # every sample fused, the NaN fields copied


def test_a_huge_urdf_is_refused_from_its_size(tmp_path, sparse_file):
    """A 5 GiB (sparse) urdf_path was read whole: FatalError std::bad_alloc under an address-space
    limit, seconds and gigabytes without one. It is refused from its size now, at once."""
    huge = sparse_file(tmp_path / "huge.urdf")
    [got] = run_ok(tmp_path, f"""
        import os, resource
        from kova_sdk import KovaGlove
        held = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (held + (1 << 30),) * 2)
        start = time.monotonic()
        r = outcome(lambda: KovaGlove.offline_pipeline("X", "right", urdf_path={str(huge)!r}))
        emit(r + [time.monotonic() - start, int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024])
        """)
    assert got[:3] == ["raise", "KovaException", f"Internal error: failed to read explicit urdf_path ({huge}): "
                       f"file of {5 << 30} bytes exceeds the limit of {8 << 20} bytes"]
    assert got[3] < 1.0
    assert got[4] < 200 << 20


def test_a_thumb_pose_or_confidence_out_of_range_publishes_nothing_out_of_range(tmp_path):
    """A thumb confidence of NaN, inf, 1e30 or -1, or a thumb 1e30 m away or NaN with confidence
    1, in a stream's first frame and all through: every stage publishes finite values and
    confidences within [0, 1]; the unusable positions answer as an unread thumb would."""
    [got] = run_ok(tmp_path, PRELUDE + textwrap.dedent("""
        import math
        def thumb(f, pos=None, conf=None):
            p = f.poses[0]
            q = p.pose.orientation
            poses = [k.EmfPose(k.Pose(list(pos) if pos else list(p.pose.position), k.Quaternion(q.x, q.y, q.z, q.w)),
                               p.confidence if conf is None else conf)] + list(f.poses[1:])
            return k.EmfPoseArray(f.header, poses)
        def values(o, depth=0):
            if isinstance(o, float): return [o]
            if isinstance(o, (list, tuple)): return [v for e in o for v in values(e, depth + 1)]
            if isinstance(o, (int, str, bytes)) or o is None or depth > 5: return []
            return [v for n in dir(o) if not n.startswith("_") and not callable(getattr(o, n))
                    for v in values(getattr(o, n), depth + 1)]
        def run(bad, every):
            p = KovaGlove.offline_pipeline("KOVAGLOVE0000009", "left")
            angles, ok = [], True
            for s in range(4):
                a = frame(s, shift=0.002 * s)
                if s == 0 or every: a = bad(a)
                h = p.hand_joint_angles().compute(a)
                t, sk = p.tip_poses().compute(a), p.hand_skeleton().compute(a)
                confs = [f.confidence for f in h.fingers] + [x.confidence for x in t.poses] + [j.confidence for j in sk.joints]
                ok = ok and all(math.isfinite(v) for v in values(h) + values(t) + values(sk))
                ok = ok and all(0.0 <= c <= 1.0 for c in confs)
                angles.append([list(f.angles) for f in h.fingers] + [[h.fingers[0].confidence]])
            return ok, angles
        nan = float("nan")
        out = {}
        for name, bad in {"conf nan": lambda a: thumb(a, conf=nan), "conf inf": lambda a: thumb(a, conf=float("inf")),
                          "conf 1e30": lambda a: thumb(a, conf=1e30), "conf -1": lambda a: thumb(a, conf=-1.0),
                          "pos 1e30": lambda a: thumb(a, pos=(1e30, 1e30, 1e30), conf=1.0),
                          "pos nan": lambda a: thumb(a, pos=(nan, nan, nan), conf=1.0)}.items():
            for every in (False, True):
                ok, angles = run(bad, every)
                _, unread = run(lambda a: thumb(a, pos=(0.0, 0.0, 0.0), conf=0.0), every)
                out[f"{name} {'every frame' if every else 'first frame'}"] = [ok, angles == unread]
        emit(out)
        """))
    for name, (ok, like_unread) in got.items():
        assert ok, name
        if name.startswith("pos"):
            assert like_unread, name


def test_a_bad_thumb_start_gives_offline_what_it_gives_live(tmp_path, dev_tool_fn):
    """The simulated glove of each side with its first three thumb frames' phase off by pi. Its
    raw frames solved off the device (the tools' EMF solver) give what emf_poses publishes live,
    frame by frame; the offline pipeline's hand stage on those poses gives the four fingers the
    angles it gives them on the clean stream, and the thumb's are far from mirrored."""
    import json
    import math
    import subprocess

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "sim"))
    from kova_sim import emf_model, hand_script
    from kova_sim.profiles import glitched

    count, bad = 80, 3
    calibration = emf_model.default_calibration()

    def solve(frames, right):
        req = {"right": right, "calibration": [{"rx": c.rx, "tx": c.tx, "phase": c.phase} for c in calibration],
               "frames": frames}
        out = subprocess.run([dev_tool_fn("kova_algorithms_tool"), "emf"], input=json.dumps(req).encode(),
                             check=True, capture_output=True).stdout
        return json.loads(out)["frames"]

    for side in ("right", "left"):
        right = side == "right"
        clean = [emf_model.emf_frame(hand_script.coil_poses(hand_script.joint_angles_at(n / 120, right), right),
                                     calibration, right=right) for n in range(count)]
        raw = [glitched(f, 0, "phase_pi") if n < bad else f for n, f in enumerate(clean)]
        solved = {"bad": solve(raw, right), "clean": solve(clean, right)}
        (tmp_path / "solved.json").write_text(json.dumps(solved))
        with simulator("glove", "--side", side) as sim:
            assert sim.command(cmd="emf_glitch", glitches=[{"sample": n, "channel": 0, "kind": "phase_pi"}
                                                           for n in range(bad)])["ok"]
            [got] = run_ok(tmp_path, f"""
                import kova_sdk as k
                from kova_sdk import KovaGlove
                g = connect("{sim.address}", "glove")
                sub = g.emf_poses().subscribe()
                live = {{}}
                deadline = time.monotonic() + 60
                while max(live, default=-1) < {count - 1} and time.monotonic() < deadline:
                    while (v := sub.recv()) is not None:
                        live[v.header.seq] = [[*p.pose.position, p.confidence] for p in v.poses]
                    time.sleep(0.005)
                angles = {{}}
                with open("solved.json") as f:
                    solved = json.load(f)
                for name, frames in solved.items():  # a pipeline each: its hand solver goes on from its last frame
                    stage = KovaGlove.offline_pipeline(g.serial_number, "{side}").hand_joint_angles()
                    angles[name] = []
                    for n, poses in enumerate(frames):
                        arr = k.EmfPoseArray(k.FrameHeader(n, 1000 * n, "emf_tx"), [
                            k.EmfPose(k.Pose(p["position"], k.Quaternion(*p["orientation"])), p["confidence"]) for p in poses])
                        angles[name].append([list(f.angles) for f in stage.compute(arr).fingers])
                emit({{"live": live, "angles": angles}})
                """)
        live = {int(n): v for n, v in got["live"].items()}
        assert len(live) >= count - 10, side
        for n, poses in live.items():
            if n >= count:
                continue
            for p, s in zip(poses, solved["bad"][n]):
                assert max(abs(a - b) for a, b in zip(p[:3], s["position"])) < 1e-6 and abs(p[3] - s["confidence"]) < 1e-6, (side, n)
        a, c = got["angles"]["bad"], got["angles"]["clean"]
        # The four fingers never followed the thumb; the thumb is solved afresh from its corrected poses.
        assert max(abs(x - y) for n in range(count) for f in range(1, 5) for x, y in zip(a[n][f], c[n][f])) < 1e-9, side
        assert max(abs(x - y) for n in range(bad + 36, count) for x, y in zip(a[n][0], c[n][0])) < 0.3, side
        assert all(math.isfinite(x) for n in range(count) for f in a[n] for x in f)


def test_a_still_hand_comes_back_to_its_clean_angles_after_bad_frames(tmp_path):
    """The simulated glove of each side held still, relaxed, gets bursts of bad frames: five thumb
    frames with a coupling's phase off by pi, then five with the transmitter feedback phase off by pi
    (every coil). Its joint angles, live and from the offline pipeline fed the poses emf_poses
    published, are within 0.05 rad of the clean angles of the held pose (those before the first
    burst) from 0.5 s (60 frames) after each burst's first good frame on. Each solve starts from the
    last solution and stops once the position fits: the thumb used to keep 0.3 to 0.6 rad off for
    as long as the hand stayed still."""
    relaxed = [0.0, 0.1, -0.1, 0.2, 0.15] + [0.5, 0.0, 0.7, 0.4] * 4
    # Each check spans 0.7 s or more: a live stage far behind on a loaded machine still solves some frames there.
    bursts = [(130, 5, 0, "phase_pi"), (300, 5, 1, "feedback_phase_pi")]
    last = 450
    for side in ("right", "left"):
        with simulator("glove", "--side", side) as sim:
            assert sim.command(cmd="hold_pose", angles=relaxed)["ok"]
            assert sim.command(cmd="emf_glitch", glitches=[{"sample": s + i, "channel": ch, "kind": kind}
                                                           for s, n, ch, kind in bursts for i in range(n)])["ok"]
            [got] = run_ok(tmp_path, f"""
                import kova_sdk as k
                from kova_sdk import KovaGlove
                g = connect("{sim.address}", "glove")
                poses_sub = g.emf_poses().subscribe()
                angles_sub = g.hand_joint_angles().subscribe()
                frames, live = {{}}, {{}}
                deadline = time.monotonic() + 60
                while (max(frames, default=-1) < {last} or max(live, default=-1) < {last - 10}) and time.monotonic() < deadline:
                    while (v := poses_sub.recv()) is not None:
                        frames[v.header.seq] = v
                    while (v := angles_sub.recv()) is not None:
                        live[v.header.seq] = [list(f.angles) for f in v.fingers]
                    time.sleep(0.005)
                stage = KovaGlove.offline_pipeline(g.serial_number, "{side}").hand_joint_angles()
                offline = {{n: [list(f.angles) for f in stage.compute(frames[n]).fingers] for n in sorted(frames)}}
                emit({{"live": live, "offline": offline}})
                """)
        for road in ("live", "offline"):
            angles = {int(n): v for n, v in got[road].items()}
            before = [n for n in angles if bursts[0][0] - 12 <= n < bursts[0][0]]
            assert before, (side, road)
            clean = angles[max(before)]
            for i, (start, count, _, _) in enumerate(bursts):
                first_good = start + count
                end = bursts[i + 1][0] if i + 1 < len(bursts) else last
                checked = [n for n in angles if first_good + 60 <= n < end]
                assert checked, (side, road, start)
                worst = max(abs(a - b) for n in checked for f, c in zip(angles[n], clean) for a, b in zip(f, c))
                assert worst < 0.05, (side, road, start, worst)
