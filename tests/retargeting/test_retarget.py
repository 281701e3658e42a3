import numpy as np
import pytest
import yaml

from kova_sdk._retargeting import retarget
from kova_sdk._retargeting.handmark import apply_handmark_transformations
from kova_sdk._retargeting.opt import LPFilter
from kova_sdk._retargeting.retarget import Retargeter

from retargeting_helpers import palm_landmarks, run_python


class FakeOptimizer:
    """Records what the pipeline hands it; solve returns a fixed vector per call."""

    num_joints = 20

    def __init__(self, config):
        self.config = config
        self.seen_hand_side = config["optimizer"]["hand_side"]
        self.last_qpos = None
        self.solved = []
        self.costs = []

    def solve(self, keypoints):
        self.solved.append(keypoints)
        qpos = np.arange(20, dtype=np.float64) * 0.01 + len(self.solved)
        self.last_qpos = qpos.copy()
        return qpos

    def compute_cost(self, qpos, keypoints):
        self.costs.append((qpos, keypoints))
        return 1.5


class PinchOptimizer(FakeOptimizer):
    def _compute_pinch_alpha(self, keypoints):
        self.pinch_arg = keypoints
        return np.array([0.5, 0.1, 0.2, 0.3, 0.4])


class BrokenPinchOptimizer(FakeOptimizer):
    @property
    def _compute_pinch_alpha(self):
        raise RuntimeError("not available")


class Factory:
    def __init__(self, cls=FakeOptimizer):
        self.cls = cls
        self.configs = []

    def from_config(self, config):
        self.configs.append(config)
        return self.cls(config)


@pytest.fixture
def factory(monkeypatch):
    f = Factory()
    monkeypatch.setattr(retarget, "BaseOptimizer", f)
    return f


def make(config=None, side="right"):
    return Retargeter({} if config is None else config, side)


# ---------------------------------------------------------------- module and class surface

def test_module_surface():
    assert retarget.__all__ == ["Retargeter"]
    public = {k for k in vars(retarget) if not k.startswith("__")}
    assert public == {"Path", "Optional", "Tuple", "np", "yaml", "BaseOptimizer", "LPFilter",
                      "apply_handmark_transformations", "Retargeter"}
    from pathlib import Path
    from typing import Optional, Tuple
    import kova_sdk._retargeting.opt as opt
    assert (retarget.Path, retarget.Optional, retarget.Tuple, retarget.np, retarget.yaml) == (Path, Optional, Tuple, np, yaml)
    assert retarget.BaseOptimizer is opt.BaseOptimizer and retarget.LPFilter is opt.LPFilter
    assert retarget.apply_handmark_transformations is apply_handmark_transformations
    import kova_sdk._retargeting as package
    assert package.Retargeter is Retargeter


def test_class_surface():
    assert type(Retargeter) is type
    assert Retargeter.__bases__ == (object,)
    assert Retargeter.__qualname__ == "Retargeter"
    assert Retargeter.__module__ == "kova_sdk._retargeting.retarget"
    assert Retargeter.__doc__ is None
    assert not hasattr(Retargeter, "__slots__")
    members = [k for k in vars(Retargeter) if not k.startswith("__") or k == "__init__"]
    assert members == ["__init__", "from_yaml", "from_config", "retarget", "retarget_verbose",
                       "_apply_offset", "_apply_rotation", "reset_filter", "reset", "num_joints"]
    assert isinstance(vars(Retargeter)["from_yaml"], classmethod)
    assert isinstance(vars(Retargeter)["from_config"], classmethod)
    assert isinstance(vars(Retargeter)["num_joints"], property)
    assert Retargeter.num_joints.fset is None


@pytest.mark.parametrize("name, annotations, defaults", [
    ("__init__", {"config": "dict", "hand_side": "str"}, ("right",)),
    ("from_yaml", {"yaml_path": "str", "hand_side": "str", "return": "Retargeter"}, ("right",)),
    ("from_config", {"config": "dict", "hand_side": "str", "return": "Retargeter"}, ("right",)),
    ("retarget", {"raw_keypoints": "np.ndarray", "apply_filter": "bool", "return": "np.ndarray"}, (True,)),
    ("retarget_verbose", {"raw_keypoints": "np.ndarray", "apply_filter": "bool",
                          "return": "Tuple[np.ndarray, dict]"}, (True,)),
    ("_apply_offset", {"handmark_kp": "np.ndarray", "return": "np.ndarray"}, None),
    ("_apply_rotation", {"keypoints": "np.ndarray", "return": "np.ndarray"}, None),
    ("reset_filter", {}, None),
    ("reset", {}, None),
])
def test_method_surface(name, annotations, defaults):
    func = vars(Retargeter)[name]
    func = getattr(func, "__func__", func)
    assert func.__annotations__ == annotations
    assert func.__defaults__ == defaults
    assert func.__qualname__ == f"Retargeter.{name}"
    assert func.__doc__ is None
    fget = Retargeter.num_joints.fget
    assert fget.__annotations__ == {"return": "int"}
    assert fget.__qualname__ == "Retargeter.num_joints"


@pytest.mark.parametrize("call", [
    lambda: Retargeter(),
    lambda: Retargeter({}, "right", 3),
    lambda: Retargeter({}, side="right"),
    lambda: Retargeter({}, "right", config={}),
    lambda: Retargeter.from_config(),
    lambda: Retargeter.from_yaml(),
])
def test_argument_errors(factory, call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("name, signature", [
    ("__init__", "(self, config: 'dict', hand_side: 'str' = 'right')"),
    ("from_yaml", "(yaml_path: 'str', hand_side: 'str' = 'right') -> 'Retargeter'"),
    ("from_config", "(config: 'dict', hand_side: 'str' = 'right') -> 'Retargeter'"),
    ("retarget", "(self, raw_keypoints: 'np.ndarray', apply_filter: 'bool' = True) -> 'np.ndarray'"),
    ("retarget_verbose",
     "(self, raw_keypoints: 'np.ndarray', apply_filter: 'bool' = True) -> 'Tuple[np.ndarray, dict]'"),
    ("_apply_offset", "(self, handmark_kp: 'np.ndarray') -> 'np.ndarray'"),
    ("_apply_rotation", "(self, keypoints: 'np.ndarray') -> 'np.ndarray'"),
    ("reset_filter", "(self)"),
    ("reset", "(self)"),
])
def test_signatures(name, signature):
    import inspect
    assert str(inspect.signature(getattr(Retargeter, name))) == signature


# ---------------------------------------------------------------- construction

def test_defaults_and_written_config(factory):
    config = {}
    r = make(config)
    assert config == {"optimizer": {"hand_side": "right"}}
    assert list(vars(r)) == ["config", "hand_side", "optimizer", "lp_filter", "rotation_xyz",
                             "wrist_offset_m", "thumb_offset_m", "_has_offset"]
    assert r.config is config and r.hand_side == "right"
    assert factory.configs == [config] and r.optimizer.seen_hand_side == "right"
    assert isinstance(r.lp_filter, LPFilter) and r.lp_filter.alpha == 0.2
    assert r.rotation_xyz == {} and r._has_offset is False
    for offset in (r.wrist_offset_m, r.thumb_offset_m):
        assert offset.dtype == np.float64 and offset.shape == (3,) and not offset.any()


@pytest.mark.parametrize("side, stored", [("LEFT", "left"), ("Right", "right"), ("left", "left")])
def test_side_is_lowered_before_the_optimiser(factory, side, stored):
    config = {"optimizer": {"hand_side": "other", "x": 1}}
    r = make(config, side)
    assert r.hand_side == stored
    assert r.optimizer.seen_hand_side == stored
    assert config["optimizer"] == {"hand_side": stored, "x": 1}


@pytest.mark.parametrize("side, error, message", [
    (" left", ValueError, "hand_side must be 'left' or 'right', got  left"),
    ("Up", ValueError, "hand_side must be 'left' or 'right', got Up"),
    ("", ValueError, "hand_side must be 'left' or 'right', got "),
    (None, AttributeError, None),
    (3, AttributeError, None),
])
def test_bad_side_leaves_config_untouched(factory, side, error, message):
    config = {"retarget": {}}
    with pytest.raises(error) as info:
        Retargeter(config, side)
    if message is not None:
        assert str(info.value) == message
    assert config == {"retarget": {}} and factory.configs == []


@pytest.mark.parametrize("config, error, message", [
    (None, ValueError, "a retargeting configuration must be a mapping of sections, got nothing"),
    ([], ValueError, "a retargeting configuration must be a mapping of sections, got a list"),
    ({"optimizer": None}, ValueError, "optimizer must be a mapping of settings, got nothing"),
    ({"optimizer": 5}, ValueError, "optimizer must be a mapping of settings, got an int"),
    ({"retarget": None}, ValueError, "retarget must be a mapping of settings, got nothing"),
    # Membership tests and item reading without get are no mapping.
    ("optimizer", ValueError, "a retargeting configuration must be a mapping of sections, got a str"),
    ({"optimizer": "urdf"}, ValueError, "optimizer must be a mapping of settings, got a str"),
    ({"retarget": {"lp_alpha"}}, ValueError, "retarget must be a mapping of settings, got a set"),
    ({"retarget": {"handmark_rotation_by_hand": {"left": {"x": 1}}, "handmark_rotation": {"x": 2}}}, KeyError, "'right'"),
    ({"retarget": {"wrist_offset_cm": [1, 2]}}, ValueError, "retarget.wrist_offset_cm and retarget.thumb_offset_cm must be length-3 vectors"),
    ({"retarget": {"wrist_offset_cm": 4.0}}, ValueError, "retarget.wrist_offset_cm and retarget.thumb_offset_cm must be length-3 vectors"),
    ({"retarget": {"wrist_offset_cm": [[1, 2, 3]]}}, ValueError, "retarget.wrist_offset_cm and retarget.thumb_offset_cm must be length-3 vectors"),
    ({"retarget": {"wrist_offset_cm": None}}, ValueError, "retarget.wrist_offset_cm and retarget.thumb_offset_cm must be length-3 vectors"),
    ({"retarget": {"wrist_offset_cm": [1, 2, 3], "thumb_offset_cm": [1]}}, ValueError, "retarget.wrist_offset_cm and retarget.thumb_offset_cm must be length-3 vectors"),
    ({"retarget": {"thumb_offset_cm": ["a", "b", "c"]}}, ValueError, "could not convert string to float: 'a'"),
    # NumPy quotes the whole text, cut short here.
    ({"retarget": {"thumb_offset_cm": ["a" * 10**6, "b", "c"]}}, ValueError,
     "could not convert string to float: '" + "a" * 124 + "..."),
    # Values that would fail every frame, or drive the filter past the joint limits, are refused here.
    ({"retarget": {"wrist_offset_cm": [float("nan"), 0, 0]}}, ValueError,
     "retarget.wrist_offset_cm and retarget.thumb_offset_cm must be finite"),
    ({"retarget": {"thumb_offset_cm": [0, float("-inf"), 0]}}, ValueError,
     "retarget.wrist_offset_cm and retarget.thumb_offset_cm must be finite"),
    ({"retarget": {"handmark_rotation": {"x": float("nan")}}}, ValueError,
     "retarget.handmark_rotation.x must be a finite number of degrees, got nan"),
    ({"retarget": {"handmark_rotation": {"z": float("inf"), "x": 1}}}, ValueError,
     "retarget.handmark_rotation.z must be a finite number of degrees, got inf"),
    ({"retarget": {"handmark_rotation": {"y": "10"}}}, ValueError,
     "retarget.handmark_rotation.y must be a finite number of degrees, got '10'"),
    ({"retarget": {"handmark_rotation": {"y": True}}}, ValueError,
     "retarget.handmark_rotation.y must be a finite number of degrees, got True"),
    ({"retarget": {"handmark_rotation": [1, 2]}}, ValueError,
     "retarget.handmark_rotation must be a mapping of the angles x, y and z in degrees, got [1, 2]"),
    ({"retarget": {"handmark_rotation_by_hand": {"right": {"y": float("nan")}, "left": {}}}}, ValueError,
     "retarget.handmark_rotation_by_hand.right.y must be a finite number of degrees, got nan"),
])
def test_construction_failures(factory, config, error, message):
    with pytest.raises(error) as info:
        Retargeter(config)
    if message is not None:
        assert str(info.value) == message


def test_optimiser_failure_after_side_written(monkeypatch):
    class Failing:
        @staticmethod
        def from_config(config):
            raise RuntimeError("boom")
    monkeypatch.setattr(retarget, "BaseOptimizer", Failing)
    config = {}
    with pytest.raises(RuntimeError, match="boom"):
        make(config, "LEFT")
    assert config == {"optimizer": {"hand_side": "left"}}


@pytest.mark.parametrize("section, rotation, wrist, thumb, has_offset", [
    ({"handmark_rotation_by_hand": {"left": {"x": 1}, "right": {"z": 2}}, "handmark_rotation": {"y": 3}},
     {"z": 2}, [0, 0, 0], [0, 0, 0], False),
    ({"handmark_rotation": None}, None, [0, 0, 0], [0, 0, 0], False),
    ({"handmark_rotation": {"x": 10.0}}, {"x": 10.0}, [0, 0, 0], [0, 0, 0], False),
    ({"wrist_offset_cm": [1, 2, 3]}, {}, [0.01, 0.02, 0.03], [0, 0, 0], True),
    ({"thumb_offset_cm": [0, 0, 0.5]}, {}, [0, 0, 0], [0, 0, 0.005], True),
    ({"wrist_offset_cm": [0, 0, 0], "thumb_offset_cm": [0.0, 0.0, 0.0]}, {}, [0, 0, 0], [0, 0, 0], False),
])
def test_retarget_section(factory, section, rotation, wrist, thumb, has_offset):
    r = make({"retarget": dict(section, lp_alpha=0.7)})
    assert r.rotation_xyz == rotation
    np.testing.assert_allclose(r.wrist_offset_m, wrist)
    np.testing.assert_allclose(r.thumb_offset_m, thumb)
    assert r._has_offset is has_offset
    assert r.lp_filter.alpha == 0.7
    assert "retarget" in r.config


def test_from_config_and_from_yaml_build_subclasses(factory, tmp_path):
    class Sub(Retargeter):
        pass
    assert type(Sub.from_config({}, "left")) is Sub
    path = tmp_path / "c.yaml"
    path.write_text("retarget: {lp_alpha: 0.3}\n")
    r = Sub.from_yaml(str(path), hand_side="left")
    assert type(r) is Sub and r.hand_side == "left" and r.lp_filter.alpha == 0.3


def test_from_yaml_paths(factory, tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir()
    (real / "c.yaml").write_text("__yaml_dir: /elsewhere\nretarget: {}\n")
    link_dir = tmp_path / "links"
    link_dir.mkdir()
    (link_dir / "c.yaml").symlink_to(real / "c.yaml")
    monkeypatch.chdir(tmp_path)
    r = Retargeter.from_yaml("real/c.yaml")
    assert r.config["__yaml_dir"] == str(real.resolve())
    assert r.config["optimizer"] == {"hand_side": "right"}
    r = Retargeter.from_yaml(str(link_dir / "c.yaml"))
    assert r.config["__yaml_dir"] == str(real.resolve())


@pytest.mark.parametrize("text, error", [
    ("", ValueError),
    ("- 1\n- 2\n", ValueError),
    ("a: [1, 2\n", yaml.YAMLError),
])
def test_from_yaml_bad_documents(factory, tmp_path, text, error):
    path = tmp_path / "c.yaml"
    path.write_text(text)
    with pytest.raises(error):
        Retargeter.from_yaml(str(path))
    assert factory.configs == []


def test_from_yaml_missing_file(factory, tmp_path):
    with pytest.raises(FileNotFoundError):
        Retargeter.from_yaml(str(tmp_path / "missing.yaml"))


# ---------------------------------------------------------------- per-frame pipeline

def test_retarget_pipeline(factory, rng):
    r = make({"retarget": {"lp_alpha": 0.5}}, "left")
    kp = palm_landmarks(rng)
    before = kp.copy()
    q1 = r.retarget(kp)
    np.testing.assert_array_equal(kp, before)
    np.testing.assert_allclose(r.optimizer.solved[0], apply_handmark_transformations(kp, "left"), atol=1e-15)
    np.testing.assert_allclose(q1, np.arange(20) * 0.01 + 1)  # first sample passes the filter
    q2 = r.retarget(raw_keypoints=kp, apply_filter=True)
    np.testing.assert_allclose(q2, 0.5 * (np.arange(20) * 0.01 + 2) + 0.5 * q1)
    assert r.num_joints == 20 and len(q2.tolist()) == 20


def test_filter_off_returns_solver_object_and_keeps_filter(factory, rng):
    r = make()
    kp = palm_landmarks(rng)
    r.retarget(kp)
    memory = r.lp_filter.y.copy()
    q = r.retarget(kp, False)
    assert q is r.optimizer.last_qpos or np.array_equal(q, r.optimizer.last_qpos)
    np.testing.assert_array_equal(r.lp_filter.y, memory)
    sentinel = object()

    def solve(keypoints):
        return sentinel
    r.optimizer.solve = solve
    assert r.retarget(kp, apply_filter=0) is sentinel


def test_rotation_and_offsets_order(factory):
    r = make({"retarget": {"handmark_rotation": {"z": 90}, "wrist_offset_cm": [1, 0, 0], "thumb_offset_cm": [0, 0, 2]}})
    kp = np.zeros((21, 3))
    kp[5] = (0.0, 0.03, 0.09)
    kp[9] = (0.0, 0.0, 0.1)
    kp[13] = (1.0, 0.0, 0.0)  # already in the hand frame; the transform keeps it
    r.retarget(kp)
    seen = r.optimizer.solved[0]
    # Rotation first (z 90: x -> y), then the offsets in the rotated frame.
    np.testing.assert_allclose(seen[13], [0.01, 1.0, 0.0], atol=1e-12)
    np.testing.assert_allclose(seen[9], [0.01, 0.0, 0.1], atol=1e-12)
    np.testing.assert_allclose(seen[1], [0.0, 0.0, 0.02], atol=1e-12)
    np.testing.assert_allclose(seen[0], [0.0, 0.0, 0.0], atol=1e-12)


@pytest.mark.parametrize("angles, point, expected", [
    ({"z": 90}, (1, 0, 0), (0, 1, 0)),
    ({"x": 90, "z": 90}, (0, 1, 0), (0, 0, 1)),
    ({"y": 90}, (0, 0, 1), (1, 0, 0)),
    ({"x": -90}, (0, 1, 0), (0, 0, -1)),
])
def test_rotation_examples(factory, angles, point, expected):
    r = make({"retarget": {"handmark_rotation": angles}})
    kp = np.zeros((21, 3))
    kp[3] = point
    np.testing.assert_allclose(r._apply_rotation(kp)[3], expected, atol=1e-12)


def test_rotation_matches_scipy(factory, rng):
    from scipy.spatial.transform import Rotation
    r = make()
    kp = rng.normal(size=(21, 3))
    for _ in range(200):
        angles = rng.uniform(-360, 360, size=3)
        r.rotation_xyz = {"x": angles[0], "y": angles[1], "z": angles[2]}
        expected = kp @ Rotation.from_euler("xyz", angles, degrees=True).as_matrix().T
        np.testing.assert_allclose(r._apply_rotation(kp), expected, atol=1e-12, rtol=0)


@pytest.mark.parametrize("rotation", [{"x": 0}, {"x": 0.0, "y": 0, "z": -0.0}])
def test_zero_rotation_returns_same_object(factory, rotation):
    r = make({"retarget": {"handmark_rotation": rotation}})
    kp = np.ones((21, 3))
    assert r._apply_rotation(kp) is kp


@pytest.mark.parametrize("rotation, error", [({"x": "a"}, (TypeError, ValueError)), ([1, 2], AttributeError)])
def test_rotation_errors(factory, rotation, error):
    # Refused when the retargeter is built; one set afterwards fails in the step.
    r = make()
    r.rotation_xyz = rotation
    with pytest.raises(error):
        r._apply_rotation(np.ones((21, 3)))


def test_apply_offset_in_place(factory):
    r = make({"retarget": {"wrist_offset_cm": [1, 0, 0], "thumb_offset_cm": [0, 0, 2]}})
    kp = np.zeros((21, 3))
    out = r._apply_offset(kp)
    assert out is kp
    np.testing.assert_allclose(kp[5:], [[0.01, 0, 0]] * 16)
    np.testing.assert_allclose(kp[1:5], [[0, 0, 0.02]] * 4)
    np.testing.assert_allclose(kp[0], 0)


def test_offsets_skipped_when_zero(factory, monkeypatch, rng):
    r = make()
    monkeypatch.setattr(Retargeter, "_apply_offset", lambda self, kp: pytest.fail("offset step ran"))
    monkeypatch.setattr(Retargeter, "_apply_rotation", lambda self, kp: pytest.fail("rotation step ran"))
    r.retarget(palm_landmarks(rng))


def test_verbose_dict(factory, rng):
    r = make({"retarget": {"lp_alpha": 0.5, "wrist_offset_cm": [0, 1, 0]}})
    kp = palm_landmarks(rng)
    r.retarget(kp)
    filtered, info = r.retarget_verbose(kp)
    assert list(info) == ["handmark_kp", "qpos_unfiltered", "qpos", "cost"]
    solved = r.optimizer.solved[-1]
    np.testing.assert_array_equal(info["handmark_kp"], solved)
    assert info["handmark_kp"] is not solved
    qpos, keypoints = r.optimizer.costs[-1]
    assert keypoints is solved and qpos is r.optimizer.last_qpos or np.array_equal(qpos, r.optimizer.last_qpos)
    np.testing.assert_array_equal(info["qpos_unfiltered"], qpos)
    assert info["qpos"] is not filtered
    np.testing.assert_array_equal(info["qpos"], filtered)
    assert info["cost"] == 1.5
    np.testing.assert_allclose(filtered, r.lp_filter.y)


def test_verbose_without_filter(factory, rng):
    r = make()
    _, info = r.retarget_verbose(palm_landmarks(rng), apply_filter=False)
    assert r.lp_filter.y is None
    assert info["qpos"] is not info["qpos_unfiltered"]
    np.testing.assert_array_equal(info["qpos"], info["qpos_unfiltered"])


@pytest.mark.parametrize("cls, keys", [
    (PinchOptimizer, ["handmark_kp", "qpos_unfiltered", "qpos", "cost", "pinch_alphas"]),
    (BrokenPinchOptimizer, ["handmark_kp", "qpos_unfiltered", "qpos", "cost"]),
])
def test_verbose_pinch_alphas(monkeypatch, rng, cls, keys):
    monkeypatch.setattr(retarget, "BaseOptimizer", Factory(cls))
    r = make()
    _, info = r.retarget_verbose(palm_landmarks(rng))
    assert list(info) == keys
    if cls is PinchOptimizer:
        assert r.optimizer.pinch_arg is r.optimizer.solved[-1]
        np.testing.assert_array_equal(info["pinch_alphas"], [0.5, 0.1, 0.2, 0.3, 0.4])


def test_reset_and_reset_filter(factory, rng):
    r = make()
    kp = palm_landmarks(rng)
    r.retarget(kp)
    assert r.reset_filter() is None
    assert r.lp_filter.y is None and r.optimizer.last_qpos is not None
    r.retarget(kp)
    assert r.reset() is None
    assert r.lp_filter.y is None and r.optimizer.last_qpos is None


def test_num_joints_is_read_only_and_live(factory):
    r = make()
    r.optimizer.num_joints = 7
    assert r.num_joints == 7
    with pytest.raises(AttributeError):
        r.num_joints = 3


def test_pipeline_errors_pass_through(factory):
    r = make()
    kp = np.zeros((21, 3))
    with pytest.raises(ValueError, match="all zeros"):
        r.retarget(kp)
    assert r.optimizer.solved == []


# ---------------------------------------------------------------- import behaviour (fresh interpreters)

def test_scipy_is_imported_only_by_the_rotation_step():
    out = run_python("""
        import sys
        import numpy as np
        from kova_sdk._retargeting import retarget
        class Opt:
            num_joints = 1
            last_qpos = None
            def solve(self, kp): return np.zeros(1)
            def compute_cost(self, q, kp): return 0.0
        class Factory:
            @staticmethod
            def from_config(config): return Opt()
        retarget.BaseOptimizer = Factory
        kp = np.random.default_rng(1).normal(size=(21, 3))
        print("scipy" in sys.modules, end=" ")
        r = retarget.Retargeter({"retarget": {"handmark_rotation": {}}})
        r.retarget(kp); r.retarget_verbose(kp)
        r2 = retarget.Retargeter({"retarget": {"handmark_rotation": {"x": 0}}})
        r2.retarget(kp)
        print("scipy.spatial.transform" in sys.modules, end=" ")
    """)
    assert out == "False True"


def test_missing_name_fails_import_and_leaves_no_module():
    out = run_python("""
        import sys, types
        import kova_sdk
        fake = types.ModuleType("kova_sdk._retargeting.opt")
        fake.BaseOptimizer = object
        sys.modules["kova_sdk._retargeting.opt"] = fake
        try:
            import kova_sdk._retargeting.retarget
        except ImportError as e:
            print(str(e), end="|")
        print(sorted(m for m in sys.modules if m.startswith("kova_sdk._retargeting")), end="|")
        del sys.modules["kova_sdk._retargeting.opt"]
        try:
            import kova_sdk._retargeting.retarget as r
            print(r.Retargeter.__qualname__, end="")
        except Exception as e:
            print(type(e).__name__, e, end="")
    """)
    assert out == "cannot import name LPFilter|['kova_sdk._retargeting.opt']|Retargeter"
