import pathlib
import shutil
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import kova_sdk._retargeting as package
from kova_sdk._retargeting.handmark import apply_handmark_transformations
from kova_sdk._retargeting.opt import BaseOptimizer
from kova_sdk._retargeting.robot import RobotWrapper

PACKAGE = pathlib.Path(package.__path__[0])
ROBOTS = PACKAGE / "assets" / "robots"
FINGERS = ("thumb", "index", "middle", "ring", "pinky")
HANDS = [(gen, side) for gen in ("kova_hand", "kova_hand_2") for side in ("right", "left")]


def urdf(gen, side):
    return ROBOTS / f"{gen}_{side}.urdf"


class ReferenceModel:
    """Plain NumPy/SciPy forward kinematics straight from the URDF text."""

    def __init__(self, path):
        root = ET.parse(path).getroot()
        self.joints = {}
        self.dof = []
        for j in root.findall("joint"):
            origin = j.find("origin")
            xyz = np.array([float(v) for v in origin.get("xyz").split()])
            rpy = [float(v) for v in origin.get("rpy").split()]
            t = np.eye(4)
            t[:3, :3] = Rotation.from_euler("xyz", rpy).as_matrix()
            t[:3, 3] = xyz
            axis = j.find("axis")
            axis = np.array([float(v) for v in axis.get("xyz").split()]) if axis is not None else None
            q_index = None
            if j.get("type") != "fixed":
                q_index = len(self.dof)
                self.dof.append(j.get("name"))
            self.joints[j.find("child").get("link")] = (j.find("parent").get("link"), t, axis, q_index)

    def pose(self, link, q):
        if link not in self.joints:
            return np.eye(4)
        parent, origin, axis, qi = self.joints[link]
        motion = np.eye(4)
        if qi is not None:
            motion[:3, :3] = Rotation.from_rotvec(axis / np.linalg.norm(axis) * q[qi]).as_matrix()
        return self.pose(parent, q) @ origin @ motion


def random_q(robot, rng):
    lo, hi = robot.joint_limits[:, 0], robot.joint_limits[:, 1]
    return rng.uniform(lo, hi)


def keypoint_links():
    names = ["base_link"]
    for f in FINGERS:
        names += [f"{f}_link2", f"{f}_link3", f"{f}_link4", f"{f}_tip"]
    return names


@pytest.mark.parametrize("gen, side", HANDS)
def test_urdf_passes_check_urdf(gen, side):
    tool = shutil.which("check_urdf")
    if tool is None:
        pytest.skip("check_urdf not installed")
    result = subprocess.run([tool, str(urdf(gen, side))], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Successfully Parsed XML" in result.stdout


@pytest.mark.parametrize("gen, order, label", [
    ("kova_hand", ("thumb", "index", "middle", "ring", "pinky"), "{f}_joint{k}"),
    ("kova_hand_2", ("index", "middle", "pinky", "ring", "thumb"), "{f}_S{k}"),
])
@pytest.mark.parametrize("side", ["right", "left"])
def test_joint_order_and_limits(gen, order, label, side):
    robot = RobotWrapper(urdf(gen, side))
    assert robot.dof == 20
    assert robot.dof_joint_names == [label.format(f=f, k=k) for f in order for k in range(1, 5)]
    assert robot.joint_limits.shape == (20, 2)
    assert np.all(robot.joint_limits[:, 0] < robot.joint_limits[:, 1])
    assert len(robot.link_names) == 26 and robot.link_names[0] == "base_link"


def test_link_lookup():
    robot = RobotWrapper(urdf("kova_hand_2", "right"))
    assert robot.link_names[robot.get_link_index("ring_tip")] == "ring_tip"
    with pytest.raises(ValueError, match="'nope'"):
        robot.get_link_index("nope")
    # kova_hand_2 order: index 0-3, middle 4-7, pinky 8-11, ring 12-15, thumb 16-19.
    assert robot.get_actuated_qpos_index("ring_tip") == 15
    assert robot.get_actuated_qpos_index("ring_link4") == 15
    assert robot.get_actuated_qpos_index("thumb_link2") == 17
    assert robot.get_actuated_qpos_index("index_link1") == 0
    with pytest.raises(ValueError):
        robot.get_actuated_qpos_index("base_link")


@pytest.mark.parametrize("gen, side", HANDS)
def test_fk_and_jacobians_match_reference_and_finite_differences(gen, side, rng):
    robot = RobotWrapper(urdf(gen, side))
    ref = ReferenceModel(urdf(gen, side))
    assert ref.dof == robot.dof_joint_names
    indices = list(range(len(robot.link_names)))
    for _ in range(5):
        q = random_q(robot, rng)
        robot.compute_forward_kinematics(q)
        for i, name in enumerate(robot.link_names):
            np.testing.assert_allclose(robot.get_link_pose(i), ref.pose(name, q), atol=1e-12)
        jac = robot.compute_all_jacobians_batch(q, indices)
        assert jac.shape == (len(indices), 3, 20)
        h = 1e-5
        for j in range(20):
            dq = np.zeros(20)
            dq[j] = h
            plus = robot.compute_link_positions(q + dq, indices)
            minus = robot.compute_link_positions(q - dq, indices)
            np.testing.assert_allclose(jac[:, :, j], (plus - minus) / (2 * h), atol=1e-9)
            ref_fd = np.array([(ref.pose(n, q + dq)[:3, 3] - ref.pose(n, q - dq)[:3, 3]) / (2 * h)
                               for n in robot.link_names])
            np.testing.assert_allclose(jac[:, :, j], ref_fd, atol=1e-9)


def test_jacobian_rows_follow_requested_order_and_pose_tracks_last_call(rng):
    robot = RobotWrapper(urdf("kova_hand", "right"))
    q1, q2 = random_q(robot, rng), random_q(robot, rng)
    idx = [robot.get_link_index(n) for n in ("pinky_tip", "base_link", "thumb_tip", "pinky_tip")]
    jac = robot.compute_all_jacobians_batch(q1, idx)
    np.testing.assert_array_equal(jac[0], jac[3])
    np.testing.assert_array_equal(jac[1], 0.0)
    assert not jac[2, :, 4:].any()  # the thumb tip moves with thumb joints only
    robot.compute_forward_kinematics(q2)
    pose2 = robot.get_link_pose(idx[0])
    robot.compute_all_jacobians_batch(q1, idx)
    assert not np.allclose(robot.get_link_pose(idx[0]), pose2)


@pytest.mark.parametrize("qpos, error", [
    (np.zeros(19), ValueError),
    (np.zeros((4, 5)), ValueError),
    (["a"] * 20, ValueError),
])
def test_bad_joint_vectors(qpos, error):
    robot = RobotWrapper(urdf("kova_hand", "left"))
    with pytest.raises(error):
        robot.compute_forward_kinematics(qpos)
    with pytest.raises(IndexError):
        robot.compute_all_jacobians_batch(np.zeros(20), [99])


def test_other_joint_vector_types_are_accepted(rng):
    robot = RobotWrapper(urdf("kova_hand", "left"))
    q = random_q(robot, rng)
    idx = [3, 9]
    expected = robot.compute_all_jacobians_batch(q, idx)
    for variant in (q.tolist(), q.astype(np.float32).astype(np.float64), np.stack([q, q], axis=1)[:, 0]):
        np.testing.assert_allclose(robot.compute_all_jacobians_batch(variant, np.array(idx)), expected, atol=1e-6)


@pytest.mark.parametrize("text, message", [
    ("<robot name='r'><link name='a'/><link name='b'/></robot>", "one root link"),
    ("<robot name='r'><link name='a'/><joint name='j' type='planar'><parent link='a'/><child link='a'/></joint></robot>",
     "not supported"),
    ("<robot name='r'><link name='a'/><link name='b'/><joint name='j' type='revolute'><parent link='a'/>"
     "<child link='c'/></joint></robot>", "unknown link"),
    ("<model/>", "not a URDF"),
])
def test_malformed_urdf(tmp_path, text, message):
    path = tmp_path / "r.urdf"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        RobotWrapper(path)


@pytest.mark.parametrize("gen, side", HANDS)
def test_robot_keypoints_are_already_in_the_landmark_frame(gen, side, rng):
    """The hand models use the frame that the landmark transformation produces."""
    robot = RobotWrapper(urdf(gen, side))
    idx = [robot.get_link_index(n) for n in keypoint_links()]
    for _ in range(20):
        kp = robot.compute_link_positions(random_q(robot, rng), idx)
        np.testing.assert_allclose(apply_handmark_transformations(kp, side), kp, atol=1e-12)
        # ... and rotated or moved copies come back to it.
        rot = Rotation.random(random_state=int(rng.integers(1 << 30))).as_matrix()
        moved = kp @ rot.T + rng.normal(size=3)
        np.testing.assert_allclose(apply_handmark_transformations(moved, side), kp, atol=1e-12)


@pytest.mark.parametrize("gen", ["kova_hand", "kova_hand_2"])
@pytest.mark.parametrize("side", ["right", "left"])
def test_builtin_configs_resolve_on_the_base(gen, side):
    import yaml
    path = PACKAGE / "configs" / "topo" / f"topo_{gen}.yaml"
    config = yaml.safe_load(path.read_text())
    config["__yaml_dir"] = str(path.parent)
    config["optimizer"]["hand_side"] = side
    assert config["optimizer"]["type"] == "ChainFit"
    base = BaseOptimizer(config)
    assert base.robot.name == f"{gen}_{side}"
    assert base.num_joints == 20
    nodes = [base.origin_link_name]
    for f in range(5):
        nodes += [base.link2_names[f], base.link3_names[f], base.link4_names[f], base.task_link_names[f]]
    assert nodes == keypoint_links()
    for name in nodes + base.link1_names:
        base.robot.get_link_index(name)
