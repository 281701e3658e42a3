"""The simulator's joint-angle scripts: URDF forward kinematics, the scripted motion and the coil
poses and EMF frames it produces."""

import math
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kova_sim import emf_model as em  # noqa: E402
from kova_sim import hand_script as hs  # noqa: E402

# Two links of length 1 and 0.5 turning about z, a fixed tool frame turned a quarter about x.
ARM = """<robot name="arm">
  <link name="base"/><link name="upper"/><link name="fore"/><link name="tool"/>
  <joint name="shoulder" type="revolute"><parent link="base"/><child link="upper"/>
    <origin xyz="0 0 0.2" rpy="0 0 0"/><axis xyz="0 0 1"/><limit lower="-1" upper="2" effort="1" velocity="1"/></joint>
  <joint name="elbow" type="continuous"><parent link="upper"/><child link="fore"/>
    <origin xyz="1 0 0"/><axis xyz="0 0 2"/></joint>
  <joint name="tool_fixed" type="fixed"><parent link="fore"/><child link="tool"/>
    <origin xyz="0.5 0.1 0" rpy="1.5707963267948966 0 0"/></joint>
</robot>"""


@pytest.mark.parametrize("shoulder, elbow, want", [
    (0.0, 0.0, (1.5, 0.1, 0.2)),
    (math.pi / 2, 0.0, (-0.1, 1.5, 0.2)),
    (0.0, math.pi / 2, (0.9, 0.5, 0.2)),
    (3.0, 0.0, (1.5 * math.cos(2) - 0.1 * math.sin(2), 1.5 * math.sin(2) + 0.1 * math.cos(2), 0.2)),  # clamped to 2
])
def test_urdf_forward_kinematics(shoulder, elbow, want):
    fk = hs.UrdfFk(ARM)
    assert fk.root == "base"
    links = fk.link_transforms({"shoulder": shoulder, "elbow": elbow})
    r, p = links["tool"]
    assert np.allclose(p, want, atol=1e-12)
    # The tool's y axis is the forearm's z axis (a quarter turn about x).
    assert np.allclose(r[:, 1], (0, 0, 1), atol=1e-12)
    assert np.allclose(r.T @ r, np.eye(3), atol=1e-12)


def test_mirrored_model_is_the_reflection():
    s = np.diag([1.0, -1.0, 1.0])
    right, left = hs.UrdfFk(ARM), hs.UrdfFk(ARM, mirror_y=True)
    # Mirrored z joints turn the other way.
    r_r, p_r = right.link_transforms({"shoulder": 0.4, "elbow": -0.3})["tool"]
    r_l, p_l = left.link_transforms({"shoulder": -0.4, "elbow": 0.3})["tool"]
    assert np.allclose(p_l, s @ p_r, atol=1e-12)
    assert np.allclose(r_l, s @ r_r @ s, atol=1e-12)


def test_quaternion_round_trip():
    rng = np.random.default_rng(1)
    for _ in range(20):
        q = rng.normal(size=4)
        q /= np.linalg.norm(q)
        m = np.array(em.qmatrix(tuple(q)))
        got = np.array(hs.matrix_quaternion(m))
        assert min(np.abs(got - q).max(), np.abs(got + q).max()) < 1e-12


# The hand solver's joint ranges in degrees (thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip; fingers
# mcp_flex, mcp_abd, pip, dip), for a right hand.
RANGES = np.radians([(-45, 45), (-35, 50), (-65, 60), (-15, 100), (-15, 95)] + [(-10, 89.5), (-35, 45), (0.5, 89.5), (0.5, 89.5)] * 4)


@pytest.mark.parametrize("right", [True, False])
def test_script_is_smooth_inside_the_ranges_and_mirrored(right):
    frames = hs.hand_frames(1200, right)  # ten seconds at 120 Hz
    angles = np.array([a for _, a, _ in frames])
    as_right = angles if right else angles * hs.MIRROR_SIGN
    assert (as_right >= RANGES[:, 0]).all() and (as_right <= RANGES[:, 1]).all()
    assert np.abs(np.diff(angles, axis=0)).max() < 0.02
    assert np.ptp(angles, axis=0).min() > 0.1  # every joint moves
    for t, a, poses in frames[::97]:
        assert np.array_equal(a, hs.joint_angles_at(t, right))
        mirror = hs.coil_poses(a * hs.MIRROR_SIGN, not right)
        for (p, q), (mp, mq) in zip(poses, mirror):
            assert np.allclose(mp, (p[0], -p[1], p[2]), atol=1e-12)
            assert np.allclose(mq, (-q[0], q[1], -q[2], q[3]), atol=1e-12)
        # The thumb coil stays on the +x side, where the EMF solver starts a stream.
        assert poses[0][0][0] > 0.005
        # Coils sit some centimetres from the transmitter, on the fingertips.
        for (p, _), tip in zip(poses, hs.fingertip_positions(a, right)):
            assert 0.03 < np.linalg.norm(p) < 0.25
            assert np.linalg.norm(np.array(p) - np.array(tip)) < 0.03


def test_emf_hand_stream_is_the_dipole_model_of_the_script():
    calibration = em.default_calibration()
    stream = hs.emf_hand_stream(calibration, 3, right=False, rate_hz=120.0, start_us=1000)
    assert [ts for ts, _ in stream] == [1000, 9333, 17667]
    for n, (ts, payload) in enumerate(stream):
        data = em.emf_frame(hs.coil_poses(hs.joint_angles_at(n / 120.0, False), False), calibration, right=False)
        assert payload == em.encode_emf_raw_data(n, ts, "emf", data)
