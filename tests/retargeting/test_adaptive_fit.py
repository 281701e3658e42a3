import gc
import pathlib
import weakref

import numpy as np
import pytest
import yaml

import kova_sdk._retargeting as package
from kova_sdk._retargeting.opt.adaptive_fit import AdaptiveOptimizerAnalytical
from kova_sdk._retargeting.opt.base import M_TO_CM, BaseOptimizer

import topo_oracle as oracle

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


def rigid(kp, rng):
    a = rng.normal(size=3)
    a /= np.linalg.norm(a)
    th = rng.uniform(-0.3, 0.3)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    R = np.eye(3) + np.sin(th) * K + (1 - np.cos(th)) * K @ K
    return kp @ R.T + np.array([0.02, -0.01, 0.03]), R


@pytest.mark.parametrize("seed", range(4))
def test_round_trip_fingertips(seed):
    # Targets are vectors relative to the wrist in the hand frame, so a moved hand is given
    # back in that frame: translation removed, rotation undone (as the front end does).
    o = make()
    rng = np.random.default_rng(100 + seed)
    lim = o.robot.joint_limits
    q = random_pose(o, rng) if seed else np.clip(np.zeros(o.num_joints), lim[:, 0], lim[:, 1])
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
