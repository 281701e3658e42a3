"""The C++ EMF solver against the simulator's dipole model (truth) and the NumPy reference solver,
on the same frames."""

import importlib.util
import itertools
import json
import math
import pathlib
import random
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "sim"))

from emf_oracle import (CORRECTION_FRAMES, HEMISPHERE_FRAMES, IK_RANGES, SIDE_MARGIN, OracleSolver, coil_reach,  # noqa: E402
                        reach_point, rotation_of)
from kova_sim import emf_model as em  # noqa: E402
from kova_sim import hand_script  # noqa: E402


def _dev_tool():
    # The top-level conftest by path: other test directories bring their own "conftest".
    spec = importlib.util.spec_from_file_location("kova_tests_conftest", pathlib.Path(__file__).resolve().parents[1] / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.dev_tool


dev_tool = _dev_tool()


def run_cpp(calibration, frames, right, fresh, postcard=False):
    req = {"right": right, "fresh": fresh}
    if postcard:
        req["calibration_postcard"] = em.encode_emf_calibration_data(calibration).hex()
        req["frames_postcard"] = [em.encode_emf_raw_data(i, 1000 * i, "emf", f).hex() for i, f in enumerate(frames)]
    else:
        req["calibration"] = [{"rx": c.rx, "tx": c.tx, "phase": c.phase} for c in calibration]
        req["frames"] = frames
    out = subprocess.run([dev_tool("kova_algorithms_tool"), "emf"], input=json.dumps(req).encode(),
                         check=True, capture_output=True).stdout
    return [[(np.array(p["position"]), np.array(p["orientation"]), p["confidence"]) for p in f]
            for f in json.loads(out)["frames"]]


def run_oracle(calibration, frames, right, fresh):
    chans = [(c.rx, c.tx, c.phase) for c in calibration]
    solver = OracleSolver(chans, right)
    out = []
    for f in frames:
        if fresh:  # each frame on its own, given until the sides are decided
            solver = OracleSolver(chans, right)
            for _ in range(HEMISPHERE_FRAMES - 1):
                solver.solve(f)
        out.append(solver.solve(f))
    return out


def angle(q1, q2):
    q1, q2 = np.asarray(q1, np.float64), np.asarray(q2, np.float64)
    d = abs(float(np.dot(q1 / np.linalg.norm(q1), q2 / np.linalg.norm(q2))))
    return 2 * math.acos(min(1.0, d))


def random_angles(rng):
    """21 joint angles of a right hand, each within the hand IK's range."""
    ranges = IK_RANGES[0] + IK_RANGES[1] * 4
    return np.radians([rng.uniform(lo, hi) for lo, hi in ranges])


# The thumb's natural range (radians, a right hand's cmc_rot, cmc_flex, cmc_abd, mcp, ip): from a
# thumb stretched back to one fully opposed or laid across the palm.
THUMB_NATURAL = [(-0.2, 1.0), (-0.2, 1.1), (-0.4, 0.6), (-0.2, 1.0), (-0.2, 1.0)]


def on_side(angles, right):
    """A right hand's joint angles as the side's hand holds them (a left hand mirrors them)."""
    return np.asarray(angles) if right else np.asarray(angles) * hand_script.MIRROR_SIGN


def fingertip_poses(rng, right):
    """Five receiver coils where the hand model puts them at random joint angles, the four fingers'
    each turned any way (their positions alone tell their sides), the thumb's turned as the hand
    turns it and up to 30 degrees more (a coil mounted otherwise than the model has it): near the
    transmitter its turn tells its side."""
    poses = hand_script.coil_poses(on_side(random_angles(rng), right), right)
    axis = np.array([rng.gauss(0, 1) for _ in range(3)])
    half = math.radians(rng.uniform(0, 30)) / 2
    mount = (*(math.sin(half) * axis / np.linalg.norm(axis)), math.cos(half))
    return [(poses[0][0], em.qmul(poses[0][1], mount))] + [(p, em.random_quaternion(rng)) for p, _q in poses[1:]]


def test_coil_reach_is_the_hand_models_on_both_sides():
    """Where the solver takes each coil to reach, and how turned, is where the simulated glove's
    hand model puts it, and a coil pose the hand holds lies nearer its finger's reach than its
    mirror image (the position negated, the turn kept): by 70 mm or more for the four fingers, by
    more than the side margin (10 mm) for the thumb, over the scripted motion, in fists, with the
    thumb fully opposed and over a grid of the thumb's natural range."""
    rng = np.random.default_rng(12)
    for side, right in (("right", True), ("left", False)):
        turns = random.Random(12)
        queries = [[int(f), *map(float, rng.uniform(-0.15, 0.15, 3)), *map(float, em.random_quaternion(turns))]
                   for f in rng.integers(0, 5, 300)]
        trees = coil_reach(right)
        want = [float(trees[q[0]].query(reach_point(np.array([q[1:4]]), rotation_of(q[4:])[None])[0])[0]) for q in queries]
        req = {"right": right, "queries": queries}
        got = json.loads(subprocess.run([dev_tool("kova_algorithms_tool"), "coil_reach"], input=json.dumps(req).encode(),
                                        check=True, capture_output=True).stdout)["distances"]
        assert np.abs(np.array(got) - np.array(want)).max() < 1e-6, side
        fists = [np.radians([rng.uniform(-15, 15), rng.uniform(0, 45), rng.uniform(-30, 15), rng.uniform(10, 70), rng.uniform(10, 70)]
                            + [rng.uniform(90, 100), rng.uniform(-5, 5), rng.uniform(90, 110), rng.uniform(40, 70)] * 4)
                 for _ in range(100)]
        rest = [0.2, 0.0, 0.2, 0.1] * 4
        opposed = [np.array(t + rest) for t in ([0.9, 0.7, 0.5, 0.3, 0.2], [1.0, 0.8, 0.6, 0.4, 0.3], [0.8, 0.6, 0.4, 0.3, 0.2],
                                                 [0.7, 0.5, 0.5, 0.2, 0.1], [0.6, 1.1, 0.3, 0.8, 0.6])]
        natural = [np.array(list(t) + rest) for t in itertools.product(*[np.linspace(lo, hi, 3) for lo, hi in THUMB_NATURAL])]
        poses = ([hand_script.joint_angles_at(n / 7.0, right) for n in range(400)]
                 + [on_side(a, right) for a in fists + opposed + natural])
        for f in range(5):
            coils = [hand_script.coil_poses(a, right)[f] for a in poses]
            points = np.array([p for p, _q in coils])
            turns = np.array([rotation_of(q) for _p, q in coils])
            margin = trees[f].query(reach_point(-points, turns))[0] - trees[f].query(reach_point(points, turns))[0]
            assert margin.min() > (SIDE_MARGIN if f == 0 else 0.07), (side, f, margin.min())


@pytest.fixture(scope="module")
def random_frames():
    rng = random.Random(34)
    calibration = em.default_calibration()
    cases = []
    for i in range(200):
        right = i % 2 == 0
        poses = fingertip_poses(rng, right)
        amp = tuple(rng.uniform(0.5, 2.0) for _ in range(3))
        phase = tuple(rng.uniform(-math.pi, math.pi) for _ in range(3))
        cases.append((poses, em.emf_frame(poses, calibration, amp, phase, right), right))
    return calibration, cases


def test_random_poses_come_back(random_frames):
    calibration, cases = random_frames
    worst_p = worst_a = 0.0
    worst_c = 1.0
    untold = 0
    for right in (True, False):
        sel = [c for c in cases if c[2] == right]
        got = run_cpp(calibration, [c[1] for c in sel], right, fresh=True)
        for (poses, _frame, _r), out in zip(sel, got):
            assert len(out) == 5
            for k, ((p, q), (gp, gq, conf)) in enumerate(zip(poses, out)):
                # A thumb pose whose mirror image lies about as near where the thumb reaches is not
                # told, and not published; every other coil comes back.
                if k == 0 and conf == 0 and not gp.any():
                    untold += 1
                    continue
                worst_p = max(worst_p, float(np.linalg.norm(gp - np.array(p))))
                worst_a = max(worst_a, angle(gq, np.array(q)))
                worst_c = min(worst_c, conf)
    assert worst_p < 1e-4 and worst_a < 1e-3 and worst_c >= 0.999, (worst_p, worst_a, worst_c)
    assert untold <= 30, untold


def test_reference_solver_agrees(random_frames):
    calibration, cases = random_frames
    for right in (True, False):
        frames = [c[1] for c in cases if c[2] == right]
        cpp = run_cpp(calibration, frames, right, fresh=True)
        ref = run_oracle(calibration, frames, right, fresh=True)
        for a, b in zip(cpp, ref):
            for (cp, cq, cc), (rp, rq, rc) in zip(a, b):
                assert np.linalg.norm(cp - rp) < 1e-6
                assert float(np.dot(cq, rq)) > 0 and angle(cq, rq) < 1e-5  # same rotation, same sign
                assert abs(cc - rc) < 1e-4


def test_postcard_frames_solve_the_same(random_frames):
    calibration, cases = random_frames
    frames = [c[1] for c in cases[:20] if c[2]]
    plain = run_cpp(calibration, frames, True, fresh=False)
    encoded = run_cpp(calibration, frames, True, fresh=False, postcard=True)
    for a, b in zip(plain, encoded):
        for (p1, q1, c1), (p2, q2, c2) in zip(a, b):
            assert np.array_equal(p1, p2) and np.array_equal(q1, q2) and c1 == c2


def test_trajectory_keeps_hemisphere_and_sign():
    """A hand moving for two seconds: the middle finger curls from open into a tight fist, past the
    plane across its rest direction (where a fresh solver of the earlier rule took the mirror
    image), and opens again; the other fingers move a little; orientations turn through half turns.
    Memory keeps every channel on its true side and the quaternion sign continuous, in both solvers
    alike."""
    calibration = em.default_calibration()
    open_hand = np.radians([5, 10, -5, 20, 15] + [20, 0, 15, 10] * 4)
    fist = np.radians([95, 0, 105, 60])

    for right in (True, False):
        rng = random.Random(5)
        turns = [em.random_quaternion(rng) for _ in range(5)]

        def pose_at(t):
            a = open_hand.copy()
            a[9:13] += (fist - open_hand[9:13]) * math.sin(math.pi * t / 2) ** 2
            for k in (5, 13, 17):
                a[k] += 0.2 * math.sin(1.5 * t + k)
            out = []
            for k, (p, q) in enumerate(hand_script.coil_poses(on_side(a, right), right)):
                b = 1.2 * t * (k + 1) / 3
                turn = (math.sin(b / 2) * 0.6, 0.0, math.sin(b / 2) * 0.8, math.cos(b / 2))
                out.append((p, em.qmul(em.qmul(q, turns[k]), turn)))
            return out

        times = [n / 120 for n in range(240)]
        frames = [em.emf_frame(pose_at(t), calibration, right=right) for t in times]
        cpp = run_cpp(calibration, frames, right, fresh=False)
        ref = run_oracle(calibration, frames, right, fresh=False)
        prev = None
        for i, (t, a, b) in enumerate(zip(times, cpp, ref)):
            truth = pose_at(t)
            for k in range(5):
                assert np.linalg.norm(a[k][0] - b[k][0]) < 1e-6
                if i < HEMISPHERE_FRAMES - 1:  # sides not decided yet: the default pose
                    assert a[k][2] == b[k][2] == 0
                    continue
                assert np.linalg.norm(a[k][0] - np.array(truth[k][0])) < 1e-4, (t, k)
                assert angle(a[k][1], np.array(truth[k][1])) < 1e-3
                assert np.linalg.norm(a[k][0] - b[k][0]) < 1e-6
                assert float(np.dot(a[k][1], b[k][1])) > 0.9999
                if prev is not None:
                    assert float(np.dot(a[k][1], prev[k][1])) > 0
            prev = a if i >= HEMISPHERE_FRAMES - 1 else None


@pytest.mark.parametrize("case", ["no feedback", "feedback short by one", "short channel", "seven channels",
                                  "no channels", "zero feedback amplitude", "dead channel", "dead channel 0"])
def test_edge_frames_agree(case):
    rng = random.Random(11)
    calibration = em.default_calibration()
    poses = fingertip_poses(rng, True)
    frame = em.emf_frame(poses, calibration, (1.5, 0.7, 1.2), (0.3, -0.4, 2.0), True)
    if case == "no feedback":
        frame = frame[:90]
    elif case == "feedback short by one":
        frame = frame[:95]
    elif case == "short channel":
        frame = frame[:50]
    elif case == "seven channels":
        calibration = em.default_calibration(7)
        frame = frame[:90] + [0.5] * 36 + frame[90:]
    elif case == "no channels":
        calibration = []
    elif case == "zero feedback amplitude":
        frame[91] = 0.0
    elif case == "dead channel":
        frame[36:45] = [0.0] * 9
    elif case == "dead channel 0":
        frame[0:9] = [float("nan")] * 9
    if not calibration:
        out = subprocess.run([dev_tool("kova_algorithms_tool"), "emf"],
                             input=json.dumps({"calibration": [], "right": True, "frames": [frame]}).encode(),
                             check=True, capture_output=True).stdout
        assert json.loads(out)["frames"] == [[]]
        return
    frames = [frame, frame]
    if case.startswith("dead channel"):  # and back: the channel takes its first-frame side
        frames.append(em.emf_frame(poses, calibration, (1.5, 0.7, 1.2), (0.3, -0.4, 2.0), True))
    cpp = run_cpp(calibration, frames, True, fresh=False, postcard=case == "dead channel 0")  # JSON has no NaN
    ref = run_oracle(calibration, frames, True, fresh=False)
    for a, b in zip(cpp, ref):
        assert len(a) == len(b) == 5
        for (cp, cq, cc), (rp, rq, rc) in zip(a, b):
            assert np.linalg.norm(cp - rp) < 1e-6
            assert float(np.dot(cq, rq)) > 0.9999
            assert abs(cc - rc) < 1e-4


@pytest.mark.parametrize("bad_frames", [3, 5, None])
def test_bad_thumb_frames_at_the_start_agree_and_mirror_no_finger(bad_frames):
    """The simulated glove's hand with the thumb's first phase off by pi in the first frames (None:
    in every frame). Both solvers alike, frame by frame; the four fingers are where they are from
    their first published frame on, the thumb within CORRECTION_FRAMES of its last bad frame."""
    calibration = em.default_calibration()
    count = 60
    for right in (True, False):
        truth = [hand_script.coil_poses(hand_script.joint_angles_at(n / 120, right), right) for n in range(count)]
        frames = [em.emf_frame(p, calibration, right=right) for p in truth]
        end = count if bad_frames is None else bad_frames
        for n in range(end):
            frames[n][9] += math.pi
        cpp = run_cpp(calibration, frames, right, fresh=False)
        ref = run_oracle(calibration, frames, right, fresh=False)
        for n, (a, b) in enumerate(zip(cpp, ref)):
            for k in range(5):
                assert np.all(np.isfinite(a[k][0])) and np.isfinite(a[k][2])
                assert np.linalg.norm(a[k][0] - b[k][0]) < 1e-6, (right, n, k)
                assert abs(a[k][2] - b[k][2]) < 1e-4
                if k == 0 and n < end + CORRECTION_FRAMES or n < HEMISPHERE_FRAMES - 1:
                    continue
                assert np.linalg.norm(a[k][0] - np.array(truth[n][k][0])) < 1e-4, (right, n, k)


def test_scripted_hand_motion_never_turns_a_channel():
    """Thirty seconds of the simulated glove's scripted hand, both sides: every finger stays well
    on its rest side (lowest cosine 0.41), so the side correction never fires and every published
    pose is where the coil is."""
    calibration = em.default_calibration()
    count = 3600
    for right in (True, False):
        truth = [hand_script.coil_poses(hand_script.joint_angles_at(n / 120, right), right) for n in range(count)]
        cpp = run_cpp(calibration, [em.emf_frame(p, calibration, right=right) for p in truth], right, fresh=False)
        worst = max(float(np.linalg.norm(a[k][0] - np.array(t[k][0])))
                    for a, t in zip(cpp[HEMISPHERE_FRAMES - 1:], truth[HEMISPHERE_FRAMES - 1:]) for k in range(5))
        assert worst < 1e-4, (right, worst)
