"""One property over the Python forms of a resource's value, for every type a resource can be
declared with: a device of no known class with one resource of every primitive type and of the
hand's message types, and a second-generation hand whose joints declare their effort limit each in
another type (every number type, bool, str, lists of one of each list type, the hand's own record,
none), directly and over Zenoh in JSON, postcard and le_bytes. The same objects go to every
encoding: every road must give the verdict of the object it took, the same in every encoding that
can carry the value, and the device the bytes of the value it means; and on every resource of
every simulator profile that can be read and written, and on the Zenoh devices, what get() returns
is set back on every road, and on a hand across the typed member and the generic road, and writes
what the resource held (value_roads.py holds the property, run in the child that holds the
devices)."""
import contextlib
import json
import pathlib
import sys

import pytest

import command_roads as cr
from read_support import run_child, run_ok, simulator
from kova_sim import profiles as P

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "client_zenoh"))
from zenoh_child import START  # noqa: E402

HERE = str(pathlib.Path(__file__).resolve().parent)
JOINTS = [f"{finger}/S{k}" for finger in P.FINGERS for k in range(1, 5)]
# A joint's limit: (path, declared type name), one per declared type.
JOINT_LIMITS = [(f"{JOINTS[i]}/effort_limit", name) for i, (_, name, _, _) in enumerate(P.JOINT_LIMIT_TYPES)]
PRIMITIVES = [name for _, name in P.WRITE_PRIMITIVES]
# The hand's message types, on a device of no known class: (name, schema identifier, a value in
# command_roads' kind); each takes streams too.
MESSAGES = [("EffortLimitVec", 0x0144, [1.5, 0.5]), ("MitParams", 0x0118, [(10.0, 0.5)] * 2),
            ("MitParam", 0x0110, (5.0, 0.5)), ("JointCommand", 0x013A, (0.5, -1.0, 0.0))]
SCHEMA = {name: sid for sid, name, _, _ in P.JOINT_LIMIT_TYPES}
CHILD = f"""
sys.path.insert(0, {HERE!r})
import command_roads as cr
import value_roads as vr
"""


def assert_every_place_ran(seen, places):
    """Each resource met values it took and values it refused, where it takes any."""
    met = {}
    for name, path, verdict in seen:
        met.setdefault((name, path), set()).add(verdict)
    assert set(met) == {(n, p) for n, p, _ in places}
    for name, path, takes in places:
        if takes:
            assert "ok" in met[(name, path)] and met[(name, path)] - {"ok"}, (name, path, met[(name, path)])
        else:
            assert "ok" not in met[(name, path)], (name, path, met[(name, path)])


def takes_values(declared, enc, joint):
    """Whether a resource takes any value: a joint's limit in a type that holds none does not, nor
    does any type but a byte list in le_bytes."""
    if joint and declared in ("bool", "str"):
        return False
    return enc != "le_bytes" or declared == "list_u8"


def test_every_form_of_a_value_gets_its_types_verdict_and_bytes_directly(tmp_path):
    with simulator("hand2_typed", "--serial-number", "KOVAHAND2TYPED01") as hand, simulator("writes") as w:
        hand_places = [(p, d, "postcard", True, False) for p, d in JOINT_LIMITS]
        w_places = [(f"p/{d}", d, "postcard", False, True) for d in PRIMITIVES]
        w_places += [(f"m/{name}", name, "postcard", False, True) for name, _, _ in MESSAGES]
        code = CHILD + f"""
targets = [vr.Target("hand", connect({hand.address!r}, "hand"), True, [vr.Place(*p) for p in {hand_places!r}],
                     cr.sim_take({hand.info['control_port']})),
           vr.Target("w", connect({w.address!r}, "w"), False, [vr.Place(*p) for p in {w_places!r}],
                     cr.sim_take({w.info['control_port']}))]
assert [type(t.h).__name__ for t in targets] == ["VedoZuvi2", "KovaDevice"]
emit(vr.run(targets, max_examples=30))
"""
        [seen] = run_ok(tmp_path, code, env={"KOVA_LOG": "warn"}, timeout=900)
    assert_every_place_ran(seen, [("hand", p, takes_values(d, "postcard", True)) for p, d in JOINT_LIMITS] +
                           [("w", f"p/{d}", True) for d in PRIMITIVES] + [("w", f"m/{n}", True) for n, _, _ in MESSAGES])


# -- set(get()) on every simulator profile --------------------------------------------------------
def writable(name):
    """(path, value held) of every resource of the profile that can be read and written."""
    return [(path, r.value) for path, _, r in P.profile(name).full_paths()
            if r.access & P.GET and r.access & P.SET and not r.internal and r.value is not None]


# Resources whose get() no road reads: types without a GET row (none declared, a list of f64,
# identifiers no message has); the typed joint member reads an undeclared limit as an f32, and
# cannot read a bool or str one.
def refused_gets(profile, path, roads):
    if profile == "writes" and (path in ("untyped", "f64list") or path.startswith("refused/")):
        return [(path, road) for road in roads]
    if profile == "hand2_typed" and path.endswith("/effort_limit"):
        declared = dict(JOINT_LIMITS).get(path, "f32")
        if declared == "untyped":
            return [(path, road) for road in roads if road != "typed"]
        if declared in ("bool", "str"):
            return [(path, "typed")]
    return []


def test_what_get_returns_sets_back_on_every_road_of_every_profile(tmp_path):
    profiles = [n for n in sorted(P.PROFILES) if writable(n)]
    assert {"glove", "hand2", "hand2_plain", "hand2_single", "hand2_typed", "gripper", "writes", "rows", "bench",
            "example"} <= set(profiles)
    with contextlib.ExitStack() as stack:
        sims = {name: stack.enter_context(simulator(name, *(() if name == "bench" else
                                                            ("--serial-number", f"KOVAROUNDTRIP{i:03d}"))))
                for i, name in enumerate(profiles)}
        code = CHILD
        for name, sim in sims.items():
            held = {path: value.hex() for path, value in writable(name)}
            refusing = [p for p, d in JOINT_LIMITS if d in ("bool", "str")] if name == "hand2_typed" else []
            code += f"""
held = {held!r}
h = connect({sim.address!r}, {name!r})
t = vr.Target({name!r}, h, type(h).__name__ == "VedoZuvi2", [], cr.sim_take({sim.info['control_port']}))
refused = vr.round_trip(t, sorted(held), lambda path, p: p.hex() == held[path], refusing={refusing!r})
emit([{name!r}, refused])
"""
        results = run_ok(tmp_path, code, env={"KOVA_LOG": "warn"}, timeout=600)
    assert [name for name, _ in results] == profiles
    for name, refused in results:
        got = sorted((path, road) for _, path, road, _ in refused)
        roads = ["set", "manager set"]
        want = sorted(r for path, _ in writable(name)
                      for r in refused_gets(name, path, roads + (["dotted set"] if "/" in path else []) +
                                            (["KovaDevice set", "typed"] if name.startswith("hand2") else [])))
        assert got == want, name


# -- over Zenoh ---------------------------------------------------------------------------------------
def json_text(declared, v):
    if declared in ("own", "EffortLimitVec"):
        v = {"joints": v}
    elif declared == "MitParams":
        v = {"joints": [{"kp": kp, "kd": kd} for kp, kd in v]}
    elif declared in ("MitParam", "JointCommand"):
        v = dict(zip(("kp", "kd") if declared == "MitParam" else ("position", "velocity", "effort"), v))
    return json.dumps(v, ensure_ascii=False, separators=(",", ":")).encode()


KIND = {"EffortLimitVec": "limits", "MitParams": "mit", "MitParam": "mit1", "JointCommand": "command"}


def postcard_of(declared, v):
    return cr.postcard_of(KIND[declared], "own", v)


# A value of each primitive type of the device of no known class: (Python value, postcard bytes).
PRIMITIVE_VALUES = {"u8": 200, "u16": 65535, "u32": 2**32 - 1, "u64": 2**64 - 1, "i8": -5, "i16": -300, "i32": -70000,
                    "i64": -2**63, "f32": 0.5, "f64": 0.1, "bool": True, "str": "h\u00e9llo",
                    "list_u8": [0, 1, 255], "list_u16": [1, 65535], "list_i16": [-1, 300], "list_f32": [0.5, 0.25]}
ENCODINGS = ["json", "postcard", "le_bytes"]


def zenoh_value(declared, enc, value, compact):
    if enc == "json":
        return json_text(declared, value)
    if enc == "le_bytes":
        return bytes(value) if declared == "list_u8" else compact
    return compact


# The hand's whole-hand resources in its own types: read and written back across the roads.
WHOLE_HAND = [("effort_limit", "EffortLimitVec", [1.5] * 20), ("mit_params", "MitParams", [(10.0, 0.5)] * 20)]


def zenoh_devices():
    """The hands (one per encoding) and the device of no known class: (sn, name, device_id,
    [(path, declared, encoding, publishable, value bytes)])."""
    out = []
    for i, enc in enumerate(ENCODINGS):
        res = [(f"{JOINTS[k]}/effort_limit", name, enc, False, zenoh_value(name, enc, v, c))
               for k, (_, name, v, c) in enumerate(P.JOINT_LIMIT_TYPES)]
        res += [(path, name, enc, False, zenoh_value(name, enc, v, postcard_of(name, v))) for path, name, v in WHOLE_HAND]
        out.append((f"ZHAND{i}.1", f"hand_{enc}", 2, res))
    gen = [(f"{enc}/{d}", d, enc, True, zenoh_value(d, enc, PRIMITIVE_VALUES[d], P.WRITE_VALUES[d]))
           for enc in ENCODINGS for d in PRIMITIVES]
    gen += [(f"{enc}/m/{name}", name, enc, True, zenoh_value(name, enc, v, postcard_of(name, v)))
            for enc in ENCODINGS for name, _, v in MESSAGES]
    out.append(("ZGEN.1", "gen", 0x2A, gen))
    return out


def is_place(kind, path):
    """Whether the property draws values for the resource (a hand's whole-hand resources have a
    property of their own, test_command_roads.py)."""
    return kind != 2 or "/S" in path


def schema_of(declared):
    messages = {n: sid for n, sid, _ in MESSAGES}
    return {n: sid for sid, n in P.WRITE_PRIMITIVES}.get(declared, SCHEMA.get(declared, messages.get(declared)))


def test_every_form_of_a_value_and_what_get_returns_over_zenoh(tmp_path, network_namespace):
    pytest.importorskip("zenoh")
    devices = zenoh_devices()
    configs = [{"sn": sn, "listen": [f"tcp/127.0.0.{i + 1}:7447"], "multicast": True, "device_id": kind,
                "resources": [{"path": p, "schema_id": schema_of(d), "encoding": enc,
                               "access": ["get", "set"] + (["pub"] if pub else []), "value": v.hex()}
                              for p, d, enc, pub, v in res]}
               for i, (sn, _, kind, res) in enumerate(devices)]
    targets = "".join(
        f"    vr.Target({name!r}, connect_zenoh({sn!r}, {name!r}), {kind == 2}, "
        f"[vr.Place(p, d, enc, {kind == 2}, pub) for p, d, enc, pub, _ in {[r for r in res if is_place(kind, r[0])]!r}], "
        f"cr.zenoh_take(lambda **c: tell_to({i}, **c))),\n" for i, (sn, name, kind, res) in enumerate(devices))
    held = {name: {p: [d, enc, v.hex()] for p, d, enc, _, v in res} for _, name, _, res in devices}
    code = f"DEVICES = {configs!r}\n" + START + CHILD + f"""
targets = [
{targets}]
assert [type(t.h).__name__ for t in targets] == ["VedoZuvi2"] * 3 + ["KovaDevice"]
held = {held!r}

def holds(name):
    def same(path, p):
        declared, enc, value = held[name][path]
        if enc != "json":
            return p.hex() == value
        want = json.loads(bytes.fromhex(value))
        if declared in vr.RECORDS:
            return json.loads(p) == want
        if declared == "own":
            want = want["joints"]
        return vr.json_same("f32" if declared == "untyped" else declared, json.loads(p), want)
    return same

refused = []
for t in targets:
    refusing = [p for p, (d, _, _) in held[t.name].items() if t.hand and d in ("bool", "str")]
    refused += vr.round_trip(t, sorted(held[t.name]), holds(t.name), refusing=refusing)
# (after the round trip, which needs the values the devices started with)
seen = vr.run(targets, max_examples=20)
emit([seen, refused])
quit_device()
"""
    r, results = run_child(tmp_path, code, timeout=900, prefix=("unshare", "-n", "--"), env={"KOVA_LOG": "warn"})
    assert r.returncode == 0 and len(results) == 1, r.stderr[-6000:]
    seen, refused = results[0]
    assert_every_place_ran(seen, [(name, p, takes_values(d, enc, kind == 2))
                                  for _, name, kind, res in devices for p, d, enc, _, _ in res if is_place(kind, p)])
    want = [[name, p, road] for _, name, kind, res in devices for p, d, enc, _, _ in res
            for road in ["set", "manager set"] + (["dotted set"] if "/" in p else []) +
            (["KovaDevice set", "typed"] if kind == 2 else [])
            if unread_over_zenoh(d, enc, road)]
    assert sorted([n, p, road] for n, p, road, _ in refused) == sorted(want)


def unread_over_zenoh(declared, enc, road):
    """Whether get() on the road cannot read the resource: le_bytes holds bytes only; an undeclared
    postcard limit has no GET row (the typed member reads it as an f32, and reads no bool or str)."""
    if enc == "le_bytes":
        return declared != "list_u8"
    if road == "typed":
        return declared in ("bool", "str")
    return enc == "postcard" and declared == "untyped"
