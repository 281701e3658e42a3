"""What a retargeting configuration may name and hold: the YAML file and the URDF it names must be
regular files of a bounded size (refused at once otherwise), and values that would fail every frame,
or drive the angles past the joint limits, are refused when the retargeter is built."""
import collections
import collections.abc
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import yaml

import kova_sdk._retargeting as package
from kova_sdk._retargeting.files import load_yaml, quoted
from kova_sdk._retargeting.robot import RobotWrapper
from kova_sdk._retargeting.retarget import Retargeter

PACKAGE = pathlib.Path(package.__path__[0])
CONFIGS = PACKAGE / "configs" / "topo"
ROBOTS = PACKAGE / "assets" / "robots"
NAN, INF = float("nan"), float("inf")


def builtin_config(gen="kova_hand_2"):
    """The built-in configuration, with the robot named by absolute paths."""
    config = yaml.safe_load((CONFIGS / f"topo_{gen}.yaml").read_text())
    config["optimizer"]["urdf_by_hand"] = {s: str(ROBOTS / f"{gen}_{s}.urdf") for s in ("left", "right")}
    return config


# ---------------------------------------------------------------- files

# Runs from_yaml in a fresh interpreter whose address space is what it holds after the imports plus
# 512 MiB, so a file read whole fails there instead of filling the machine; a FIFO that blocks the
# read ends in the parent's time-out. Prints the outcome, the seconds it took and the peak resident size.
CHILD = """
import json, os, resource, sys, time
from kova_sdk._retargeting.retarget import Retargeter
held = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (held + (512 << 20),) * 2)
start = time.monotonic()
try:
    Retargeter.from_yaml(sys.argv[1], hand_side="right")
    out = ["ok", ""]
except Exception as e:
    out = [type(e).__name__, str(e)]
print(json.dumps(out + [time.monotonic() - start, int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024]))
"""


def from_yaml_in_child(path):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    try:
        r = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, timeout=60,
                           env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"from_yaml({path}) still waiting after 60 s")
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1])


def _fifo(path, sparse_file):
    os.mkfifo(path)


def _directory(path, sparse_file):
    path.mkdir()


def _device(path, sparse_file):
    path.symlink_to("/dev/zero")


def _huge(path, sparse_file):
    sparse_file(path)


@pytest.mark.parametrize("make, error, text", [
    (_fifo, "ValueError", "is not a regular file"),
    (_directory, "IsADirectoryError", "Is a directory"),
    (_device, "ValueError", "is not a regular file"),
    (_huge, "ValueError", f"file of {5 << 30} bytes exceeds the limit of "),
], ids=["fifo", "directory", "device", "5GiB"])
@pytest.mark.parametrize("which", ["yaml", "urdf"])
def test_files_that_are_not_small_regular_files_are_refused_at_once(tmp_path, sparse_file, which, make, error,
                                                                     text):
    """The YAML file itself, or the URDF that a valid YAML file names: a FIFO used to block
    from_yaml until a writer came, and a huge file was read whole."""
    config_path, urdf_path = tmp_path / "retarget.yaml", tmp_path / "hand.urdf"
    config = builtin_config()
    config["optimizer"]["urdf_by_hand"] = {"left": "hand.urdf", "right": "hand.urdf"}
    if which == "yaml":
        make(config_path, sparse_file)
    else:
        config_path.write_text(yaml.safe_dump(config))
        make(urdf_path, sparse_file)
    kind, message, seconds, peak = from_yaml_in_child(config_path)
    assert kind == error and text in message, message
    assert seconds < 1.0
    assert peak < 200 << 20


def test_a_file_within_its_limit_loads(tmp_path):
    """The neighbour of the refusals: the built-in robot read through the bounded reader, with a
    YAML file in a directory whose name has a space."""
    d = tmp_path / "my configs"
    d.mkdir()
    config = builtin_config("kova_hand")
    (d / "c.yaml").write_text(yaml.safe_dump(config))
    r = Retargeter.from_yaml(str(d / "c.yaml"), "left")
    assert r.num_joints == 20 and r.config["__yaml_dir"] == str(d)


def _laughs(levels, alias_at):
    """A configuration of a few kilobytes whose aliases stand for 10**levels numbers, used as
    the value of one setting."""
    lines = ["a0: &a0 [" + ", ".join(["1.0"] * 10) + "]"]
    lines += [f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]" for i in range(1, levels)]
    config = builtin_config()
    section, key = alias_at
    config[section][key] = "LAUGHS"
    return "\n".join(lines) + "\n" + yaml.safe_dump(config).replace("LAUGHS", f"*a{levels - 1}")


@pytest.mark.parametrize("text, message", [
    (_laughs(30, ("retarget", "wrist_offset_cm")), "its aliases expand the configuration beyond 1048576 values"),
    (_laughs(30, ("optimizer", "fingers")), "its aliases expand the configuration beyond 1048576 values"),
    (_laughs(7, ("retarget", "thumb_offset_cm")), "its aliases expand the configuration beyond 1048576 values"),
    ("a: &a [1, *a]\n", "an alias refers to a collection that contains it"),
], ids=["1e30-offset", "1e30-fingers", "1e7", "self"])
def test_yaml_aliases_that_expand_beyond_a_configuration_are_refused_at_once(tmp_path, text, message):
    """A "billion laughs" file of 3 KB used to take seconds and gigabytes before failing with an
    empty message."""
    path = tmp_path / "retarget.yaml"
    path.write_text(text)
    assert len(text) < 4096
    kind, got, seconds, peak = from_yaml_in_child(path)
    assert kind == "ValueError" and got == f"{path}: {message}", got
    assert seconds < 1.0
    assert peak < 200 << 20


def _long_laughs(section, key):
    """A configuration of 89 KB whose aliases nest 9 texts of 10 kB 5 levels deep: 59,049 texts,
    590 MB, as the value of one setting."""
    lines = ["l1: &l1 [" + ", ".join(chr(ord("a") + j) * 10_000 for j in range(9)) + "]"]
    lines += [f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 9) + "]" for i in range(2, 6)]
    config = builtin_config()
    config[section][key] = "LAUGHS"
    return "\n".join(lines) + "\n" + yaml.safe_dump(config).replace("LAUGHS", "*l5")


LONG_LAUGHS_AT = [("retarget", "lp_alpha"), ("retarget", "handmark_rotation"),
                  ("retarget", "first_frame_stage1_maxeval"), ("retarget", "first_frame_stage2_maxeval"),
                  ("retarget", "later_frame_stage1_maxeval"), ("retarget", "later_frame_stage2_maxeval"),
                  ("optimizer", "fingers")]


@pytest.mark.parametrize("section, key", LONG_LAUGHS_AT, ids=[k for _, k in LONG_LAUGHS_AT])
def test_yaml_aliases_of_long_texts_are_refused_at_once(tmp_path, section, key):
    """Few values, so the count let them through: the refusal used to come from the setting's own
    check, a ValueError quoting all 590 MB of them, after seconds and more than a gigabyte."""
    path = tmp_path / "retarget.yaml"
    path.write_text(_long_laughs(section, key))
    assert len(path.read_bytes()) < 92_000
    kind, got, seconds, peak = from_yaml_in_child(path)
    assert (kind, got) == ("ValueError", f"{path}: its aliases expand the configuration beyond 1048576 characters")
    assert peak < 300 << 20


@pytest.mark.parametrize("text, loads", [
    # Without aliases a file within its size limit never holds more text than the bound.
    ("a: " + "x" * ((1 << 20) - 16) + "\n", True),
    # With them: 2 keys, 16 times a text of 65,535 and a text of 14 are the bound; one more is past it.
    ("t: &t " + "x" * 65_535 + "\nu: [" + "*t, " * 15 + "y" * 14 + "]\n", True),
    ("t: &t " + "x" * 65_535 + "\nu: [" + "*t, " * 15 + "y" * 15 + "]\n", False),
    ("t: &t " + "x" * 65_535 + "\nu: [" + "*t, " * 16 + "y" * 14 + "]\n", False),
    # Keys count too: 2 keys, a text of 524,286 twice (once as a key) and a value of 1.
    ("t: &t " + "x" * 524_286 + "\nu: {*t : 1}\n", True),
    ("t: &t " + "x" * 524_287 + "\nu: {*t : 1}\n", False),
], ids=["no-aliases-1MiB", "at-the-bound", "one-past", "an-alias-more", "key-at-the-bound", "key-one-past"])
def test_the_expanded_text_bound(text, loads):
    """Both sides of the bound, counted over every scalar with its repeats, keys included."""
    if loads:
        assert isinstance(load_yaml(text, "c.yaml"), dict)
    else:
        with pytest.raises(ValueError, match="^c.yaml: its aliases expand the configuration beyond 1048576 characters$"):
            load_yaml(text, "c.yaml")


def test_a_quoted_value_costs_its_prefix():
    """590 MB of texts in nested lists and a text of 10 MB are quoted from their first characters,
    without building their whole repr; a list that holds itself ends too."""
    nested = ["a" * 10_000] * 9
    for _ in range(4):
        nested = [nested] * 9
    cyclic = []
    cyclic.append(cyclic)
    assert quoted(nested) == "[[[[['" + "a" * 74 + "..."
    assert quoted("'\"" + "b" * 10_000_000) == repr("'\"" + "b" * 77)[:80] + "..."
    assert quoted(cyclic) == "[" * 80 + "..."
    assert quoted(10 ** 5000) == "<an integer of 16610 bits>"


def test_yaml_aliases_within_a_configuration_load(tmp_path):
    """The neighbour: one rotation shared by both hands through an alias, and a list of a
    hundred thousand numbers that no setting reads."""
    config = builtin_config()
    text = yaml.safe_dump(config) + "padding: [" + ",".join(["0"] * 100_000) + "]\n"
    text = text.replace("retarget:\n", "retarget:\n  handmark_rotation_by_hand: {left: &r {x: 10, y: 0, z: 5}, right: *r}\n", 1)
    path = tmp_path / "retarget.yaml"
    path.write_text(text)
    r = Retargeter.from_yaml(str(path), "right")
    assert r.rotation_xyz == {"x": 10, "y": 0, "z": 5}


@pytest.mark.parametrize("text, message", [
    ("", "{path}: a retargeting configuration must be a mapping of sections, got an empty document"),
    ("# nothing\n", "{path}: a retargeting configuration must be a mapping of sections, got an empty document"),
    ("- 1\n", "{path}: a retargeting configuration must be a mapping of sections, got a list"),
    ("7\n", "{path}: a retargeting configuration must be a mapping of sections, got an int"),
    ("optimizer: 5\n", "optimizer must be a mapping of settings, got an int"),
    ("optimizer:\n", "optimizer must be a mapping of settings, got nothing"),
    ("retarget: [1]\n", "retarget must be a mapping of settings, got a list"),
], ids=["empty", "comment", "list", "number", "optimizer-number", "optimizer-empty", "retarget-list"])
def test_yaml_that_is_not_a_mapping_of_sections_is_refused_clearly(tmp_path, text, message):
    """These used to fail with bare Python errors such as "'NoneType' object does not support
    item assignment"."""
    path = tmp_path / "retarget.yaml"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        Retargeter.from_yaml(str(path), "right")
    assert str(info.value) == message.format(path=path)


class _MutableSettings(collections.abc.MutableMapping):
    """A configuration framework's own mapping: the abstract interface and nothing more."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __setitem__(self, key, value):
        self._items[key] = value

    def __delitem__(self, key):
        del self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class _ReadOnlySettings:
    """Membership tests, item reading and get, and nothing else: no iteration, no writing."""

    def __init__(self, items):
        self._items = dict(items)

    def __contains__(self, key):
        return key in self._items

    def __getitem__(self, key):
        return self._items[key]

    def get(self, key, default=None):
        return self._items.get(key, default)


def _sections_as(kind):
    return lambda config: {k: kind(v) if k in ("optimizer", "retarget") else v for k, v in config.items()}


MAPPING_FORMS = {
    "userdict": collections.UserDict,
    "userdict-sections": _sections_as(collections.UserDict),
    "mutable-mapping": lambda config: _MutableSettings(_sections_as(_MutableSettings)(config)),
    "read-only": lambda config: _ReadOnlySettings(_sections_as(_ReadOnlySettings)(config)),
    "read-only-sections": _sections_as(_ReadOnlySettings),
}


@pytest.mark.parametrize("form", sorted(MAPPING_FORMS))
@pytest.mark.parametrize("gen, optimizer", [("kova_hand", "ChainFit"), ("kova_hand_2", "AdaptiveOptimizerAnalytical")])
@pytest.mark.parametrize("side", ["left", "right"])
def test_any_mapping_of_sections_gives_the_dict_forms_angles(form, gen, optimizer, side):
    """Mappings that are not dicts used to be refused with "must be a mapping of sections, got a
    UserDict"; the optimiser still reads the side the constructor was given, even through a
    section that cannot be written and says otherwise."""
    def build(make):
        config = builtin_config(gen)
        config["optimizer"]["type"] = optimizer
        config["optimizer"]["hand_side"] = "right" if side == "left" else "left"
        config["retarget"].update(handmark_rotation={"x": 10, "z": -5}, wrist_offset_cm=[0.2, 0, 0.1])
        config = make(config)
        return config, Retargeter(config, side)

    _, reference = build(lambda config: config)
    config, r = build(MAPPING_FORMS[form])
    assert r.config is config and r.optimizer.hand_side == side
    assert pathlib.Path(r.optimizer.robot.urdf_path).name == f"{gen}_{side}.urdf"
    section = config["optimizer"]
    if hasattr(type(section), "__setitem__"):
        assert section["hand_side"] == side  # written where the caller sees it, as into a dict
    else:
        assert section["hand_side"] != side  # left as it was
    rng = np.random.default_rng(5)
    for _ in range(4):
        kp = rng.normal(0, 0.05, (21, 3))
        np.testing.assert_array_equal(r.retarget(kp), reference.retarget(kp))


# ---------------------------------------------------------------- values

@pytest.mark.parametrize("optimizer, key, value, message", [
    ("ChainFit", "lp_alpha", -1, "lp_alpha must be a number in (0, 1], got -1"),
    ("ChainFit", "lp_alpha", 0, "lp_alpha must be a number in (0, 1], got 0"),
    ("ChainFit", "lp_alpha", 2.5, "lp_alpha must be a number in (0, 1], got 2.5"),
    ("ChainFit", "lp_alpha", NAN, "lp_alpha must be a number in (0, 1], got nan"),
    ("ChainFit", "lp_alpha", "fast", "lp_alpha must be a number in (0, 1], got 'fast'"),
    ("ChainFit", "lp_alpha", None, "lp_alpha must be a number in (0, 1], got None"),
    ("ChainFit", "lambda_lap", NAN, "lambda_lap must be a finite number, got nan"),
    ("ChainFit", "lambda_pose", -INF, "lambda_pose must be a finite number, got -inf"),
    ("ChainFit", "lambda_thumb_rel", "a", "lambda_thumb_rel must be a finite number, got 'a'"),
    ("ChainFit", "edge_eps", NAN, "edge_eps must be a finite number, got nan"),
    ("ChainFit", "robot_keypoint_backoff_m", INF, "robot_keypoint_backoff_m must be a finite number, got inf"),
    ("ChainFit", "norm_delta", NAN, "norm_delta must be a finite number, got nan"),
    ("AdaptiveOptimizerAnalytical", "w_dir", NAN, "w_dir must be a finite number, got nan"),
    ("AdaptiveOptimizerAnalytical", "huber_delta", INF, "huber_delta must be a finite number, got inf"),
    ("AdaptiveOptimizerAnalytical", "segment_scaling", {"index": [1.0, NAN, 1.0]},
     "segment_scaling.index must be a finite number, got nan"),
    ("AdaptiveOptimizerAnalytical", "pinch_thresholds", {"ring": {"d2": INF}},
     "segment_scaling and pinch_thresholds must hold finite numbers"),
    # Finite but far beyond what the optimiser survives: each loaded, then every frame failed and
    # step() returned a constant vector.
    ("ChainFit", "lambda_smooth", 1e300, "lambda_smooth must be a number in [-10000, 10000], got 1e+300"),
    ("ChainFit", "lambda_smooth", -1e300, "lambda_smooth must be a number in [-10000, 10000], got -1e+300"),
    ("ChainFit", "lambda_lap", -1e308, "lambda_lap must be a number in [-10000, 10000], got -1e+308"),
    ("ChainFit", "lambda_pose", 1e300, "lambda_pose must be a number in [-10000, 10000], got 1e+300"),
    ("ChainFit", "lambda_warm", 1e308, "lambda_warm must be a number in [-10000, 10000], got 1e+308"),
    ("ChainFit", "lambda_smooth", 1e8, "lambda_smooth must be a number in [-10000, 10000], got 100000000.0"),
    ("ChainFit", "wrist_offset_cm", [1e308] * 3, "retarget.wrist_offset_cm must be a number in [-100, 100], got 1e+308"),
    ("ChainFit", "wrist_offset_cm", [0, 0, -1e20], "retarget.wrist_offset_cm must be a number in [-100, 100], got -1e+20"),
    ("ChainFit", "thumb_offset_cm", [1e300] * 3, "retarget.thumb_offset_cm must be a number in [-100, 100], got 1e+300"),
    ("ChainFit", "huber_delta", -1e300, "huber_delta must be a number in (0, 10000], got -1e+300"),
    ("AdaptiveOptimizerAnalytical", "w_pos", -1e308, "w_pos must be a number in [-10000, 10000], got -1e+308"),
    ("AdaptiveOptimizerAnalytical", "w_dir", -1e308, "w_dir must be a number in [-10000, 10000], got -1e+308"),
    ("AdaptiveOptimizerAnalytical", "scaling", 1e308, "scaling must be a number in (0, 100], got 1e+308"),
    ("AdaptiveOptimizerAnalytical", "scaling", 0, "scaling must be a number in (0, 100], got 0"),
    ("AdaptiveOptimizerAnalytical", "segment_scaling", {"thumb": [1e308] * 3},
     "segment_scaling.thumb must be a number in (0, 100], got 1e+308"),
    ("AdaptiveOptimizerAnalytical", "huber_delta", -1e300, "huber_delta must be a number in (0, 10000], got -1e+300"),
    ("AdaptiveOptimizerAnalytical", "huber_delta", 0, "huber_delta must be a number in (0, 10000], got 0"),
    ("AdaptiveOptimizerAnalytical", "huber_delta_dir", -1, "huber_delta_dir must be a number in (0, 10000], got -1"),
])
def test_values_are_refused_when_the_retargeter_is_built(optimizer, key, value, message):
    config = builtin_config()
    config["optimizer"]["type"] = optimizer
    config["retarget"][key] = value
    with pytest.raises(ValueError) as info:
        Retargeter(config, "right")
    assert str(info.value) == message


LINK_TEMPLATE = "optimizer.link_naming.{} must be a link name in which {{finger}} stands for the finger's name, got {}"


@pytest.mark.parametrize("naming, fingers, message", [
    ({"tip": "{finger:>999}"}, None, LINK_TEMPLATE.format("tip", "'{finger:>999}'")),
    ({"pip": "{finger!r}_link3"}, None, LINK_TEMPLATE.format("pip", "'{finger!r}_link3'")),
    ({"dip": "{finger.upper}"}, None, LINK_TEMPLATE.format("dip", "'{finger.upper}'")),
    ({"link1": "{}_link1"}, None, LINK_TEMPLATE.format("link1", "'{}_link1'")),
    ({"link2": "{0}"}, None, LINK_TEMPLATE.format("link2", "'{0}'")),
    ({"tip": 5}, None, LINK_TEMPLATE.format("tip", "5")),
    ({"tip": ["x" * 1000]}, None, LINK_TEMPLATE.format("tip", "['" + "x" * 78 + "...")),
    (None, [["thumb"], "index"], "optimizer.fingers must be a list of finger names, got [['thumb'], 'index']"),
    (None, [5], "optimizer.fingers must be a list of finger names, got [5]"),
    # The neighbours: an escaped brace is kept as a brace (then not found in the robot).
    ({"tip": "{finger}_tip{{}}"}, None, "link 'thumb_tip{}' is not in "),
], ids=["width", "conversion", "attribute", "positional", "index", "number", "list", "nested-finger", "number-finger",
        "escaped"])
def test_link_names_are_made_of_finger_names_only(naming, fingers, message):
    """A field with a width made one short setting a gigabyte of link name; others failed with bare
    Python errors (IndexError, AttributeError)."""
    config = builtin_config()
    config["optimizer"]["link_naming"].update(naming or {})
    if fingers is not None:
        config["optimizer"]["fingers"] = fingers
    with pytest.raises(ValueError) as info:
        Retargeter(config, "right")
    assert str(info.value).startswith(message), str(info.value)


@pytest.mark.parametrize("naming, fingers", [
    ({}, None),
    ({"tip": "{finger}_tip", "link1": "{finger}_link1", "pip": "{finger}_link3"}, None),
    ({}, ("thumb", "index", "middle", "ring", "pinky")),
    ({}, ["index", "middle"]),
], ids=["built-in", "spelled-out", "tuple", "two-fingers"])
def test_link_names_of_finger_names_build(naming, fingers):
    config = builtin_config()
    config["optimizer"]["link_naming"].update(naming)
    if fingers is not None:
        config["optimizer"]["fingers"] = fingers
    r = Retargeter(config, "right")
    names = list(fingers or ("thumb", "index", "middle", "ring", "pinky"))
    assert r.optimizer.task_link_names == [f"{f}_tip" for f in names]


@pytest.mark.parametrize("alpha", [1, 1.0, 1e-9, "0.5", 0.4])
def test_low_pass_coefficients_in_range_are_kept(alpha):
    config = builtin_config()
    config["retarget"]["lp_alpha"] = alpha
    assert Retargeter(config, "left").lp_filter.alpha == float(alpha)


@pytest.mark.parametrize("optimizer, values", [
    ("ChainFit", {"lambda_smooth": 1e4, "lambda_lap": -1e4, "lambda_pose": 1e4, "lambda_warm": -1000,
                  "wrist_offset_cm": [100, -100, 100], "thumb_offset_cm": [-100, 100, -100], "huber_delta": 1e4,
                  "nlopt_ftol_abs": INF, "edge_eps": 1e300, "handmark_rotation": {"x": 1e308}}),
    ("ChainFit", {"lambda_antirev": -1e4, "lambda_thumb_rel": 1e4, "lambda_smooth": -1e4, "edge_eps": 0,
                  "nlopt_ftol_abs": -1}),
    ("AdaptiveOptimizerAnalytical", {"w_pos": -1e4, "w_dir": 1e4, "scaling": 100, "huber_delta": 1e-9,
                                     "huber_delta_dir": 1e4, "segment_scaling": {"thumb": [100, 1e-6, 100]}}),
], ids=["chain-fit-bounds", "chain-fit-negative", "adaptive-bounds"])
def test_values_at_their_bounds_solve_every_frame_within_the_limits(capsys, optimizer, values):
    """The neighbour of the refusals: values at the bounds, and odd ones that still solve, load and
    give angles within the joint limits with no failed stage."""
    config = builtin_config()
    config["optimizer"]["type"] = optimizer
    config["retarget"].update(values)
    r = Retargeter(config, "right")
    limits = RobotWrapper(ROBOTS / "kova_hand_2_right.urdf").joint_limits
    rng = np.random.default_rng(3)
    for _ in range(20):
        q = r.retarget(rng.normal(0, 0.05, (21, 3)))
        assert np.all((q >= limits[:, 0]) & (q <= limits[:, 1]))
    assert "failed" not in capsys.readouterr().out


def _edited_urdf(tmp_path, *edits):
    """The built-in right second-generation URDF with text of its first joints replaced, each edit
    at its first place after the joint index_S1."""
    text = (ROBOTS / "kova_hand_2_right.urdf").read_text()
    start = text.index('name="index_S1"')
    for old, new in edits:
        at = text.index(old, start)
        text = text[:at] + new + text[at + len(old):]
    path = tmp_path / "hand.urdf"
    path.write_text(text)
    return path


@pytest.mark.parametrize("old, new, message", [
    ('xyz="0 0.024 0.1"', 'xyz="nan 0.024 0.1"', "expected 3 finite numbers"),
    ('rpy="0 0 0"', 'rpy="0 inf 0"', "expected 3 finite numbers"),
    ('<axis xyz="1 0 0"', '<axis xyz="1 nan 0"', "expected 3 finite numbers"),
    ('lower="-0.35" upper="0.35"', 'lower="0.35" upper="-0.35"', "joint 'index_S1' has limits out of order"),
    ('upper="0.35"', 'upper="nan"', "joint 'index_S1' has limits out of order or not finite"),
    ('lower="-0.35"', 'lower="-inf"', "joint 'index_S1' has limits out of order or not finite"),
    # Finite, but beyond any joint: each loaded, then every step failed on a non-finite angle or
    # every solve failed.
    ('lower="-0.35" upper="0.35"', 'lower="1e308" upper="1e308"', "joint 'index_S1' has limits .* within ±10000"),
    ('lower="-0.35" upper="0.35"', 'lower="1e39" upper="1e40"', "joint 'index_S1' has limits .* within ±10000"),
    ('lower="-0.35" upper="0.35"', 'lower="3.5e38" upper="3.6e38"', "joint 'index_S1' has limits .* within ±10000"),
    ('lower="-0.35" upper="0.35"', 'lower="-1e300" upper="-1e300"', "joint 'index_S1' has limits .* within ±10000"),
    ('lower="-0.35" upper="0.35"', 'lower="1e16" upper="1e16"', "joint 'index_S1' has limits .* within ±10000"),
    ('lower="-0.35" upper="0.35"', 'lower="-10000.5" upper="0"', "joint 'index_S1' has limits .* within ±10000"),
    # URDF requires a limit on a revolute joint; without one the angles reached 16 rad.
    ('<limit lower="-0.35" upper="0.35" effort="1.0" velocity="6.0"/>', '',
     "revolute joint 'index_S1' has no <limit>"),
], ids=["origin-nan", "rpy-inf", "axis-nan", "inverted", "upper-nan", "lower-inf", "1e308", "1e39", "3.5e38",
        "-1e300", "1e16", "beyond-1e4", "no-limit"])
def test_urdf_values_are_refused_when_the_robot_is_read(tmp_path, old, new, message):
    """A NaN origin or axis, or limits out of order, used to load: every step then printed a failed
    stage and returned a constant vector as if it were valid."""
    path = _edited_urdf(tmp_path, (old, new))
    with pytest.raises(ValueError, match=message):
        RobotWrapper(path)
    # The same robot through a configuration: refused when the retargeter is built.
    config = builtin_config()
    config["optimizer"]["urdf_by_hand"]["right"] = str(path)
    with pytest.raises(ValueError, match=message):
        Retargeter(config, "right")


def test_equal_limits_and_tiny_or_huge_axes_load(tmp_path):
    """Valid neighbours: a joint held by equal limits, and axes whose squared length underflows or
    overflows (one was refused as zero, the other became a zero axis)."""
    path = _edited_urdf(tmp_path, ('lower="-0.35" upper="0.35"', 'lower="0.3" upper="0.3"'),
                        ('<axis xyz="1 0 0"', '<axis xyz="1e-200 1e-200 0"'),
                        ('<axis xyz="0 1 0"', '<axis xyz="0 1e200 0"'))
    robot = RobotWrapper(path)
    assert robot.joint_limits[0].tolist() == [0.3, 0.3]
    # Limits at the bound load; a continuous joint needs none and stays unbounded.
    wide = _edited_urdf(tmp_path, ('lower="-0.35" upper="0.35"', 'lower="-10000" upper="10000"'),
                        ('<joint name="index_S2" type="revolute">', '<joint name="index_S2" type="continuous">'),
                        ('<limit lower="-0.25" upper="1.6" effort="1.0" velocity="6.0"/>', ''))
    assert RobotWrapper(wide).joint_limits[:2].tolist() == [[-1e4, 1e4], [-INF, INF]]
    reference = RobotWrapper(ROBOTS / "kova_hand_2_right.urdf")
    q = np.zeros(robot.dof)
    q[1] = 0.7
    # index_S2 turns about the same axis as in the built-in robot.
    link = robot.get_link_index("index_tip")
    assert abs(robot.compute_link_positions(q, [link]) - reference.compute_link_positions(q, [link])).max() < 1e-12
