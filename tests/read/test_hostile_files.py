"""Every reader of a file that a user or another program hands the SDK (the table "Files the SDK
reads" in README.md): hostile files generated for each construct of its format that nests, swept in
depth and width past its bound, with long scalars and every numeric form, and their valid
neighbours. Each file is read in a child process under resource limits; it must be refused with an
error naming the file and the bound, or read, within a memory bound (a small multiple of the file
plus a fixed allowance, from the child's peak resident size) and a CPU bound that only a quadratic or
exponential cost crosses. A long read answers Ctrl-C."""
import io
import json
import os
import pathlib
import re
import resource
import signal
import subprocess
import sys
import textwrap
import time
import zipfile

import numpy as np
import pytest
import yaml

from read_support import rows_sim, run_ok  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parents[2]
SN = "KOVAGLOVE0000009"

# What a read may cost beyond the interpreter and its imports. A linear read of the largest file
# here takes a second or two of CPU; the costs these bounds catch took minutes.
CPU_SECONDS = 15
CPU_LIMIT = 40


def memory_bound(file_bytes):
    return 6 * file_bytes + (256 << 20)


# ---------------------------------------------------------------- the table

def reader_table():
    text = (ROOT / "README.md").read_text()
    body = text.split("## Files the SDK reads", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in body.splitlines() if line.startswith("| ") and not line.startswith("| Reader")]
    return [[c.strip() for c in row.strip("|").split(" | ")] for row in rows]


# A call that opens or parses outside input; a file holding one must be in the table.
READER_CALLS = re.compile(r"read_text_file\(|read_file_bytes\(|read_regular_file\(|read_bounded\(|"
                          r"parse_toml_text\(|load_yaml\(|json::parse\(|XMLParser|parseURDF|std::ifstream|"
                          r"safe_load\(|np\.load\(|zip_open|curl_easy_perform\(|kd_table_parse\(|kd_decode\(|check_frame\(")
SOURCE_AREAS = ["core", "client", "sdk", "sdk-python", "calibration", "recording", "kova_sdk",
                "kova-hand-native", "platform"]


def test_reader_table_lists_every_reader():
    """Every source file that opens or parses outside input is listed under "Where", and every test
    a row names exists: a reader added later joins the table, and so its tests, or fails here."""
    rows = reader_table()
    listed = {p for row in rows for p in re.findall(r"`([^`]+)`", row[1])}
    found = set()
    for area in SOURCE_AREAS:
        for path in (ROOT / area).rglob("*"):
            rel = path.relative_to(ROOT).as_posix()
            if path.suffix not in (".cpp", ".hpp", ".py", ".pyx", ".rs") or re.search(r"/tests?/|_test\.cpp$|/tools/|/bench/", rel):
                continue
            if READER_CALLS.search(path.read_text(errors="replace")):
                found.add(rel)
    # The shared openers themselves and the header declaring them.
    openers = {"sdk/error/src/os.cpp", "sdk/error/include/kova/sdk/os.hpp", "sdk/params/include/kova/sdk/storage.hpp",
               "core/json/include/kova/json/param_toml.hpp"}
    assert sorted(found - listed - openers) == []
    assert sorted(p for p in listed if not (ROOT / p).exists()) == []
    for row in rows:
        for ref in re.findall(r"`(tests/[^`]+|[a-z_/-]+/tests[^`]*)`", row[3]):
            file, _, name = ref.partition("::")
            assert (ROOT / file).exists(), (row[0], ref)
            suite, _, case = name.partition(".")
            shape = rf"^TEST(_F)?\({suite}, {case}\)" if case else rf"^def {name}\("
            if name:
                assert re.search(shape, (ROOT / file).read_text(), re.M), (row[0], ref)


# ---------------------------------------------------------------- reading in a child

CHILD = """
import json, os, resource, sys, time
resource.setrlimit(resource.RLIMIT_CPU, ({cpu_limit}, {cpu_limit}))
{imports}
def status(key):
    return int(next(l for l in open("/proc/self/status") if l.startswith(key)).split()[1]) * 1024
held, vm = status("VmRSS"), status("VmSize")
resource.setrlimit(resource.RLIMIT_AS, (vm + (3 << 30),) * 2)
before = resource.getrusage(resource.RUSAGE_SELF)
try:
    got = {call}
    out = ["ok", repr(got)[:200]]
except Exception as e:
    out = [type(e).__name__, str(e)[:2000]]
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
print("RESULT " + json.dumps(out + [cpu, status("VmHWM") - held]), flush=True)
"""

ROADS = {
    "offline": ("from kova_sdk import KovaGlove", f"KovaGlove.offline_pipeline({SN!r}, 'right')"),
    "urdf_path": ("from kova_sdk import KovaGlove",
                  f"KovaGlove.offline_pipeline({SN!r}, 'right', urdf_path=sys.argv[1])"),
    "retargeter": ("from kova_sdk._retargeting.retarget import Retargeter",
                   "Retargeter.from_yaml(sys.argv[1], hand_side='right')"),
    "session": ("from kova_sdk import RetargetSession, Handedness, HandModel",
                "RetargetSession.from_yaml(sys.argv[1], Handedness.Right, HandModel.VedoZuvi2)"),
    "module": ("import importlib", "importlib.import_module('kova_sdk').__name__"),
}


def read_in_child(home, road, path, size):
    imports, call = ROADS[road]
    code = CHILD.format(cpu_limit=CPU_LIMIT, imports=imports, call=call)
    env = dict(os.environ, HOME=str(home), KOVA_TELEMETRY_DISABLE="1", OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", code, str(path)], env=env, cwd=home, capture_output=True, text=True,
                       timeout=300)
    results = [json.loads(line[7:]) for line in r.stdout.splitlines() if line.startswith("RESULT ")]
    assert r.returncode == 0 and len(results) == 1, (road, path, r.returncode, r.stderr[-3000:])
    kind, message, cpu, grown = results[0]
    assert cpu < CPU_SECONDS, (road, path, cpu)
    assert grown < memory_bound(size), (road, path, grown, size)
    return kind, message


READ = "read"
EITHER = "either"  # refused by a check on the values, or read: only the cost is at stake


def check_verdict(name, kind, message, expect, path):
    if expect == EITHER:
        return
    if expect == READ:
        assert kind == "ok", (name, kind, message[:600])
        return
    assert kind != "ok", (name, "read, expected a refusal")
    assert str(path) in message, (name, message[:600])
    assert re.search(expect, message), (name, message[:600])


# ---------------------------------------------------------------- TOML: parameter files, the registry

def dotted(parts, value="1"):
    return ".".join(["a"] * parts) + f" = {value}\n"


def header(parts, body="x = 1\n", brackets=1):
    return "[" * brackets + ".".join(["a"] * parts) + "]" * brackets + "\n" + body


NUMERIC_FORMS = """\
i = [+99, 42, 0, -17, 1_000, 5_349_221, 0xDEADBEEF, 0xdead_beef, 0o01234567, 0o755, 0b11010110,
     9223372036854775807, -9223372036854775808]
f = [+1.0, 3.1415, -0.01, 5e+22, 1e06, -2E-2, 6.626e-34, 224_617.445_991_228, 1e308, 5e-324, -0.0, +0.0,
     inf, +inf, -inf, nan, +nan, -nan]
d = [1979-05-27T07:32:00Z, 1979-05-27T00:32:00.999999-07:00, 1979-05-27 07:32:00Z, 1979-05-27T07:32:00,
     1979-05-27T00:32:00.999999, 1979-05-27, 07:32:00, 00:32:00.999999]
b = [true, false]
s = ["basic \\u00E9 \\U0001F600 \\t", 'literal \\ no escape', \"\"\"multi
line\"\"\", '''multi
literal''']
"a.b" = 1
'c.d'.e = 2
1.2 = 3
"""

DEEP = r"nested deeper than 1024 levels"
MANY = r"more than 1000000 values"
NEST = r"maximum nested value depth of 256"
FAR = rf"{DEEP}|{NEST}"  # past both

# (name, text, verdict): the constructs of TOML that nest (tables, dotted keys, arrays, inline
# tables, arrays of tables), each at, just past and far past its bound, and its width. Made one at a
# time, as they are read.
def toml_cases():
    yield from [
        ("dotted key of 1024 parts", dotted(1024), READ),
        ("dotted key of 1025 parts", dotted(1025), DEEP),
        ("dotted key of 50,000 parts", dotted(50_000), DEEP),
        ("table header of 1024 parts", header(1023), READ),
        ("table header of 1025 parts", header(1025, body=""), DEEP),
        ("table header of 400,000 parts", header(400_000), DEEP),
        ("array-of-tables header of 1025 parts", header(1025, body="", brackets=2), DEEP),
        ("array-of-tables headers nesting 30 deep", "".join(header(k, "", 2) for k in range(1, 31)), READ),
        ("header and dotted key of 1024 parts together", header(1000, dotted(24)), READ),
        ("header and dotted key of 1025 parts together", header(1000, dotted(25)), DEEP),
        ("arrays 256 deep", "x = " + "[" * 256 + "]" * 256 + "\n", READ),
        ("arrays 257 deep", "x = " + "[" * 257 + "]" * 257 + "\n", NEST),
        ("arrays 300,000 deep", "x = " + "[" * 300_000 + "]" * 300_000 + "\n", FAR),
        ("inline tables 255 deep", "x = " + "{a=" * 255 + "1" + "}" * 255 + "\n", READ),
        ("inline tables 256 deep", "x = " + "{a=" * 256 + "1" + "}" * 256 + "\n", NEST),
        ("inline tables 200,000 deep", "x = " + "{a=" * 200_000 + "1" + "}" * 200_000 + "\n", FAR),
        ("inline tables 200 deep with keys of 5 parts", "x = " + "{a.a.a.a.a=" * 200 + "1" + "}" * 200 + "\n", READ),
        ("inline tables 250 deep with keys of 5 parts", "x = " + "{a.a.a.a.a=" * 250 + "1" + "}" * 250 + "\n", DEEP),
        ("arrays of inline tables 120 deep", "x = " + "[{a=" * 120 + "1" + "}]" * 120 + "\n", READ),
        ("300,000 sections", "".join(f"[t{i}]\n" for i in range(300_000)), READ),
        ("400,000 array tables", "[[t]]\n" * 400_000, READ),
        ("499,000 keys", "".join(f"k{i} = {i}\n" for i in range(499_000)), READ),
        ("600,000 keys", "".join(f"k{i} = {i}\n" for i in range(600_000)), MANY),
        ("an array of 499,000 values", "x = [" + "1," * 499_000 + "]\n", READ),
        ("an array of 999,990 values", "x = [" + "1," * 999_990 + "]\n", READ),
        ("a million and one values", "x = [" + "1," * 1_000_000 + "]\n", MANY),
        ("an array of 4,000,000 values", "x = [" + "1," * 4_000_000 + "]\n", MANY),
        ("an inline table of 600,000 keys", "x = {" + ",".join(f"k{i}=1" for i in range(600_000)) + "}\n", MANY),
        ("a string of 6 MB", 'x = "' + "a" * (6 << 20) + '"\n', READ),
        ("a string of 30 MB", 'x = "' + "é" * (15 << 20) + '"\n', READ),
        ("a multi-line literal of 6 MB holding headers", "x = '''\n" + "[a.a.a.a]\n" * (600 << 10) + "'''\n", READ),
        ("a quoted key of 1 MB", '"' + "k" * (1 << 20) + '" = 1\n', READ),
        ("brackets inside strings and comments", 'x = "[[[{{{"\ny = \'[[{{\' # [[[[{{{\n"a.b.c" = 1\n', READ),
        ("every numeric form and date-time", NUMERIC_FORMS, READ),
        ("an integer past 64 bits", "x = 9223372036854775808\n", r"param file"),
        ("an integer of 1 MB of digits", "x = " + "1" * (1 << 20) + "\n", r"cannot exceed 126 characters"),
        ("a float of 1 MB of digits", "x = 1." + "1" * (1 << 20) + "\n", r"limit of 128 digits"),
        ("a hexadecimal integer of 1 MB", "x = 0x" + "f" * (1 << 20) + "\n", r"limit of 128 digits"),
        ("an exponent of 1 MB", "x = 1e" + "1" * (1 << 20) + "\n", r"limit of 128 digits"),
        ("digits and underscores of 1 MB", "x = 1" + "_1" * (1 << 19) + "\n", r"cannot exceed 126 characters"),
    ]


@pytest.mark.parametrize("which", ["parameter file", "user registry"])
def test_parameter_file_readers(tmp_path, which):
    """A dotted key of 50,000 parts or a table header of 400,000 killed the interpreter (a stack
    overflow in the reader); every nesting construct is now refused past its bound with the file
    and the bound named, and read below it, within the memory and CPU bounds."""
    sdk = tmp_path / ".kova" / "sdk"
    path = sdk / "params" / f"{SN}.toml" if which == "parameter file" else sdk / "users" / "registry.toml"
    path.parent.mkdir(parents=True)
    for name, text, expect in toml_cases():
        # The registry is read by the same reader: its rows are those past a bound.
        if which == "user registry" and expect not in (DEEP, MANY, NEST, FAR):
            continue
        path.write_text(text)
        kind, message = read_in_child(tmp_path, "offline", path, path.stat().st_size)
        if which == "user registry":
            assert "SDK user registry" in message, (name, message[:400])
            expect += r"|exceeds the limit of 8388608 bytes"  # its own size bound comes first
        check_verdict(name, kind, message, expect, path)


def test_a_hostile_parameter_file_crashes_no_connect(tmp_path, rows_sim):
    """On connect, as the issue's cases were: the device connects with an empty store, the file is
    moved aside, not overwritten, and the values set then are saved."""
    params = tmp_path / ".kova" / "sdk" / "params"
    params.mkdir(parents=True)
    sn = "KOVAROWS00000001"
    got = []
    for text in (dotted(50_000), header(400_000)):
        for old in params.iterdir():
            old.unlink()
        (params / f"{sn}.toml").write_text(text)
        [one] = run_ok(tmp_path, f"""
            d = connect({rows_sim.address!r})
            emit([d.get("a"), d.set("kept", 5), d.save_params()])
            """)
        aside = sorted(p.name for p in params.iterdir() if ".unreadable-" in p.name)
        got.append([one, len(aside), (params / aside[0]).read_text() == text if aside else None,
                    "kept = 5" in (params / f"{sn}.toml").read_text()])
    assert got == [[[None, None, None], 1, True, True]] * 2


def test_a_parameter_file_read_is_saved_again(tmp_path, rows_sim):
    """Every file the reader takes saves again after a set, and reads back: 249,000 keys of
    two-element arrays loaded, but the trailing commas the writer puts after each element were
    counted as values and every save after a set was refused."""
    params = tmp_path / ".kova" / "sdk" / "params"
    params.mkdir(parents=True)
    sn = "KOVAROWS00000001"
    for text in ("".join(f"k{i} = [1, 2]\n" for i in range(249_000)),):
        for old in params.iterdir():
            old.unlink()
        (params / f"{sn}.toml").write_text(text)
        [one] = run_ok(tmp_path, f"""
            d = connect({rows_sim.address!r})
            emit([d.set("kept", 5), d.save_params()])
            """)
        [two] = run_ok(tmp_path, f"""
            d = connect({rows_sim.address!r})
            emit([d.get("kept"), d.get("k1")])
            """)
        # A 16-byte serial number may begin longer ones that shared a file of an earlier version:
        # the file's bytes before this version first saved over it are kept beside it.
        assert [one, two, sorted(p.name for p in params.iterdir())] == [
            [None, None], [5, [1, 2]], [f"{sn}.toml", f"{sn}.toml.earlier"]]
        assert (params / f"{sn}.toml.earlier").read_text() == text


# ---------------------------------------------------------------- YAML configurations

PACKAGE = ROOT / "kova_sdk" / "_retargeting"
CONFIGS = PACKAGE / "configs" / "topo"
ROBOTS = PACKAGE / "assets" / "robots"


def config_text(gen="kova_hand_2", urdf=None, **retarget):
    config = yaml.safe_load((CONFIGS / f"topo_{gen}.yaml").read_text())
    config["optimizer"]["urdf_by_hand"] = {s: str(urdf or ROBOTS / f"{gen}_{s}.urdf") for s in ("left", "right")}
    text = yaml.safe_dump(config)
    for key, value in retarget.items():
        text = re.sub(rf"^  {key}: .*$", lambda m: f"  {key}: {value}", text, flags=re.M)
    return text


def flow(depth):
    return config_text() + "extra: " + "[" * depth + "]" * depth + "\n"


def block(depth):
    return config_text() + "extra:\n" + "- " * depth + "x\n"


LAUGHS = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{chr(98 + i)}: &{chr(98 + i)} [" + ", ".join([f"*{chr(97 + i)}"] * 10) + "]\n" for i in range(8))

def yaml_cases():
    yield from [
        ("the shipped configuration", config_text(), READ),
        ("the first-generation shipped configuration", config_text("kova_hand"), READ),
        ("every numeric form", config_text(lp_alpha="!!float 4e-1", first_frame_stage1_maxeval="0xC8",
                                           first_frame_stage2_maxeval="2_00", later_frame_stage1_maxeval="1:00",
                                           later_frame_stage2_maxeval="074", nlopt_ftol_abs="1.0e-7",
                                           edge_eps="!!float 1e-6", lambda_warm="+1.0"), READ),
        ("a base-60 integer that fits", config_text(first_frame_stage1_maxeval="3:20"), READ),
        ("a base-60 integer of 1 MiB", config_text(lp_alpha="1" + ":1" * ((1 << 20) // 2 - 40000)),
         r"number written in more than 4300 characters"),
        # Past the bound, the length does not matter: a quarter of the file limit is enough.
        ("a base-60 float of 256 KiB", config_text(lp_alpha="1" + ":1" * (1 << 17) + ".5"),
         r"number written in more than 4300 characters"),
        ("a base-60 integer of 4300 characters", config_text(lp_alpha="1" + ":1" * 2149), EITHER),
        ("an integer of 256 KiB of digits", config_text(first_frame_stage1_maxeval="1" * (1 << 18)),
         r"number written in more than 4300 characters"),
        ("a float of 256 KiB of digits", config_text(lp_alpha="0." + "4" * (1 << 18)),
         r"number written in more than 4300 characters"),
        ("a hexadecimal integer of 256 KiB", config_text(first_frame_stage1_maxeval="0x" + "f" * (1 << 18)),
         r"number written in more than 4300 characters"),
        ("a text of 256 KiB", config_text() + "note: " + "x" * (1 << 18) + "\n", EITHER),
        ("flow collections 64 deep", flow(63), EITHER),
        ("flow collections 65 deep", flow(65), r"nests deeper than 64 levels"),
        ("flow collections 300,000 deep", config_text() + "x: " + "[" * 300_000 + "\n", r"nests deeper than 64 levels"),
        ("block sequences 65 deep", block(65), r"nests deeper than 64 levels"),
        ("aliases that expand a billion times", config_text() + LAUGHS, r"expand the configuration beyond"),
        ("10,001 values", config_text() + "x: [" + "1," * 10_001 + "]\n", r"more than 10000 values"),
        # Its marks named "<file>": the path is named, as every other refusal names it.
        ("a syntax error", "optimizer: [1, 2\nretarget: {}\n", r"line 2"),
        ("merge keys chained 60 deep", config_text() + "m0: &m0 {k: 1}\n" + "".join(
            f"m{i}: &m{i} {{<<: *m{i - 1}, k{i}: 1}}\n" for i in range(1, 60)), EITHER),
    ]


@pytest.mark.parametrize("road", ["retargeter", "session"])
def test_retargeting_configuration_readers(tmp_path, road):
    """A 1 MiB base-60 integer cost a minute of CPU (its conversion is quadratic): a number longer
    than any a setting can hold is refused before conversion now, on both roads, while a base-60
    integer that fits keeps its meaning; last round's bounds hold beside it."""
    path = tmp_path / "retarget.yaml"
    for name, text, expect in yaml_cases():
        # Both roads read through one loader: the second road gets the rows and the valid ones.
        if road == "session" and not ("base-60" in name or "shipped" in name or "syntax" in name):
            continue
        path.write_text(text)
        kind, message = read_in_child(tmp_path, road, path, path.stat().st_size)
        check_verdict(name, kind, message, expect, path)


# ---------------------------------------------------------------- URDF, both roads

def urdf_with(base, inside_robot="", prolog='<?xml version="1.0"?>\n', element_attrs=""):
    """The shipped robot `base` with `inside_robot` before its end, `element_attrs` on its robot
    element, and `prolog` in place of its XML declaration."""
    text = (ROBOTS / base).read_text().replace('<?xml version="1.0"?>\n', "", 1)
    head, rest = text.split("<robot", 1)
    if element_attrs:
        rest = rest.replace(">", " " + element_attrs + ">", 1)
    return prolog + head + "<robot" + rest.replace("</robot>", inside_robot + "</robot>")


def nested_entities(levels, refs, leaf):
    decl = [f'<!ENTITY e0 "{leaf}">'] + [f'<!ENTITY e{i} "' + f"&e{i - 1};" * refs + '">' for i in range(1, levels)]
    return '<?xml version="1.0"?>\n<!DOCTYPE robot [\n' + "\n".join(decl) + "\n]>\n"


def attributes(n):
    return " ".join(f"a{i}=\"{i}\"" for i in range(n))


MESHES = "".join(f'<!-- link {i} -->\n<link name="extra{i}"><visual><geometry><mesh filename="package://hand/m{i}.stl" '
                 f'scale="0.001 0.001 0.001"/></geometry></visual><collision><geometry><box size="1 1 1"/>'
                 f'</geometry></collision></link>\n<joint name="extra{i}" type="fixed"><parent link="base_link"/>'
                 f'<child link="extra{i}"/></joint>\n' for i in range(3000))

ENTITY = r"entity declarations are refused"
ATTLIST = r"attribute list declarations are refused"
SUBSET = r"internal subset \(\[\.\.\.\]\), which this URDF reader does not read"


def real_links(n):
    """n links as a real description writes them: visual, collision and inertial, meshes, a
    comment, a fixed joint; some 850 bytes and 17 elements each."""
    return "".join(f'''  <!-- sensor pad {i}: tactile element mounted on the palm -->
  <link name="pad_{i}">
    <visual>
      <origin xyz="0.001 0.002 0.003" rpy="0 0 0"/>
      <geometry><mesh filename="package://kova/meshes/pad_{i}.stl" scale="0.001 0.001 0.001"/></geometry>
      <material name="grey"><color rgba="0.5 0.5 0.5 1"/></material>
    </visual>
    <collision>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry><mesh filename="package://kova/meshes/pad_{i}_collision.stl"/></geometry>
    </collision>
    <inertial>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <mass value="0.001"/>
      <inertia ixx="1e-9" ixy="0" ixz="0" iyy="1e-9" iyz="0" izz="1e-9"/>
    </inertial>
  </link>
  <joint name="pad_{i}_fixed" type="fixed">
    <parent link="base_link"/>
    <child link="pad_{i}"/>
    <origin xyz="0 0 0.01" rpy="0 0 0"/>
  </joint>
''' for i in range(n))


def doctype(subset):
    return f'<?xml version="1.0"?>\n<!DOCTYPE robot [{subset}]>\n'


# (name, URDF text, verdict on the Python road, verdict on the C++ road). The C++ road's base is
# not a glove's hand: "read" there means parsed, then refused for the joints it lacks.
def urdf_cases():
    yield from [
        ("the shipped robot", urdf_with("kova_hand_2_right.urdf"), READ, READ),
        ("3000 more links with meshes and comments", urdf_with("kova_hand_2_right.urdf", MESHES), READ, READ),
        ("a robot of 5,000 such links: 4.2 MB", urdf_with("kova_hand_2_right.urdf", real_links(5000)), READ, READ),
        # The C++ road's tree costs more than the bound on this one.
        ("a robot of 9,500 such links: 8 MB", urdf_with("kova_hand_2_right.urdf", real_links(9500)), READ, None),
        # Document types that declare nothing; an external DTD is not fetched.
        ("a document type", urdf_with("kova_hand_2_right.urdf", prolog='<?xml version="1.0"?>\n<!DOCTYPE robot>\n'),
         READ, READ),
        ("a document type whose internal subset holds comments",
         urdf_with("kova_hand_2_right.urdf", prolog=doctype("<!-- a -->\n<!-- b -->")), READ, SUBSET),
        ("a document type naming an external DTD", urdf_with("kova_hand_2_right.urdf", prolog='<?xml version="1.0"?>\n'
                                                             '<!DOCTYPE robot SYSTEM "file:///nonexistent/robot.dtd">\n'),
         READ, READ),
        # tinyxml2 reads no internal subset: the C++ road ignores what it holds, or says so when the
        # parse fails on it (it named no reason but a missing robot element).
        ("an element declaration", urdf_with("kova_hand_2_right.urdf", prolog=doctype("<!ELEMENT robot ANY>")),
         r"element declarations are refused", EITHER),
        ("a notation declaration", urdf_with("kova_hand_2_right.urdf", prolog=doctype('<!NOTATION n SYSTEM "x">')),
         r"notation declarations are refused", EITHER),
        ("an attribute list after a comment", urdf_with("kova_hand_2_right.urdf", prolog=doctype(
            '<!-- x -->\n<!ATTLIST link a CDATA "x">')), ATTLIST, SUBSET),
        # An attribute list costs expat its square (21 s), and the Ctrl-C waited for it.
        ("an attribute list of 160,000 declarations: 2.7 MB", urdf_with("kova_hand_2_right.urdf", prolog=doctype(
            "<!ATTLIST nosuchelement" + "".join(f' a{i:x} CDATA "x"' for i in range(160_000)) + ">")), ATTLIST, EITHER),
        # Defaults of 7 MB copied into each of 300 elements: 2 GB.
        ("attribute defaults of 7 MB on 300 elements", urdf_with("kova_hand_2_right.urdf", "<pad/>\n" * 300, doctype(
            "<!ATTLIST pad " + " ".join(f'a{i} CDATA "{"x" * 1_000_000}"' for i in range(7)) + ">")), ATTLIST, EITHER),
        # Below the parser's own amplification limit (100 times the document).
        ("nested entities of 1 MB referenced seven times: 70 MB",
         urdf_with("kova_hand_2_right.urdf", "<x>" + "&e1;" * 7 + "</x>", nested_entities(2, 10, "x" * (1 << 20))),
         ENTITY, EITHER),
        ("an entity of 7 MB referenced seven times", urdf_with("kova_hand_2_right.urdf", "<x>" + "&e0;" * 7 + "</x>",
                                                              nested_entities(1, 1, "x" * (7 << 20))), ENTITY, EITHER),
        ("entities nested to a billion", urdf_with("kova_hand_2_right.urdf", "<x>&e8;</x>",
                                                   nested_entities(9, 10, "lol")), ENTITY, EITHER),
        ("a parameter entity", urdf_with("kova_hand_2_right.urdf", prolog='<?xml version="1.0"?>\n'
                                         '<!DOCTYPE robot [<!ENTITY % p "x">]>\n'), ENTITY, EITHER),
        ("an external entity", urdf_with("kova_hand_2_right.urdf", "<link name='&x;'/>", '<?xml version="1.0"?>\n'
                                         '<!DOCTYPE robot [<!ENTITY x SYSTEM "file:///etc/hostname">]>\n'), ENTITY, EITHER),
        # The robot element has its name besides.
        ("one element of 256 attributes", urdf_with("kova_hand_2_right.urdf", element_attrs=attributes(255)), READ, READ),
        ("one element of 257 attributes", urdf_with("kova_hand_2_right.urdf", element_attrs=attributes(256)),
         READ, r"more than 256 attributes"),
        ("one element of 200,000 attributes", urdf_with("kova_hand_2_right.urdf", element_attrs=attributes(200_000)),
         EITHER, r"more than 256 attributes"),
        # Inside the robot element: one level more.
        ("elements 256 deep", urdf_with("kova_hand_2_right.urdf", "<x>" * 255 + "</x>" * 255), READ, READ),
        ("elements 257 deep", urdf_with("kova_hand_2_right.urdf", "<x>" * 256 + "</x>" * 256), READ, r"deeper than 256"),
        ("elements 45,000 deep", urdf_with("kova_hand_2_right.urdf", "<x>" * 45_000 + "</x>" * 45_000), EITHER,
         r"deeper than 256"),
        ("elements 1,000,000 deep", urdf_with("kova_hand_2_right.urdf", "<x>" * 1_000_000), r"more than 400000 elements",
         r"deeper than 256"),
        ("1,000,000 sibling elements", urdf_with("kova_hand_2_right.urdf", "<x/>" * 1_000_000),
         r"more than 400000 elements", EITHER),
        ("an attribute value of 7 MB", urdf_with("kova_hand_2_right.urdf", f"<x v='{'v' * (7 << 20)}'/>"), READ, READ),
        ("a comment of 7 MB", urdf_with("kova_hand_2_right.urdf", "<!--" + "-x" * (7 << 19) + "-->"), READ, READ),
        ("numbers in every form", urdf_with("kova_hand_2_right.urdf").replace('xyz="0 0 0"', 'xyz="+0.0 -0 1e-320"', 1)
         .replace('xyz="0 0 0"', 'xyz="0E0 .5e-1 -1.25"', 1), READ, READ),
    ]


def test_urdf_readers(tmp_path):
    """Python road: entity declarations (8 MB expanding to 800 MB) are refused, and so are the
    other declarations of an internal subset (an attribute list: quadratic, and its defaults copied
    into every element); a real robot up to the byte limit reads. C++ road: one
    element's attributes cost their square (200,000: minutes); they are bounded before parsing. On
    both, real robots with many links, meshes and comments still read."""
    urdf, config = tmp_path / "robot.urdf", tmp_path / "retarget.yaml"
    # Every shipped robot, as its own configuration names it, on both roads.
    for shipped in sorted(ROBOTS.glob("*.urdf")):
        config.write_text(config_text("kova_hand_2" if "hand_2" in shipped.name else "kova_hand", urdf=shipped))
        kind, message = read_in_child(tmp_path, "retargeter", config, shipped.stat().st_size)
        assert kind == "ok", (shipped.name, message[:400])
        kind, message = read_in_child(tmp_path, "urdf_path", shipped, shipped.stat().st_size)
        assert "missing expected joint" in message, (shipped.name, message[:400])
    config.write_text(config_text(urdf=urdf))
    for name, text, python_road, cpp_road in urdf_cases():
        urdf.write_text(text)
        size = urdf.stat().st_size
        assert size <= 8 << 20, name
        kind, message = read_in_child(tmp_path, "retargeter", config, size)
        check_verdict(name + " (Python)", kind, message, python_road, urdf)
        if cpp_road is None:
            continue
        kind, message = read_in_child(tmp_path, "urdf_path", urdf, size)
        if cpp_road == READ:
            assert "missing expected joint" in message, (name, message[:400])
        else:
            check_verdict(name + " (C++)", kind, message, cpp_road, urdf)


# ---------------------------------------------------------------- contact models

def _tactile_helpers():
    import importlib.util
    spec = importlib.util.spec_from_file_location("kova_hostile_tactile", ROOT / "tests" / "algorithms" / "test_tactile.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load_in_child(tool, directory, size):
    """The contact model of `directory` loaded by the C++ reader in a child process under limits:
    its error lines, after the CPU and peak-memory checks."""
    def limits():
        resource.setrlimit(resource.RLIMIT_CPU, (CPU_LIMIT, CPU_LIMIT))
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    child = subprocess.Popen(["/usr/bin/time", "-f", "RUSAGE %U %S %M", str(tool), "load"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limits)
    out, err = child.communicate(json.dumps({"dir": str(directory)}).encode(), timeout=300)
    assert child.returncode == 0, (directory, child.returncode, err[-2000:])
    user, system, peak_kb = err.decode().rsplit("RUSAGE ", 1)[1].split()
    assert float(user) + float(system) < CPU_SECONDS, (directory, user, system)
    assert int(peak_kb) * 1024 < memory_bound(size), (directory, peak_kb, size)
    return [line[2] for line in json.loads(out)["logs"] if line[0] == "ERROR"]


def test_contact_model_readers(tmp_path):
    """The safetensors header (JSON: arrays and objects nest), the NPZ archive and its NPY headers,
    each deep, wide and long past their bounds: refused, or read, in bounded memory and time."""
    t = _tactile_helpers()
    tool = t.dev_tool("kova_tactile_tool")
    rng = np.random.default_rng(11)
    arrays, tensors = t.make_model(tmp_path, rng)
    good_st, good_npz = (tmp_path / "contact.safetensors").read_bytes(), (tmp_path / "contact.npz").read_bytes()
    header = json.loads(good_st[8:8 + int.from_bytes(good_st[:8], "little")])

    def with_header(raw):
        t.write_safetensors(tmp_path / "contact.safetensors", tensors, raw_header=raw)

    def with_metadata(value):
        h = dict(header, __metadata__={"format": "pt", "x": value})
        with_header(json.dumps(h).encode() if not isinstance(value, bytes) else
                    json.dumps(dict(header, __metadata__={"format": "pt"})).encode()[:-1] + b', "x": ' + value + b"}")

    def npz_member(name, data):
        (tmp_path / "contact.safetensors").write_bytes(good_st)
        with zipfile.ZipFile(tmp_path / "contact.npz", "w", compression=zipfile.ZIP_DEFLATED) as z:
            for k, v in arrays.items():
                b = io.BytesIO()
                np.lib.format.write_array(b, v)
                z.writestr(k + ".npy", data if k == name else b.getvalue())

    npy_head = b"\x93NUMPY\x01\x00"
    cases = [
        ("the model as published", lambda: None, READ),
        # A value of a kind the header does not hold is refused where it starts; one skipped is
        # skipped without descending.
        ("an entry of arrays 100 deep", lambda: with_metadata(b"[" * 100 + b"]" * 100), r"invalid header"),
        ("an entry of arrays 1,000,000 deep", lambda: with_metadata(b"[" * 1_000_000 + b"]" * 1_000_000),
         r"invalid header"),
        ("an entry of objects 1,000,000 deep", lambda: with_metadata(b'{"a":' * 1_000_000 + b"1" + b"}" * 1_000_000),
         r"invalid header"),
        ("metadata of 1,000,000 keys", lambda: with_metadata({f"k{i}": i for i in range(1_000_000)}), READ),
        ("metadata of a 40 MB string", lambda: with_metadata("s" * (40 << 20)), READ),
        ("an offset written as a float", lambda: with_header(json.dumps(header).encode().replace(
            b'"data_offsets": [0,', b'"data_offsets": [0.0e0,', 1)), r"expected u64"),
        ("an offset past 64 bits", lambda: with_header(json.dumps(header).encode().replace(
            b'"data_offsets": [0,', b'"data_offsets": [18446744073709551616,', 1)), r"expected u64"),
        ("an NPY header of nested tuples", lambda: npz_member("z_threshold", npy_head + (60000).to_bytes(2, "little") + (
            b"{'descr': '<f4', 'fortran_order': False, 'shape': " + b"(" * 29000 + b")" * 29000 + b"}").ljust(59999) +
            b"\n"), r"z_threshold"),
        ("an NPY header of 30,000 dimensions", lambda: npz_member(
            "z_threshold", npy_head + (60000).to_bytes(2, "little") + (b"{'descr': '<f4', 'fortran_order': False, 'shape': ("
                                                                        + b"1, " * 19000 + b")}").ljust(59999) + b"\n"),
         r"z_threshold"),
        ("a member inflating to 64 MB", lambda: npz_member("z_threshold", _npy_bytes(arrays["z_threshold"]) +
                                                           b"\0" * (64 << 20)), r"more data than its array"),
    ]
    for name, make, expect in cases:
        make()
        t.same_time(tmp_path)
        size = sum((tmp_path / n).stat().st_size for n in ("contact.safetensors", "contact.npz"))
        errors = load_in_child(tool, tmp_path, size)
        if expect == READ:
            assert errors == [], (name, errors)
        elif expect != EITHER:
            assert errors and re.search(expect, errors[0]), (name, [e[:600] for e in errors])
        (tmp_path / "contact.safetensors").write_bytes(good_st)
        (tmp_path / "contact.npz").write_bytes(good_npz)


def _npy_bytes(array):
    b = io.BytesIO()
    np.lib.format.write_array(b, array)
    return b.getvalue()


# ---------------------------------------------------------------- the module's state

@pytest.mark.parametrize("text", [b"[" * 1_000_000, b'{"a":' * 200_000, b'{"privacy_notice_shown": true}' + b" " * (2 << 20),
                                  b"\xff\xfe", b'{"privacy_notice_shown": true}'],
                         ids=["arrays", "objects", "past-1-MiB", "not-utf8", "valid"])
def test_module_state_file(tmp_path, text):
    """storage.json past its bounds is read as an empty state: the notice shows, nothing crashes."""
    state = tmp_path / ".kova" / "sdk" / "storage.json"
    state.parent.mkdir(parents=True)
    state.write_bytes(text)
    kind, message = read_in_child(tmp_path, "module", state, state.stat().st_size)
    assert kind == "ok", message


# ---------------------------------------------------------------- Ctrl-C

def long_offline_read(tmp_path):
    """A parameter file and a URDF near their bounds: the offline pipeline's longest reads."""
    params = tmp_path / ".kova" / "sdk" / "params"
    params.mkdir(parents=True)
    (params / f"{SN}.toml").write_text("".join(f"k{i} = [\"{'v' * 40}\"]\n" for i in range(240_000)))
    path = tmp_path / "big.urdf"
    path.write_text(urdf_with("kova_hand_2_right.urdf", "".join(
        f'<link name="e{i}"><visual><geometry><mesh filename="package://hand/m{i}.stl" scale="0.001 0.001 0.001"/>'
        f'</geometry></visual></link><joint name="e{i}" type="fixed"><parent link="base_link"/><child link="e{i}"/>'
        f'<origin xyz="0 0 0" rpy="0 0 0"/></joint>\n' for i in range(30_000))))
    return path


def test_interrupted_reads_do_not_pile_up(tmp_path):
    """An interrupted offline_pipeline left its read running, and every retry interrupted in turn
    started another beside it: reads and their memory piled up (22 threads, 1.6 GB). A call now
    waits for a read left running before it starts its own, answering Ctrl-C meanwhile: however
    often it is interrupted, one read at most runs, and the call after it reads the files."""
    path = long_offline_read(tmp_path)
    imports, call = ROADS["urdf_path"]
    code = textwrap.dedent(f"""
        import json, os, signal, sys, time
        {imports}
        def run():
            try:
                {call}
            except Exception:  # the model refused once read: the glove's joints are missing
                pass
        start = time.monotonic()
        run()
        quiet = time.monotonic() - start
        signal.signal(signal.SIGALRM, lambda *a: signal.raise_signal(signal.SIGINT))
        threads, answered = [], []
        for _ in range(6):
            signal.setitimer(signal.ITIMER_REAL, 0.15)
            start = time.monotonic()
            try:
                run()
                answered.append(None)
            except KeyboardInterrupt:
                answered.append(time.monotonic() - start)
            threads.append(len(os.listdir("/proc/self/task")))
        run()
        print("RESULT " + json.dumps([quiet, threads, answered]), flush=True)
        """)
    env = dict(os.environ, HOME=str(tmp_path), KOVA_TELEMETRY_DISABLE="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", code, str(path)], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=300)
    [result] = [json.loads(line[7:]) for line in r.stdout.splitlines() if line.startswith("RESULT ")] or [None]
    assert r.returncode == 0 and result, r.stderr[-3000:]
    quiet, threads, answered = result
    if quiet < 0.6:
        pytest.skip(f"the reads took {quiet:.2f} s here: too short to pile up")
    assert len(set(threads)) == 1, (quiet, threads)
    assert all(a is not None and a < 0.15 + 0.5 for a in answered), answered


def test_a_user_switch_reading_a_long_file_answers_ctrl_c(tmp_path, rows_sim):
    """switch_user read the new user's parameter files on the waiting thread: a Ctrl-C waited for a
    31 MB file's three seconds. The reads go on a thread of their own now: the switch ends in
    KeyboardInterrupt within 0.5 s, the user and the device's values as they were; the next
    switch, uninterrupted, reads the file."""
    [got] = run_ok(tmp_path, f"""
        import os, signal
        m = SdkManager.instance()
        d = connect({rows_sim.address!r})
        d.set("mine", 1)
        d.save_params()
        bob = m.create_user("bob")["user_id"]
        params = os.path.join(os.environ["HOME"], ".kova", "sdk", "users", bob, "params")
        os.makedirs(params, exist_ok=True)
        with open(os.path.join(params, "KOVAROWS00000001.toml"), "w") as f:
            f.write("".join(f"d{{i:022d}} = 1979-05-27T07:32:00.999999999-07:00\\n" for i in range(480_000)))
            f.write("bobs = 2\\n")
        def switch(user, ring):
            signal.signal(signal.SIGALRM, lambda *a: signal.raise_signal(signal.SIGINT))
            if ring:
                signal.setitimer(signal.ITIMER_REAL, 0.2)
            start = time.monotonic()
            try:
                m.switch_user(user)
                how = "done"
            except KeyboardInterrupt:
                how = "interrupted"
            signal.setitimer(signal.ITIMER_REAL, 0)
            return [how, time.monotonic() - start - (0.2 if ring else 0)]
        quiet = switch(bob, False)
        back = switch("", False)
        ring = switch(bob, True)
        after = [m.current_user()["user_id"], d.get("mine"), d.get("bobs")]
        again = switch(bob, False)
        emit([quiet, back, ring, after, again, d.get("bobs")])
        """, timeout=300)
    quiet, back, ring, after, again, bobs = got
    assert quiet[0] == back[0] == again[0] == "done" and bobs == 2, got
    if quiet[1] < 0.2 + 0.5:
        pytest.skip(f"the switch took {quiet[1]:.2f} s here: too short to tell an answer to Ctrl-C")
    assert ring[0] == "interrupted" and ring[1] < 0.5, got
    assert after == ["", 1, None], got


@pytest.mark.parametrize("road", ["urdf_path", "retargeter", "session"])
def test_a_long_read_answers_ctrl_c(tmp_path, road):
    """The offline pipeline read its files on the calling thread: a Ctrl-C went unanswered until
    the reads ended. Its longest reads (a parameter file and a URDF near their bounds), and a
    configuration at its size bound on both retargeting roads, now end in KeyboardInterrupt within
    0.5 s of the signal."""
    if road == "urdf_path":
        path = long_offline_read(tmp_path)
    else:
        path = tmp_path / "retarget.yaml"
        path.write_text(config_text() + "note: '" + "x y " * (1 << 17) + "'\n")  # half the size bound
    imports, call = ROADS[road]
    code = textwrap.dedent(f"""
        import sys, time
        {imports}
        print("START", flush=True)
        start = time.monotonic()
        try:
            try:
                {call}
            except Exception as e:  # a value or a model refused once read
                pass
            print("RESULT done", time.monotonic() - start, flush=True)
        except KeyboardInterrupt:
            print("RESULT interrupted", flush=True)
        """)
    env = dict(os.environ, HOME=str(tmp_path), KOVA_TELEMETRY_DISABLE="1", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    runs = {}
    for mode in ("quiet", "ring"):
        child = subprocess.Popen([sys.executable, "-c", code, str(path)], env=env, cwd=tmp_path, stdout=subprocess.PIPE,
                                 text=True)
        try:
            assert child.stdout.readline().strip() == "START"
            if mode == "ring":
                time.sleep(0.2)
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
            line = child.stdout.readline().split()
            runs[mode] = (line[1], float(line[2]) if mode == "quiet" else time.monotonic() - sent)
        finally:
            child.kill()
            child.wait()
    if runs["quiet"][1] < 0.2 + 0.5:
        pytest.skip(f"the reads took {runs['quiet'][1]:.2f} s here: too short to tell an answer to Ctrl-C")
    assert runs["ring"][0] == "interrupted" and runs["ring"][1] < 0.5, runs
