import gc
import pathlib
import weakref

import nlopt
import numpy as np
import pytest
import yaml

import kova_sdk._retargeting as package
from kova_sdk._retargeting.opt.adaptive_fit import AdaptiveOptimizerAnalytical
from kova_sdk._retargeting.opt.base import M_TO_CM, BaseOptimizer

import topo_oracle as oracle
from retargeting_helpers import named_poses

PACKAGE = pathlib.Path(package.__path__[0])
CONFIG = PACKAGE / "configs" / "topo" / "topo_kova_hand.yaml"


def make_config(**retarget):
    cfg = yaml.safe_load(CONFIG.read_text())
    cfg["__yaml_dir"] = str(CONFIG.parent)
    cfg["optimizer"]["hand_side"] = "right"
    cfg["optimizer"]["type"] = "AdaptiveOptimizerAnalytical"
    cfg["retarget"] = retarget
    return cfg


def make(**retarget):
    return AdaptiveOptimizerAnalytical(make_config(**retarget))


@pytest.fixture(scope="module")
def opt():
    return make()


@pytest.fixture(scope="module")
def loaded():
    return make(w_hyper=2.0, soft_min=0.1, w_couple=1.5, thumb_skip_pip=True, norm_delta=0.3,
                segment_scaling={"index": [1.0, 1.1, 0.9]})


def hand_keypoints(o, q):
    """21 hand keypoints made from the robot's own links at q (metres)."""
    o.robot.compute_forward_kinematics(np.asarray(q, dtype=np.float64))
    kp = np.zeros((21, 3))
    kp[0] = o.robot.get_link_pose(o.robot.get_link_index(o.origin_link_name))[:3, 3]
    for f in range(5):
        for k, names in enumerate((o.link2_names, o.link3_names, o.link4_names, o.task_link_names)):
            kp[1 + 4 * f + k] = o.robot.get_link_pose(o.robot.get_link_index(names[f]))[:3, 3]
    return kp


def random_pose(o, rng):
    lim = o.robot.joint_limits
    return rng.uniform(lim[:, 0], lim[:, 1])


def test_factory_and_defaults(opt):
    assert type(BaseOptimizer.from_config(make_config())) is AdaptiveOptimizerAnalytical
    assert (opt.huber_delta_dir, opt.w_pos, opt.w_dir, opt.scaling, opt.w_full_hand) == (0.5, 1.0, 10.0, 1.0, 1.0)
    assert (opt.w_hyper, opt.soft_min, opt.w_couple, opt.couple_ratio, opt.thumb_skip_pip) == (0.0, 0.0, 0.0, 0.7, False)
    assert opt.d1.tolist() == [2.0] * 4 and opt.d2.tolist() == [4.0] * 4
    assert opt.computed_link_names[0] == opt.origin_link_name
    assert opt._pip_idx.tolist() == [2, 6, 10, 14, 18] and opt._dip_idx.tolist() == [3, 7, 11, 15, 19]
    assert opt._flex_idx.tolist() == sorted([2, 6, 10, 14, 18, 3, 7, 11, 15, 19])


def test_segment_scaling_and_thresholds():
    o = make(segment_scaling={"index": [0.9, 1.1, 1.2, 1.3], "thumb": [0.8, 0.9, 1.0], "ring": [1, 2], "Pinky": [2, 2, 2]},
             pinch_thresholds={"middle": {"d1": 1.5}, "thumb": {"d1": 9.0}})
    assert o.segment_scaling_full[1].tolist() == [0.9, 1.1, 1.2, 1.3] and o.segment_scaling[1].tolist() == [1.1, 1.2, 1.3]
    assert o.segment_scaling_full[0].tolist() == [1.0, 0.8, 0.9, 1.0]
    assert o.segment_scaling[3].tolist() == [1, 1, 1] and o.segment_scaling[4].tolist() == [1, 1, 1]
    assert o.d1.tolist() == [2.0, 1.5, 2.0, 2.0] and o.d2.tolist() == [4.0] * 4


def tips_at(distances_cm):
    kp = np.zeros((21, 3))
    kp[4] = [0.01, 0.02, 0.03]
    for k, d in enumerate(distances_cm):
        kp[8 + 4 * k] = kp[4] + np.array([0.0, d / M_TO_CM, 0.0])
    return kp


@pytest.mark.parametrize("distances, expected", [
    ([5, 3, 1, 6], [0.7, 0.0, 0.4999999975, 0.7, 0.0]),
    ([4, 4.5, 9, 40], [0.0] * 5),
    ([2.6, 4, 40, 40], [0.6999999965, 0.6999999965, 0.0, 0.0, 0.0]),
    ([2.5, 0, 40, 40], [0.7, 0.7, 0.7, 0.0, 0.0]),
])
def test_pinch_weights(opt, distances, expected):
    alphas = opt._compute_pinch_alpha(tips_at(distances))
    assert alphas.dtype == np.float64 and alphas.shape == (5,)
    np.testing.assert_allclose(alphas, expected, rtol=0, atol=1e-9)


def test_pinch_weight_nan(opt):
    kp = tips_at([5, 3, 1, 6])
    kp[8, 0] = np.nan
    a = opt._compute_pinch_alpha(kp)
    assert np.isnan(a[0]) and np.isnan(a[1]) and a[2:].tolist() == pytest.approx([0.4999999975, 0.7, 0.0])


@pytest.mark.parametrize("q, w_hyper, w_couple, loss, grad", [
    # hyperextension: one flexion joint at -0.1 -> +0.01 loss, -0.2 gradient
    ({2: -0.1}, 1.0, 0.0, 0.01, {2: -0.2}),
    ({2: 0.0, 3: 0.4}, 1.0, 0.0, 0.0, {}),
    # coupling: PIP 1.0, DIP 0.5 on the index finger -> diff -0.2
    ({6: 1.0, 7: 0.5}, 0.0, 1.0, 0.04, {7: -0.4, 6: 0.28}),
])
def test_hyperextension_and_coupling(opt, q, w_hyper, w_couple, loss, grad):
    o = make(w_hyper=w_hyper, w_couple=w_couple)
    kp = hand_keypoints(o, np.full(o.num_joints, 0.3))
    qpos = np.full(o.num_joints, 0.3)
    if w_couple:
        qpos[o._dip_idx] = 0.7 * qpos[o._pip_idx]
    for k, v in q.items():
        qpos[k] = v
    base = make()
    args = (base._compute_tip_vectors(kp, 1.0), base._compute_tip_dirs(kp),
            base._compute_full_hand_vectors(kp, base.segment_scaling), base._compute_pinch_alpha(kp), None)
    l0, g0 = base._loss_and_grad_analytical(qpos, *args)
    l1, g1 = o._loss_and_grad_analytical(qpos, *args)
    assert l1 - l0 == pytest.approx(loss, abs=1e-12)
    expected = np.zeros(o.num_joints)
    for k, v in grad.items():
        expected[k] = v
    np.testing.assert_allclose(g1 - g0, expected, atol=1e-12)


def test_duplicate_flex_joint_message(monkeypatch):
    original = BaseOptimizer.__init__

    def twice(self, config):
        original(self, config)
        self.link4_names = list(self.link4_names)
        self.link4_names[1] = self.link3_names[1]

    monkeypatch.setattr(BaseOptimizer, "__init__", twice)
    with pytest.raises(RuntimeError) as err:
        make()
    assert str(err.value) == ("Resolved PIP/DIP qpos indices contain duplicates (pip=[2, 6, 10, 14, 18], "
                              "dip=[3, 6, 11, 15, 19]); check the URDF finger chain and optimizer.link_naming "
                              "pip/dip roles.")


def test_unequal_flex_lists_refused(monkeypatch):
    original = BaseOptimizer.__init__

    def short(self, config):
        original(self, config)
        self.link4_names = list(self.link4_names[:-1])

    monkeypatch.setattr(BaseOptimizer, "__init__", short)
    with pytest.raises(ValueError, match="same length"):
        make()


def _frame_args(o, rng):
    kp = hand_keypoints(o, random_pose(o, rng)) + rng.normal(scale=0.003, size=(21, 3))
    # Bring some tips close to the thumb so the blend weights vary.
    kp[8] = kp[4] + rng.normal(scale=0.01, size=3)
    return (o._compute_tip_vectors(kp, o.scaling), o._compute_tip_dirs(kp),
            o._compute_full_hand_vectors(kp, o.segment_scaling), o._compute_pinch_alpha(kp))


def test_kernel_matches_numpy_body(loaded):
    rng = np.random.default_rng(5)
    o = loaded
    for _ in range(10):
        q = random_pose(o, rng)
        tv, td, fv, al = _frame_args(o, rng)
        loss, grad = o._loss_and_grad_analytical(q, tv, td, fv, al, None)
        # Regularisers on top of the hand loss, from their definitions.
        hyper = np.maximum(o.soft_min - q[o._flex_idx], 0.0)
        couple = q[o._dip_idx] - o.couple_ratio * q[o._pip_idx]
        o.robot.compute_forward_kinematics(q)
        P = np.array([o.robot.get_link_pose(i)[:3, 3] for i in o.computed_link_indices]) * M_TO_CM
        J = o.robot.compute_all_jacobians_batch(q, o.computed_link_indices) * M_TO_CM
        ref_l, ref_g = oracle.adaptive_hand(P, J, o.origin_indices, o.task_indices, o.link3_indices,
                                            o.link4_indices, tv, td, fv, al, o.huber_delta, o.huber_delta_dir,
                                            o.w_pos, o.w_dir, o.w_full_hand, o.thumb_skip_pip)
        ref_l += o.w_hyper * np.sum(hyper ** 2) + o.w_couple * np.sum(couple ** 2)
        ref_g[o._flex_idx] += -2.0 * o.w_hyper * hyper
        ref_g[o._dip_idx] += 2.0 * o.w_couple * couple
        ref_g[o._pip_idx] += -2.0 * o.couple_ratio * o.w_couple * couple
        assert loss == pytest.approx(ref_l, rel=1e-12)
        np.testing.assert_allclose(grad, ref_g, rtol=1e-9, atol=1e-11)


def test_gradient_finite_differences(loaded):
    from scipy.optimize import check_grad

    rng = np.random.default_rng(6)
    o = loaded
    h = 1e-6
    for trial in range(20):
        q = random_pose(o, rng)
        args = _frame_args(o, rng) + (random_pose(o, rng),)
        f = lambda x: o._loss_and_grad_analytical(x, *args)
        loss, grad = f(q)
        d = rng.normal(size=o.num_joints)
        d /= np.linalg.norm(d)
        numeric = (f(q + h * d)[0] - f(q - h * d)[0]) / (2 * h)
        assert float(grad @ d) == pytest.approx(numeric, rel=1e-5, abs=1e-6)
        if trial < 3:
            sweep = np.array([(f(q + h * e)[0] - f(q - h * e)[0]) / (2 * h) for e in np.eye(o.num_joints)])
            np.testing.assert_allclose(grad, sweep, rtol=1e-5, atol=1e-6)
            assert check_grad(lambda x: f(x)[0], lambda x: f(x)[1], q, epsilon=1e-7) < 1e-4 * max(1.0, np.linalg.norm(grad))


@pytest.mark.parametrize("shape", [(63,), (20, 3), ()])
def test_wrong_shape_and_non_finite(opt, shape):
    with pytest.raises(ValueError) as err:
        opt.solve(np.ones(shape))
    assert str(err.value) == f"Expected shape (21, 3), got {shape}"
    kp = np.ones((21, 3))
    kp[3, 1] = np.inf
    with pytest.raises(ValueError, match="^handmark_keypoints contains NaN or Inf$"):
        opt.solve(kp)
    with pytest.raises(ValueError, match="^handmark_keypoints contains NaN or Inf$"):
        opt.compute_cost(np.zeros(opt.num_joints), kp)


def test_missing_keypoints_are_named(opt):
    for call in (lambda: opt.solve(None), lambda: opt.compute_cost(np.zeros(opt.num_joints), None)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == "handmark_keypoints are missing (got None)"


def test_nlopt_own_failure_carries_a_message():
    # A NaN gradient makes NLopt itself fail with its SWIG runtime_error: no RuntimeError
    # subclass and an empty message. It now leaves as a RuntimeError that names it.
    o = make()

    def nan_gradient(x, grad_out):
        grad_out[:] = np.nan
        return 1.0

    with pytest.raises(RuntimeError) as err:
        o._run_optimization(nan_gradient, o._get_init_qpos(None))
    assert str(err.value) == "NLopt optimisation failed: nlopt.runtime_error with no message"
    assert isinstance(err.value.__cause__, nlopt.runtime_error)


def rigid(kp, rng):
    a = rng.normal(size=3)
    a /= np.linalg.norm(a)
    th = rng.uniform(-0.3, 0.3)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    R = np.eye(3) + np.sin(th) * K + (1 - np.cos(th)) * K @ K
    return kp @ R.T + np.array([0.02, -0.01, 0.03]), R


@pytest.mark.parametrize("pose", ["flat", "fist", "pinch", "random1", "random2", "random3"])
def test_round_trip_fingertips(pose):
    # Targets are vectors relative to the wrist in the hand frame, so a moved hand is given
    # back in that frame: translation removed, rotation undone (as the front end does).
    o = make()
    rng = np.random.default_rng(sum(map(ord, pose)))
    poses = named_poses(o)
    q = poses[pose] if pose in poses else random_pose(o, rng)
    kp = hand_keypoints(o, q)
    moved, R = rigid(kp, rng)
    back = (moved - moved[0]) @ R + kp[0]
    r = o.solve(back)
    got, want = hand_keypoints(o, r), kp
    tips = [4, 8, 12, 16, 20]
    err = np.linalg.norm(got[tips] - want[tips], axis=1)
    assert err.max() < 2e-3, err
    for t in tips[1:]:
        assert abs(np.linalg.norm(got[4] - got[t]) - np.linalg.norm(want[4] - want[t])) < 2e-3


def test_dropping_frees_it():
    o = make()
    o.solve(hand_keypoints(o, np.full(o.num_joints, 0.2)))
    ref = weakref.ref(o)
    del o
    gc.collect()
    assert ref() is None


def test_timing_counts(opt):
    opt.reset_timing_stats()
    kp = hand_keypoints(opt, np.full(opt.num_joints, 0.2))
    opt.solve(kp)
    t = opt.get_timing_stats()
    assert t.call_count == 1 and t.frame_count == 1 and t.evaluations == opt.opt.get_numevals()
    opt.set_timing_enabled(False)
    opt.compute_cost(np.zeros(opt.num_joints), kp)
    opt.solve(kp)
    assert t.call_count == 1
    opt.set_timing_enabled(True)


def test_objective_closure_and_cost(opt):
    rng = np.random.default_rng(8)
    args = _frame_args(opt, rng)
    q = random_pose(opt, rng)
    obj = opt._get_objective_analytical(*args, None)
    assert obj.__qualname__ == "AdaptiveOptimizerAnalytical._get_objective_analytical.<locals>.objective"
    recorded = []
    opt._timing.record_iter_loss = recorded.append
    try:
        g = np.zeros(opt.num_joints)
        value = obj(q, g)
        assert isinstance(value, float) and recorded == [value]
        loss, grad = opt._loss_and_grad_analytical(q, *args, None)
        assert value == float(loss) and np.array_equal(g, grad)
        empty = np.zeros(0)
        assert obj(q, empty) == value and empty.size == 0
    finally:
        del opt._timing.record_iter_loss
    kp = hand_keypoints(opt, random_pose(opt, rng))
    c = opt.compute_cost(q, kp)
    targets = (opt._compute_tip_vectors(kp, opt.scaling), opt._compute_tip_dirs(kp),
               opt._compute_full_hand_vectors(kp, opt.segment_scaling), opt._compute_pinch_alpha(kp))
    assert c == float(opt._loss_and_grad_analytical(q, *targets, None)[0])


def test_thumb_skip_pip_ignores_thumb_pip_error():
    rng = np.random.default_rng(9)
    on, off = make(thumb_skip_pip=True), make()
    tv, td, fv, al = _frame_args(on, rng)
    q = random_pose(on, rng)
    moved = fv.copy()
    moved[0] += 5.0  # thumb PIP target far off
    l_on, g_on = on._loss_and_grad_analytical(q, tv, td, fv, al, None)
    l_on2, g_on2 = on._loss_and_grad_analytical(q, tv, td, moved, al, None)
    assert l_on == pytest.approx(l_on2) and np.allclose(g_on, g_on2)
    assert off._loss_and_grad_analytical(q, tv, td, moved, al, None)[0] != pytest.approx(
        off._loss_and_grad_analytical(q, tv, td, fv, al, None)[0])


class RecordingRobot:
    """Wraps the real model and records the link names it is asked for."""

    def __init__(self, robot):
        self._robot = robot
        self.asked = []

    def get_link_index(self, name):
        self.asked.append(name)
        return self._robot.get_link_index(name)

    def __getattr__(self, name):
        return getattr(self._robot, name)


def test_link_groups_sharing_names(monkeypatch):
    original = BaseOptimizer.__init__
    names = {}

    def shared(self, config):
        original(self, config)
        O = self.origin_link_name
        A, B, C, D, E = "thumb_link2", "index_link2", "middle_link3", "ring_link4", "pinky_link1"
        self.task_link_names, self.link3_names, self.link4_names, self.link1_names = [A, B], [C], [B, D], [C, E]
        self.robot = RecordingRobot(self.robot)
        names.update(O=O, A=A, B=B, C=C, D=D, E=E)

    monkeypatch.setattr(BaseOptimizer, "__init__", shared)
    monkeypatch.setattr(AdaptiveOptimizerAnalytical, "_resolve_flex_indices", lambda self: None)
    o = make()
    expected = [names[k] for k in "OABCDE"]
    assert o.computed_link_names == expected
    assert o.robot.asked == expected
    assert o.link1_indices == [3, 5]


@pytest.mark.parametrize("link3, link4, pip, dip, flex", [
    ([], [], [], [], []),
    (["middle_link3", "thumb_link3"], ["middle_link4", "thumb_link4"], [10, 2], [11, 3], [2, 3, 10, 11]),
])
def test_flex_index_order(monkeypatch, link3, link4, pip, dip, flex):
    original = BaseOptimizer.__init__

    def names(self, config):
        original(self, config)
        self.link3_names, self.link4_names = link3, link4

    monkeypatch.setattr(BaseOptimizer, "__init__", names)
    o = AdaptiveOptimizerAnalytical.__new__(AdaptiveOptimizerAnalytical)
    BaseOptimizer.__init__(o, make_config())
    o._resolve_flex_indices()
    for got, want in ((o._pip_idx, pip), (o._dip_idx, dip), (o._flex_idx, flex)):
        assert got.dtype == np.int64 and got.tolist() == want


class CountingTiming:
    def __init__(self):
        self.calls = []
        for name in ("preprocess_ms", "nlopt_ms", "total_ms", "fk_ms", "jacobian_ms", "gradient_ms"):
            setattr(self, name, 0.0)
        self.call_count = 0

    def __getattr__(self, name):
        if name in ("start_frame", "end_frame", "record_iter_loss", "reset"):
            return lambda *a: self.calls.append((name,) + a)
        raise AttributeError(name)


def test_objective_edge_cases(opt):
    rng = np.random.default_rng(11)
    tv, td, fv, al = _frame_args(opt, rng)
    q = random_pose(opt, rng)
    seen = []
    real = AdaptiveOptimizerAnalytical._loss_and_grad_analytical

    def spy(self, *args):
        seen.append(args)
        return real(self, *args)

    o = make()
    o._timing = CountingTiming()
    o._loss_and_grad_analytical = spy.__get__(o)
    prev = random_pose(o, rng)
    obj = o._get_objective_analytical(tv.tolist(), td, fv.tolist(), al, prev.tolist())
    other = o._get_objective_analytical(tv, td, fv, al, None)
    g = np.full(o.num_joints, 7.0)
    ref = g
    v1 = obj(q, g)
    args = seen[-1]
    assert g is ref and args[1].dtype == np.float64 and args[2] is td and args[5].dtype == np.float64
    np.testing.assert_array_equal(args[5], prev)
    v2 = other(q, np.zeros(0))
    assert seen[-1][5] is None and seen[-1][1] is tv
    # The two closures keep their own targets.
    assert v1 != v2 and obj(q, np.zeros(0)) == v1
    assert v1 - v2 == pytest.approx(o.norm_delta * np.sum((q - prev) ** 2), rel=1e-9)
    assert [c for c in o._timing.calls if c[0] == "record_iter_loss"] == [("record_iter_loss", v) for v in (v1, v2, v1)]
    # A loss that raises leaves grad_out and the record alone.
    o._loss_and_grad_analytical = lambda *a: (_ for _ in ()).throw(ZeroDivisionError("boom"))
    before = list(o._timing.calls)
    g = np.full(o.num_joints, 3.0)
    with pytest.raises(ZeroDivisionError):
        obj(q, g)
    assert (g == 3.0).all() and o._timing.calls == before
    o._timing.calls.clear()
    o.set_timing_enabled(False)
    o._loss_and_grad_analytical = spy.__get__(o)
    obj(q, g)
    assert o._timing.calls == []


def test_solve_timing_and_result_identity():
    o = make()
    kp = hand_keypoints(o, np.full(o.num_joints, 0.2))
    o._timing = CountingTiming()
    with pytest.raises(ValueError):
        o.solve(kp.T)
    assert o._timing.calls == [("start_frame",)] and o._timing.call_count == 0 and o._timing.total_ms == 0.0
    o._timing.calls.clear()
    sentinel = object()
    got = []
    o._run_optimization = lambda objective, init: (got.append(init), sentinel)[1]
    o._get_init_qpos = lambda last: (got.append(("init", last)), np.zeros(o.num_joints))[1]
    o._get_reg_qpos = lambda last: (got.append(("reg", last)), None)[1]
    last = np.full(o.num_joints, 0.1)
    assert o.solve(kp, last) is sentinel and o.solve(kp.tolist()) is sentinel
    assert got[0] == ("reg", last) and got[0][1] is last and got[1][1] is last
    assert got[3] == ("reg", None) and got[4] == ("init", None)
    assert [c[0] for c in o._timing.calls] == ["start_frame", "end_frame"] * 2 and o._timing.call_count == 2
    o.set_timing_enabled(0)
    assert o._enable_timing == 0 and type(o._enable_timing) is int
    o._timing.calls.clear()
    o.solve(kp)
    assert o._timing.calls == [] and o._timing.call_count == 2


def test_cost_and_timing_members():
    o = make()
    kp = hand_keypoints(o, np.full(o.num_joints, 0.3))
    q = np.full(o.num_joints, 0.25)
    last = o.last_qpos
    stats = o.get_timing_stats()
    assert o.get_timing_stats() is stats
    c = o.compute_cost(q, kp)
    assert type(c) is float and c == o.compute_cost(q.tolist(), kp) and o.last_qpos is last
    assert stats.fk_ms > 0 and stats.call_count == 0 and stats.total_ms == 0.0
    o.reset_timing_stats()
    assert stats.fk_ms == 0.0
    losses = []
    stats.record_iter_loss = losses.append
    fk = []
    o.robot.compute_forward_kinematics, real = (lambda x: (fk.append(1), real(x))[1]), o.robot.compute_forward_kinematics
    o.solve(kp)
    assert len(losses) == o.opt.get_numevals() == len(fk) and stats.call_count == 1
    del stats.record_iter_loss
    o.set_timing_enabled(False)
    o.reset_timing_stats()
    assert stats.frame_count == 0 and stats.fk_ms == 0.0
