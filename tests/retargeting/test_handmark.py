import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kova_sdk._retargeting import handmark
from kova_sdk._retargeting.handmark import (
    OPERATOR2MANO_LEFT,
    OPERATOR2MANO_RIGHT,
    HandmarkSmoother,
    apply_handmark_transformations,
    estimate_frame_from_hand_points,
)

from retargeting_helpers import palm_landmarks, reference_frame


def worked_example():
    kp = np.zeros((21, 3))
    kp[:] = (1.0, 2.0, 3.0)
    kp[5] = (1.03, 2.09, 3.0)
    kp[9] = (1.0, 2.1, 3.0)
    kp[1] = (1.0, 2.0, 3.05)
    return kp


# ---------------------------------------------------------------- module surface

def test_module_surface():
    assert handmark.__all__ == [
        "HandmarkSmoother", "OPERATOR2MANO_RIGHT", "OPERATOR2MANO_LEFT",
        "estimate_frame_from_hand_points", "apply_handmark_transformations",
    ]
    public = {k for k in vars(handmark) if not k.startswith("__")}
    assert public == {"np", *handmark.__all__}
    assert handmark.np is np
    assert handmark.__name__ == "kova_sdk._retargeting.handmark"


@pytest.mark.parametrize("func, annotations, defaults", [
    (estimate_frame_from_hand_points, {"keypoint_3d_array": "np.ndarray", "return": "np.ndarray"}, None),
    (apply_handmark_transformations,
     {"keypoint_3d_array": "np.ndarray", "hand_type": "str", "return": "np.ndarray"}, ("right",)),
])
def test_function_surface(func, annotations, defaults):
    assert func.__annotations__ == annotations
    assert func.__defaults__ == defaults
    assert func.__doc__ is None
    assert func.__qualname__ == func.__name__
    assert func.__module__ == "kova_sdk._retargeting.handmark"


def test_smoother_class_surface():
    assert type(HandmarkSmoother) is type
    assert HandmarkSmoother.__bases__ == (object,)
    assert HandmarkSmoother.__qualname__ == "HandmarkSmoother"
    assert HandmarkSmoother.__module__ == "kova_sdk._retargeting.handmark"
    assert HandmarkSmoother.__doc__ is None
    assert HandmarkSmoother.__init__.__defaults__ == (5,)
    assert HandmarkSmoother.__init__.__qualname__ == "HandmarkSmoother.__init__"
    assert HandmarkSmoother.smooth.__qualname__ == "HandmarkSmoother.smooth"
    assert HandmarkSmoother.__init__.__annotations__ == {}
    assert HandmarkSmoother.smooth.__annotations__ == {}


@pytest.mark.parametrize("call", [
    lambda: apply_handmark_transformations(),
    lambda: apply_handmark_transformations(worked_example(), "right", 1),
    lambda: apply_handmark_transformations(worked_example(), side="right"),
    lambda: apply_handmark_transformations(worked_example(), keypoint_3d_array=worked_example()),
    lambda: estimate_frame_from_hand_points(),
    lambda: HandmarkSmoother().smooth(),
    lambda: HandmarkSmoother(size=3),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_constants():
    for op in (OPERATOR2MANO_RIGHT, OPERATOR2MANO_LEFT):
        assert op.dtype == np.int64
        assert round(np.linalg.det(op)) == 1
    assert OPERATOR2MANO_RIGHT.tolist() == [[0, 0, -1], [-1, 0, 0], [0, 1, 0]]
    assert OPERATOR2MANO_LEFT.tolist() == [[0, 0, -1], [1, 0, 0], [0, -1, 0]]


# ---------------------------------------------------------------- worked examples

def test_worked_example_frame():
    frame = estimate_frame_from_hand_points(worked_example())
    np.testing.assert_allclose(frame, [[0, 0, 1], [-1, 0, 0], [0, -1, 0]], atol=1e-12)


@pytest.mark.parametrize("side, expected", [
    ("right", [(0, 0, 0), (0, 0.03, 0.09), (0, 0, 0.1), (0.05, 0, 0)]),
    ("left", [(0, 0, 0), (0, -0.03, 0.09), (0, 0, 0.1), (-0.05, 0, 0)]),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_worked_example_transform(side, expected, dtype):
    out = apply_handmark_transformations(worked_example().astype(dtype), side)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out[[0, 5, 9, 1]], expected, atol=1e-6 if dtype == np.float32 else 1e-12)


@pytest.mark.parametrize("hand_type, operator", [
    ("right", "R"), ("Right", "R"), ("RIGHT", "R"),
    ("left", "L"), ("LEFT", "L"), ("", "L"), (" right", "L"), ("up", "L"),
])
def test_hand_type_selects_operator(rng, hand_type, operator):
    kp = palm_landmarks(rng)
    right = apply_handmark_transformations(kp)
    out = apply_handmark_transformations(kp, hand_type)
    expected = right if operator == "R" else right * [-1, -1, 1]
    np.testing.assert_allclose(out, expected, atol=1e-12)


def test_hand_type_without_lower_raises_before_array_work():
    with pytest.raises(AttributeError):
        apply_handmark_transformations(None, None)


def test_nested_list_is_refused_at_translation():
    with pytest.raises(TypeError):
        apply_handmark_transformations(worked_example().tolist())


# ---------------------------------------------------------------- kernel against the NumPy oracle

@pytest.mark.parametrize("side, op", [("right", OPERATOR2MANO_RIGHT), ("left", OPERATOR2MANO_LEFT)])
def test_random_landmarks_match_reference(rng, side, op):
    for _ in range(200):
        kp = palm_landmarks(rng)
        np.testing.assert_allclose(estimate_frame_from_hand_points(kp), reference_frame(kp), atol=1e-9)
        translated = kp - kp[0:1, :]
        expected = translated @ reference_frame(translated) @ op
        out = apply_handmark_transformations(kp, side)
        np.testing.assert_allclose(out, expected, atol=1e-12)
        assert abs(np.linalg.det(estimate_frame_from_hand_points(kp)) - 1.0) < 1e-12


def test_strided_and_subclass_inputs_match(rng):
    kp = palm_landmarks(rng)
    expected = apply_handmark_transformations(kp)
    wide = np.zeros((21, 6))
    wide[:, ::2] = kp
    np.testing.assert_allclose(apply_handmark_transformations(wide[:, ::2]), expected, atol=1e-12)
    np.testing.assert_allclose(apply_handmark_transformations(np.asfortranarray(kp)), expected, atol=1e-12)

    class Sub(np.ndarray):
        pass
    np.testing.assert_allclose(np.asarray(apply_handmark_transformations(kp.view(Sub))), expected, atol=1e-12)
    np.testing.assert_allclose(apply_handmark_transformations(kp.astype(np.float32)), expected, atol=1e-5)
    ints = (kp * 1000).astype(np.int64)
    np.testing.assert_allclose(apply_handmark_transformations(ints),
                               apply_handmark_transformations(ints.astype(np.float64)), atol=1e-9)


def test_properties_of_the_result(rng):
    for _ in range(50):
        kp = palm_landmarks(rng)
        before = kp.copy()
        out = apply_handmark_transformations(kp, "right")
        np.testing.assert_array_equal(kp, before)
        np.testing.assert_allclose(out[0], 0.0, atol=1e-15)
        # Middle knuckle on +z at its distance, wrist/index/middle in the plane x = 0.
        np.testing.assert_allclose(out[9], [0, 0, np.linalg.norm(kp[9] - kp[0])], atol=1e-12)
        assert abs(out[5, 0]) < 1e-12 and out[5, 1] >= 0
        d_in = np.linalg.norm(kp[:, None] - kp[None], axis=-1)
        d_out = np.linalg.norm(out[:, None] - out[None], axis=-1)
        np.testing.assert_allclose(d_out, d_in, atol=1e-12)


def test_frame_invariances(rng):
    kp = palm_landmarks(rng)
    frame = estimate_frame_from_hand_points(kp)
    moved = kp + rng.normal(size=3)
    scaled = kp * 3.7
    other = kp.copy()
    other[[1, 2, 3, 4, 6, 7, 8, 10, 20]] += rng.normal(size=(9, 3))
    for variant in (moved, scaled, other):
        np.testing.assert_allclose(estimate_frame_from_hand_points(variant), frame, atol=1e-10)


def test_collinear_palm_points_still_give_a_rotation():
    kp = np.zeros((21, 3))
    kp[5] = (0, 0, 0.05)
    kp[9] = (0, 0, 0.1)
    kp[12] = (0.01, 0.02, 0.03)
    frame = estimate_frame_from_hand_points(kp)
    np.testing.assert_allclose(frame.T @ frame, np.eye(3), atol=1e-12)
    assert abs(np.linalg.det(frame) - 1) < 1e-12
    np.testing.assert_allclose(frame[:, 0], [0, 0, -1], atol=1e-12)


def test_float32_frame_dtype(rng):
    kp = palm_landmarks(rng).astype(np.float32)
    assert estimate_frame_from_hand_points(kp).dtype == np.float32
    assert estimate_frame_from_hand_points(kp.astype(np.float64)).dtype == np.float64


@pytest.mark.parametrize("shape", [(20, 3), (21, 2), (63,)])
def test_shape_assertion(shape):
    with pytest.raises(AssertionError) as info:
        estimate_frame_from_hand_points(np.ones(shape))
    assert str(info.value) == ""
    if shape == (20, 3):
        with pytest.raises(AssertionError):
            apply_handmark_transformations(np.random.default_rng(1).normal(size=shape))


def test_optimised_mode_skips_shape_check():
    code = textwrap.dedent("""
        import numpy as np
        from kova_sdk._retargeting.handmark import apply_handmark_transformations, estimate_frame_from_hand_points
        kp = np.random.default_rng(3).normal(size=(30, 3))
        out = apply_handmark_transformations(kp)
        ref = apply_handmark_transformations(kp[:21])
        assert out.shape == (30, 3)
        assert np.allclose(out[:21], ref)
        assert estimate_frame_from_hand_points(kp).shape == (3, 3)
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---------------------------------------------------------------- run-time lookups of module globals

def test_rebound_globals_change_results(rng, monkeypatch):
    kp = palm_landmarks(rng)
    base = apply_handmark_transformations(kp)

    monkeypatch.setattr(handmark, "OPERATOR2MANO_RIGHT", np.eye(3, dtype=np.int64))
    translated = kp - kp[0]
    np.testing.assert_allclose(apply_handmark_transformations(kp), translated @ reference_frame(kp), atol=1e-12)
    monkeypatch.undo()

    calls = []

    def fake_frame(points):
        calls.append(points.shape)
        return np.eye(3)
    monkeypatch.setattr(handmark, "estimate_frame_from_hand_points", fake_frame)
    np.testing.assert_allclose(apply_handmark_transformations(kp), translated @ OPERATOR2MANO_RIGHT, atol=1e-12)
    assert calls == [(21, 3)]
    monkeypatch.undo()

    class CountingNumpy:
        def __init__(self):
            self.names = []

        def __getattr__(self, name):
            self.names.append(name)
            return getattr(np, name)
    counting = CountingNumpy()
    monkeypatch.setattr(handmark, "np", counting)
    np.testing.assert_allclose(estimate_frame_from_hand_points(kp), reference_frame(kp), atol=1e-9)
    assert {"mean", "linalg", "sum", "cross", "stack"} <= set(counting.names)
    monkeypatch.undo()

    np.testing.assert_allclose(apply_handmark_transformations(kp), base, atol=0)


def test_constant_changed_in_place(rng):
    kp = palm_landmarks(rng)
    base = apply_handmark_transformations(kp)
    saved = OPERATOR2MANO_RIGHT.copy()
    try:
        OPERATOR2MANO_RIGHT[:] = -OPERATOR2MANO_RIGHT
        np.testing.assert_allclose(apply_handmark_transformations(kp), -base, atol=1e-12)
    finally:
        OPERATOR2MANO_RIGHT[:] = saved
    np.testing.assert_allclose(apply_handmark_transformations(kp), base, atol=0)


# ---------------------------------------------------------------- unusable landmarks are refused

def _bad(kind):
    kp = worked_example()
    if kind == "nan":
        kp[7, 1] = np.nan
    elif kind == "inf":
        kp[20, 2] = -np.inf
    elif kind == "nan-palm":
        kp[5, 0] = np.nan
    elif kind == "zeros":
        kp[:] = 0.0
    elif kind == "wrist-on-middle":
        kp[9] = kp[0]
    elif kind == "all-equal":
        kp[:] = (0.3, -0.2, 0.1)
    return kp


@pytest.mark.parametrize("kind, message", [
    ("nan", "keypoint_3d_array contains NaN or Inf"),
    ("inf", "keypoint_3d_array contains NaN or Inf"),
    ("nan-palm", "keypoint_3d_array contains NaN or Inf"),
    ("zeros", "keypoint_3d_array is all zeros"),
    ("wrist-on-middle", "keypoint_3d_array is degenerate: the wrist coincides with the middle-finger knuckle"),
    ("all-equal", "keypoint_3d_array is degenerate: the wrist coincides with the middle-finger knuckle"),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_unusable_landmarks_refused(kind, message, dtype):
    kp = _bad(kind).astype(dtype)
    with pytest.raises(ValueError) as info:
        apply_handmark_transformations(kp, "left")
    assert str(info.value) == message


@pytest.mark.parametrize("kind, message", [
    ("nan-palm", "keypoint_3d_array contains NaN or Inf"),
    ("zeros", "keypoint_3d_array is degenerate: the wrist coincides with the middle-finger knuckle"),
    ("wrist-on-middle", "keypoint_3d_array is degenerate: the wrist coincides with the middle-finger knuckle"),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_unusable_palm_refused_by_frame(kind, message, dtype):
    with pytest.raises(ValueError) as info:
        estimate_frame_from_hand_points(_bad(kind).astype(dtype))
    assert str(info.value) == message


class _Sub(np.ndarray):
    """Takes the NumPy formulation instead of the kernel."""


OUT_OF_RANGE = "keypoint_3d_array values are out of range: coordinates must lie within 1e-50 to 1e50 in magnitude"


@pytest.mark.parametrize("scale", [1e200, 1e-300])
@pytest.mark.parametrize("path", ["kernel", "numpy"])
def test_out_of_range_landmarks_are_not_called_degenerate(scale, path):
    # Norms of such values overflow or underflow, which once read as a wrist on the knuckle.
    kp = worked_example() * scale
    if path == "numpy":
        kp = kp.view(_Sub)
    for call in (lambda: apply_handmark_transformations(kp, "right"),
                 lambda: estimate_frame_from_hand_points(kp - kp[0:1])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == OUT_OF_RANGE
    # Within range, a wrist truly on the knuckle is still degenerate, at any magnitude.
    kp = worked_example() * (scale ** 0.1)
    kp[9] = kp[0]
    with pytest.raises(ValueError, match="degenerate"):
        apply_handmark_transformations(kp.view(_Sub) if path == "numpy" else kp, "right")


# ---------------------------------------------------------------- smoother

@pytest.mark.parametrize("n, weights", [
    (2, [0.119203, 0.880797]),
    (3, [0.090031, 0.244728, 0.665241]),
    (5, [0.058012, 0.095646, 0.157694, 0.259993, 0.428656]),
])
def test_smoother_weights(n, weights):
    # One-hot poses: element k of the result is the weight of the k-th oldest pose.
    poses = [np.eye(1, 63, k).reshape(21, 3) for k in range(n)]
    s = HandmarkSmoother(n)
    s.handmark_pose_buffer = [np.full((21, 3), 9.0)] + [p.copy() for p in poses[:-1]]
    out = s.smooth(poses[-1])
    np.testing.assert_allclose(out.reshape(-1)[:n], weights, atol=1e-6)
    assert abs(out.sum() - 1.0) < 1e-12
    assert len(s.handmark_pose_buffer) == n


def test_smoother_first_call_and_second_call():
    s = HandmarkSmoother()
    assert s.buffer_size == 5 and s.handmark_pose_buffer is None
    p = np.full((21, 3), 2.0)
    q = np.full((21, 3), 10.0)
    assert s.smooth(p) is p
    assert len(s.handmark_pose_buffer) == 5
    assert all(b is not p for b in s.handmark_pose_buffer)
    assert len({id(b) for b in s.handmark_pose_buffer}) == 5
    p[:] = 100.0  # the buffer holds copies
    out = s.smooth(q)
    np.testing.assert_allclose(out, 0.571344 * 2.0 + 0.428656 * 10.0, atol=1e-5)
    assert len(s.handmark_pose_buffer) == 5


@pytest.mark.parametrize("size", [1, 2, 0, -1])
def test_smoother_small_windows(size):
    s = HandmarkSmoother(buffer_size=size)
    poses = [np.full((21, 3), float(v)) for v in (1.0, 3.0, 7.0)]
    assert s.smooth(poses[0]) is poses[0]
    prev = poses[0]
    for pose in poses[1:]:
        out = s.smooth(pose)
        assert out is not pose
        if size == 1:
            np.testing.assert_allclose(out, pose)
        elif size == 2:
            np.testing.assert_allclose(out, 0.119203 * prev + 0.880797 * pose, atol=1e-5)
        else:
            np.testing.assert_array_equal(out, np.zeros_like(pose))
        prev = pose


def test_smoother_dtype_restart_and_errors():
    s = HandmarkSmoother(3)
    p32 = np.ones((21, 3), dtype=np.float32)
    s.smooth(p32)
    out = s.smooth(p32)
    assert out.dtype == np.float32
    np.testing.assert_allclose(out, 1.0, rtol=1e-6)
    s.handmark_pose_buffer = None
    p = np.full((21, 3), 4.0)
    assert s.smooth(p) is p
    np.testing.assert_allclose(s.handmark_pose_buffer, [p] * 3)

    bad = HandmarkSmoother("5")
    with pytest.raises(TypeError):
        bad.smooth(p)
    assert bad.handmark_pose_buffer is None
    with pytest.raises(AttributeError):
        HandmarkSmoother().smooth((1.0, 2.0))
    ints = HandmarkSmoother()
    ints.smooth(np.ones((21, 3), dtype=np.int64))
    with pytest.raises(Exception):
        ints.smooth(np.ones((21, 3), dtype=np.int64))
