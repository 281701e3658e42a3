import gc
import math
import pathlib
import warnings
import weakref

import nlopt
import numpy as np
import pytest
import yaml

import kova_sdk._retargeting as package
from kova_sdk._retargeting.opt import base as base_module
from kova_sdk._retargeting.opt.base import BaseOptimizer
from kova_sdk._retargeting.opt.chain_fit import ChainFit
from kova_sdk._retargeting.opt.topo import losses, thumb
from kova_sdk._retargeting.opt.topo.config import TopoConfig, TopoTargets, load_topo_config

import topo_oracle as oracle
from retargeting_helpers import named_poses

PACKAGE = pathlib.Path(package.__path__[0])
CONFIG = PACKAGE / "configs" / "topo" / "topo_kova_hand.yaml"
FIVE_PARENTS = [-1, 0, 1, 2, 3, 0, 5, 6, 7, 0, 9, 10, 11, 0, 13, 14, 15, 0, 17, 18, 19]


def make_config(fingers=None, **retarget):
    cfg = yaml.safe_load(CONFIG.read_text())
    cfg["__yaml_dir"] = str(CONFIG.parent)
    cfg["optimizer"]["hand_side"] = "right"
    if fingers is not None:
        cfg["optimizer"]["fingers"] = list(fingers)
    cfg["retarget"].update(retarget)
    return cfg


def make(**retarget):
    return ChainFit(make_config(**retarget))


@pytest.fixture(scope="module")
def plain():
    # No smoothness and no bend floor: FK keypoints of any in-limit pose are then reachable
    # with zero cost (the floor rightly resists hyperextended poses).
    return make(lambda_smooth=0.0, lambda_antirev=0.0)


@pytest.fixture(scope="module")
def loaded():
    # Every term and the backoff on, so gradients see all of them.
    return make(thumb_free=True, thumb_rel_skip_proximal=0, lambda_thumb_rel=0.7,
                thumb_rel_full_rad=0.0, thumb_rel_off_rad=2.5, robot_keypoint_backoff_m=0.004,
                lambda_antirev=3.0, lambda_smooth=0.2)


def random_pose(opt, rng):
    lim = opt.robot.joint_limits
    return rng.uniform(lim[:, 0], lim[:, 1])


def fk_keypoints(opt, q):
    opt.robot.compute_forward_kinematics(np.asarray(q, dtype=np.float64))
    return opt._raw_robot_points_after_fk()


# Construction and graph tables ------------------------------------------------------------------

def test_factory_builds_five_finger_graph(plain):
    opt = BaseOptimizer.from_config(make_config())
    assert type(opt) is ChainFit
    assert len(opt.topo_keypoint_links) == 21 and len(opt.topo_link_indices) == 21
    assert opt.topo_keypoint_links[:5] == ["base_link", "thumb_link2", "thumb_link3", "thumb_link4", "thumb_tip"]
    assert opt.finger_chains == tuple((0, 1 + 4 * f, 2 + 4 * f, 3 + 4 * f, 4 + 4 * f) for f in range(5))
    assert opt.topo_parent_indices.dtype == np.int64
    assert opt.topo_parent_indices.tolist() == FIVE_PARENTS
    assert opt.thumb_rel_triples.shape == (0, 3) and opt.thumb_rel_triples.dtype == np.int64
    np.testing.assert_array_equal(opt.graph_node_weights, np.ones(21))
    np.testing.assert_array_equal(opt.lap_row_weights, np.ones(21))
    assert opt.direction_edges.shape == (20, 2)
    assert opt.enable_timing is True
    # Bend floor on link3 and link4 joints of each finger, link3 first.
    assert opt.bend_floor_idx.dtype == np.int64
    assert opt.bend_floor_idx.tolist() == [2, 3, 6, 7, 10, 11, 14, 15, 18, 19]
    assert make(lambda_antirev=0.0).bend_floor_idx.shape == (0,)


def test_one_finger_graph():
    opt = ChainFit(make_config(fingers=["index"]))
    assert opt.topo_keypoint_links == ["base_link", "index_link2", "index_link3", "index_link4", "index_tip"]
    assert opt.finger_chains == ((0, 1, 2, 3, 4),)
    assert opt.topo_parent_indices.tolist() == [-1, 0, 1, 2, 3]


@pytest.mark.parametrize("retarget, fingers, message", [
    ({"thumb_rel_full_rad": math.pi - 0.5, "thumb_rel_off_rad": math.pi + 0.5}, None, "zero width"),
    ({"thumb_rel_full_rad": math.pi, "thumb_rel_off_rad": math.pi + 1e-9}, None, "zero width"),
    ({"robot_keypoint_backoff_m": 0.5}, None, "not shorter than the shortest link edge"),
    ({"thumb_free": True}, ["thumb"], "every edge lies on the thumb chain"),
])
def test_unworkable_configurations_are_refused(retarget, fingers, message):
    with pytest.raises(ValueError, match=message):
        ChainFit(make_config(fingers=fingers, **retarget))


@pytest.mark.parametrize("antirev", [1.0, 0.0])
def test_unequal_link3_link4_lists_are_refused(monkeypatch, antirev):
    original = BaseOptimizer.__init__

    def short_link4(self, config):
        original(self, config)
        self.link4_names = self.link4_names[:-1] + self.link4_names[-1:] * 2

    monkeypatch.setattr(BaseOptimizer, "__init__", short_link4)
    with pytest.raises(ValueError, match="^link3_names and link4_names must have the same length$"):
        make(lambda_antirev=antirev)


def test_dropping_the_optimiser_frees_it():
    opt = make()
    opt.solve(fk_keypoints(opt, named_poses(opt)["pinch"]))
    ref = weakref.ref(opt)
    del opt
    gc.collect()
    assert ref() is None


# Thumb-free adjustment -----------------------------------------------------------------------------

@pytest.mark.parametrize("skip, triples", [
    (0, [(0, 1, 2), (1, 2, 3), (2, 3, 4)]), (False, [(0, 1, 2), (1, 2, 3), (2, 3, 4)]),
    (-2, [(0, 1, 2), (1, 2, 3), (2, 3, 4)]), (1, [(1, 2, 3), (2, 3, 4)]), (True, [(1, 2, 3), (2, 3, 4)]),
    (2, [(2, 3, 4)]), (3, []), (7, []),
])
def test_thumb_free_triples(skip, triples):
    edges = np.array([(0, 1), (1, 2), (2, 3), (3, 4), (0, 5), (5, 6), (2, 1)], dtype=np.int64)
    node_w, row_w = np.ones(10), np.ones(10)
    cfg = TopoConfig(thumb_free=True, thumb_rel_skip_proximal=skip)
    e, nw, rw, t = thumb.apply_thumb_free_hack(edges, node_w, row_w, (0, 1, 2, 3, 4), cfg)
    assert t.dtype == np.int64 and t.shape == (len(triples), 3)
    assert [tuple(r) for r in t.tolist()] == triples
    assert e.tolist() == [[0, 5], [5, 6], [2, 1]] and e.dtype == np.int64
    expected_w = np.ones(10)
    expected_w[[1, 2, 3]] = 0.0
    np.testing.assert_array_equal(nw, expected_w)
    np.testing.assert_array_equal(rw, expected_w)
    np.testing.assert_array_equal(node_w, np.ones(10))


def test_thumb_free_off_and_short_chains():
    edges, node_w, row_w = np.array([(0, 1)]), np.ones(5), np.ones(5)
    out = thumb.apply_thumb_free_hack(edges, node_w, row_w, (0, 1, 2), TopoConfig(thumb_free=False))
    assert out[0] is edges and out[1] is node_w and out[2] is row_w and out[3].shape == (0, 3)
    e, nw, _, t = thumb.apply_thumb_free_hack(edges, node_w, row_w, (0, 1), TopoConfig(thumb_free=True))
    assert e.shape == (0, 2) and t.shape == (0, 3) and nw.tolist() == [1, 0, 1, 1, 1]
    _, nw, _, _ = thumb.apply_thumb_free_hack(edges, np.ones(4), np.ones(4), (0, 1, 2, 3), TopoConfig(thumb_free=True))
    assert nw.tolist() == [1, 0, 0, 0]


# Loss terms: reference values -----------------------------------------------------------------------

class FakeRobot:
    def __init__(self):
        self.calls = []

    def get_actuated_qpos_index(self, name):
        self.calls.append(name)
        return {"a3": 4, "a4": 5, "b3": 9, "b4": 10}[name]


def test_bend_floor_indices():
    robot = FakeRobot()
    out = losses.bend_floor_qpos_indices(robot, ["a3", "b3"], ["a4", "b4"])
    assert out.dtype == np.int64 and out.tolist() == [4, 5, 9, 10]
    empty = losses.bend_floor_qpos_indices(robot, [], [])
    assert empty.shape == (0,) and empty.dtype == np.int64
    robot.calls.clear()
    with pytest.raises(ValueError, match="^link3_names and link4_names must have the same length$"):
        losses.bend_floor_qpos_indices(robot, ["a3", "b3"], ["a4", "b4", "a4"])
    assert robot.calls == []


@pytest.mark.parametrize("q, idx, w, loss, grad", [
    ([-0.1, 0.3, 5.0], [0, 1], 2.0, 0.01, [-0.2, 0.0, 0.0]),
    ([-0.1, 0.3, 5.0], [0, 1], 0.0, 0.0, [0, 0, 0]),
    ([-0.1, 0.3, 5.0], [0, 1], -1.0, 0.0, [0, 0, 0]),
    ([-0.1, 0.3, 5.0], [], 2.0, 0.0, [0, 0, 0]),
    ([0.0, 0.3, -5.0], [0, 1], 2.0, 0.0, [0, 0, 0]),
])
def test_bend_floor_values(q, idx, w, loss, grad):
    out_loss, out_grad = losses.bend_floor_loss_and_grad(np.array(q), np.array(idx, dtype=np.int64), w, 3)
    assert out_loss == pytest.approx(loss, abs=1e-15)
    np.testing.assert_allclose(out_grad, grad, atol=1e-15)
    assert out_grad.dtype == np.float64


@pytest.mark.parametrize("q, prev, w, loss, grad", [
    ([1.0, -2.0], [0.0, 0.0], 4.0, 10.0, [4.0, -8.0]),
    ([1.0, -2.0], [1.0, -2.0], 4.0, 0.0, [0.0, 0.0]),
    ([1.0, -2.0], [0.0, 0.0], 0.0, 0.0, [0.0, 0.0]),
])
def test_smoothness_values(q, prev, w, loss, grad):
    out_loss, out_grad = losses.smoothness_loss_and_grad(np.array(q), np.array(prev), w)
    assert out_loss == loss
    np.testing.assert_array_equal(out_grad, grad)


def direction_targets(edges, dirs):
    return TopoTargets(source_keypoints=None, valid_direction_edges=np.array(edges, dtype=np.int64).reshape(-1, 2),
                       source_directions=dirs, laplacian=None, source_laplacian=None)


def test_direction_reference_cases():
    cfg = TopoConfig(edge_eps=0.01)
    jac = np.random.default_rng(3).normal(size=(3, 3, 4))
    pts = np.array([[0.0, 0, 0], [0.01, 0, 0], [0.0, 0, 2.0]])
    # Edge exactly eps long is dropped (and its target never read); none left -> zeros.
    loss, grad = losses.direction_loss_and_grad(pts, jac, direction_targets([(0, 1)], None), cfg, 3.0, 6)
    assert loss == 0.0 and grad.tolist() == [0.0] * 6
    loss, grad = losses.direction_loss_and_grad(pts, jac, direction_targets([], None), cfg, 3.0, 6)
    assert loss == 0.0 and grad.shape == (6,)
    # Matching direction: nothing; opposite direction: 2*weight, gradient ~0.
    loss, grad = losses.direction_loss_and_grad(pts, jac, direction_targets([(0, 2)], np.array([[0, 0, 1.0]])), cfg, 3.0, 6)
    assert loss == 0.0 and grad.shape == (4,) and np.all(grad == 0.0)
    loss, grad = losses.direction_loss_and_grad(pts, jac, direction_targets([(0, 2)], np.array([[0, 0, -1.0]])), cfg, 3.0, 6)
    assert loss == pytest.approx(6.0) and np.abs(grad).max() < 1e-12
    # Scaling the edge keeps the loss and divides the gradient.
    tgt = direction_targets([(0, 2)], np.array([[0.6, 0, 0.8]]))
    l1, g1 = losses.direction_loss_and_grad(pts, jac, tgt, cfg, 1.0, 4)
    l2, g2 = losses.direction_loss_and_grad(pts * 2.0, jac, tgt, cfg, 1.0, 4)
    assert l1 == pytest.approx(l2) and np.allclose(g2, g1 / 2.0)


def test_laplacian_row_weights():
    rng = np.random.default_rng(4)
    pts, jac = rng.normal(size=(5, 3)), rng.normal(size=(5, 3, 6))
    lap, src = rng.normal(size=(5, 5)), rng.normal(size=(5, 3))

    def run(w):
        return losses.laplacian_loss_and_grad(pts, jac, TopoTargets(None, None, None, lap, src, w), 1.5)

    l_none, g_none = run(None)
    l_ones, g_ones = run([1, 1, 1, 1, 1])
    assert l_none == pytest.approx(l_ones) and np.allclose(g_none, g_ones)
    l_drop, g_drop = run(np.array([1.0, 0.0, 1.0, 1.0, 1.0]))
    keep = [0, 2, 3, 4]
    ref = oracle.laplacian(pts, jac, lap[keep], src[keep], None, 1.5)
    assert l_drop == pytest.approx(ref[0]) and np.allclose(g_drop, ref[1])
    # A point set matching the target gives nothing.
    loss, grad = losses.laplacian_loss_and_grad(pts, jac, TopoTargets(None, None, None, lap, lap @ pts, None), 1.5)
    assert loss == pytest.approx(0.0, abs=1e-25) and np.allclose(grad, 0.0)


def bent_triple(source_cos):
    ang = math.acos(source_cos)
    return np.array([[0.0, 0, 0], [1.0, 0, 0], [1.0 + math.cos(ang), math.sin(ang), 0]])


@pytest.mark.parametrize("full, off, source_cos, weight_factor", [
    (0.0, math.pi / 2, 0.5, 0.5),
    (0.0, math.pi / 2, 0.75, 0.84375),
    (0.3, 1.2, math.cos(0.3), 1.0),
    (0.3, 1.2, 0.99, 1.0),
    (0.3, 1.2, (math.cos(0.3) + math.cos(1.2)) / 2, 0.5),
    (0.3, 1.2, math.cos(1.2), 0.0),
    (0.3, 1.2, -0.5, 0.0),
    (1.2, 0.3, -0.5, 1.0),   # gate off: off not above full
    (-0.1, 1.2, -0.5, 1.0),  # gate off: negative full angle
])
def test_thumb_gate_weights(full, off, source_cos, weight_factor):
    cfg = TopoConfig(lambda_thumb_rel=2.0, thumb_rel_full_rad=full, thumb_rel_off_rad=off, edge_eps=1e-6)
    source = bent_triple(source_cos)
    robot = bent_triple(0.0)  # right angle: residual = -source_cos
    jac = np.zeros((3, 3, 2))
    loss, _ = thumb.thumb_rel_loss_and_grad(robot, jac, source, np.array([[0, 1, 2]]), cfg, 2)
    expected = 0.5 * 2.0 * weight_factor * source_cos ** 2
    assert loss == pytest.approx(expected, abs=1e-9)


def test_thumb_relation_switches_and_degenerate_segments():
    jac = np.ones((3, 3, 2))
    pts = bent_triple(0.3)
    tri = np.array([[0, 1, 2]])
    off = TopoConfig(lambda_thumb_rel=0.0)
    assert thumb.thumb_rel_loss_and_grad(pts, jac, bent_triple(0.9), tri, off, 4)[1].tolist() == [0.0] * 4
    on = TopoConfig(lambda_thumb_rel=1.0, edge_eps=1.0, thumb_rel_full_rad=1.0, thumb_rel_off_rad=0.0)
    loss, grad = thumb.thumb_rel_loss_and_grad(pts, jac, bent_triple(0.9), tri, on, 2)
    assert loss == 0.0 and not grad.any()  # unit-length segment == edge_eps: dropped
    on.edge_eps = 1e-6
    assert thumb.thumb_rel_loss_and_grad(pts, jac, bent_triple(0.3), tri, on, 2)[0] == pytest.approx(0.0, abs=1e-20)
    robot_short = pts.copy()
    robot_short[1] = robot_short[0]
    assert thumb.thumb_rel_loss_and_grad(robot_short, jac, bent_triple(0.9), tri, on, 2)[0] == 0.0
    assert thumb.thumb_rel_loss_and_grad(pts, jac, pts, np.zeros((0, 3), dtype=np.int64), on, 2)[0] == 0.0
    # A zero-width gate (equal cosines) cannot ramp; loading refuses it, a hand-made one raises.
    zero_gate = TopoConfig(lambda_thumb_rel=1.0, thumb_rel_full_rad=math.pi, thumb_rel_off_rad=math.pi + 1e-9)
    with pytest.raises(ZeroDivisionError):
        thumb.thumb_rel_loss_and_grad(pts, jac, bent_triple(0.9), tri, zero_gate, 2)
    with pytest.raises(ValueError, match="zero width"):
        load_topo_config({"thumb_rel_full_rad": math.pi, "thumb_rel_off_rad": math.pi + 1e-9})


# C++ kernels against their NumPy bodies ---------------------------------------------------------------

def test_kernels_match_numpy_bodies(loaded):
    rng = np.random.default_rng(11)
    for _ in range(10):
        q = random_pose(loaded, rng)
        raw, rjac = loaded.robot.compute_forward_kinematics(q), None
        raw = loaded._raw_robot_points_after_fk()
        rjac = loaded.robot.compute_all_jacobians_batch(q, loaded.topo_link_indices)
        cfg = loaded.topo_config
        pts, jac = loaded._apply_robot_keypoint_backoff(raw, rjac)
        ref_p, ref_j = oracle.backoff(raw, rjac, loaded.topo_parent_indices, cfg.robot_keypoint_backoff_m, cfg.edge_eps)
        np.testing.assert_allclose(pts, ref_p, rtol=0, atol=1e-14)
        np.testing.assert_allclose(jac, ref_j, rtol=0, atol=1e-13)
        source = fk_keypoints(loaded, random_pose(loaded, rng)) + rng.normal(scale=0.003, size=(21, 3))
        tg = loaded._build_frame_targets(source)
        n = loaded.num_joints
        for got, ref in [
            (losses.direction_loss_and_grad(pts, jac, tg, cfg, 0.7, n),
             oracle.direction(pts, jac, tg.valid_direction_edges, tg.source_directions, cfg.edge_eps, 0.7, n)),
            (losses.laplacian_loss_and_grad(pts, jac, tg, 1.3),
             oracle.laplacian(pts, jac, tg.laplacian, tg.source_laplacian, tg.lap_row_weights, 1.3)),
            (thumb.thumb_rel_loss_and_grad(pts, jac, source, loaded.thumb_rel_triples, cfg, n),
             oracle.thumb_rel(pts, jac, source, loaded.thumb_rel_triples, cfg.lambda_thumb_rel, cfg.edge_eps,
                              cfg.thumb_rel_full_rad, cfg.thumb_rel_off_rad, n)),
        ]:
            assert got[0] == pytest.approx(ref[0], rel=1e-12, abs=1e-15)
            np.testing.assert_allclose(got[1], ref[1], rtol=1e-10, atol=1e-13)


def test_backoff_geometry(loaded):
    pts = np.zeros((21, 3))
    for f in range(5):
        for k in range(4):
            pts[1 + 4 * f + k] = [0.02 * (k + 1), 0.01 * f, 0.0]
    pts[6] = pts[5]  # coincides with its parent: left alone
    jac = np.random.default_rng(2).normal(size=(21, 3, loaded.num_joints))
    p_copy, j_copy = pts.copy(), jac.copy()
    out_p, out_j = loaded._apply_robot_keypoint_backoff(pts, jac)
    np.testing.assert_array_equal(pts, p_copy)
    np.testing.assert_array_equal(jac, j_copy)
    np.testing.assert_array_equal(out_p[0], pts[0])
    np.testing.assert_array_equal(out_j[0], jac[0])
    np.testing.assert_array_equal(out_p[6], pts[6])
    b = loaded.topo_config.robot_keypoint_backoff_m
    assert np.linalg.norm(out_p[2] - pts[1]) == pytest.approx(0.02 - b)
    off = make(robot_keypoint_backoff_m=-1.0)
    p2, j2 = off._apply_robot_keypoint_backoff(pts, jac)
    assert p2 is pts and j2 is jac


# Gradients against finite differences ----------------------------------------------------------------

def _objectives(opt, rng):
    source = fk_keypoints(opt, random_pose(opt, rng)) + rng.normal(scale=0.004, size=(21, 3))
    targets = opt._build_frame_targets(opt._validate_keypoints(source))
    q_prev = random_pose(opt, rng)
    return (lambda q: opt._stage1_loss_and_grad(q, q_prev, targets),
            lambda q: opt._stage2_loss_and_grad(q, q_prev, targets))


def test_gradients_directional_finite_differences(loaded):
    rng = np.random.default_rng(21)
    h = 1e-6
    for _ in range(20):
        for f in _objectives(loaded, rng):
            q = random_pose(loaded, rng)
            d = rng.normal(size=loaded.num_joints)
            d /= np.linalg.norm(d)
            loss, grad = f(q)
            numeric = (f(q + h * d)[0] - f(q - h * d)[0]) / (2 * h)
            assert float(grad @ d) == pytest.approx(numeric, rel=1e-5, abs=1e-7)


def test_gradients_per_joint_and_check_grad(loaded):
    from scipy.optimize import check_grad

    rng = np.random.default_rng(22)
    h = 1e-6
    for _ in range(3):
        for f in _objectives(loaded, rng):
            q = random_pose(loaded, rng)
            _, grad = f(q)
            eye = np.eye(loaded.num_joints)
            numeric = np.array([(f(q + h * e)[0] - f(q - h * e)[0]) / (2 * h) for e in eye])
            np.testing.assert_allclose(grad, numeric, rtol=1e-5, atol=1e-7)
            err = check_grad(lambda x: f(x)[0], lambda x: f(x)[1], q, epsilon=1e-7)
            assert err < 1e-4 * max(1.0, np.linalg.norm(grad))


def test_backoff_jacobian_matches_fk_difference(loaded):
    rng = np.random.default_rng(23)
    h = 1e-6
    q = random_pose(loaded, rng)
    _, jac = loaded._robot_points_and_jacobians(q)
    for j in range(loaded.num_joints):
        e = np.zeros(loaded.num_joints)
        e[j] = h
        numeric = (loaded._robot_points_and_jacobians(q + e)[0] - loaded._robot_points_and_jacobians(q - e)[0]) / (2 * h)
        np.testing.assert_allclose(jac[:, :, j], numeric, atol=1e-7)


# Keypoint validation --------------------------------------------------------------------------------

@pytest.mark.parametrize("keypoints, message", [
    (np.ones(63), "Expected shape (21, 3), got (63,)"),
    (np.ones((20, 3)), "Expected shape (21, 3), got (20, 3)"),
    (np.where(np.arange(63).reshape(21, 3) == 5, np.nan, 0.0), "handmark_keypoints contains NaN or Inf"),
    (np.full((21, 3), np.inf), "handmark_keypoints contains NaN or Inf"),
    (np.full((21, 3), 1e-9), "handmark_keypoints is all zeros"),
])
def test_invalid_keypoints(plain, keypoints, message):
    plain.last_qpos = None
    with pytest.raises(ValueError) as err:
        plain.solve(keypoints)
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        plain.compute_cost([np.nan], keypoints)
    assert str(err.value) == message
    assert plain.last_qpos is None


def test_missing_keypoints_are_named(plain):
    # None once became a NaN array and was reported as NaN or Inf.
    for call in (lambda: plain.solve(None), lambda: plain.compute_cost(np.zeros(plain.num_joints), None)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == "handmark_keypoints are missing (got None)"


def test_valid_keypoint_forms(plain):
    kp = np.full((21, 3), 1e-9)
    kp[3, 1] = 1e-6
    assert plain._validate_keypoints(kp).dtype == np.float64
    nested = [[i, 1, 2] for i in range(21)]
    assert plain._validate_keypoints(nested).dtype == np.float64
    arr = np.ones((21, 3))
    assert plain._validate_keypoints(arr) is arr


# Stage runner ---------------------------------------------------------------------------------------

class FailingOpt:
    def __init__(self, exc):
        self.exc = exc
        self.calls = []

    def set_maxeval(self, n):
        self.calls.append(("set_maxeval", n))

    def set_ftol_abs(self, tol):
        self.calls.append(("set_ftol_abs", tol))

    def set_min_objective(self, f):
        self.calls.append(("set_min_objective",))

    def optimize(self, x):
        raise self.exc

    def get_numevals(self):
        return 7


@pytest.mark.parametrize("exc, text", [
    (RuntimeError("boom"), "boom"), (RuntimeError(), "RuntimeError with no message"),
    (nlopt.RoundoffLimited("roundoff"), "roundoff"), (nlopt.ForcedStop("stop"), "stop"),
])
def test_failed_stage_falls_back_visibly(capsys, exc, text):
    opt = make()
    opt.opt = FailingOpt(exc)
    start = opt.robot.joint_limits[:, 1] + 1.0
    out, evals = opt._run_nlopt_stage(lambda x, g: 0.0, start, 33, "stage1")
    assert capsys.readouterr().out == f"[ChainFit] stage1 failed: {text}\n"
    np.testing.assert_array_equal(out, opt.robot.joint_limits[:, 1])
    assert out is not start and evals == 7
    assert opt.opt.calls[:2] == [("set_maxeval", 33), ("set_ftol_abs", opt.topo_config.nlopt_ftol_abs)]
    assert opt.timing.stage_failures == {"stage1": 1}
    # A whole frame: both stages fail, the start vector comes back and the record says so.
    opt.last_qpos = None
    kp = fk_keypoints(opt, named_poses(opt)["pinch"])
    result = opt.solve(kp)
    np.testing.assert_array_equal(result, opt._neutral_qpos().astype(np.float32))
    assert opt.last_failed_stages == ["stage1", "stage2"]
    assert opt.timing.stage_failures == {"stage1": 2, "stage2": 1}


def test_other_errors_propagate(capsys):
    opt = make()
    opt.opt = FailingOpt(KeyError("x"))
    with pytest.raises(KeyError):
        opt._run_nlopt_stage(lambda x, g: 0.0, np.zeros(opt.num_joints), 5, "stage2")
    assert capsys.readouterr().out == ""


def test_objective_wrapper():
    opt = make()
    recorded = []
    opt.timing.record_iter_loss = recorded.append
    obj = opt._make_nlopt_objective(lambda q: [np.array(2), np.arange(3.0)])
    assert obj.__qualname__ == "ChainFit._make_nlopt_objective.<locals>.objective"
    g = np.zeros(3)
    assert obj(np.zeros(3), g) == 2.0 and g.tolist() == [0, 1, 2] and recorded == [2.0]
    assert obj(np.zeros(3), np.zeros(0)) == 2.0
    opt.enable_timing = False
    assert math.isnan(opt._make_nlopt_objective(lambda q: (float("nan"), np.zeros(3)))(np.zeros(3), g))
    assert len(recorded) == 2
    with pytest.raises(ValueError):
        opt._make_nlopt_objective(lambda q: (1.0, g, g))(np.zeros(3), g)


# Per-frame solve and round trip -------------------------------------------------------------------------

def test_budgets_timing_and_result(plain):
    plain.last_qpos = None
    plain.reset_timing_stats()
    budgets = []
    original = plain._run_nlopt_stage

    def spy(objective, init, maxeval, name):
        budgets.append(maxeval)
        return original(objective, init, maxeval, name)

    plain._run_nlopt_stage = spy
    try:
        kp = fk_keypoints(plain, named_poses(plain)["pinch"])
        r = plain.solve(kp)
        plain.solve(kp)
        plain.last_qpos = None
        plain.solve(kp, last_qpos=np.zeros(plain.num_joints))
    finally:
        del plain._run_nlopt_stage
    cfg = plain.topo_config
    first = [cfg.first_frame_stage1_maxeval, cfg.first_frame_stage2_maxeval]
    later = [cfg.later_frame_stage1_maxeval, cfg.later_frame_stage2_maxeval]
    assert budgets == first + later + later
    assert r.dtype == np.float32 and r.shape == (plain.num_joints,)
    stats = plain.get_timing_stats()
    assert stats is plain.timing and stats.call_count == 3 and stats.frame_count == 3
    plain.set_timing_enabled(False)
    plain.solve(kp)
    assert stats.call_count == 3
    plain.set_timing_enabled(True)
    assert plain.last_qpos.dtype == np.float64
    r = plain.solve(kp)
    assert plain.last_qpos.tolist() == r.astype(np.float64).tolist()
    r[0] += 1.0
    assert plain.last_qpos[0] != r[0]


def test_cost_equals_objective_without_smoothness(loaded):
    rng = np.random.default_rng(31)
    kp = fk_keypoints(loaded, random_pose(loaded, rng)) + 0.002
    q = random_pose(loaded, rng)
    targets = loaded._build_frame_targets(loaded._validate_keypoints(kp))
    before = loaded.timing.fk_ms
    assert loaded.compute_cost(list(q), kp) == loaded._stage2_loss_and_grad(q, q, targets)[0]
    assert loaded.timing.fk_ms > before  # objective timed, cost not


@pytest.mark.parametrize("pose", ["flat", "fist", "pinch", "random0", "random1", "random2", "random3"])
def test_round_trip(plain, pose):
    poses = named_poses(plain)
    q = poses[pose] if pose in poses else random_pose(plain, np.random.default_rng(int(pose[-1])))
    kp = fk_keypoints(plain, q) + np.array([0.03, -0.02, 0.05])  # translation: graph terms ignore it
    plain.last_qpos = None
    r = plain.solve(kp)
    assert plain.compute_cost(r, kp) < 1e-6
    got = fk_keypoints(plain, r.astype(np.float64))
    want = fk_keypoints(plain, q)
    assert np.linalg.norm(got - want, axis=1).max() < 2e-3
    # Pinch distances (thumb tip to each fingertip) are kept.
    tips = [4, 8, 12, 16, 20]
    for t in tips[1:]:
        assert abs(np.linalg.norm(got[4] - got[t]) - np.linalg.norm(want[4] - want[t])) < 2e-3


def test_raw_points_without_batch_read(plain):
    class PoseOnly:
        def __init__(self, robot):
            self.get_link_pose = robot.get_link_pose

    q = named_poses(plain)["fist"]
    plain.robot.compute_forward_kinematics(q)
    fast = plain._raw_robot_points_after_fk()
    robot = plain.robot
    plain.robot = PoseOnly(robot)
    try:
        slow = plain._raw_robot_points_after_fk()
    finally:
        plain.robot = robot
    assert slow.shape == (21, 3) and slow.dtype == np.float64
    np.testing.assert_array_equal(fast, slow)
    # Points follow the latest forward kinematics.
    plain.robot.compute_forward_kinematics(named_poses(plain)["flat"])
    assert not np.allclose(plain._raw_robot_points_after_fk(), fast)


def test_recorded_losses_stay_bounded():
    from kova_sdk._retargeting.opt.base import TimingStats

    t = TimingStats()
    for i in range(3 * TimingStats.MAX_ITER_LOSSES):
        t.record_iter_loss(i)
    assert len(t.iter_losses) <= TimingStats.MAX_ITER_LOSSES
    assert t.iter_losses[-1] == 3 * TimingStats.MAX_ITER_LOSSES - 1


# NLopt's own failures ---------------------------------------------------------------------------------

def nan_gradient(x, grad_out):
    grad_out[:] = np.nan
    return 1.0


def test_nlopt_own_failure_falls_back_visibly(capsys):
    # The binding's SWIG exception classes are not RuntimeError and carry no message; they once
    # escaped the fallback with nothing printed or recorded.
    assert not issubclass(nlopt.runtime_error, RuntimeError)
    opt = make()
    start = opt._neutral_qpos()
    out, _ = opt._run_nlopt_stage(nan_gradient, start, 40, "stage2")
    assert capsys.readouterr().out == "[ChainFit] stage2 failed: nlopt.runtime_error with no message\n"
    np.testing.assert_array_equal(out, start)
    assert opt.timing.stage_failures == {"stage2": 1}
    # Finite keypoints scaled by 1e200 make NLopt fail inside a whole frame.
    opt.last_qpos = None
    with np.errstate(over="ignore", invalid="ignore"):
        result = opt.solve(fk_keypoints(opt, random_pose(opt, np.random.default_rng(0))) * 1e200)
    printed = capsys.readouterr().out.splitlines()
    assert printed and all(line.endswith("failed: nlopt.runtime_error with no message") for line in printed)
    assert opt.last_failed_stages and set(opt.last_failed_stages) <= {"stage1", "stage2"}
    assert sum(opt.timing.stage_failures.values()) == 1 + len(printed)
    assert result.shape == (opt.num_joints,) and np.all(np.isfinite(result))


# Cold start on curled fingers -------------------------------------------------------------------------

HANDS = {"kova_hand": "topo_kova_hand.yaml", "kova_hand_2": "topo_kova_hand_2.yaml"}


def hand_config(hand, side, **retarget):
    path = CONFIG.parent / HANDS[hand]
    cfg = yaml.safe_load(path.read_text())
    cfg["__yaml_dir"] = str(path.parent)
    cfg["optimizer"]["hand_side"] = side
    cfg["retarget"].update(retarget)
    return cfg


def cold_start_poses(opt, rng):
    """All-upper, the named fist, tightly curled fingers (MCP from 1.5 rad, PIP about 1.65) and
    random poses."""
    lim = opt.robot.joint_limits
    lo, hi = lim[:, 0], lim[:, 1]
    poses = {"upper": hi.copy(), "fist": named_poses(opt)["fist"]}
    for k in range(4):
        q = rng.uniform(lo, hi)
        for f in range(5):
            j = 4 * f
            q[j + 1] = rng.uniform(1.5, max(1.5, hi[j + 1]))
            q[j + 2] = rng.uniform(1.55, 1.75)
            q[j + 3] = rng.uniform(0.5 * hi[j + 3], hi[j + 3])
        poses[f"curled{k}"] = np.clip(q, lo, hi)
    for k in range(30):
        poses[f"random{k}"] = rng.uniform(lo, hi)
    return poses


def tip_errors(opt, q, kp):
    got = fk_keypoints(opt, q)
    tips = [chain[-1] for chain in opt.finger_chains]
    return np.linalg.norm((got[tips] - got[0]) - (kp[tips] - kp[0]), axis=1)


@pytest.mark.parametrize("hand", sorted(HANDS))
@pytest.mark.parametrize("side", ["right", "left"])
def test_cold_start_reaches_curled_fingers(hand, side):
    # From the open start a tightly curled finger once landed straight and reversed (115-145 mm
    # off); the first frame now solves again from that finger curled halfway.
    opt = ChainFit(hand_config(hand, side, lambda_smooth=0.0))
    worst = {}
    for name, q in cold_start_poses(opt, np.random.default_rng(7)).items():
        kp = fk_keypoints(opt, q)
        opt.last_qpos = None
        r = opt.solve(kp)
        worst[name] = float(tip_errors(opt, r.astype(np.float64), kp).max())
    bad = {k: round(v * 1000, 1) for k, v in worst.items() if not v < 0.02}
    assert not bad, f"fingertips worse than 20 mm (mm): {bad}"


@pytest.mark.parametrize("hand", sorted(HANDS))
def test_stream_starting_curled_is_right_from_its_first_frame(hand):
    # Default settings (smoothing on): a wrong first frame once lasted about 14 frames.
    opt = ChainFit(hand_config(hand, "right"))
    lim = opt.robot.joint_limits
    opt.last_qpos = None
    for k in range(20):
        kp = fk_keypoints(opt, lim[:, 1] - 0.01 * k * (lim[:, 1] - lim[:, 0]))
        r = opt.solve(kp)
        assert tip_errors(opt, r.astype(np.float64), kp).max() < 0.01, f"frame {k}"


def continuous_model(tmp_path, joints):
    """The built-in first-generation right hand with the named joints made continuous."""
    text = (PACKAGE / "assets" / "robots" / "kova_hand_right.urdf").read_text()
    for name in joints:
        old = f'<joint name="{name}" type="revolute">'
        assert old in text
        text = text.replace(old, f'<joint name="{name}" type="continuous">')
    path = tmp_path / "kova_hand_right_continuous.urdf"
    path.write_text(text)
    cfg = hand_config("kova_hand", "right")
    cfg["optimizer"].pop("urdf_by_hand", None)
    cfg["optimizer"]["urdf"] = str(path)
    return cfg


@pytest.mark.parametrize("fist", ["named", "tightest", "curled0", "curled1"])
def test_continuous_finger_joints_curl_into_a_fist_on_the_first_frame_and_after_reset(tmp_path, capsys, fist):
    # The first-frame retry started a continuous joint at the middle of (-inf, inf), NaN: both its
    # stages failed and the reversed first solve stayed, index and middle 110-140 mm off.
    from kova_sdk._retargeting.retarget import Retargeter
    joints = ["index_joint3", "index_joint4", "middle_joint3", "middle_joint4"]
    bounded = Retargeter(hand_config("kova_hand", "right"), "right")
    continuous = Retargeter(continuous_model(tmp_path, joints), "right")
    robot = continuous.optimizer.robot
    assert np.isinf(robot.joint_limits[[robot.get_joint_index(j) for j in joints]]).all()
    plain = bounded.optimizer
    lim = plain.robot.joint_limits
    q = {"named": named_poses(plain)["fist"], "tightest": lim[:, 1]}.get(fist)
    if q is None:
        q = cold_start_poses(plain, np.random.default_rng(7))[fist]
    # Raw landmarks whose hand frame is the robot's: the fingertips are compared in that frame.
    kp = fk_keypoints(plain, q)

    def worst_tip_errors(r):
        out = []
        for k in range(5):
            if k == 3:
                r.reset()
            got, seen = r.retarget_verbose(kp, apply_filter=False)
            out.append(float(tip_errors(r.optimizer, got.astype(np.float64), seen["handmark_kp"]).max()))
        return np.array(out)

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        reference = worst_tip_errors(bounded)
        got = worst_tip_errors(continuous)
    assert "failed" not in capsys.readouterr().out
    assert reference.max() < 0.01
    # Frames 0 and 3 are first frames (the second after reset).
    assert np.all(got <= reference + 0.001), f"mm: {np.round(got * 1000, 1)} against {np.round(reference * 1000, 1)}"


def test_later_frames_do_not_retry():
    opt = ChainFit(hand_config("kova_hand", "right", lambda_smooth=0.0))
    kp = fk_keypoints(opt, opt.robot.joint_limits[:, 1])
    opt.last_qpos = np.zeros(opt.num_joints)
    calls = []
    original = opt._run_nlopt_stage

    def spy(objective, init, maxeval, name):
        calls.append(name)
        return original(objective, init, maxeval, name)

    opt._run_nlopt_stage = spy
    try:
        opt.solve(kp)
        assert calls == ["stage1", "stage2"]
        opt.last_qpos = None
        calls.clear()
        opt.solve(kp)
        assert calls == ["stage1", "stage2", "stage1", "stage2"]
    finally:
        del opt._run_nlopt_stage
