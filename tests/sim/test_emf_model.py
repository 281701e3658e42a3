"""The simulator's glove sensor models: dipole couplings, frame layout, inertial samples, and their
compact encoding as the C++ decoder reads it."""

import importlib.util
import json
import math
import pathlib
import random
import struct
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kova_sim import emf_model as em  # noqa: E402


def _dev_tool():
    # The top-level conftest by path: other test directories bring their own "conftest".
    spec = importlib.util.spec_from_file_location("kova_tests_conftest", pathlib.Path(__file__).resolve().parents[1] / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.dev_tool


dev_tool = _dev_tool()


@pytest.mark.parametrize("right", [True, False])
def test_dipole_coupling_has_the_dipole_pattern(right):
    rng = random.Random(1)
    for _ in range(20):
        pos = tuple(rng.uniform(-0.2, 0.2) for _ in range(3))
        c = np.array(em.dipole_coupling(pos, em.random_quaternion(rng), right))
        r_mm = 1000 * math.sqrt(sum(v * v for v in pos))
        # |C| = c sqrt(6) with c = r^-3 / sqrt(6) (millimetres); C^T C has eigenvalues 4c^2, c^2, c^2
        # with the coil direction as the strong axis, and C / c is (rotation) x (pattern).
        k = r_mm ** -3 / math.sqrt(6)
        assert np.linalg.norm(c) == pytest.approx(k * math.sqrt(6), rel=1e-12)
        w, v = np.linalg.eigh(c.T @ c / k ** 2)
        assert w == pytest.approx([1, 1, 4], abs=1e-9)
        direction = np.array(em.qrotate(em.qconj(em.FRAME_Q), pos)) / (r_mm / 1000)
        if right:
            direction = np.array(em.qrotate(em.qconj(em.FRAME_Q), (-pos[0], -pos[1], pos[2]))) / (r_mm / 1000)
        assert abs(abs(float(v[:, 2] @ direction)) - 1) < 1e-9
        m = c @ np.linalg.inv(3 * np.outer(direction, direction) - np.eye(3)) / k
        assert np.allclose(m @ m.T, np.eye(3), atol=1e-9) and np.linalg.det(m) == pytest.approx(1)


def test_the_same_field_on_both_sides_of_the_transmitter():
    q = em.random_quaternion(random.Random(2))
    a = em.dipole_coupling((0.1, 0.02, -0.03), q, True)
    b = em.dipole_coupling((-0.1, -0.02, 0.03), q, True)
    assert np.allclose(a, b, rtol=1e-12, atol=0)


def test_frame_layout_gains_and_feedback():
    cal = em.default_calibration()
    poses = [((0.08 + 0.01 * k, 0.02, 0.01), (0, 0, 0, 1)) for k in range(5)]
    amp, phase = (2.0, 0.5, 1.25), (0.4, -1.0, 3.0)
    data = em.emf_frame(poses, cal, amp, phase, right=False)
    assert len(data) == 5 * 18 + 6
    assert data[90:] == [em.f32(v) for v in amp + phase]
    assert len(em.emf_frame(poses, cal, right=False, with_feedback=False)) == 90
    for k in range(5):
        coupling = em.dipole_coupling(*poses[k], False)
        for i in range(3):
            for j in range(3):
                a = data[18 * k + 3 * i + j]
                p = data[18 * k + 9 + 3 * i + j]
                assert a >= 0 and -math.pi <= p <= math.pi
                # Undo the device's corrections: gain, drive amplitude, phase offsets.
                value = a / amp[j] * cal[k].rx[i] * cal[0].tx[j]
                y = math.remainder(p - phase[j] - cal[k].phase[3 * i + j], 2 * math.pi)
                sign = -1 if abs(y) > math.pi / 2 else 1
                assert sign * value == pytest.approx(coupling[i][j], rel=1e-6, abs=1e-15)
    with pytest.raises(ValueError):
        em.emf_frame(poses, cal[:2])


def test_imu_samples_read_gravity_in_body_axes():
    s = math.sin(math.pi / 4)
    assert em.imu_sample((0, 0, 0, 1), (0, 0, 0))[0] == pytest.approx((0, 0, 9.81))
    # Rolled a quarter turn: gravity along +y (the filter reads roll = pi/2 from it).
    assert em.imu_sample((s, 0, 0, s), (0, 0, 0))[0] == pytest.approx((0, 9.81, 0), abs=1e-12)
    acc, gyro = em.imu_sample((0, 0, 0, 1), (0.1, 0.2, 0.3), linear_acceleration=(1.0, 0, 0))
    assert acc == pytest.approx((1.0, 0, 9.81)) and gyro == (0.1, 0.2, 0.3)


def test_imu_script_turns_at_the_body_rate():
    script = em.imu_script((0, 0, 0, 1), (0, 0, 0.5), 101, rate_hz=100)
    t, q, acc, gyro = script[-1]
    assert t == 1_000_000
    assert 2 * math.atan2(q[2], q[3]) == pytest.approx(0.5)
    # Finite differences of the scripted orientation give back the body rate.
    q0, q1 = script[10][1], script[11][1]
    d = em.qmul(em.qconj(q0), q1)
    assert [2 * c * 100 for c in d[:3]] == pytest.approx([0, 0, 0.5], abs=1e-6)


def decode(type_name, payloads):
    out = subprocess.run([dev_tool("kova_algorithms_tool"), "decode", type_name],
                         input="\n".join(p.hex() for p in payloads).encode(), check=True, capture_output=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def test_encodings_read_back_by_the_cpp_decoder():
    data = em.emf_frame([((0.1, 0.0, 0.02), (0, 0, 0, 1))], em.default_calibration(1), right=True)
    raw = em.encode_emf_raw_data(300, 2 ** 40 + 5, "emf_é", data)
    cal = em.encode_emf_calibration_data(em.default_calibration())
    imu = em.encode_imu_data(7, 123456, "palm", (0.1, 0.2, 9.8), (1.0, -2.0, 3.0), angular_velocity_covariance=(0.5,) * 9)
    for type_name, payload in (("EmfRawData", raw), ("EmfCalibrationData", cal), ("ImuData", imu)):
        (r,) = decode(type_name, [payload])
        assert r["used"] == len(payload), type_name
        assert r["reencoded"] == payload.hex(), type_name
    v = decode("EmfRawData", [raw])[0]["value"]
    assert v["header"] == {"seq": 300, "timestamp_us": 2 ** 40 + 5, "frame_id": "emf_é"}
    assert v["data"] == data
    v = decode("ImuData", [imu])[0]["value"]
    assert v["linear_acceleration"] == [0.1, 0.2, 9.8] and v["angular_velocity"] == [1.0, -2.0, 3.0]
    assert v["orientation"] == [0, 0, 0, 1] and v["orientation_covariance"][0] == -1
    v = decode("EmfCalibrationData", [cal])[0]["value"]
    assert [c["channel_id"] for c in v["channels"]] == [0, 1, 2, 3, 4]
    assert v["channels"][2]["rx"] == list(em.default_calibration()[2].rx)
    # The stream helpers number and time their samples.
    stream = em.emf_stream(lambda t: [((0.1, 0.0, 0.02), (0, 0, 0, 1))], em.default_calibration(1), 3, start_us=10)
    assert [t for t, _ in stream] == [10, 8343, 16677]
    assert decode("EmfRawData", [stream[2][1]])[0]["value"]["header"]["seq"] == 2


def test_cpp_filter_follows_the_scripted_sensor():
    """The C++ orientation filter on the simulator's samples: a tilted sensor turning about its
    vertical; roll and pitch come from gravity, the turn from the gyroscope (yaw starts at 0)."""
    s, c = math.sin(0.15), math.cos(0.15)
    start = (s, 0.0, 0.0, c)  # rolled 0.3 rad
    stream = em.imu_stream(start, (0.0, 0.0, 0.8), 200)
    script = em.imu_script(start, (0.0, 0.0, 0.8), 200)
    req = {"samples_postcard": [p.hex() for _, p in stream]}
    out = subprocess.run([dev_tool("kova_algorithms_tool"), "imu"], input=json.dumps(req).encode(),
                         check=True, capture_output=True).stdout
    got = json.loads(out)["orientations"]
    for (_, q, _, _), g in zip(script, got):
        d = abs(sum(a * b for a, b in zip(q, g)))
        assert 2 * math.acos(min(1.0, d)) < 2e-3
