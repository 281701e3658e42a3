"""The C++ hand solver against the simulator's NumPy forward kinematics: forward kinematics of the
built-in models, and inverse kinematics of scripted hand motion solved back from coil poses (given
directly, and through the dipole synthesis and the EMF solver)."""

import importlib.util
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "sim"))

from emf_oracle import HEMISPHERE_FRAMES  # noqa: E402
from kova_sim import emf_model as em  # noqa: E402
from kova_sim import hand_script as hs  # noqa: E402


def _dev_tool():
    spec = importlib.util.spec_from_file_location("kova_tests_conftest", pathlib.Path(__file__).resolve().parents[1] / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.dev_tool


dev_tool = _dev_tool()
SIDES = [pytest.param(True, id="right"), pytest.param(False, id="left")]


def tool(cmd, req=None, *args):
    out = subprocess.run([dev_tool("kova_algorithms_tool"), cmd, *args], input=json.dumps(req).encode() if req else b"",
                         check=True, capture_output=True).stdout
    return out.decode() if req is None else json.loads(out)


def builtin_text(right):
    return tool("hand_urdf", None, "right" if right else "left")


def slots(angles):
    """21 angles -> five fingers of five slots (fifth slot 0 for the four fingers)."""
    a = list(angles)
    return [a[0:5]] + [a[5 + 4 * k:9 + 4 * k] + [0.0] for k in range(4)]


def flat(fingers):
    return np.array(fingers[0][:5] + [v for f in fingers[1:] for v in f[:4]])


def assert_pose_close(got, want, tol):
    p, q = np.array(got[:3]), np.array(got[3:])
    wp, wq = np.array(want[0]), np.array(want[1])
    assert np.max(np.abs(p - wp)) < tol, (got, want)
    # q and -q are the same rotation.
    assert min(np.max(np.abs(q - wq)), np.max(np.abs(q + wq))) < tol, (got, want)


@pytest.mark.parametrize("right", SIDES)
def test_forward_kinematics_of_builtin_models_matches_numpy(right):
    text = builtin_text(right)
    fk = hs.UrdfFk(text)
    assert fk.root == "wrist" and fk.name == ("right_hand" if right else "left_hand")
    rng = np.random.default_rng(7 if right else 8)
    angle_sets = [np.zeros(21)] + [rng.uniform(-1.6, 1.6, 21) for _ in range(6)]
    got = tool("hand_fk", {"right": right, "angles": [slots(a) for a in angle_sets]})["frames"]
    for a, frame in zip(angle_sets, got):
        joints, tips = hs.named_joint_poses(fk, a)
        assert len(frame["joints"]) == 21 and len(frame["tips"]) == 5
        for g, w in zip(frame["joints"], joints):
            assert_pose_close(g, w, 1e-6)
        for g, w in zip(frame["tips"], tips):
            assert_pose_close(g, w, 1e-6)
    # Angles past the model's limits are clamped to them.
    over = np.full(21, 4.0)
    frame = tool("hand_fk", {"right": right, "angles": [slots(over)]})["frames"][0]
    joints, _ = hs.named_joint_poses(fk, np.full(21, 3.1415926536))
    for g, w in zip(frame["joints"], joints):
        assert_pose_close(g, w, 1e-6)


@pytest.mark.parametrize("right", SIDES)
def test_simulator_hand_model_is_the_builtin_model(right):
    # The simulator derives its models from the base hand on its own; they must put the coils
    # where the SDK's built-in model of the side does.
    fk = hs.UrdfFk(builtin_text(right))
    rng = np.random.default_rng(3)
    for a in [np.zeros(21), rng.uniform(-1, 1, 21)]:
        links = fk.link_transforms(hs.positions_of(a))
        tx = links["emf_tx_base"]
        for (p, q), coil in zip(hs.coil_poses(a, right), hs.COIL_LINKS):
            wp, wq = hs.pose_of(hs.relative(tx, links[coil]))
            assert_pose_close(list(p) + list(q), (wp, wq), 1e-8)


def solve(frames, right, confidence=1.0):
    req = {"right": right, "frames": [
        {"seq": 1000 + i, "timestamp_us": 5_000_000 + 8333 * i, "frame_id": "emf_frame",
         "poses": [{"position": list(p), "orientation": list(q), "confidence": confidence} for p, q in poses]}
        for i, poses in enumerate(frames)]}
    return tool("hand_ik", req)["frames"]


def coil_error_and_confidence(truth_angles, solved, right):
    errors, confidences = [], []
    for a, out in zip(truth_angles, solved):
        want = [np.array(p) for p, _ in hs.coil_poses(a, right)]
        got = [np.array(p) for p, _ in hs.coil_poses(flat(out["angles"]), right)]
        errors += [np.linalg.norm(g - w) for g, w in zip(got, want)]
        confidences += out["confidence"]
    return float(np.mean(errors)), float(np.mean(confidences))


@pytest.mark.parametrize("right", SIDES)
def test_scripted_motion_solves_back(right):
    script = hs.hand_frames(360, right)
    solved = solve([poses for _, _, poses in script], right)
    for i, out in enumerate(solved):
        assert out["header"] == {"seq": 1000 + i, "timestamp_us": 5_000_000 + 8333 * i, "frame_id": "emf_frame"}
        assert len(out["angles"]) == 5 and all(f[4] == 0.0 for f in out["angles"][1:])
        for f in out["joints"][0:1]:
            assert f == [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0]
    err, conf = coil_error_and_confidence([a for _, a, _ in script], solved, right)
    assert err < 0.002, err
    assert conf > 0.9, conf
    # The published tips are the forward kinematics of the published angles (in the wrist frame).
    fk = hs.UrdfFk(builtin_text(right))
    _, tips = hs.named_joint_poses(fk, flat(solved[-1]["angles"]))
    for g, w in zip(solved[-1]["tips"], tips):
        assert_pose_close(g, w, 1e-6)


@pytest.mark.parametrize("right", SIDES)
def test_simulated_glove_stream_solves_back(right):
    # Coil poses -> dipole couplings -> the C++ EMF solver -> the hand solver, at 120 Hz.
    calibration = em.default_calibration()
    script = hs.hand_frames(240, right)
    raw = [em.emf_frame(poses, calibration, right=right) for _, _, poses in script]
    emf = tool("emf", {"calibration": [{"rx": c.rx, "tx": c.tx, "phase": c.phase} for c in calibration],
                       "right": right, "frames": raw})["frames"]
    # The solver publishes the coils once their sides are decided, from the stream's third frame on.
    assert all(p["confidence"] == 0 for f in emf[:HEMISPHERE_FRAMES - 1] for p in f)
    emf, script = emf[HEMISPHERE_FRAMES - 1:], script[HEMISPHERE_FRAMES - 1:]
    frames = [[(p["position"], p["orientation"]) for p in f] for f in emf]
    req_conf = [np.mean([p["confidence"] for p in f]) for f in emf]
    assert min(req_conf) > 0.9
    solved = solve(frames, right)
    err, conf = coil_error_and_confidence([a for _, a, _ in script], solved, right)
    assert err < 0.002, err
    assert conf > 0.9, conf


def test_pose_count_and_model_errors():
    poses = hs.coil_poses(hs.joint_angles_at(0.0), True)
    out = solve([poses[:3], poses], True)
    assert out[0] == {"error": "Internal error: hand_solver(Right): expected 5 EMF poses, got 3"}
    assert "angles" in out[1]
    out = tool("hand_ik", {"right": False, "frames": [{"poses": []}]})["frames"]
    assert out == [{"error": "Internal error: hand_solver(Left): expected 5 EMF poses, got 0"}]

    text = builtin_text(True)
    broken = text.replace('<joint name="ring_finger_tip_fixed"', '<joint name="ring_finger_tip_joint"')
    assert broken != text
    r = subprocess.run([dev_tool("kova_algorithms_tool"), "hand_ik"], input=json.dumps({"right": True, "urdf": broken, "frames": []}).encode(),
                       capture_output=True)
    err = json.loads(r.stdout)["error"]
    assert err.startswith("Internal error: URDF missing expected joint 'ring_finger_tip_fixed'; available: [\"")
    assert '"emf_tx_base_fixed"' in err and '"pinky_tip_fixed"' in err and '"ring_finger_tip_joint"' in err
