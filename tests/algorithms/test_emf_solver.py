"""The C++ EMF solver against the simulator's dipole model (truth) and the NumPy reference solver,
on the same frames."""

import importlib.util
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

from emf_oracle import CORRECTION_FRAMES, HEMISPHERE_FRAMES, OracleSolver  # noqa: E402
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


def rest_directions(right):
    """Published unit directions of the five fingertip coils of the side's hand model at rest."""
    return [np.array(p) / np.linalg.norm(p) for p, _q in hand_script.coil_poses(np.zeros(21), right)]


def near_rest(d, angle, roll):
    """A unit direction `angle` radians from d, turned `roll` about d."""
    e = np.cross(d, (1.0, 0.0, 0.0) if abs(d[0]) < 0.9 else (0.0, 1.0, 0.0))
    e /= np.linalg.norm(e)
    f = np.cross(d, e)
    return math.cos(angle) * d + math.sin(angle) * (math.cos(roll) * e + math.sin(roll) * f)


def fingertip_poses(rng, right):
    """Five receiver coils within 60 degrees of their rest directions, 3 to 20 cm away."""
    poses = []
    for d in rest_directions(right):
        r = rng.uniform(0.03, 0.2)
        u = near_rest(d, rng.uniform(0.0, math.radians(60)), rng.uniform(-math.pi, math.pi))
        poses.append((tuple(float(r * c) for c in u), em.random_quaternion(rng)))
    return poses


def test_rest_directions_are_the_hand_models_on_both_sides():
    """The solver's rest directions are where the simulated glove, worn at rest, puts the coils."""
    for side, right in (("right", True), ("left", False)):
        out = subprocess.run([dev_tool("kova_algorithms_tool"), "rest_directions", side], check=True, capture_output=True).stdout
        got = np.array(json.loads(out))
        assert np.abs(got - np.array(rest_directions(right))).max() < 1e-6, side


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
    for right in (True, False):
        sel = [c for c in cases if c[2] == right]
        got = run_cpp(calibration, [c[1] for c in sel], right, fresh=True)
        for (poses, _frame, _r), out in zip(sel, got):
            assert len(out) == 5
            for (p, q), (gp, gq, conf) in zip(poses, out):
                worst_p = max(worst_p, float(np.linalg.norm(gp - np.array(p))))
                worst_a = max(worst_a, angle(gq, np.array(q)))
                worst_c = min(worst_c, conf)
    assert worst_p < 1e-4 and worst_a < 1e-3 and worst_c >= 0.999, (worst_p, worst_a, worst_c)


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
    """A hand moving for two seconds: channel 2 swings from its rest direction past the plane
    across it (up to 103 degrees away, where a fresh solver takes the mirror image) and back,
    orientations turn through half turns; memory keeps every channel on its true side and the
    quaternion sign continuous, in both solvers alike."""
    calibration = em.default_calibration()

    for right in (True, False):
        base = fingertip_poses(random.Random(5), right)
        d2 = rest_directions(right)[2]

        def pose_at(t):
            out = []
            for k, (p, q) in enumerate(base):
                a = 1.2 * t * (k + 1) / 3
                if k == 2:
                    pos = tuple(0.09 * near_rest(d2, 1.8 * math.sin(math.pi * t / 2), 0.7))
                else:
                    pos = (p[0], p[1] + 0.01 * math.sin(a), p[2])
                turn = (math.sin(a / 2) * 0.6, 0.0, math.sin(a / 2) * 0.8, math.cos(a / 2))
                out.append((pos, em.qmul(q, turn)))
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
