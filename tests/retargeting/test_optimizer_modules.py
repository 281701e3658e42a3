"""The optimiser modules as Python sees them: namespaces, class surfaces and failed loads."""
import importlib

import pytest

from kova_sdk._retargeting.opt.adaptive_fit import AdaptiveOptimizerAnalytical
from kova_sdk._retargeting.opt.base import BaseOptimizer
from kova_sdk._retargeting.opt.chain_fit import ChainFit

from retargeting_helpers import run_python

ND = "np.ndarray"
OPT = "Optional[np.ndarray]"

ADAPTIVE_METHODS = [
    ("__init__", {"config": "dict"}),
    ("_resolve_flex_indices", {}),
    ("_compute_pinch_alpha", {"handmark_keypoints": ND, "return": ND}),
    ("solve", {"handmark_keypoints": ND, "last_qpos": OPT, "return": ND}),
    ("compute_cost", {"qpos": ND, "handmark_keypoints": ND, "return": "float"}),
    ("_loss_and_grad_analytical", {"qpos": ND, "target_tip_vectors": ND, "target_tip_dirs": ND,
                                   "target_full_hand_vectors": ND, "alphas": ND, "last_qpos": OPT,
                                   "return": "tuple[float, np.ndarray]"}),
    ("get_timing_stats", {"return": "TimingStats"}),
    ("reset_timing_stats", {}),
    ("set_timing_enabled", {"enabled": "bool"}),
    ("_get_objective_analytical", {"target_tip_vectors": ND, "target_tip_dirs": ND,
                                   "target_full_hand_vectors": ND, "alphas": ND, "last_qpos": OPT}),
]

PAIR = "tuple[np.ndarray, np.ndarray]"
LOSS = "tuple[float, np.ndarray]"
CHAIN_METHODS = [
    ("__init__", {"config": "dict"}),
    ("solve", {"handmark_keypoints": ND, "last_qpos": OPT, "return": ND}),
    ("compute_cost", {"qpos": ND, "handmark_keypoints": ND, "return": "float"}),
    ("get_timing_stats", {"return": "TimingStats"}),
    ("reset_timing_stats", {"return": "None"}),
    ("set_timing_enabled", {"enabled": "bool", "return": "None"}),
    ("_build_topo_keypoint_links", {"return": "list[str]"}),
    ("_build_finger_chains", {"return": "tuple[tuple[int, ...], ...]"}),
    ("_build_topo_parent_indices", {"return": ND}),
    ("_build_frame_targets", {"source_keypoints": ND, "return": "TopoTargets"}),
    ("_validate_keypoints", {"keypoints": ND, "return": ND}),
    ("_robot_points_and_jacobians", {"qpos": ND, "return": PAIR}),
    ("_raw_robot_points_after_fk", {"return": ND}),
    ("_apply_robot_keypoint_backoff", {"points": ND, "jacobians": ND, "return": PAIR}),
    ("_stage1_loss_and_grad", {"qpos": ND, "q_prev": ND, "targets": "TopoTargets", "return": LOSS}),
    ("_stage2_loss_and_grad", {"qpos": ND, "q_prev": ND, "targets": "TopoTargets", "return": LOSS}),
    ("_make_nlopt_objective", {"loss_and_grad": "Callable[[np.ndarray], tuple[float, np.ndarray]]",
                               "return": "Callable[[np.ndarray, np.ndarray], float]"}),
    ("_run_nlopt_stage", {"objective": "Callable[[np.ndarray, np.ndarray], float]", "init_qpos": ND,
                          "maxeval": "int", "stage_name": "str", "return": "tuple[np.ndarray, int]"}),
]


@pytest.mark.parametrize("cls, module, names, methods", [
    (AdaptiveOptimizerAnalytical, "kova_sdk._retargeting.opt.adaptive_fit",
     ["time", "Path", "Optional", "np", "BaseOptimizer", "M_TO_CM", "TimingStats", "huber_loss_np",
      "huber_loss_grad_np", "RobotWrapper", "AdaptiveOptimizerAnalytical"], ADAPTIVE_METHODS),
    (ChainFit, "kova_sdk._retargeting.opt.chain_fit",
     ["time", "Callable", "Optional", "np", "BaseOptimizer", "TimingStats", "TopoTargets", "load_topo_config",
      "build_targets", "finger_chain_edges", "bend_floor_loss_and_grad", "bend_floor_qpos_indices",
      "direction_loss_and_grad", "laplacian_loss_and_grad", "smoothness_loss_and_grad",
      "apply_thumb_free_hack", "thumb_rel_loss_and_grad", "ChainFit"], CHAIN_METHODS),
])
def test_module_and_class_surface(cls, module, names, methods):
    mod = importlib.import_module(module)
    assert [k for k in vars(mod) if not k.startswith("__")] == names
    assert importlib.import_module(module) is mod and getattr(mod, cls.__name__) is cls
    assert cls.__bases__ == (BaseOptimizer,) and cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    own = [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__dict__", "__weakref__",
                                             "__doc__", "__firstlineno__", "__static_attributes__")]
    assert own == [name for name, _ in methods]
    for name, annotations in methods:
        func = vars(cls)[name]
        assert func.__qualname__ == f"{cls.__name__}.{name}"
        assert func.__annotations__ == annotations, name
        assert func.__defaults__ == ((None,) if name == "solve" else None), name


@pytest.mark.parametrize("cls", [AdaptiveOptimizerAnalytical, ChainFit])
def test_wrong_calls_raise_type_error(cls):
    obj = cls.__new__(cls)
    with pytest.raises(TypeError):
        cls.solve(obj)
    with pytest.raises(TypeError):
        obj.solve(1, 2, 3)
    with pytest.raises(TypeError):
        obj.solve(handmark_keypoints=1, keypoints=2)


@pytest.mark.parametrize("module, base_name", [
    ("adaptive_fit", "huber_loss_grad_np"),
    ("adaptive_fit", "TimingStats"),
    ("chain_fit", "TimingStats"),
])
def test_missing_base_name_fails_the_load(module, base_name):
    out = run_python(f"""
        import sys
        import kova_sdk._retargeting.opt.base as base
        saved = getattr(base, "{base_name}")
        delattr(base, "{base_name}")
        name = "kova_sdk._retargeting.opt.{module}"
        try:
            __import__(name)
        except ImportError as e:
            print(str(e).startswith("cannot import name") and "{base_name}" in str(e), end="|")
        print(name in sys.modules, end="|")
        setattr(base, "{base_name}", saved)
        __import__(name)
        print(name in sys.modules, end="")
    """)
    assert out == "True|False|True"
