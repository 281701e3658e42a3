import pathlib
import sys

import numpy as np
import pytest

import kova_sdk._retargeting as package
from kova_sdk._retargeting.opt import base
from kova_sdk._retargeting.opt import (M_TO_CM, BaseOptimizer, LPFilter, TimingStats, huber_loss_grad_np,
                                       huber_loss_np)
from kova_sdk._retargeting.opt.topo.config import TopoConfig, TopoTargets, load_topo_config
from kova_sdk._retargeting.opt.topo.graph import build_targets, finger_chain_edges

PACKAGE = pathlib.Path(package.__path__[0])


def base_config(side="right", **retarget):
    return {
        "optimizer": {"hand_side": side, "urdf": str(PACKAGE / "assets" / "robots" / f"kova_hand_{side}.urdf")},
        "retarget": retarget,
    }


def test_unit_factor():
    assert M_TO_CM == 100.0


@pytest.mark.parametrize("delta", [0.5, 2.0])
def test_huber_loss_and_exact_derivative(delta):
    x = np.concatenate([np.linspace(-3 * delta, 3 * delta, 61), [delta, -delta, 0.0]])
    loss = huber_loss_np(x, delta)
    inside = np.abs(x) <= delta
    np.testing.assert_allclose(loss[inside], 0.5 * x[inside] ** 2)
    np.testing.assert_allclose(loss[~inside], delta * (np.abs(x[~inside]) - 0.5 * delta))
    h = 1e-6
    numeric = (huber_loss_np(x + h, delta) - huber_loss_np(x - h, delta)) / (2 * h)
    np.testing.assert_allclose(huber_loss_grad_np(x, delta), numeric, atol=1e-6)
    assert huber_loss_np(x.reshape(-1, 1), delta).shape == (64, 1)


def test_lp_filter():
    f = LPFilter(0.25)
    a, b = np.ones(3), np.full(3, 5.0)
    out = f.next(a)
    np.testing.assert_array_equal(out, a)
    out[:] = 100  # the result is the caller's to keep
    np.testing.assert_allclose(f.next(b), 0.25 * b + 0.75 * a)
    f.reset()
    np.testing.assert_array_equal(f.next(b), b)


def test_timing_stats():
    t = TimingStats()
    for name in ("preprocess_ms", "nlopt_ms", "total_ms", "fk_ms", "jacobian_ms", "gradient_ms"):
        assert getattr(t, name) == 0.0
    t.start_frame()
    t.fk_ms += 2.0
    t.call_count += 1
    t.record_iter_loss(np.float64(0.5))
    t.end_frame(7)
    assert t.summary()["fk_ms"] == 2.0 and t.summary()["evaluations_per_frame"] == 7
    t.reset()
    assert t.call_count == 0 and t.fk_ms == 0.0 and t.iter_losses == []


@pytest.mark.parametrize("name", ["os", "os.system", "kova_sdk._retargeting.robot", "base", None, ["ChainFit"]])
def test_from_config_only_builds_known_types(name):
    before = set(sys.modules)
    with pytest.raises(ValueError, match="unknown optimizer type"):
        BaseOptimizer.from_config({"optimizer": {"type": name}})
    assert set(sys.modules) == before


def test_from_config_uses_fixed_table(monkeypatch):
    built = []

    class Dummy:
        def __init__(self, config):
            built.append(config)
    fake_module = type(sys)("kova_sdk._retargeting.opt.dummy_fit")
    fake_module.Dummy = Dummy
    monkeypatch.setitem(sys.modules, "kova_sdk._retargeting.opt.dummy_fit", fake_module)
    monkeypatch.setitem(base.OPTIMIZERS, "Dummy", ("dummy_fit", "Dummy"))
    config = {"optimizer": {"type": "Dummy"}}
    assert isinstance(BaseOptimizer.from_config(config), Dummy)
    assert built == [config]


def test_base_state():
    opt = BaseOptimizer(base_config())
    assert opt.num_joints == 20 and opt.opt.get_dimension() == 20
    assert opt.last_qpos is None
    assert opt.origin_link_name == "base_link"
    assert opt.task_link_names == [f"{f}_tip" for f in ("thumb", "index", "middle", "ring", "pinky")]
    computed = [opt.origin_link_name] + opt.task_link_names + opt.link3_names + opt.link4_names
    assert [computed[i] for i in opt.task_indices] == opt.task_link_names
    assert [computed[i] for i in opt.link3_indices] == opt.link3_names
    assert [computed[i] for i in opt.link4_indices] == opt.link4_names
    assert opt.origin_indices == [0] * 5
    assert list(opt.MP_TIP_INDICES) == [4, 8, 12, 16, 20]


def test_missing_urdf_setting():
    with pytest.raises(ValueError, match="urdf"):
        BaseOptimizer({"optimizer": {}})


def test_warm_start_lives_in_last_qpos():
    opt = BaseOptimizer(base_config(max_iter=200))
    lo, hi = opt.robot.joint_limits.T
    np.testing.assert_array_equal(opt._get_init_qpos(None), np.clip(np.zeros(20), lo, hi))
    assert opt._get_reg_qpos(None) is None
    target = (lo + hi) / 2 + 0.1

    def objective(x, grad):
        x = np.asarray(x)
        if grad.size:
            grad[:] = 2 * (x - target)
        return float(np.sum((x - target) ** 2))
    result = opt._run_optimization(objective, opt._get_init_qpos(None))
    np.testing.assert_allclose(result, np.clip(target, lo, hi), atol=1e-4)
    np.testing.assert_array_equal(opt.last_qpos, result)
    assert opt.last_qpos is not result
    np.testing.assert_array_equal(opt._get_init_qpos(None), result)
    np.testing.assert_array_equal(opt._get_reg_qpos(None), result)
    given = np.full(20, 0.3)
    np.testing.assert_array_equal(opt._get_init_qpos(given), given)
    np.testing.assert_array_equal(opt._get_init_qpos(np.full(20, 10.0)), hi)
    opt.last_qpos = None  # what the retargeter's reset does
    np.testing.assert_array_equal(opt._get_init_qpos(None), np.clip(np.zeros(20), lo, hi))


def test_target_builders():
    opt = BaseOptimizer(base_config())
    rng = np.random.default_rng(5)
    kp = rng.normal(size=(21, 3)) * 0.05
    tips = opt._compute_tip_vectors(kp, 1.5)
    np.testing.assert_allclose(tips, (kp[[4, 8, 12, 16, 20]] - kp[0]) * 150.0)
    dirs = opt._compute_tip_dirs(kp)
    np.testing.assert_allclose(np.linalg.norm(dirs, axis=1), 1.0, atol=1e-6)
    np.testing.assert_allclose(dirs[1], (kp[8] - kp[7]) / np.linalg.norm(kp[8] - kp[7]), atol=1e-6)
    full = opt._compute_full_hand_vectors(kp, np.ones((5, 3)))
    assert full.shape == (15, 3)
    np.testing.assert_allclose(full[0:5], (kp[[2, 6, 10, 14, 18]] - kp[0]) * 100)
    np.testing.assert_allclose(full[5:10], (kp[[3, 7, 11, 15, 19]] - kp[0]) * 100)
    np.testing.assert_allclose(full[10:15], tips / 1.5)
    scaled = opt._compute_full_hand_vectors(kp, np.full((5, 3), 2.0))
    np.testing.assert_allclose(scaled[10] - scaled[5], 2 * (kp[4] - kp[3]) * 100)


# ---------------------------------------------------------------- topology configuration and graph

def test_load_topo_config():
    cfg = load_topo_config({"lambda_lap": 3.0, "first_frame_stage1_maxeval": 9, "lp_alpha": 0.1})
    assert isinstance(cfg, TopoConfig)
    assert cfg.lambda_lap == 3.0 and cfg.first_frame_stage1_maxeval == 9
    assert load_topo_config({}) == TopoConfig()


@pytest.mark.parametrize("key, value, message", [
    ("first_frame_stage1_maxeval", 0, "first_frame_stage1_maxeval must be a whole number of evaluations of at least 1, got 0"),
    ("later_frame_stage2_maxeval", -5, "later_frame_stage2_maxeval must be a whole number of evaluations of at least 1, got -5"),
    ("first_frame_stage2_maxeval", 2.5, "first_frame_stage2_maxeval must be a whole number of evaluations of at least 1, got 2.5"),
    ("later_frame_stage1_maxeval", True, "later_frame_stage1_maxeval must be a whole number of evaluations of at least 1, got True"),
    ("later_frame_stage1_maxeval", "many", "later_frame_stage1_maxeval must be a whole number of evaluations of at least 1, got 'many'"),
    ("later_frame_stage1_maxeval", "2.5e0", "later_frame_stage1_maxeval must be a whole number of evaluations of at least 1, got '2.5e0'"),
    ("later_frame_stage1_maxeval", "nan", "later_frame_stage1_maxeval must be a whole number of evaluations of at least 1, got 'nan'"),
    ("later_frame_stage1_maxeval", "1e400", "later_frame_stage1_maxeval must be a whole number of evaluations of at least 1, got '1e400'"),
    ("later_frame_stage1_maxeval", "1e40", "later_frame_stage1_maxeval must be a whole number of evaluations of at most 2147483647, got '1e40'"),
    ("later_frame_stage1_maxeval", "1e-3", "later_frame_stage1_maxeval must be a whole number of evaluations of at least 1, got '1e-3'"),
    ("nlopt_ftol_abs", "tight", "nlopt_ftol_abs must be a number, got 'tight'"),
    ("nlopt_ftol_abs", None, "nlopt_ftol_abs must be a number, got None"),
    ("nlopt_ftol_abs", float("nan"), "nlopt_ftol_abs must be a number, got nan"),
    ("nlopt_ftol_abs", [1e-7], "nlopt_ftol_abs must be a number, got [1e-07]"),
])
def test_topo_budgets_and_tolerance_refused_at_load(key, value, message):
    # A budget of 0 once meant no limit at all, and a text tolerance failed inside the first frame.
    with pytest.raises(ValueError) as err:
        load_topo_config({key: value})
    assert str(err.value) == message


@pytest.mark.parametrize("text", ["200", " 200 ", "2_00", "2e2", "2E2", "2.0e2", "200.0", "+2e+2", "0.2e3"])
def test_a_budget_in_every_numeric_spelling_yaml_leaves_as_text_is_taken(text):
    # YAML reads 2e2 (no point, or no sign in the exponent) as text, as it does 1e-6.
    assert load_topo_config({"first_frame_stage1_maxeval": text}).first_frame_stage1_maxeval == 200


def test_topo_numbers_accepted_at_load():
    # YAML reads 1e-7 (no point) as text: numeric text is a number.
    cfg = load_topo_config({"nlopt_ftol_abs": "1e-7", "first_frame_stage1_maxeval": np.int64(7),
                            "later_frame_stage2_maxeval": 60.0, "later_frame_stage1_maxeval": "12"})
    assert cfg.nlopt_ftol_abs == 1e-7 and type(cfg.nlopt_ftol_abs) is float
    assert (cfg.first_frame_stage1_maxeval, cfg.later_frame_stage2_maxeval, cfg.later_frame_stage1_maxeval) == (7, 60, 12)
    assert all(type(getattr(cfg, k)) is int for k in ("first_frame_stage1_maxeval", "later_frame_stage2_maxeval"))


@pytest.mark.parametrize("retarget, message", [
    ({"max_iter": 0}, "max_iter must be a whole number of evaluations of at least 1, got 0"),
    ({"max_iter": -1}, "max_iter must be a whole number of evaluations of at least 1, got -1"),
    ({"ftol_abs": "loose"}, "ftol_abs must be a number, got 'loose'"),
])
def test_base_budget_and_tolerance_refused_at_load(retarget, message):
    with pytest.raises(ValueError) as err:
        BaseOptimizer(base_config(**retarget))
    assert str(err.value) == message
    opt = BaseOptimizer(base_config(max_iter="40", ftol_abs="1e-5"))
    assert opt.opt.get_maxeval() == 40 and opt.opt.get_ftol_abs() == 1e-5


def test_finger_chain_edges():
    chains = ((0, 1, 2, 3, 4), (0, 5, 6, 7, 8))
    edges = finger_chain_edges(chains)
    assert edges.dtype == np.int64
    assert edges.tolist() == [[0, 1], [1, 2], [2, 3], [3, 4], [0, 5], [5, 6], [6, 7], [7, 8]]
    assert finger_chain_edges(()).shape == (0, 2)


def test_build_targets():
    chains = tuple((0,) + tuple(1 + 4 * f + k for k in range(4)) for f in range(5))
    edges = finger_chain_edges(chains)
    kp = np.random.default_rng(2).normal(size=(21, 3))
    kp[3] = kp[2]  # a zero-length edge is not a valid direction edge
    t = build_targets(kp, edges, TopoConfig(), graph_node_weights=np.ones(21), lap_row_weights=np.ones(21))
    assert isinstance(t, TopoTargets)
    assert [2, 3] not in t.valid_direction_edges.tolist() and len(t.valid_direction_edges) == 19
    np.testing.assert_allclose(np.linalg.norm(t.source_directions, axis=1), 1.0)
    assert t.laplacian.shape == (21, 21)
    np.testing.assert_allclose(t.laplacian.sum(axis=1), 0.0, atol=1e-12)
    np.testing.assert_allclose(t.source_laplacian, t.laplacian @ kp)
    # The Laplacian row of a chain's middle node is the node minus the mean of its two neighbours.
    np.testing.assert_allclose(t.source_laplacian[6], kp[6] - (kp[5] + kp[7]) / 2)
    assert build_targets(kp, edges, TopoConfig()).lap_row_weights is None
