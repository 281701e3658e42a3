"""What a retargeting configuration may name and hold: the YAML file and the URDF it names must be
regular files of a bounded size (refused at once otherwise), and values that would fail every frame,
or drive the angles past the joint limits, are refused when the retargeter is built."""
import collections
import collections.abc
import errno
import io
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import yaml

import kova_sdk._retargeting as package
from kova_sdk._retargeting.files import load_yaml, quoted, shown_path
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
    (_laughs(30, ("retarget", "wrist_offset_cm")), "its aliases expand the configuration beyond 10000 values"),
    (_laughs(30, ("optimizer", "fingers")), "its aliases expand the configuration beyond 10000 values"),
    (_laughs(7, ("retarget", "thumb_offset_cm")), "its aliases expand the configuration beyond 10000 values"),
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
    """The neighbour: one rotation shared by both hands through an alias, and a list of nine
    thousand numbers that no setting reads."""
    config = builtin_config()
    text = yaml.safe_dump(config) + "padding: [" + ",".join(["0"] * 9_000) + "]\n"
    text = text.replace("retarget:\n", "retarget:\n  handmark_rotation_by_hand: {left: &r {x: 10, y: 0, z: 5}, right: *r}\n", 1)
    path = tmp_path / "retarget.yaml"
    path.write_text(text)
    r = Retargeter.from_yaml(str(path), "right")
    assert r.rotation_xyz == {"x": 10, "y": 0, "z": 5}


def _plain(setting, value):
    """The built-in configuration with one setting's YAML text replaced, and no alias anywhere."""
    config = builtin_config()
    section, key = setting
    config.setdefault(section, {})[key] = "VALUE"
    return yaml.safe_dump(config).replace("VALUE", value)


# Files within the file limit and without any alias, whose parse alone used to cost hundreds of
# megabytes and tens of seconds (500,000 short values: 384 MB) or, as fingers, quadratic time.
PLAIN_ROWS = {
    "500k-values-unread": (("padding", "values"), "[" + ",".join(["1"] * 500_000) + "]", "holds"),
    "500k-values-lp_alpha": (("retarget", "lp_alpha"), "[" + ",".join(["1"] * 500_000) + "]", "holds"),
    "300k-fingers": (("optimizer", "fingers"), "[" + ",".join(["a"] * 300_000) + "]", "holds"),
    "20k-distinct-fingers": (("optimizer", "fingers"), "[" + ",".join(f"f{i}" for i in range(20_000)) + "]", "holds"),
    "100k-fingers-set": (("optimizer", "fingers"), "!!set {" + ",".join(f"f{i}" for i in range(100_000)) + "}",
                         "holds"),
    "900kB-text-fingers": (("optimizer", "fingers"), '"' + "z" * 900_000 + '"',
                           "optimizer.fingers must be a list of finger names, got 'zzz"),
    # The neighbours, which load: the bound's worth of values with some text each, and 1 MiB of
    # comments (a hand-written configuration explained at length).
    "9k-values-of-100-chars": (("padding", "values"), "[" + ",".join(["x" * 100] * 9_000) + "]", None),
    "1MiB-of-comments": (("padding", "values"), "1\n" + ("#" + "c" * 99 + "\n") * 10_200, None),
}


@pytest.mark.parametrize("row", sorted(PLAIN_ROWS))
def test_a_document_costs_what_its_values_are_bounded_to(tmp_path, row):
    """Counted while it is read: refused at the 10,001st value, within the memory bound; a
    configuration of the bound's size loads within it. Measured in a child, by its peak resident size."""
    setting, value, refusal = PLAIN_ROWS[row]
    path = tmp_path / "retarget.yaml"
    path.write_text(_plain(setting, value))
    assert path.stat().st_size <= 1 << 20
    kind, got, seconds, peak = from_yaml_in_child(path)
    if refusal is None:
        assert kind == "ok", got
    elif refusal == "holds":
        assert (kind, got) == ("ValueError", f"{path}: the configuration holds more than 10000 values")
    else:
        assert kind == "ValueError" and got.startswith(refusal) and len(got) < 200, got[:300]
    assert peak < 200 << 20, peak


@pytest.mark.parametrize("text, loads", [
    # The root mapping, its key, the list and n values: n + 3.
    ("a: [" + ",".join(["1"] * 9_997) + "]\n", True),
    ("a: [" + ",".join(["1"] * 9_998) + "]\n", False),
    ("a:\n" + "".join(f"  k{i}: {i}\n" for i in range(4_998)) , True),
    ("a:\n" + "".join(f"  k{i}: {i}\n" for i in range(4_999)) , False),
    # An alias counts what it stands for: the root, 2 keys, and a list of k values twice: 2k + 5.
    ("a: &a [" + ",".join(["1"] * 4_997) + "]\nb: *a\n", True),
    ("a: &a [" + ",".join(["1"] * 4_998) + "]\nb: *a\n", False),
], ids=["list-at", "list-past", "mapping-at", "mapping-past", "alias-at", "alias-past"])
def test_the_value_bound(text, loads):
    """Both sides of the bound, keys and aliases counted."""
    if loads:
        assert isinstance(load_yaml(text, "c.yaml"), dict)
    else:
        with pytest.raises(ValueError, match=r"^c.yaml: (the configuration holds more than|its aliases expand "
                                             r"the configuration beyond) 10000 values$"):
            load_yaml(text, "c.yaml")


@pytest.mark.parametrize("depth, loads", [(62, True), (63, False), (300, False), (100_000, False)])
@pytest.mark.parametrize("form", ["[", "{a: "])
def test_the_depth_bound(depth, loads, form):
    """A document nested deeper than a configuration ever is: refused with a text, not with the
    interpreter's RecursionError. The root mapping is the first level, the number the 64th."""
    close = "]" if form == "[" else "}"
    text = "a: " + form * depth + "1" + close * depth + "\n"
    if loads:
        assert isinstance(load_yaml(text, "c.yaml"), dict)
    else:
        with pytest.raises(ValueError, match=r"^c.yaml: the configuration nests deeper than 64 levels$"):
            load_yaml(text, "c.yaml")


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


def _named(tmp_path, setting, path):
    config = builtin_config()
    del config["optimizer"]["urdf_by_hand"]
    _set(config, setting, path)
    (tmp_path / "retarget.yaml").write_text(yaml.safe_dump(config))
    return tmp_path / "retarget.yaml"


def _loop(tmp_path):
    deep = tmp_path / ("d" * 200) / ("e" * 200) / ("f" * 200)
    deep.mkdir(parents=True)
    (deep / "loop.yaml").symlink_to(deep / "loop.yaml")
    return deep / "loop.yaml"


def _text(tmp_path, text):
    (tmp_path / "retarget.yaml").write_text(text)
    return tmp_path / "retarget.yaml"


LONG = "z" * 900_000
ABSENT = "/".join(["d" * 200] * 20)  # 4,019 characters, none of them there
PATH_ROWS = {
    "yaml-900kB": (lambda t: t / LONG, OSError, errno.ENAMETOOLONG),
    "yaml-absent-4000": (lambda t: t / ABSENT, FileNotFoundError, errno.ENOENT),
    "yaml-link-loop": (_loop, (RuntimeError, OSError), None),
    "urdf-900kB": (lambda t: _named(t, ("optimizer", "urdf"), str(t / LONG)), OSError, errno.ENAMETOOLONG),
    "urdf_by_hand-absent-4000": (lambda t: _named(t, ("optimizer", "urdf_by_hand"), {"right": str(t / ABSENT)}),
                                 FileNotFoundError, errno.ENOENT),
    "tag": (lambda t: _text(t, "a: !" + "t" * 900_000 + " 1\n"), yaml.YAMLError, None),
    "undefined-alias": (lambda t: _text(t, "a: *" + "n" * 900_000 + "\n"), yaml.YAMLError, None),
    "duplicate-anchor": (lambda t: _text(t, "a: [&" + "n" * 400_000 + " 1, &" + "n" * 400_000 + " 2]\n"),
                         yaml.YAMLError, None),
    "float-tag": (lambda t: _text(t, "a: !!float " + "x" * 900_000 + "\n"), ValueError, None),
    "urdf-number": (lambda t: _named(t, ("optimizer", "urdf"), str(_edited_urdf(
        t, ('xyz="0 0.024 0.1"', 'xyz="' + "x" * 900_000 + ' 0 0"')))), ValueError, None),
}


@pytest.mark.parametrize("row", sorted(PATH_ROWS))
def test_refusals_quote_paths_and_found_texts_by_a_prefix(tmp_path, row):
    """A path of 900 kB or 4 kB, a link loop 600 characters down, or a tag, anchor or number of 900 kB
    (in the YAML file or the URDF it names): the refusal was as long (900,047 characters for the
    path). It keeps its type, its error number and the first characters of what it names."""
    make, kind, number = PATH_ROWS[row]
    path = make(tmp_path)
    with pytest.raises(kind) as info:
        Retargeter.from_yaml(str(path), "right")
    text = str(info.value)
    # A syntax error's two marks name the file, each as far as shown_path goes.
    marks = 2 * len(shown_path(path)) if isinstance(info.value, yaml.MarkedYAMLError) else 0
    assert len(text) < 400 + marks, (len(text), text[:300])
    if number is not None:
        assert info.value.errno == number
        assert os.fspath(info.value.filename).startswith(str(tmp_path)[:200])
    if isinstance(info.value, yaml.MarkedYAMLError):
        assert info.value.problem_mark is not None and "line 1" in text


@pytest.mark.parametrize("name", ["x" * 150, "dir with spaces/" + "y" * 100 + ".yaml", "ü" * 100])
def test_paths_of_an_ordinary_length_are_quoted_whole(tmp_path, name):
    """The valid side: a missing file, or a URDF the configuration names that is missing, is
    named in full."""
    with pytest.raises(FileNotFoundError) as info:
        Retargeter.from_yaml(str(tmp_path / name), "right")
    assert info.value.filename == str(tmp_path / name)
    path = _named(tmp_path, ("optimizer", "urdf"), str(tmp_path / name))
    with pytest.raises(FileNotFoundError) as info:
        Retargeter.from_yaml(str(path), "right")
    assert info.value.filename == str(tmp_path / name)


@pytest.mark.parametrize("text", ["a: !t 1\n", "a: *n\n", "a: [&n 1, &n 2]\n", "a: !!int x\n", "a: [1\n"])
def test_short_yaml_refusals_are_as_the_parser_gives_them(tmp_path, text):
    with pytest.raises(Exception) as expected:
        yaml.safe_load(io.StringIO(text))  # read from a stream, as a file is
    path = _text(tmp_path, text)
    with pytest.raises(type(expected.value)) as info:
        Retargeter.from_yaml(str(path), "right")
    # With the file named where the parser reading a stream has no name for it.
    assert str(info.value) == str(expected.value).replace('"<file>"', f'"{path}"')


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


def _set(config, where, value):
    *sections, key = where
    target = config
    for name in sections:
        target = target[name]
    target[key] = value


X300 = "'" + "x" * 79 + "..."  # a text of 300 x as a refusal quotes it
KIND_ROWS = [
    # Yes/no settings: "false" was read as true, any other value by its truth.
    *[("ChainFit", ("retarget", "thumb_free"), v, f"thumb_free must be true or false, got {text}")
      for v, text in [("false", "'false'"), ("no", "'no'"), ("0", "'0'"), ([], "[]"), ({}, "{}"), (2, "2"),
                      (0.5, "0.5"), (None, "None"), (0, "0"), (1, "1")]],
    ("AdaptiveOptimizerAnalytical", ("retarget", "project_tip_dir"), "false",
     "project_tip_dir must be true or false, got 'false'"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "thumb_skip_pip"), "false",
     "thumb_skip_pip must be true or false, got 'false'"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "thumb_skip_pip"), 1, "thumb_skip_pip must be true or false, got 1"),
    # A count: cut to a whole number, or a text that failed int() quoting all of it.
    ("ChainFit", ("retarget", "thumb_rel_skip_proximal"), "x" * 300,
     f"thumb_rel_skip_proximal must be a whole number, got {X300}"),
    ("ChainFit", ("retarget", "thumb_rel_skip_proximal"), 2.5, "thumb_rel_skip_proximal must be a whole number, got 2.5"),
    ("ChainFit", ("retarget", "thumb_rel_skip_proximal"), True,
     "thumb_rel_skip_proximal must be a whole number, got True"),
    # List-shaped settings: a text was a list of its characters, and a long list cost quadratic time.
    ("ChainFit", ("optimizer", "fingers"), "thumb", "optimizer.fingers must be a list of finger names, got 'thumb'"),
    ("ChainFit", ("optimizer", "fingers"), {"thumb": 1},
     "optimizer.fingers must be a list of finger names, got {'thumb': 1}"),
    ("ChainFit", ("optimizer", "fingers"), {"thumb", "index"}, "optimizer.fingers must be a list of finger names, got {"),
    ("ChainFit", ("optimizer", "fingers"), b"thumb", "optimizer.fingers must be a list of finger names, got b'thumb'"),
    ("ChainFit", ("optimizer", "fingers"), ["thumb", "index", "middle", "ring", "pinky", "thumb"],
     "optimizer.fingers must name at most 5 fingers, got 6 names"),
    ("ChainFit", ("optimizer", "fingers"), [f"f{i}" for i in range(1000)],
     "optimizer.fingers must name at most 5 fingers, got 1000 names"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "segment_scaling"), {"index": 2},
     "segment_scaling.index must be a list of 3 or 4 numbers, got 2"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "segment_scaling"), {"index": "x" * 300},
     f"segment_scaling.index must be a list of 3 or 4 numbers, got {X300}"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "segment_scaling"), {"ring": {"a": 1, "b": 2, "c": 3}},
     "segment_scaling.ring must be a list of 3 or 4 numbers, got {'a': 1, 'b': 2, 'c': 3}"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "segment_scaling"), {"index": [1, True, 1]},
     "segment_scaling.index must be a finite number, got True"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "segment_scaling"), {"index": [1, 1, "x" * 300]},
     f"segment_scaling.index must be a finite number, got {X300}"),
    # Settings of named settings: a list here failed on indexing or was read as pairs.
    ("AdaptiveOptimizerAnalytical", ("retarget", "segment_scaling"), ["index"],
     "segment_scaling must be a mapping, got ['index']"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "pinch_thresholds"), ["index"],
     "pinch_thresholds must be a mapping, got ['index']"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "pinch_thresholds"), {"index": 5},
     "pinch_thresholds.index must be a mapping, got 5"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "pinch_thresholds"), {"index": {"d1": "x" * 300}},
     f"pinch_thresholds.index.d1 must be a number, got {X300}"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "pinch_thresholds"), {"ring": {"d2": True}},
     "pinch_thresholds.ring.d2 must be a number, got True"),
    ("ChainFit", ("optimizer", "link_naming"), ["ab"], "optimizer.link_naming must be a mapping, got ['ab']"),
    ("ChainFit", ("optimizer", "link_naming"), "tip", "optimizer.link_naming must be a mapping, got 'tip'"),
    ("ChainFit", ("optimizer", "link_naming", "origin"), ["base_link"],
     "optimizer.link_naming.origin must be a link name, got ['base_link']"),
    ("ChainFit", ("optimizer", "urdf_by_hand"), ["hand.urdf"],
     "optimizer.urdf_by_hand must be a mapping, got ['hand.urdf']"),
    # The retarget section's own: a false value other than null passed as "no rotation".
    *[("ChainFit", ("retarget", "handmark_rotation"), v,
       f"retarget.handmark_rotation must be a mapping of the angles x, y and z in degrees, got {text}")
      for v, text in [(0, "0"), ("", "''"), ([], "[]"), (False, "False")]],
    *[("ChainFit", ("retarget", "handmark_rotation_by_hand"), v,
       f"retarget.handmark_rotation_by_hand must be a mapping of 'left' and 'right' to rotations, got {text}")
      for v, text in [("abc", "'abc'"), (None, "None"), ([{"x": 1}], "[{'x': 1}]")]],
    # Numbers beyond what they are for: a budget NLopt cannot take failed every solve, and an
    # integer beyond floats raised OverflowError.
    ("ChainFit", ("retarget", "first_frame_stage1_maxeval"), 2**31,
     "first_frame_stage1_maxeval must be a whole number of evaluations of at most 2147483647, got 2147483648"),
    ("ChainFit", ("retarget", "later_frame_stage2_maxeval"), 1e10,
     "later_frame_stage2_maxeval must be a whole number of evaluations of at most 2147483647, got 10000000000.0"),
    ("ChainFit", ("retarget", "max_iter"), 2**40,
     "max_iter must be a whole number of evaluations of at most 2147483647, got 1099511627776"),
    ("ChainFit", ("retarget", "first_frame_stage2_maxeval"), 10**400,
     "first_frame_stage2_maxeval must be a whole number of evaluations of at most 2147483647, "
     "got <an integer of 1329 bits>"),
    ("ChainFit", ("retarget", "lambda_lap"), 10**400, "lambda_lap must be a finite number, got <an integer of 1329 bits>"),
    ("AdaptiveOptimizerAnalytical", ("retarget", "w_pos"), -(10**400),
     "w_pos must be a finite number, got <an integer of 1329 bits>"),
    ("ChainFit", ("retarget", "handmark_rotation"), {"x": 10**400},
     "retarget.handmark_rotation.x must be a finite number of degrees, got <an integer of 1329 bits>"),
]


@pytest.mark.parametrize("optimizer, where, value, message", KIND_ROWS,
                         ids=[f"{'.'.join(w)}-{i}" for i, (_, w, _, _) in enumerate(KIND_ROWS)])
def test_settings_of_another_kind_are_refused_clearly(optimizer, where, value, message):
    """Each setting takes the kind of value it is for, and a refusal quotes a short prefix of it."""
    config = builtin_config()
    config["optimizer"]["type"] = optimizer
    _set(config, where, value)
    with pytest.raises(ValueError) as info:
        Retargeter(config, "right")
    assert str(info.value).startswith(message) and len(str(info.value)) <= len(message) + 100, str(info.value)[:300]


@pytest.mark.parametrize("optimizer, where, value, read, expected", [
    ("ChainFit", ("retarget", "thumb_free"), True, "optimizer.topo_config.thumb_free", True),
    ("ChainFit", ("retarget", "thumb_free"), False, "optimizer.topo_config.thumb_free", False),
    ("ChainFit", ("retarget", "thumb_free"), np.bool_(True), "optimizer.topo_config.thumb_free", True),
    ("AdaptiveOptimizerAnalytical", ("retarget", "project_tip_dir"), True, "optimizer.project_tip_dir", True),
    ("AdaptiveOptimizerAnalytical", ("retarget", "thumb_skip_pip"), np.False_, "optimizer.thumb_skip_pip", False),
    *[("ChainFit", ("retarget", "thumb_rel_skip_proximal"), v, "optimizer.topo_config.thumb_rel_skip_proximal", n)
      for v, n in [(0, 0), (2, 2), (2.0, 2), ("1", 1), (-1, -1), (10**400, 10**400)]],
    ("ChainFit", ("optimizer", "fingers"), ["index"], "optimizer.task_link_names", ["index_tip"]),
    ("ChainFit", ("optimizer", "fingers"), np.array(["thumb", "index", "middle", "ring", "pinky"]),
     "optimizer.link1_names", [f"{f}_link1" for f in ("thumb", "index", "middle", "ring", "pinky")]),
    ("ChainFit", ("optimizer", "link_naming"), None, "optimizer.origin_link_name", "base_link"),
    ("ChainFit", ("optimizer", "link_naming"), {}, "optimizer.origin_link_name", "base_link"),
    ("ChainFit", ("optimizer", "link_naming"), collections.UserDict({"tip": "{finger}_tip", "other": 5}),
     "optimizer.task_link_names", [f"{f}_tip" for f in ("thumb", "index", "middle", "ring", "pinky")]),
    *[("AdaptiveOptimizerAnalytical", ("retarget", "segment_scaling"), {"index": v}, "optimizer.segment_scaling_full",
       [[1.0] * 4, row] + [[1.0] * 4] * 3)
      for v, row in [((1, 1.1, 0.9), [1.0, 1, 1.1, 0.9]), (np.array([0.5, 1.0, 1.1, 1.2]), [0.5, 1.0, 1.1, 1.2]),
                     (["1.1", "1", "1"], [1.0, 1.1, 1.0, 1.0]), ([], [1.0] * 4), ([2.0] * 5, [1.0] * 4),
                     ([2.0] * 10_000, [1.0] * 4)]],
    ("AdaptiveOptimizerAnalytical", ("retarget", "pinch_thresholds"),
     {"middle": {"d1": "1.5"}, "index": {}, "thumb": 5}, "optimizer.d1", [2.0, 1.5, 2.0, 2.0]),
    ("ChainFit", ("retarget", "handmark_rotation"), None, "rotation_xyz", None),
    ("ChainFit", ("retarget", "handmark_rotation"), {}, "rotation_xyz", {}),
    ("ChainFit", ("retarget", "handmark_rotation_by_hand"), collections.UserDict({"right": {"x": 1}}), "rotation_xyz",
     {"x": 1}),
    ("ChainFit", ("retarget", "handmark_rotation_by_hand"), {"right": None}, "rotation_xyz", None),
    *[("ChainFit", ("retarget", "first_frame_stage1_maxeval"), v, "optimizer.topo_config.first_frame_stage1_maxeval",
       n) for v, n in [(2**31 - 1, 2**31 - 1), ("200", 200), (200.0, 200), (np.int64(7), 7)]],
    ("ChainFit", ("retarget", "max_iter"), 2**31 - 1, "optimizer.opt.get_maxeval()", 2**31 - 1),
])
def test_settings_of_their_kind_load(optimizer, where, value, read, expected):
    """The valid side: every form a YAML file or a caller's mapping gives a setting of its kind."""
    config = builtin_config()
    config["optimizer"]["type"] = optimizer
    _set(config, where, value)
    r = Retargeter(config, "right")
    got = eval(read, {}, {"optimizer": r.optimizer, "rotation_xyz": r.rotation_xyz})
    assert (got.tolist() if isinstance(got, np.ndarray) else got) == expected


@pytest.mark.parametrize("text, expected", [
    ("true", True), ("false", False), ("True", True), ("FALSE", False), ("yes", True), ("no", False), ("on", True),
    ("off", False), ('"false"', None), ("'true'", None), ("0", None), ("~", None),
])
def test_a_yes_no_setting_in_a_file(tmp_path, text, expected):
    """Every YAML spelling of true and false loads as itself; a quoted text or a number is refused
    (thumb_free: "false" used to give the angles of true)."""
    path = tmp_path / "retarget.yaml"
    path.write_text(_plain(("retarget", "thumb_free"), text))
    if expected is None:
        with pytest.raises(ValueError, match="^thumb_free must be true or false, got "):
            Retargeter.from_yaml(str(path), "right")
    else:
        assert Retargeter.from_yaml(str(path), "right").optimizer.topo_config.thumb_free is expected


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


def _chain_urdf(path, links, extra=0):
    """A robot of `links` links in a chain (4 * links - 2 elements) and `extra` empty elements more."""
    parts = ['<robot name="chain">', '<link name="l0">' + "<visual/>" * extra + "</link>"]
    parts += [f'<link name="l{i}"/><joint name="j{i}" type="fixed"><parent link="l{i - 1}"/><child link="l{i}"/>'
              "</joint>" for i in range(1, links)]
    path.write_text("".join(parts) + "</robot>")
    return path


@pytest.mark.parametrize("extra, loads", [(2, True), (3, False)])
def test_the_urdf_element_bound(tmp_path, extra, loads):
    """A robot of 1,000 links and 396,000 empty elements besides: with 400,000 elements it loads,
    one element more is refused."""
    path = _chain_urdf(tmp_path / "chain.urdf", 1_000, 396_000 + extra)
    if loads:
        assert len(RobotWrapper(path).link_names) == 1_000
    else:
        with pytest.raises(ValueError, match=f"^{path}: more than 400000 elements$"):
            RobotWrapper(path)


def test_a_urdf_within_its_file_limit_is_read_within_the_memory_bound(tmp_path):
    """8 MB of a chain of the smallest links and joints (312,000 elements) is a robot: it reads,
    in a child whose peak resident size stays within six times the file and a fixed allowance."""
    urdf = _chain_urdf(tmp_path / "chain.urdf", 78_000)
    assert (7 << 20) < urdf.stat().st_size <= 8 << 20
    config = builtin_config()
    config["optimizer"]["urdf_by_hand"]["right"] = str(urdf)
    (tmp_path / "retarget.yaml").write_text(yaml.safe_dump(config))
    kind, got, seconds, peak = from_yaml_in_child(tmp_path / "retarget.yaml")
    assert "elements" not in got and "link" in got, (kind, got)  # the hand's links are not in it
    # The interpreter and its imports take some 100 MB of the allowance.
    assert peak < 6 * urdf.stat().st_size + (384 << 20), peak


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
