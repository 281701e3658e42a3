"""Glove calibration from Python on the simulated glove: argument checks, the time-out and
cancellation (the rate divider put back both times), a full run playing the six poses, and the
feedback dictionaries handed to on_feedback."""
import json
import math
import os
import sys
import textwrap
import pathlib
import xml.etree.ElementTree as ET

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import (PRELUDE as READ_PRELUDE, glove_sim, interrupt_child, only_keyboard_interrupt,  # noqa: E402,F401
                          run_child, run_ok, simulator)

REGISTRY = """current_user_id = "alice"

[[users]]
user_id = ""
display_name = "Default"
is_default = true
created_at = "2026-01-01T00:00:00Z"
updated_at = "2026-01-01T00:00:00Z"

[[users]]
user_id = "alice"
display_name = "Alice"
is_default = false
created_at = "2026-01-01T00:00:00Z"
updated_at = "2026-01-01T00:00:00Z"
"""

CHOICES = ("hand_profile must be VedoZuviProfile.KOVA_HAND, VedoZuviProfile.KOVA_HAND_2, 'vedozuvi', "
           "'vedozuvi2', or None")
TIMEOUT_TEXT = "timeout_s must be a finite positive number"


def named_user(home):
    users = home / ".kova" / "sdk" / "users"
    (users / "alice").mkdir(parents=True)  # as create_user makes it
    (users / "registry.toml").write_text(REGISTRY)


def sdk_log(home):
    # Every day's file: a run that crosses midnight writes two.
    return "".join(p.read_text() for p in sorted((home / ".kova" / "logs").glob("sdk_*.log")))


def test_arguments_are_checked_before_anything_runs(glove_sim, tmp_path):
    [got] = run_ok(tmp_path, f"""
        from kova_sdk import VedoZuviProfile
        g = connect("{glove_sim.address}", "glove")

        class Valued:
            value = 5

        cases = {{
            "zero": dict(timeout_s=0), "minus_zero": dict(timeout_s=-0.0), "negative": dict(timeout_s=-1.0),
            "nan": dict(timeout_s=float("nan")), "inf": dict(timeout_s=float("inf")),
            "timeout_str": dict(timeout_s="1"), "skip_int": dict(skip_constraints=1),
            "profile_caps": dict(hand_profile="VedoZuvi2"), "profile_quote": dict(hand_profile='a"b'),
            "profile_int": dict(hand_profile=5), "profile_value_int": dict(hand_profile=Valued()),
            "unknown_kw": dict(timeout=1.0),
        }}
        out = {{}}
        for name, kw in cases.items():
            out[name] = [outcome(lambda: g.calibrate_blocking(**kw))[1:],
                         outcome(lambda: g.calibrate(**kw))[1:]]
        out["positional"] = outcome(lambda: g.calibrate_blocking(True))[1]
        # Valid arguments: the default SDK user is refused by the executor, before any pose.
        out["default_user"] = [outcome(lambda: g.calibrate_blocking(hand_profile=VedoZuviProfile.KOVA_HAND_2,
                                                                    skip_constraints=True))[1:],
                               outcome(lambda: g.calibrate(hand_profile="vedozuvi"))[1:]]
        out["signatures"] = [g.calibrate.__text_signature__, g.calibrate_blocking.__text_signature__]
        out["blocking_doc"] = g.calibrate_blocking.__doc__
        emit(out)
        """)
    for name in ("zero", "minus_zero", "negative", "nan", "inf"):
        assert got[name] == [["ValueError", TIMEOUT_TEXT]] * 2, name
    for name in ("timeout_str", "skip_int"):
        for kind, text in got[name]:
            assert kind == "TypeError" and text.startswith(f"argument '{name.split('_')[0]}"), (name, text)
    assert got["profile_caps"] == [["ValueError", CHOICES + '; got "VedoZuvi2"']] * 2
    assert got["profile_quote"] == [["ValueError", CHOICES + '; got "a\\"b"']] * 2
    assert got["profile_int"] == [["ValueError", CHOICES]] * 2
    assert [k for k, _ in got["profile_value_int"]] == ["TypeError"] * 2
    assert [k for k, _ in got["unknown_kw"]] == ["TypeError"] * 2
    assert got["positional"] == "TypeError"
    assert got["default_user"][0] == [
        "KovaException", "Execute error [calibrate] (0x4108): Default SDK user cannot run calibrate; create or switch "
        "to a named SDK user before calibration"]
    assert got["default_user"][1] == ["RuntimeError", "no running event loop"]
    assert got["signatures"] == ["($self, *, skip_constraints=False, timeout_s=900.0, hand_profile=None, "
                                 "on_feedback=None)"] * 2
    # Ctrl+C interrupts the blocking call at once (tested below); its documentation says so.
    assert "Ctrl+C interrupts the call at once" in got["blocking_doc"] and "deferred" not in got["blocking_doc"]


def test_time_out_and_cancel_put_the_rate_divider_back(glove_sim, tmp_path):
    named_user(tmp_path)
    [got] = run_ok(tmp_path, f"""
        import threading
        g = connect("{glove_sim.address}", "glove")
        div = g.emf_poses_rate_divider()
        div.set(5)
        seen = []
        out = {{}}
        # Long enough for the first feedback on a loaded machine, far too short to finish.
        out["short"] = outcome(lambda: g.calibrate_blocking(timeout_s=3.0, on_feedback=seen.append))
        out["after_short"] = div.get()
        out["fed"] = len(seen) > 0 and all(d["operation"] == "calibrate" for d in seen)
        out["zero"] = outcome(lambda: g.calibrate_blocking(timeout_s=1e-12))
        out["after_zero"] = div.get()

        # From inside a feedback callback (a runtime's thread) the blocking form refuses at once.
        nested = []
        def feed(d):
            seen.append(d)
            if not nested:
                nested.append(outcome(lambda: g.calibrate_blocking(timeout_s=5.0))[1:])

        async def cancel_after_feedback():
            loop = asyncio.get_running_loop()
            first = asyncio.Event()
            def on_feedback(d):
                feed(d)
                loop.call_soon_threadsafe(first.set)
            task = asyncio.ensure_future(g.calibrate(on_feedback=on_feedback))
            await asyncio.wait_for(first.wait(), 10)
            during = div.get()
            task.cancel()
            try:
                await task
                return ["finished", during]
            except asyncio.CancelledError:
                return ["cancelled", during]

        seen.clear()
        out["cancel"] = asyncio.run(cancel_after_feedback())
        until = time.monotonic() + 5
        while div.get() != 5 and time.monotonic() < until:
            time.sleep(0.02)
        out["after_cancel"] = div.get()
        count = len(seen)
        time.sleep(0.8)
        out["fed_after_cancel"] = len(seen) - count
        out["nested"] = nested
        emit(out)
        """)
    assert got["short"] == ["raise", "TimeoutError", "calibrate timed out"]
    assert got["after_short"] == 5 and got["fed"]
    assert got["zero"] == ["raise", "TimeoutError", "calibrate timed out"]
    assert got["after_zero"] == 5
    assert got["cancel"] == ["cancelled", 1]
    assert got["after_cancel"] == 5
    assert got["fed_after_cancel"] == 0
    assert got["nested"] == [["RuntimeError", "calibrate_blocking cannot run on a thread that drives an async runtime; "
                                              "await calibrate() instead"]]


def _rotation(rpy):
    (cr, sr), (cp, sp), (cy, sy) = [(math.cos(a), math.sin(a)) for a in rpy]
    return np.array([[cp * cy, sr * sp * cy - cr * sy, sr * sy + cr * sp * cy],
                     [cp * sy, cr * cy + sr * sp * sy, cr * sp * sy - sr * cy],
                     [-sp, sr * cp, cr * cp]])


def _urdf_points(path):
    """Every link's origin (mm) in the transmitter frame ("emf_tx_base") with all joints at zero, and
    every fixed coil mounting (mm) on its fingertip."""
    joints = {}
    for j in ET.parse(path).getroot().iter("joint"):
        o = j.find("origin")
        xyz = [float(v) * 1000 for v in o.get("xyz").split()] if o is not None else [0.0] * 3
        rpy = [float(v) for v in o.get("rpy", "0 0 0").split()] if o is not None else [0.0] * 3
        joints[j.find("child").get("link")] = (j.find("parent").get("link"), np.array(xyz), _rotation(rpy))

    def in_wrist(link):
        chain = []
        while link in joints:
            chain.append(joints[link])
            link = joints[link][0]
        r, p = np.eye(3), np.zeros(3)
        for _, xyz, rot in reversed(chain):
            p, r = p + r @ xyz, r @ rot
        return r, p

    base_r, base_p = in_wrist("emf_tx_base")
    points = {link: base_r.T @ (in_wrist(link)[1] - base_p) for link in joints}
    coils = {link: xyz for link, (_, xyz, _) in joints.items() if link.endswith("_rx_coil")}
    return points, coils


# The links of each finger whose origins are the worn hand's frame points: the metacarpal origin, the
# start of the proximal bone, the ends of the proximal, middle and distal bones.
CHAINS = {"thumb": ["thumb_metacarpal", "thumb_proximal_abd", "thumb_middle", "thumb_distal", "thumb_tip"]}
CHAINS.update({f: [f"{f}{s}_metacarpal", f"{f}{s}_proximal", f"{f}{s}_middle", f"{f}{s}_distal", f"{f}{s}_tip"]
               for f, s in (("index", "_finger"), ("middle", "_finger"), ("ring", "_finger"), ("pinky", ""))})


def closed_loop_errors(urdf, worn):
    """The largest differences (mm) between the fitted hand and the one the simulated wearer has."""
    points, coils = _urdf_points(urdf)
    err = {"bones": 0.0, "joint_points": 0.0, "coils": 0.0}
    for f in worn["fingers"]:
        fit = [points[link] for link in CHAINS[f["name"]]]
        for a, b in zip(fit, f["frame_points"]):
            err["joint_points"] = max(err["joint_points"], float(np.linalg.norm(a - np.array(b))))
        for k in range(3):
            err["bones"] = max(err["bones"], abs(float(np.linalg.norm(fit[k + 2] - fit[k + 1])) - f["bones"][k]))
        coil = coils[f"{f['name']}_rx_coil"]
        err["coils"] = max(err["coils"], float(np.abs(coil - np.array(f["coil_position"])).max()))
    return err


# A calibration of the simulated wearer recovers its hand to within (mm; measured 3.1, 3.6 and 1.8 on
# both sides): segment lengths, joint origins at rest in the transmitter frame, coil offsets per axis.
CLOSED_LOOP_MM = {"bones": 4.0, "joint_points": 5.0, "coils": 2.5}


@pytest.mark.parametrize("level, side", [("warn", "right"), ("info", "left")])
def test_full_run_through_calibrate_blocking(tmp_path, level, side):
    named_user(tmp_path)
    with simulator("glove", "--side", side) as sim:
        r, results = run_child(tmp_path, f"""
            g = connect("{sim.address}", "glove")
            g.emf_poses_rate_divider().set(3)
            records = []
            def on_feedback(d):
                records.append(d)
                raise ValueError("boom")
            sim_cmd = {{"cmd": "calibration_session", "hold_s": 2.6, "move_s": 0.3}}
            import socket
            with socket.create_connection(("127.0.0.1", {sim.info["control_port"]}), timeout=10) as s:
                s.sendall((json.dumps(sim_cmd) + "\\n").encode())
                reply = b""
                while not reply.endswith(b"\\n"):
                    reply += s.recv(65536)
            # 1e30 s does not fit a duration: no time-out at all.
            summary = g.calibrate_blocking(timeout_s=1e30, hand_profile="vedozuvi2", on_feedback=on_feedback)
            emit({{"summary": summary, "records": records, "keys": [list(d) for d in records],
                   "divider": g.emf_poses_rate_divider().get(), "sn": g.serial_number,
                   "worn": json.loads(reply)["worn_hand"]}})
            """, timeout=240, env={"KOVA_LOG": level})
    assert r.returncode == 0 and results, r.stderr[-4000:]
    [got] = results
    # The fit's progress goes through the SDK's logger: shown at info, filtered out at warn.
    progress = [line for line in r.stderr.splitlines() if "[optimize]" in line or "transform_poses" in line]
    if level == "info":
        assert any("[optimize] eval #0, cost = " in line for line in progress), r.stderr[-4000:]
        assert any("[optimize] done: " in line for line in progress)
        assert all("INFO" in line or "WARN" in line for line in progress), progress
    else:
        assert progress == []
    summary, records = got["summary"], got["records"]
    assert list(summary) == sorted(summary)
    assert "active_hand_model_path" not in summary
    assert summary["poses_collected"] == 6 and summary["device_sn"] == got["sn"]
    assert summary["active_hand_profile"] == "vedozuvi2"
    assert summary["sdk_user"]["user_id"] == "alice"
    assert got["divider"] == 3
    # Closed loop: the fitted hand is the one the simulated wearer has.
    assert got["worn"]["side"] == side
    err = closed_loop_errors(summary["calibrated_urdfs"]["vedozuvi2"], got["worn"])
    assert all(err[k] <= CLOSED_LOOP_MM[k] for k in err), err

    order = ["operation", "step_index", "step_total", "step_name", "state", "progress", "hold_elapsed",
             "hold_target", "collect_elapsed", "collect_target", "frames_collected", "variance_ok",
             "constraints_ok", "variance", "variance_target", "metrics", "hints"]
    states = set()
    for d, keys in zip(records, got["keys"]):
        assert keys == [k for k in order if k in keys]
        assert d["operation"] == "calibrate" and d["step_total"] == 6
        states.add(d["state"])
        if d["state"] == "done":
            assert d["progress"] == 1.0
        elif d["state"] == "collecting":
            assert d["progress"] == pytest.approx(min(1.0, d["collect_elapsed"] / d["collect_target"]), abs=1e-6)
        elif d["state"] == "waiting_stable":
            assert d["progress"] == pytest.approx(min(1.0, d["hold_elapsed"] / d["hold_target"]), abs=1e-6)
        else:
            assert d["progress"] == 0.0
        if "metrics" in d:
            assert isinstance(d["hints"], list)
    assert {"waiting_stable", "collecting", "done"} <= states
    assert sum(d["state"] == "done" for d in records) >= 6
    # The raising callback is reported once per record and never stops the run.
    assert sdk_log(tmp_path).count("Calibrate feedback callback raised exception: ValueError: boom") == len(records)


# A glove fault in the last pose (flat open): the coil positions read as one spot, scaled about
# their centre or not at all, while the orientations stay right, so each pose's own checks pass.
# Fitted, such poses gave bones 34 to 81 mm off; the run fails instead and the hand model in use is
# left as it was. Coils at NaN positions give the solver nothing to place: no frame of the pose is
# kept, and the run ends once the coils have gone unmeasured for 5 s.
REFUSED_FIT = "(0x4203): Calibration failed for hand_profile=vedozuvi2: "


@pytest.mark.parametrize("scale, why", [
    (0.0, REFUSED_FIT + "the coil positions of pose flat_open collapse to one spot (at most 0.0 mm apart, at least 20 mm "
     "expected)"),
    (2.0, REFUSED_FIT + "the fitted hand does not explain pose palmFlat (coils "),
    (0.35, REFUSED_FIT + "the fitted hand does not explain pose palmFlat (coils "),
    (math.nan, "(0x4101): No position solved for the thumb coil for 5.0s during pose 'flat_open'; check the glove's "
     "thumb coil and its cable"),
], ids=["collapsed", "x2", "x0.35", "nan"])
def test_distorted_flat_open_pose_fails_and_keeps_the_hand_model(tmp_path, scale, why):
    named_user(tmp_path)
    with simulator("glove", "--side", "left") as sim:
        r, out = run_child(tmp_path, f"""
            import os, pathlib
            g = connect("{sim.address}", "glove")
            models = pathlib.Path(os.environ["HOME"]) / ".kova" / "sdk" / "users" / "alice" / "models"
            models.mkdir(parents=True)
            mine = models / f"{{g.serial_number}}_hand_vedozuvi2_{{'0' * 32}}.urdf"
            mine.write_text("<robot name='earlier'/>")
            g.set("calibration.hand_model_paths.vedozuvi2", str(mine))
            g.set("calibration.hand_profile", "vedozuvi2")
            keys = ("calibration.hand_profile", "calibration.hand_model_paths.vedozuvi2", "hand_model_content")
            def params():
                return [outcome(lambda: g.get(k)) for k in keys]
            before = params()
            sim_cmd = {{"cmd": "calibration_session", "hold_s": 2.6, "move_s": 0.3, "scale_last": float("{scale}")}}
            import socket
            with socket.create_connection(("127.0.0.1", {sim.info["control_port"]}), timeout=10) as s:
                s.sendall((json.dumps(sim_cmd) + "\\n").encode())
                reply = b""
                while not reply.endswith(b"\\n"):
                    reply += s.recv(65536)
            err = outcome(lambda: g.calibrate_blocking(timeout_s=120, hand_profile="vedozuvi2"))
            emit({{"outcome": err, "before": before, "after": params(),
                   "models": sorted(p.name for p in models.iterdir()), "mine": mine.name, "mine_path": str(mine),
                   "mine_text": mine.read_text() if mine.exists() else None}})
            """, timeout=240)
    assert r.returncode == 0, r.stderr[-4000:]
    [got] = out
    kind, name, text = got["outcome"]
    assert kind == "raise", got["outcome"]
    assert why in text, text
    assert got["after"] == got["before"]
    assert got["before"][:2] == [["ok", "str", "vedozuvi2"], ["ok", "str", got["mine_path"]]]
    assert got["models"] == [got["mine"]] and got["mine_text"] == "<robot name='earlier'/>"


# A dead middle coil (its amplitudes zero in every frame) was taken as a fingertip at the
# transmitter: every record told the wearer to bring the tips closer, and the run ended only at the
# 120 s pose deadline, naming nothing. Now the hints name the coil and the run ends at its 5 s limit.
def test_dead_coil_is_named_in_the_hints_and_ends_the_run(tmp_path):
    named_user(tmp_path)
    with simulator("glove", "--side", "right") as sim:
        r, out = run_child(tmp_path, f"""
            import socket
            g = connect("{sim.address}", "glove")
            with socket.create_connection(("127.0.0.1", {sim.info["control_port"]}), timeout=10) as s:
                for cmd in ({{"cmd": "emf_glitch", "dead": [{{"channel": 2, "kind": "zero"}}]}},
                            {{"cmd": "calibration_session", "hold_s": 2.6, "move_s": 0.3}}):
                    s.sendall((json.dumps(cmd) + "\\n").encode())
                    reply = b""
                    while not reply.endswith(b"\\n"):
                        reply += s.recv(65536)
            seen = []
            start = time.monotonic()
            err = outcome(lambda: g.calibrate_blocking(timeout_s=100, on_feedback=seen.append))
            emit({{"outcome": err, "took": time.monotonic() - start,
                   "hints": [h for d in seen for h in d.get("hints", [])],
                   "metrics": [m for d in seen for m in d.get("metrics", [])]}})
            """, timeout=240)
    assert r.returncode == 0, r.stderr[-4000:]
    [got] = out
    kind, name, text = got["outcome"]
    assert (kind, name) == ("raise", "KovaException"), got["outcome"]
    assert text.endswith("(0x4101): No position solved for the middle coil for 5.0s during pose 'pinch_index'; "
                         "check the glove's middle coil and its cable"), text
    assert got["took"] < 60
    hint = "the middle coil is not measured (no position solved): check the glove's middle coil and its cable"
    assert hint in got["hints"]
    assert all(m["label"] == "Coil not measured" for m in got["metrics"] if "middle" in (m["finger"], m["finger_b"]))


# The middle coil zeroed on one frame in ten, in four or in two (a coil that comes and goes): no
# pose was ever held, no hint named the coil, the run waited out the pose deadline, and the solver
# wrote 60 lines a second to standard error and the SDK log file. Now the run completes from the
# frames with every coil measured, the hints name the coil, and its lines are few. The wearer
# swings into the next pose once the calibration took the last one (a slow swing of a second, after
# reading what comes next for half a second, in the last row: the swing was never seen, and the
# wait for it named nothing; now it is seen and the wait names the coil).
@pytest.mark.parametrize("period,move_s,after_s", [(10, 0.3, 0), (4, 0.3, 0), (2, 0.3, 0), (10, 1.0, 0.5)])
def test_coil_that_comes_and_goes_is_named_and_the_run_completes(tmp_path, period, move_s, after_s):
    named_user(tmp_path)
    with simulator("glove", "--side", "right") as sim:
        r, out = run_child(tmp_path, f"""
            import socket
            g = connect("{sim.address}", "glove")
            control = socket.create_connection(("127.0.0.1", {sim.info["control_port"]}), timeout=10)
            def command(cmd):
                control.sendall((json.dumps(cmd) + "\\n").encode())
                reply = b""
                while not reply.endswith(b"\\n"):
                    reply += control.recv(65536)
            command({{"cmd": "emf_glitch", "every": [{{"channel": 2, "kind": "zero", "period": {period}}}]}})
            command({{"cmd": "calibration_session", "paced": True, "move_s": {move_s}}})
            seen = []
            def on_feedback(d):
                seen.append(d)
                if d["state"] == "done":
                    command({{"cmd": "calibration_session", "next": True, "after_s": {after_s}}})
            start = time.monotonic()
            try:
                summary = g.calibrate_blocking(timeout_s=200, hand_profile="vedozuvi", on_feedback=on_feedback)
                got = ["ok", summary["poses_collected"]]
            except Exception as e:
                got = ["raise", str(e)]
            emit({{"outcome": got, "took": time.monotonic() - start, "hints": [h for d in seen for h in d.get("hints", [])],
                   "moving": [h for d in seen if d["state"] == "waiting_movement" for h in d.get("hints", [])]}})
            """, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    [got] = out
    assert got["outcome"] == ["ok", 6], got["outcome"]
    def named(hints):
        return any(h.startswith("the middle coil is not measured") and h.endswith(
            ": check the glove's middle coil and its cable") for h in hints)
    assert any(h.startswith("the middle coil is not measured in ") and h.endswith(
        "% of the frames: check the glove's middle coil and its cable") for h in got["hints"]), set(got["hints"])
    if after_s:
        assert named(got["moving"]), got["moving"]
    # One line when it first goes, then a summary at most every 5 s.
    most = 2 + int(got["took"] / 5)
    for where, text in (("stderr", r.stderr), ("SDK log", sdk_log(tmp_path))):
        lines = [line for line in text.splitlines() if "EMF channel 2 corrected amplitude matrix" in line]
        assert 1 <= len(lines) <= most, (where, len(lines), got["took"])


# Two calibrations of one glove at once fought over its model files: each one's clean-up deleted
# the other's, and both reported success, naming a deleted file.
def test_second_calibration_of_a_glove_is_refused_while_one_runs(tmp_path):
    named_user(tmp_path)
    with simulator("glove", "--side", "left") as sim:
        r, results = run_child(tmp_path, f"""
            import asyncio, os, pathlib, socket, time
            g = connect("{sim.address}", "glove")
            g.emf_poses_rate_divider().set(4)
            with socket.create_connection(("127.0.0.1", {sim.info["control_port"]}), timeout=10) as s:
                s.sendall((json.dumps({{"cmd": "calibration_session", "hold_s": 2.6, "move_s": 0.3}}) + "\\n").encode())
                reply = b""
                while not reply.endswith(b"\\n"):
                    reply += s.recv(65536)
            async def later(delay):
                await asyncio.sleep(delay)
                t = time.monotonic()
                try:
                    await g.calibrate(timeout_s=120)
                    return ["ok", time.monotonic() - t]
                except Exception as e:
                    return ["raise", time.monotonic() - t, str(e)]
            async def main():
                first = asyncio.ensure_future(g.calibrate(timeout_s=120))
                second = await later(0.3)
                third = await later(1.0)
                return await first, second, third
            summary, second, third = asyncio.run(main())
            models = pathlib.Path(os.environ["HOME"]) / ".kova" / "sdk" / "users" / "alice" / "models"
            emit({{"summary": summary, "second": second, "third": third, "divider": g.emf_poses_rate_divider().get(),
                   "models": sorted(str(p) for p in models.iterdir()),
                   "paths": [g.get("calibration.hand_model_paths." + p) for p in ("vedozuvi", "vedozuvi2")],
                   "after": outcome(lambda: g.calibrate_blocking(timeout_s=0.5))}})
            """, timeout=240)
    assert r.returncode == 0 and results, r.stderr[-4000:]
    [got] = results
    busy = "Execute error [calibrate] (0x4109): Calibration already in progress for device "
    for refused in (got["second"], got["third"]):
        assert refused[0] == "raise" and busy in refused[2], refused
        assert refused[1] < 5, refused
    summary = got["summary"]
    urdfs = sorted(summary["calibrated_urdfs"].values())
    assert got["models"] == urdfs and sorted(got["paths"]) == urdfs
    assert summary["calibrated_urdf"] in urdfs
    assert got["divider"] == 4
    # Once the run is over, the glove can be calibrated again (here until the time-out).
    assert got["after"][:2] == ["raise", "TimeoutError"], got["after"]


F32_HALF = ("collect_elapsed", "f32", 0.5)


@pytest.mark.parametrize("fields, progress", [
    ([], 0.0),
    ([("state", "str", "collecting"), F32_HALF, ("collect_target", "f32", 2.0)], 0.25),
    ([("state", "str", "collecting"), ("collect_elapsed", "f32", 3.0), ("collect_target", "f32", 2.0)], 1.0),
    ([("state", "str", "collecting"), F32_HALF, ("collect_target", "f32", 0.0)], 0.0),
    ([("state", "str", "collecting"), ("collect_elapsed", "f32", 0.4)], 0.4),
    ([("state", "str", "collecting"), ("collect_elapsed", "f32", -1.0)], 0.0),
    ([("state", "str", "collecting"), ("collect_elapsed", "f32", float("nan")), ("collect_target", "f32", 2.0)], 0.0),
    ([("state", "str", "waiting_stable"), ("hold_elapsed", "f32", float("nan"))], 0.0),
    ([("state", "str", "collecting"), ("collect_elapsed", "f32", float("inf")), ("collect_target", "f32", 2.0)], 1.0),
    ([("state", "str", "waiting_stable"), ("hold_elapsed", "f32", 0.3), ("hold_target", "f32", 1.2),
      F32_HALF, ("collect_target", "f32", 0.6)], 0.25),
    ([("state", "str", "done"), ("collect_elapsed", "f32", 0.0)], 1.0),
    ([("state", "str", "waiting_movement"), ("hold_elapsed", "f32", 1.0)], 0.0),
])
def test_feedback_progress(kt, fields, progress):
    got = []
    kt.calibrate_feedback(got.append, [("calibrate", fields)])
    [d] = got
    assert d["progress"] == pytest.approx(progress, abs=1e-7)
    if not fields:
        assert d == {"operation": "calibrate", "progress": 0.0}


def test_feedback_fields_metrics_and_hints(kt):
    metrics = ('[{"error": 0.00005, "hint": "small"}, {"error": 0.5, "hint": "open wider", "label": "x", "max": 1},'
               ' {"error": 0.5, "hint": ""}, {"error": "1", "hint": "text error"}, 7, {"hint": "no error"},'
               ' {"error": 2, "hint": "open wider"}]')
    full = [("step_index", "u32", 2), ("step_total", "u32", 6), ("step_name", "str", "pinch_ring"),
            ("frames_collected", "u32", 40), ("variance_ok", "bool", True), ("constraints_ok", "bool", False),
            ("variance", "f32", 0.25), ("variance_target", "f32", 2e-4), ("diag_metrics_json", "str", metrics),
            ("state", "str", "collecting")]
    odd_types = [("step_index", "u16", 2), ("variance", "f64", 0.5), ("step_name", "u32", 1),
                 ("constraints_ok", "u32", 1)]
    got = []
    kt.calibrate_feedback(got.append, [("calibrate", full), ("calibrate", odd_types),
                                       ("calibrate", [("diag_metrics_json", "str", '{"error": 1}')]),
                                       ("calibrate", [("diag_metrics_json", "str", "[not json")])])
    d = got[0]
    assert list(d) == ["operation", "step_index", "step_total", "step_name", "state", "progress",
                       "frames_collected", "variance_ok", "constraints_ok", "variance", "variance_target",
                       "metrics", "hints"]
    assert d["step_index"] == 2 and d["step_name"] == "pinch_ring" and d["constraints_ok"] is False
    assert d["variance_target"] == pytest.approx(2e-4) and d["variance_target"] != 2e-4  # widened from f32
    assert d["hints"] == ["open wider", "open wider"]
    assert len(d["metrics"]) == 7 and list(d["metrics"][1]) == ["error", "hint", "label", "max"]
    assert got[1] == {"operation": "calibrate", "progress": 0.0}
    assert got[2] == got[3] == {"operation": "calibrate", "progress": 0.0}


def test_feedback_callable_failures_do_not_stop_delivery(kt):
    calls = []

    def flaky(d):
        calls.append(d["step_index"])
        raise RuntimeError("nope")

    records = [("calibrate", [("step_index", "u32", i)]) for i in range(3)]
    kt.calibrate_feedback(flaky, records)
    assert calls == [0, 1, 2]
    kt.calibrate_feedback(42, records)  # not callable: reported per record, nothing raised here
    nan_metrics = [("diag_metrics_json", "str", '[{"error": NaN, "hint": "h"}]')]
    got = []
    kt.calibrate_feedback(got.append, [("calibrate", nan_metrics)])
    assert got == [{"operation": "calibrate", "progress": 0.0}]  # NaN is not JSON: no metrics at all


def test_ctrl_c_ends_calibrate_blocking_and_puts_the_rate_divider_back(glove_sim, tmp_path):
    named_user(tmp_path)
    took, err, after, _ = interrupt_child(tmp_path, f"""
        g = connect("{glove_sim.address}", "glove")
        div = g.emf_poses_rate_divider()
        div.set(5)
        """, "g.calibrate_blocking()",  # default time-out: 900 s
        after="""
        until = time.monotonic() + 5
        while div.get() != 5 and time.monotonic() < until:
            time.sleep(0.02)
        emit(div.get())
        """)
    print(f"calibrate_blocking: KeyboardInterrupt {took * 1000:.0f} ms after SIGINT")
    assert took < 2.0
    only_keyboard_interrupt(err)
    assert after == [5]


SLOW_FEEDBACK = """
g = connect("{address}", "glove")
div = g.emf_poses_rate_divider()
div.set(5)
calls = []
def slow(d):
    # the periodic records (a pose's first "collecting" and "done" come once, unthrottled)
    calls.append([time.monotonic(), d["state"] == "waiting_stable" or d.get("collect_elapsed", 0) > 0])
    time.sleep(0.35)  # longer than the feedback interval
def put_back():
    until = time.monotonic() + 5
    while div.get() != 5 and time.monotonic() < until:
        time.sleep(0.02)
    return div.get()
"""


def test_feedback_slower_than_its_interval(glove_sim, tmp_path):
    # Called at most once per interval counted from its return; the time-out, the awaitable's own
    # and a cancellation end the run however slow the feedback is.
    named_user(tmp_path)
    [got] = run_ok(tmp_path, SLOW_FEEDBACK.format(address=glove_sim.address) + textwrap.dedent("""
        out = {}
        t = time.monotonic()
        out["blocking"] = outcome(lambda: g.calibrate_blocking(timeout_s=3.0, on_feedback=slow))[:3]
        out["blocking took"] = time.monotonic() - t
        out["gaps"] = [b[0] - a[0] for a, b in zip(calls, calls[1:]) if b[1]]
        out["after blocking"] = put_back()

        async def own_time_out():
            t = time.monotonic()
            try:
                await asyncio.wait_for(g.calibrate(timeout_s=3.0, on_feedback=slow), 20)
                return ["finished", time.monotonic() - t]
            except BaseException as e:
                return [type(e).__name__, str(e), time.monotonic() - t]
        out["awaitable"] = asyncio.run(own_time_out())
        out["after awaitable"] = put_back()

        async def cancelled():
            try:
                await asyncio.wait_for(g.calibrate(timeout_s=60, on_feedback=slow), 1.5)
            except asyncio.TimeoutError:
                pass
        calls.clear()
        asyncio.run(cancelled())
        n = len(calls)
        time.sleep(1.5)
        out["fed after cancel"] = len(calls) - n
        out["after cancel"] = put_back()
        emit(out)
        """), timeout=120)
    print("slow feedback:", got)
    assert got["blocking"] == ["raise", "TimeoutError", "calibrate timed out"]
    assert got["blocking took"] < 5.5
    assert got["gaps"] and min(got["gaps"]) >= 0.6  # 0.35 s inside the feedback, then the 0.3 s interval
    assert got["awaitable"][:2] == ["TimeoutError", "calibrate timed out"] and got["awaitable"][2] < 5.5
    assert got["fed after cancel"] <= 1  # at most the one running when the cancellation came
    assert got["after blocking"] == got["after awaitable"] == got["after cancel"] == 5


def test_no_feedback_starts_after_the_deadline(glove_sim, tmp_path):
    # A feedback of 1 s with a 4 s time-out: the records come back to back (a pose's unthrottled
    # ones), but none is handed over once the deadline has passed, and the call ends as soon as
    # the one running then returns, on either road. Nor after a cancellation: a feedback of 0.5 s
    # is running when it comes at 1.5 s, and the pose's first "collecting" record is due next.
    named_user(tmp_path)
    [got] = run_ok(tmp_path, SLOW_FEEDBACK.format(address=glove_sim.address) + textwrap.dedent("""
        def slower(d):
            calls.append([time.monotonic()])
            time.sleep(1.0)
        def half(d):
            calls.append([time.monotonic()])
            time.sleep(0.5)
        async def awaited():
            return await g.calibrate(timeout_s=4.0, on_feedback=slower)
        async def wait_for_cancels():
            await asyncio.wait_for(g.calibrate(timeout_s=60, on_feedback=half), 1.5)
        async def task_cancel():
            task = asyncio.ensure_future(g.calibrate(timeout_s=60, on_feedback=half))
            await asyncio.sleep(1.5)
            task.cancel()
            await task
        def session():
            # The simulated wearer holds the poses: a pose's first "collecting" comes about 1.6 s in.
            import socket
            with socket.create_connection(("127.0.0.1", {control_port}), timeout=10) as s:
                s.sendall(b'{{"cmd": "calibration_session", "on": true}}\\n')
                reply = b""
                while not reply.endswith(b"\\n"):
                    reply += s.recv(65536)
        out = {{}}
        for road, call in [("blocking", lambda: g.calibrate_blocking(timeout_s=4.0, on_feedback=slower)),
                           ("awaitable", lambda: asyncio.run(awaited())),
                           ("wait_for", lambda: asyncio.run(wait_for_cancels())),
                           ("task.cancel", lambda: asyncio.run(task_cancel()))]:
            if road in ("wait_for", "task.cancel"):
                session()
            calls.clear()
            t = time.monotonic()
            r = outcome(call)[:3]
            took = time.monotonic() - t
            out["after " + road] = put_back()  # the run has ended and restored the divider
            time.sleep(0.5)  # room for a late call to show
            out[road] = [r, took, [c[0] - t for c in calls]]
        emit(out)
        """).format(control_port=glove_sim.info["control_port"]), timeout=120)
    for road in ("blocking", "awaitable", "wait_for", "task.cancel"):
        result, took, starts = got[road]
        print(f"{road}: returned {took:.2f} s, feedback started at", [f"{s:.2f}" for s in starts])
        if road in ("wait_for", "task.cancel"):
            assert result[:2] == ["raise", "TimeoutError" if road == "wait_for" else "CancelledError"], road
            assert starts and max(starts) < took, road  # none once the awaitable has ended
        else:
            assert result == ["raise", "TimeoutError", "calibrate timed out"]
            assert starts and max(starts) < 4.3, road  # none after the deadline (counted from the first poll)
            assert took < max(starts) + 1.0 + 0.5, road  # the running one returns, then the call
        assert got["after " + road] == 5


def test_keyboard_interrupt_raised_in_the_feedback(glove_sim, tmp_path):
    # Ends the call with KeyboardInterrupt at once (never logged, never waiting for the time-out),
    # and the run puts back what it changed.
    named_user(tmp_path)
    [got] = run_ok(tmp_path, SLOW_FEEDBACK.format(address=glove_sim.address) + textwrap.dedent("""
        def interrupt(d):
            calls.append([time.monotonic()])
            raise KeyboardInterrupt
        out = {}
        out["blocking"] = outcome(lambda: g.calibrate_blocking(timeout_s=20, on_feedback=interrupt))[:2]
        out["blocking took"] = time.monotonic() - calls[-1][0]
        out["calls"] = len(calls)
        out["after blocking"] = put_back()

        async def awaited():
            try:
                await g.calibrate(timeout_s=20, on_feedback=interrupt)
                return ["finished"]
            except BaseException as e:
                return [type(e).__name__, time.monotonic() - calls[-1][0]]
        calls.clear()
        out["awaitable"] = asyncio.run(awaited())
        out["after awaitable"] = put_back()
        emit(out)
        """), timeout=120)
    print("KeyboardInterrupt in the feedback:", got)
    assert got["blocking"] == ["raise", "KeyboardInterrupt"] and got["blocking took"] < 0.5
    assert got["calls"] == 1
    assert got["awaitable"][0] == "KeyboardInterrupt" and got["awaitable"][1] < 0.5
    assert got["after blocking"] == got["after awaitable"] == 5
    assert "KeyboardInterrupt" not in sdk_log(tmp_path)


def test_ctrl_c_during_the_feedback(glove_sim, tmp_path):
    # A real SIGINT while the feedback runs (here: sleeps) ends calibrate_blocking.
    named_user(tmp_path)
    [got] = run_ok(tmp_path, SLOW_FEEDBACK.format(address=glove_sim.address) + textwrap.dedent("""
        import os, signal, threading
        signal.signal(signal.SIGINT, signal.default_int_handler)  # as a terminal's program has it
        fired = []
        def fire():
            fired.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        def sleepy(d):
            calls.append([time.monotonic()])
            if len(calls) == 1:
                threading.Timer(0.2, fire).start()
            time.sleep(30)
        try:
            g.calibrate_blocking(timeout_s=60, on_feedback=sleepy)
            out = ["returned"]
        except KeyboardInterrupt:
            out = ["KeyboardInterrupt", time.monotonic() - fired[0]]
        emit(out + [len(calls), put_back()])
        """), timeout=120)
    print("Ctrl-C during the feedback:", got)
    assert got[0] == "KeyboardInterrupt" and got[1] < 0.5
    assert got[2:] == [1, 5]
    assert "KeyboardInterrupt" not in sdk_log(tmp_path)


# Every thread a calibration may leave running when the process exits, by its row in the table of
# thread start places (platform/runtime/include/kova/rt/threads.hpp), and how the exit ends it. The
# rows of the calibration's own files are read from that table: a thread added there fails the
# check below until it is listed here.
THREADS_AT_EXIT = {
    "calibrate-outputs": "a fit's thread: the exit sets its stop flag (checked at every cost evaluation) and joins it",
    "calibrate-runtime": "calibrate_blocking's runtime: its run is cancelled and the exit waits until the runtime is down",
    "module-runtime": "drives the awaitable's run: the exit cancels the run and waits until it has ended",
    "calibration-pool": "the IK solver's pool: owned by its solver and joined by it; a calibration's solvers use none",
}
CALIBRATION_FILES = ("calibration/", "sdk/execute/src/executors/calibrate/", "sdk-python/src/kova_glove_ext/")


def test_every_calibration_thread_has_its_end_at_exit():
    import re
    table = (pathlib.Path(__file__).resolve().parents[2] / "platform/runtime/include/kova/rt/threads.hpp").read_text()
    rows = dict(re.findall(r'\{"([\w-]+)", "([^"]+)", "[^"]*"\}', table))
    assert set(THREADS_AT_EXIT) <= set(rows)
    assert {name for name, file in rows.items() if file.startswith(CALIBRATION_FILES)} <= set(THREADS_AT_EXIT)


# The process exits while a calibration runs: in the collection, as the fit starts, in the second
# profile's fit once the first one's file is written. Each child ends with exit status 0, every fit
# it started has ended before the process did, and no model file is left that the parameters do
# not name (nor a temporary one of the fit). A Ctrl-C or a cancelled awaitable drops the run while
# the second fit runs; the script then ends as usual.
EXIT_CASES = {
    "collection, exit": ("thread", "first_pose", "sys.exit(0)"),
    "fit start, exit": ("thread", "last_pose", "sys.exit(0)"),
    "second fit, exit": ("thread", "first_file", "sys.exit(0)"),
    "second fit, Ctrl-C": ("main", "first_file", "os.kill(os.getpid(), signal.SIGINT)"),
    "second fit, awaitable cancelled": ("awaitable", "first_file", "task.cancel()"),
}

# The simulated wearer holds each pose until the calibration has taken it (on a busy machine, a
# wearer on the wall clock goes on without it).
PACED_SESSION = """
import socket
control = socket.create_connection(("127.0.0.1", {control_port}), timeout=10)
def command(cmd):
    control.sendall((json.dumps(cmd) + "\\n").encode())
    reply = b""
    while not reply.endswith(b"\\n"):
        reply += control.recv(65536)
command({{"cmd": "calibration_session", "paced": True, "move_s": 0.3}})
def next_pose(d):
    if d["state"] == "done":
        command({{"cmd": "calibration_session", "next": True, "after_s": 0}})
"""

EXIT_CHILD = """
import os, pathlib, signal, socket, threading
g = connect("{address}", "glove")
g.emf_poses_rate_divider().set(5)
{session}
models = pathlib.Path(os.environ["HOME"]) / ".kova" / "sdk" / "users" / "alice" / "models"
reached = threading.Event()
def on_feedback(d):
    next_pose(d)
    if d["state"] == "done" and d["step_index"] == {{"first_pose": 0, "last_pose": 5}}.get("{at}"):
        reached.set()
def watch():
    while not reached.is_set():
        if "{at}" == "first_file" and any(models.glob("*_vedozuvi_*.urdf")):
            reached.set()
        time.sleep(0.01)
def end():
    reached.wait()
    print("EXITING", flush=True)
    {how}
if "{where}" == "thread":
    threading.Thread(target=lambda: g.calibrate_blocking(timeout_s=300, on_feedback=on_feedback), daemon=True).start()
    threading.Thread(target=watch, daemon=True).start()
    end()
elif "{where}" == "main":
    threading.Thread(target=watch, daemon=True).start()
    threading.Thread(target=end, daemon=True).start()
    try:
        g.calibrate_blocking(timeout_s=300, on_feedback=on_feedback)
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
else:
    async def main():
        global task
        threading.Thread(target=watch, daemon=True).start()
        task = asyncio.ensure_future(g.calibrate(timeout_s=300, on_feedback=on_feedback))
        await asyncio.get_running_loop().run_in_executor(None, reached.wait)
        print("EXITING", flush=True)
        {how}
        try:
            await task
        except asyncio.CancelledError:
            print("CANCELLED", flush=True)
    asyncio.run(main())
"""


def test_exit_during_a_calibration_ends_it_first(tmp_path):
    import contextlib
    import re
    import subprocess
    with contextlib.ExitStack() as stack:
        runs = {}
        for i, (name, (where, at, how)) in enumerate(EXIT_CASES.items()):
            sim = stack.enter_context(simulator("glove", "--side", "left"))
            home, tmp = tmp_path / f"home{i}", tmp_path / f"tmp{i}"
            tmp.mkdir()
            named_user(home)
            session = PACED_SESSION.format(control_port=sim.info["control_port"])
            code = READ_PRELUDE + textwrap.dedent(EXIT_CHILD).format(
                address=sim.address, session=session, where=where, at=at, how=how)
            env = dict(os.environ, HOME=str(home), TMPDIR=str(tmp), KOVA_TELEMETRY_DISABLE="1", KOVA_LOG="info")
            runs[name] = (home, tmp, subprocess.Popen([sys.executable, "-c", code], env=env, cwd=home, text=True,
                                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        done = {name: (home, tmp, *p.communicate(timeout=300), p.returncode) for name, (home, tmp, p) in runs.items()}
    stopped = 0
    for name, (home, tmp, out, err, rc) in done.items():
        assert rc == 0 and "EXITING" in out, (name, rc, err[-3000:])
        started, ended = err.count("[optimize] fixed projection"), err.count("[optimize] done: ")
        stopped += err.count("[optimize] stopped: ")
        assert started == ended + err.count("[optimize] stopped: "), (name, err[-3000:])
        models = home / ".kova" / "sdk" / "users" / "alice" / "models"
        left = sorted(str(p) for p in models.iterdir()) if models.exists() else []
        params = home / ".kova" / "sdk" / "users" / "alice" / "params"
        named = sorted(set(re.findall(r'"([^"]+\.urdf)"', "".join(p.read_text() for p in params.glob("*.toml")))))
        assert left == [p for p in named if pathlib.Path(p).exists()] == named, (name, left, named)
        assert list(tmp.iterdir()) == [], name
    # Whether a run's second fit had started when the exit came depends on the machine's speed: the
    # verdict rests on the checks above, and this says how many fits the exit stopped.
    print(f"fits stopped by the exit: {stopped}")


RACE_CHILD = """
g = connect("{address}", "glove")
{session}
print("READY", flush=True)
sys.stdin.readline()
emit(outcome(lambda: g.calibrate_blocking(timeout_s=200, hand_profile="vedozuvi2", on_feedback=next_pose)))
"""


def test_one_calibration_of_a_glove_at_a_time_across_processes(tmp_path):
    # Two processes of one user calibrate at once: a glove of the same serial number (the second is
    # refused, as a second calibration in the same process is: its clean-up would remove the first
    # one's files as stale, and the first one's its), and gloves of two serial numbers (both run).
    # Whatever ran, the files the parameters name are there, and no other.
    import contextlib
    import re
    import subprocess
    homes = {"same": (None, None), "two": ("KOVAGLOVEAAAA001", "KOVAGLOVEBBBB002")}
    with contextlib.ExitStack() as stack:
        children = []
        for kind, sns in homes.items():
            home = tmp_path / kind
            named_user(home)
            for sn in sns:
                sim = stack.enter_context(simulator("glove", *(["--serial-number", sn] if sn else [])))
                session = PACED_SESSION.format(control_port=sim.info["control_port"])
                code = READ_PRELUDE + textwrap.dedent(RACE_CHILD).format(address=sim.address, session=session)
                env = dict(os.environ, HOME=str(home), KOVA_TELEMETRY_DISABLE="1")
                p = subprocess.Popen([sys.executable, "-c", code], env=env, cwd=home, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                stack.callback(p.kill)
                children.append((kind, p))
        for kind, p in children:
            assert p.stdout.readline() == "READY\n", p.stderr.read()[-3000:]
        for kind, p in children:
            p.stdin.write("go\n")
            p.stdin.flush()
        got = {"same": [], "two": []}
        for kind, p in children:
            out, err = p.communicate(timeout=300)
            assert p.returncode == 0, err[-3000:]
            [result] = [json.loads(line[7:]) for line in out.splitlines() if line.startswith("RESULT ")]
            got[kind].append(result)
    busy = "(0x4109): Calibration already in progress for device 'KOVAGLOVE0000001'; "
    assert sorted(r[0] for r in got["same"]) == ["ok", "raise"], got["same"]
    assert [busy in r[2] for r in got["same"] if r[0] == "raise"] == [True], got["same"]
    assert [r[0] for r in got["two"]] == ["ok", "ok"], got["two"]
    for kind in homes:
        user = tmp_path / kind / ".kova" / "sdk" / "users" / "alice"
        named = set(re.findall(r'"([^"]+\.urdf)"', "".join(p.read_text() for p in (user / "params").glob("*.toml"))))
        assert sorted(str(p) for p in (user / "models").iterdir()) == sorted(named), kind
        assert len(named) == {"same": 1, "two": 2}[kind], named
