"""Second-generation hand commands that the typed members refuse are refused on every other road
too, one joint's forms as the whole hand's, with the same text, before the device receives
anything: on the simulated hand, and on a hand on the Zenoh network in every payload encoding.
Device resources the hand lacks, in either spelling, are not found and never land in the
parameter store."""
import json
import pathlib
import struct
import sys
import textwrap
import time
from collections import Counter

import pytest

from read_support import run_child, run_ok, simulator

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "client_zenoh"))
from zenoh_child import START  # noqa: E402

FINITE_MIT = "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"
# value -> (the code that builds it, the typed member's refusal)
VALUES = {
    "frame_nan": ("JointCommandFrame(1, [JointCommand(float('nan'), 0.0, 0.0)] + [JointCommand(0.0, 0.0, 0.0)] * 19)",
                  "invalid parameter: joint_command joints[0].position must be finite (no NaN/Infinity), got NaN"),
    "frame_inf": ("JointCommandFrame(1, [JointCommand(0.0, 0.0, 0.0)] * 19 + [JointCommand(0.0, float('inf'), 0.0)])",
                  "invalid parameter: joint_command joints[19].velocity must be finite (no NaN/Infinity), got inf"),
    # 1e39 is beyond f32: it arrives as inf.
    "frame_f32_overflow": ("JointCommandFrame(1, [JointCommand(0.0, 0.0, 0.0)] * 5 + [JointCommand(0.0, 0.0, -1e39)] * 15)",
                           "invalid parameter: joint_command joints[5].effort must be finite (no NaN/Infinity), got -inf"),
    "effort_negative": ("EffortLimitVec([-5.0] * 20)",
                        "invalid parameter: effort_limit[0] must be a non-negative finite value, got -5"),
    "effort_nan": ("EffortLimitVec([1.0] * 3 + [float('nan')] * 17)",
                   "invalid parameter: effort_limit[3] must be a non-negative finite value, got NaN"),
    "mit_nan": ("MitParams([MitParam(float('nan'), -1.0)] * 20)", FINITE_MIT),
    "joint_effort": ("-3.0", "invalid parameter: effort_limit must be a non-negative finite value, got -3"),
    # One entry per joint in the hand's resources (other resources may carry other lengths).
    "effort_short": ("EffortLimitVec([1.0] * 19)", "invalid parameter: effort_limit expects 20 joints (flat-20), got 19"),
    "effort_empty": ("EffortLimitVec([])", "invalid parameter: effort_limit expects 20 joints (flat-20), got 0"),
    "mit_long": ("MitParams([MitParam(1.0, 0.1)] * 21)", "invalid parameter: mit_params expects 20 joints (flat-20), got 21"),
    "mit_short": ("MitParams([MitParam(1.0, 0.1)] * 19)", "invalid parameter: mit_params expects 20 joints (flat-20), got 19"),
    # One joint's forms: the rules of the whole-hand ones.
    "mit_one_nan": ("MitParam(float('nan'), 0.1)", FINITE_MIT),
    "mit_one_inf": ("MitParam(-5.0, float('inf'))", FINITE_MIT),
    "mit_one_negative": ("MitParam(-1.0, 0.1)", "invalid parameter: MitParam fields (kp, kd) must be non-negative"),
    "command_nan": ("JointCommand(float('nan'), 0.0, 0.0)",
                    "invalid parameter: joint_command position must be finite (no NaN/Infinity), got NaN"),
    "command_inf": ("JointCommand(0.0, 0.0, float('inf'))",
                    "invalid parameter: joint_command effort must be finite (no NaN/Infinity), got inf"),
    "joint_effort_nan": ("float('nan')", "invalid parameter: effort_limit must be a non-negative finite value, got NaN"),
    # An f64 limit that the f32 form could not hold (it would be inf there).
    "joint_effort_f64_huge": ("1e300", "invalid parameter: effort_limit must be a non-negative finite value, got 1e+300"),
    "joint_effort_f64_over_f32": ("10.0 ** 39", "invalid parameter: effort_limit must be a non-negative finite value, got 1e+39"),
}
# One entry per joint: the hand's count; a device of no known class takes other lengths.
COUNTED = {"effort_short", "effort_empty", "mit_long", "mit_short"}
SINGLE = {"mit_one_nan", "mit_one_inf", "mit_one_negative", "command_nan", "command_inf", "joint_effort_nan",
          "joint_effort_f64_huge", "joint_effort_f64_over_f32"}
# road -> (values it carries, code sending `v`). On the hand with single-joint resources the joint
# effort limits are f64: "thumb/S1/effort_limit" and "index/S2/effort_limit" take the f64 row there.
ROADS = {
    "typed": {
        "frame_nan": "h.joint_command().publish().send(list(v.joints))",
        "frame_inf": "h.joint_command().publish().send(list(v.joints))",
        "frame_f32_overflow": "h.joint_command().publish().send(list(v.joints))",
        "effort_negative": "h.effort_limit().set(list(v.joints))",
        "effort_nan": "h.effort_limit().set(list(v.joints))",
        "mit_nan": "h.mit_params().set(list(v.joints))",
        "joint_effort": "h.joint(0).effort_limit().set(v)",
        "effort_short": "h.effort_limit().set(list(v.joints))",
        "mit_long": "h.mit_params().set(list(v.joints))",
        "mit_one_negative": "h.mit_params().set(v)",
        "joint_effort_f64_huge": "h.joint(5).effort_limit().set(v)",
    },
    "generic": {
        "frame_nan": "h.publish('joint_command').send(v)",
        "frame_inf": "h.publish('joint_command').send(v)",
        "frame_f32_overflow": "h.publish('joint_command').send(v)",
        "effort_negative": "h.set('effort_limit', v)",
        "effort_nan": "h.set('effort_limit', v)",
        "mit_nan": "h.set('mit_params', v)",
        "joint_effort": "h.set('thumb/S1/effort_limit', v)",
        "effort_short": "h.set('effort_limit', v)",
        "mit_long": "h.set('mit_params', v)",
        "effort_empty": "h.set('effort_limit', v)",
        "mit_short": "h.device.set('mit_params', v)",
        "mit_one_nan": "h.set('thumb/S1/mit_param', v)",
        "mit_one_inf": "h.set('thumb.S1.mit_param', v)",
        "mit_one_negative": "h.device.set('thumb/S1/mit_param', v)",
        "command_nan": "h.publish('thumb/S1/command').send(v)",
        "command_inf": "h.publish('thumb/S1/command').send(v)",
        "joint_effort_nan": "h.set('index/S2/effort_limit', v)",
        "joint_effort_f64_huge": "h.set('index.S2.effort_limit', v)",
        "joint_effort_f64_over_f32": "h.device.set('index/S2/effort_limit', v)",
    },
    "generic_async": {
        "frame_nan": "asyncio.run(h.publish('joint_command').send_async(v))",
        "command_nan": "asyncio.run(h.publish('thumb/S1/command').send_async(v))",
    },
    "manager": {
        "frame_nan": "SdkManager.instance().publish('hand/joint_command').send(v)",
        "effort_negative": "SdkManager.instance().set('hand.effort_limit', v)",
        "mit_nan": "SdkManager.instance().set('hand.mit_params', v)",
        "joint_effort": "SdkManager.instance().set('hand.thumb/S1/effort_limit', v)",
        "effort_short": "SdkManager.instance().set('hand.effort_limit', v)",
        "mit_long": "SdkManager.instance().set('hand.mit_params', v)",
        "mit_one_inf": "SdkManager.instance().set('hand.thumb/S1/mit_param', v)",
        "command_inf": "SdkManager.instance().publish('hand/thumb/S1/command').send(v)",
        "joint_effort_nan": "SdkManager.instance().set('hand.index.S2.effort_limit', v)",
        "effort_empty": "SdkManager.instance().set('hand.effort_limit', v)",
        "joint_effort_f64_over_f32": "SdkManager.instance().set('hand.index/S2/effort_limit', v)",
    },
}
CASES = [(road, value) for road, codes in ROADS.items() for value in codes]

PLAIN_FN = """
def plain(v, whole=True):
    # A value in the plain types a firmware may declare (those named in PLAIN_TYPES): lists of f32
    # for the whole-hand values and a joint's MIT parameters, an integer for a joint's limit. The
    # typed members (whole=False) take the hand's own values.
    kind = "int" if isinstance(v, float) else type(v).__name__
    if kind not in PLAIN_TYPES or not (whole or kind == "int"):
        return v
    if isinstance(v, float):
        return int(v) if v == v and abs(v) < 2**53 and v == int(v) else v
    if isinstance(v, EffortLimitVec):
        return list(v.joints)
    if isinstance(v, MitParams):
        return [x for p in v.joints for x in (p.kp, p.kd)]
    if isinstance(v, MitParam):
        return [v.kp, v.kd]
    return [x for j in v.joints for x in (j.position, j.velocity, j.effort)]

async def send_async(pub, v):
    return await pub.send_async(v)
"""
PRELUDE = """
        import asyncio
        from kova_sdk import EffortLimitVec, JointCommand, JointCommandFrame, MitParam, MitParams
""" + textwrap.indent(PLAIN_FN, " " * 8)
# A joint's limit declared as an i16 takes integers and integral floats within its range: a NaN is
# no integer, the others no i16.
NO_I16 = {"joint_effort_nan": "TypeError", "joint_effort_f64_huge": "OverflowError",
          "joint_effort_f64_over_f32": "OverflowError"}
# Values the hand takes, by every road: (code, path that receives it); the single-joint ones only
# where the hand has those resources.
SAFE = [
    ("h.effort_limit().set(0.5)", "effort_limit"),
    ("h.mit_params().set((1.0, 0.1))", "mit_params"),
    ("h.joint(0).effort_limit().set(plain(1.0, False))", "thumb/S1/effort_limit"),
    ("h.joint_command().publish().send([JointCommand(0.0, 0.0, 0.0)] * 20)", "joint_command"),
    ("h.set('effort_limit', plain(EffortLimitVec([0.25] * 20)))", "effort_limit"),
    ("h.device.set('mit_params', plain(MitParams([MitParam(2.0, 0.2)] * 20)))", "mit_params"),
    ("h.set('index.S2.effort_limit', plain(2.0))", "index/S2/effort_limit"),
    ("h.publish('joint_command').send(JointCommandFrame(7, [JointCommand(0.5, -0.5, 1e38)] * 20))", "joint_command"),
    ("SdkManager.instance().set('hand.effort_limit', plain(EffortLimitVec([0.0] * 20)))", "effort_limit"),
    ("SdkManager.instance().set('hand.thumb/S1/effort_limit', plain(3.0))", "thumb/S1/effort_limit"),
    ("SdkManager.instance().publish('hand/joint_command').send(JointCommandFrame(8, [JointCommand(0.0, 0.0, 0.0)] * 20))",
     "joint_command"),
]
SAFE_SINGLE = [
    ("h.set('thumb/S1/mit_param', plain(MitParam(1.0, 0.1)))", "thumb/S1/mit_param"),
    ("SdkManager.instance().set('hand.thumb.S1.mit_param', plain(MitParam(0.0, -0.0)))", "thumb/S1/mit_param"),
    ("h.publish('thumb/S1/command').send(JointCommand(1.0, 0.0, 0.0))", "thumb/S1/command"),
    ("asyncio.run(send_async(h.publish('thumb/S1/command'), JointCommand(2.0, 0.0, 0.0)))", "thumb/S1/command"),
]


def case_calls(cases, indent="        "):
    # the typed members take the hand's own values; a joint's limit in the declared number type
    return "".join(f"{indent}v = plain({VALUES[value][0]}, {road != 'typed'})\n"
                   f"{indent}out[{road + ':' + value!r}] = outcome(lambda: {ROADS[road][value]})\n"
                   for road, value in cases)


# hand2_plain: firmware declaring the limits and MIT parameters with plain number types (lists of
# f32, an i16 per joint); the typed members follow what it declares, the checks what the values are for.
@pytest.mark.parametrize("profile", ["hand2", "hand2_single", "hand2_plain"])
def test_unsafe_values_are_refused_on_every_road_before_the_device_sees_them(tmp_path, profile):
    # The plain hand has no single-joint resources: those rows run on the hand that has them.
    single = profile != "hand2"
    cases = [(road, value) for road, value in CASES if single or value not in SINGLE]
    safe = SAFE + (SAFE_SINGLE if single else [])
    with simulator(profile) as hand:
        [got] = run_ok(tmp_path, PRELUDE + f"""
        PLAIN_TYPES = {({"EffortLimitVec", "MitParams", "MitParam", "int"} if profile == "hand2_plain" else set())!r}
        h = connect("{hand.address}", "hand")
        out = {{}}
{case_calls(cases)}
        out["safe"] = [outcome(lambda: eval(code)) for code in {[c for c, _ in safe]!r}]
        emit(out)
        """)
        sets = hand.command(cmd="requests")["writes"]
        deadline = time.monotonic() + 10
        while True:  # samples arrive after the sends return
            streams = hand.command(cmd="streams", data=True)["received"]
            if len(streams) >= sum(p.endswith("command") for _, p in safe) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
    for road, value in cases:
        want = ["raise", "ValueError", VALUES[value][1]]
        if profile == "hand2_plain" and value in NO_I16:
            assert got[f"{road}:{value}"][:2] == ["raise", NO_I16[value]], (road, value)
        else:
            assert got[f"{road}:{value}"] == want, (road, value)
    # Nothing unsafe reached the hand; each safe value did, once, on its resource.
    assert got["safe"] == [["ok", "NoneType", None]] * len(safe)
    reached = sorted([p for p, _ in sets] + [s["path"] for s in streams])
    assert reached == sorted(p for _, p in safe)


# The hand's command resources as a device on the Zenoh network announces them: (path, schema,
# access, a safe value that reaches the device, where the encoding can carry it).
ZENOH_RESOURCES = [
    ("effort_limit", 0x0144, ["set"], "h.set('effort_limit', EffortLimitVec([1.0] * 20))"),
    ("mit_params", 0x0118, ["set"], "h.set('mit_params', MitParams([MitParam(1.0, 0.1)] * 20))"),
    ("joint_command", 0x013B, ["pub"], "h.publish('joint_command').send(JointCommandFrame(1, [JointCommand(0.0, 0.0, 0.0)] * 20))"),
    ("thumb/S1/effort_limit", 0x09, ["set"], "h.set('thumb/S1/effort_limit', 0.5)"),
    ("index/S2/effort_limit", 0x0A, ["set"], "h.set('index/S2/effort_limit', 0.5)"),
    ("thumb/S1/mit_param", 0x0110, ["set"], "h.set('thumb/S1/mit_param', MitParam(1.0, 0.1))"),
    ("thumb/S1/command", 0x013A, ["pub"], "h.publish('thumb/S1/command').send(JointCommand(0.0, 0.0, 0.0))"),
]
# The same resources declared with plain number types: lists of f32 (the joint commands as
# position, velocity and effort of one joint after the other) and an i16 per joint's limit.
ZENOH_PLAIN_RESOURCES = [
    ("effort_limit", 0x14, ["set"], "h.set('effort_limit', [1.0] * 20)"),
    ("mit_params", 0x14, ["set"], "h.set('mit_params', [1.0, 0.1] * 20)"),
    ("joint_command", 0x14, ["pub"], "h.publish('joint_command').send([0.0] * 60)"),
    ("thumb/S1/effort_limit", 0x06, ["set"], "h.set('thumb/S1/effort_limit', 1)"),
    ("index/S2/effort_limit", 0x06, ["set"], "h.set('index/S2/effort_limit', 2)"),
    ("thumb/S1/mit_param", 0x14, ["set"], "h.set('thumb/S1/mit_param', [1.0, 0.1])"),
    ("thumb/S1/command", 0x13A, ["pub"], "h.publish('thumb/S1/command').send(JointCommand(0.0, 0.0, 0.0))"),
]
# Plain Python values, (code, outcome): every encoding takes its message's plain forms (an object
# of its fields, a list of them, a one-list message's items alone) and checks them, refusing with
# the check's text.
READ = "'{}' object cannot be read as '{}': {}"
NEGATIVE_EFFORT = ["raise", "ValueError", VALUES["effort_negative"][1]]
PLAIN = {
    "plain_joint_effort": ("h.set('thumb/S1/effort_limit', -3.0)", ["raise", "ValueError", VALUES["joint_effort"][1]]),
    "plain_joint_effort_nan": ("h.set('thumb/S1/effort_limit', float('nan'))",
                               ["raise", "ValueError", VALUES["joint_effort_nan"][1]]),
    "plain_effort_list": ("h.set('effort_limit', [-5.0] * 20)", NEGATIVE_EFFORT),
    "plain_effort_dict": ("h.set('effort_limit', {'joints': [-5.0] * 20})", NEGATIVE_EFFORT),
    "plain_effort_dict_nan": ("h.set('effort_limit', {'joints': [float('nan')] * 20})",
                              ["raise", "ValueError", "invalid parameter: effort_limit[0] must be a non-negative finite value, got NaN"]),
    # (a device of no known class takes this one: its joint count is its own)
    "plain_effort_dict_long": ("h.set('effort_limit', {'joints': [0.5] * 1000})",
                               ["raise", "ValueError", "invalid parameter: effort_limit expects 20 joints (flat-20), got 1000"]),
    "plain_effort_dict_extra_key": ("h.set('effort_limit', {'joints': [0.5] * 20, 'x': 1})",
                                    ["raise", "TypeError", READ.format("dict", "EffortLimitVec", "EffortLimitVec.__new__() "
                                                                       "got an unexpected keyword argument 'x'")]),
    # a value a member cannot hold: the member and what it got are named
    "plain_effort_dict_none": ("h.set('effort_limit', {'joints': [None] * 20})",
                               ["raise", "TypeError", READ.format("dict", "EffortLimitVec",
                                                                  "argument 'joints': must be real number, not NoneType")]),
    "plain_mit_dict_none": ("h.set('mit_params', {'joints': [{'kp': None, 'kd': 0.1}] * 20})",
                            ["raise", "TypeError", READ.format("dict", "MitParams", "argument 'joints': argument 'kp': "
                                                                                    "must be real number, not NoneType")]),
    "plain_command_none": ("h.publish('thumb/S1/command').send({'position': None, 'velocity': 0.0, 'effort': 0.0})",
                           ["raise", "TypeError", READ.format("dict", "JointCommand",
                                                              "argument 'position': must be real number, not NoneType")]),
    "plain_mit_manager": ("SdkManager.instance().set('hand.mit_params', {'joints': [{'kp': -1.0, 'kd': 0.1}] * 20})",
                          ["raise", "ValueError", "invalid parameter: MitParam fields (kp, kd) must be non-negative"]),
    "plain_mit_pairs": ("h.set('mit_params', [(1.0, 0.1)] * 19 + [(1.0, float('inf'))])",
                        ["raise", "ValueError", "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"]),
    "plain_frame": ("h.publish('joint_command').send({'seq': 1, 'joints': [{'position': 0.0, 'velocity': 0.0, "
                    "'effort': -1.0}] * 19 + [{'position': 0.0, 'velocity': float('nan'), 'effort': 0.0}]})",
                    ["raise", "ValueError", "invalid parameter: joint_command joints[19].velocity must be finite "
                                            "(no NaN/Infinity), got NaN"]),
    "plain_command_async": ("asyncio.run(send_async(h.publish('thumb/S1/command'), {'position': 1e39, 'velocity': 0.0, "
                            "'effort': 0.0}))", ["raise", "ValueError", "invalid parameter: joint_command position must be "
                                                                        "finite (no NaN/Infinity), got inf"]),
}
# Valid plain forms, by set, publish, send_async and the manager: they reach the resource in every
# encoding that carries its type.
JSON_SAFE = [
    ("effort_limit", "h.set('effort_limit', {'joints': [0.5] * 20})"),
    ("joint_command", "h.publish('joint_command').send({'seq': 3, 'joints': [{'position': 0.0, 'velocity': 0.0, "
                      "'effort': 0.0}] * 20})"),
    ("thumb/S1/command", "asyncio.run(send_async(h.publish('thumb/S1/command'), {'position': 1.0, 'velocity': 0.0, "
                         "'effort': -1.0}))"),
    ("thumb/S1/mit_param", "SdkManager.instance().set('hand.thumb/S1/mit_param', {'kp': 1.0, 'kd': 0.1})"),
    ("mit_params", "SdkManager.instance().set('hand.mit_params', [[[1.0, 0.1]] * 20])"),  # a list of its fields
    ("mit_params", "h.set('mit_params', [(1.0, 0.1)] * 20)"),  # its items alone
    ("effort_limit", "h.set('effort_limit', (0.5,) * 20)"),
    ("thumb/S1/mit_param", "h.set('thumb/S1/mit_param', [1.0, 0.1])"),
]
ZENOH_CHILD = """
from kova_sdk import EffortLimitVec, JointCommand, JointCommandFrame, MitParam, MitParams
DEVICE = {"sn": "ZHAND.1", "listen": ["tcp/127.0.0.1:7447"], "multicast": True, "device_id": %(device_id)d,
          "resources": [{"path": p, "schema_id": s, "encoding": %(encoding)r, "access": a}
                        for p, s, a, _ in %(resources)r]}
PLAIN_TYPES = %(plain)r
""" + PLAIN_FN, """
h = connect_zenoh("ZHAND.1", "hand")
out = {"class": type(h).__name__}
%(calls)s
before = tell(cmd="log")
# The safe values last: what they carry shows the road reaches the device.
safe = [code for *_, code in %(resources)r] + [code for _, code in %(json_safe)r]
out["safe"] = [outcome(lambda: eval(code)) for code in safe]
want = [p for p, *_ in %(resources)r] + [p for p, _ in %(json_safe)r] + %(typed_samples)r
end = time.monotonic() + 15
while time.monotonic() < end:
    log = tell(cmd="log")
    reached = [p for group in ("sets", "samples") for p, v in log[group].items() for _ in v]
    reached += [r[0] for r in log["refused"]]
    if %(encoding)r == "le_bytes" or all(reached.count(p) >= want.count(p) for p in want):
        break
    time.sleep(0.05)
emit({"out": out, "before": before, "after": log})
quit_device()
"""


# A hand's resources announced by a device of no known class get their types' own checks there,
# at any length (the typed members do not exist there; the hand's joint count is the hand's).
@pytest.mark.parametrize("encoding,device_id,plain", [("postcard", 2, False), ("le_bytes", 2, False), ("json", 2, False),
                                                      ("json", 2, True), ("postcard", 0x2A, False), ("json", 0x2A, False)],
                         ids=["postcard", "le_bytes", "json", "json-plain_types", "postcard-plain_device",
                              "json-plain_device"])
def test_unsafe_values_are_refused_in_every_encoding_over_zenoh(tmp_path, network_namespace, encoding, device_id, plain):
    pytest.importorskip("zenoh")
    hand = device_id == 2
    resources = ZENOH_PLAIN_RESOURCES if plain else ZENOH_RESOURCES
    cases = [(road, value) for road, value in CASES if hand or road != "typed"]
    plain_rows = {} if plain else PLAIN
    calls = case_calls(cases, indent="") + "".join(f"out[{k!r}] = outcome(lambda: {row[0]})\n" for k, row in plain_rows.items())
    if not hand:
        calls = calls.replace("h.device.", "h.")  # it is the device itself
    typed = hand and encoding == "json"
    if typed:
        # The typed members write in the types the hand declares (an f64 joint limit here, or the plain ones).
        calls += "out['typed joint'] = outcome(lambda: h.joint(5).effort_limit().set(plain(7.0, False)))\n"
        calls += "out['typed frame'] = outcome(lambda: h.joint_command().publish().send([JointCommand(0.5, 0.0, 0.0)] * 20))\n"
    json_safe = JSON_SAFE if encoding != "le_bytes" and not plain else []
    params = {"encoding": encoding, "resources": resources, "calls": calls, "device_id": device_id,
              "plain": {"EffortLimitVec", "MitParams", "MitParam", "int", "JointCommandFrame"} if plain else set(),
              "json_safe": json_safe, "typed_samples": ["joint_command"] if typed else []}
    code = ZENOH_CHILD[0] % params + START + ZENOH_CHILD[1] % params
    r, results = run_child(tmp_path, code, timeout=240, prefix=("unshare", "-n", "--"))
    assert r.returncode == 0 and results, r.stderr[-4000:]
    [res] = results
    got, before, after = res["out"], res["before"], res["after"]
    assert got.pop("class") == ("VedoZuvi2" if hand else "KovaDevice")
    # On a device of no known class the counts are its own: these reach it.
    reaching = {} if hand else {value for _, value in cases if value in COUNTED}
    for road, value in cases:
        outcome = got.pop(f"{road}:{value}")
        if value in reaching:
            assert outcome[0] == "ok", (road, value)
        elif plain and value in NO_I16:
            assert outcome[:2] == ["raise", NO_I16[value]], (road, value)
        else:
            assert outcome == ["raise", "ValueError", VALUES[value][1]], (road, value)
    for k, (_, want) in plain_rows.items():
        if k == "plain_effort_dict_long" and not hand:
            want = ["ok", "NoneType", None]
        assert got.pop(k) == want, k
    if typed:
        assert got.pop("typed joint") == ["ok", "NoneType", None]
        assert got.pop("typed frame") == ["ok", "NoneType", None]
    safe = got.pop("safe")
    assert got == {}
    reached = sorted({*after["sets"], *after["samples"], *(r[0] for r in after["refused"])})
    if encoding == "le_bytes":
        # No message type and no float has a raw form: the safe values are not encoded either.
        assert before == {"sets": {}, "samples": {}, "refused": []}
        assert safe == [["raise", "KovaException", "Serialization error"]] * len(resources)
        assert reached == []
        return
    # Nothing of the unsafe values reached the device, in any form; what the typed members and a
    # device of no known class take did.
    if typed:
        assert before["sets"].pop("index/S2/effort_limit") == [(b"7" if plain else b"7.0").hex()]
        before["samples"].pop("joint_command", None)  # (a sample may arrive after the send returns)
        frames = [json.loads(bytes.fromhex(f)) for f in after["samples"]["joint_command"]]
        joints = [0.5, 0.0, 0.0] * 20
        assert (joints if plain else {"seq": 0, "joints": [dict(zip(("position", "velocity", "effort"), joints))] * 20}) in frames
    if reaching:
        per_path = Counter("effort_limit" if v.startswith("effort") else "mit_params" for _, v in cases if v in reaching)
        per_path["effort_limit"] += 1  # the thousand limits in a dict
        took = Counter({p: len(v) for p, v in before["sets"].items()})
        before["sets"] = {}
        assert took == per_path
    assert before == {"sets": {}, "samples": {}, "refused": []}
    # The safe values reach the device: the road is open, the checks closed it to the others.
    assert reached == sorted(p for p, *_ in resources)
    assert safe == [["ok", "NoneType", None]] * (len(resources) + len(json_safe))
    assert after["refused"] == []
    counts = Counter({p: len(v) for p, v in {**after["sets"], **after["samples"]}.items()})
    for path, _ in json_safe:
        assert counts[path] - Counter(before["sets"]).get(path, 0) >= 2, path  # beside the value object's


def test_missing_device_resources_fail_and_write_nothing(tmp_path):
    with simulator("hand2_bare") as hand:
        [got] = run_ok(tmp_path, """
            from kova_sdk import MitParam
            """ + f"""
            h = connect("{hand.address}", "hand")
            out = [outcome(lambda: h.effort_limit().set(1.5)), outcome(h.effort_limit().get),
                   outcome(lambda: h.mit_params().set(MitParam(5.0, 0.1))), outcome(lambda: repr(h.mit_params().get())),
                   outcome(lambda: h.joint(0).effort_limit().set(2.0)), outcome(h.joint(0).effort_limit().get)]
            emit(out)
            """)
        writes = hand.command(cmd="requests")["writes"]
    missing = lambda p: ["raise", "RuntimeError", f"sdk error: Path not found: {p}"]  # noqa: E731
    assert got == [missing("effort_limit")] * 2 + [missing("mit_params")] * 2 + [missing("thumb/S1/effort_limit")] * 2
    assert writes == []
    assert not [p for p in pathlib.Path(tmp_path).rglob("*.toml")]


def test_every_member_after_disconnect_says_device_disconnected(tmp_path):
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            h = connect("{hand.address}", "hand")
            effort, joint = h.effort_limit(), h.joint(0)
            h.disconnect()
            emit([outcome(f) for f in (h.enable, lambda: h.disable([1] * 20), h.emergency_stop, effort.get,
                                       lambda: effort.set(1.0), joint.enable, joint.effort_limit().get,
                                       h.mit_params().get, lambda: h.joint_command().publish())])
            """)
    assert got == [["raise", "RuntimeError", "sdk error: Device disconnected"]] * 9


# The hand's device-level settings by every generic road: (code, the path the error names). A
# path under a node names its '/' spelling, whichever spelling the caller used.
GENERIC_ROADS = {
    "set": ("h.set('effort_limit', 0.5)", "effort_limit"),
    "set list": ("h.set('effort_limit', [0.5] * 20)", "effort_limit"),
    "set nan": ("h.set('effort_limit', float('nan'))", "effort_limit"),
    "set mit": ("h.set('mit_params', [[5.0, 0.1]] * 20)", "mit_params"),
    "KovaDevice set": ("h.device.set('effort_limit', 0.5)", "effort_limit"),
    "manager set": ("SdkManager.instance().set('hand.effort_limit', 0.5)", "effort_limit"),
    "manager set mit": ("SdkManager.instance().set('hand.mit_params', 1.0)", "mit_params"),
    # A joint's path written with dots is the same device path.
    "set dotted joint": ("h.set('thumb.S1.effort_limit', 0.5)", "thumb/S1/effort_limit"),
    "set slashed joint": ("h.set('thumb/S1/effort_limit', 0.5)", "thumb/S1/effort_limit"),
    "set dotted joint nan": ("h.set('thumb.S1.effort_limit', float('nan'))", "thumb/S1/effort_limit"),
    "KovaDevice set dotted joint": ("h.device.set('index.S2.effort_limit', -5.0)", "index/S2/effort_limit"),
    "manager set dotted joint": ("SdkManager.instance().set('hand.ring.S3.effort_limit', 0.5)", "ring/S3/effort_limit"),
    "get dotted joint": ("h.get('index.S2.effort_limit')", "index/S2/effort_limit"),
    # Spellings of the hand's paths that name no resource it has: no parameter either (a key whose
    # first segment names nothing on the hand is one: test_param_keys.py).
    "set joint beyond the finger": ("h.set('thumb.S5.effort_limit', float('nan'))", "thumb/S5/effort_limit"),
    "set capitalised finger": ("h.set('Thumb.S1.effort_limit', float('nan'))", "Thumb/S1/effort_limit"),
    "set empty segment": ("h.set('thumb..S1.effort_limit', float('nan'))", "thumb//S1/effort_limit"),
    "set leading space": ("h.set(' thumb.S1.effort_limit', float('nan'))", " thumb/S1/effort_limit"),
    "set under effort_limit": ("h.set('effort_limit.0', float('nan'))", "effort_limit/0"),
    "KovaDevice set under mit_params": ("h.device.set('mit_params.kp', float('nan'))", "mit_params/kp"),
    "manager set under joint_command": ("SdkManager.instance().set('hand.joint_command.seq', 5)", "joint_command/seq"),
    "get under effort_limit": ("h.get('effort_limit.0')", "effort_limit/0"),
    "get": ("h.get('effort_limit')", "effort_limit"),
    "get mit": ("h.get('mit_params')", "mit_params"),
    "KovaDevice get": ("h.device.get('effort_limit')", "effort_limit"),
    "manager get": ("SdkManager.instance().get('hand.mit_params')", "mit_params"),
}


@pytest.mark.parametrize("stored_before", [False, True], ids=["no_file", "file_with_device_paths"])
def test_generic_roads_never_store_or_answer_device_paths_the_hand_lacks(tmp_path, stored_before):
    import tomllib

    params = tmp_path / ".kova" / "sdk" / "params"
    if stored_before:
        # A file written before, holding values under the hand's device paths and one SDK parameter.
        params.mkdir(parents=True)
        (params / "KOVAHAND20000001.toml").write_text("effort_limit = 0.5\nmit_params = 1.0\nkeep = 3\n")
    calls = "".join(f"            out[{name!r}] = outcome(lambda: {code})\n" for name, (code, _) in GENERIC_ROADS.items())
    with simulator("hand2_bare") as hand:
        [got] = run_ok(tmp_path, f"""
            h = connect("{hand.address}", "hand")
            out = {{}}
{calls}
            # The store keeps the SDK's own parameters.
            if {stored_before!r}:
                out["sdk params"] = [h.set('other', 2), h.get('other'), h.get('keep'), h.set('user.gain', 0.5)]
            out["save"] = outcome(h.save_params)
            h.disconnect()  # still the hand's class of paths
            out["set after disconnect"] = outcome(lambda: h.set('effort_limit', 0.5))
            out["get after disconnect"] = outcome(lambda: h.get('mit_params'))
            emit(out)
            """)
        writes = hand.command(cmd="requests")["writes"]
    for name, path in [("set after disconnect", "effort_limit"), ("get after disconnect", "mit_params")]:
        assert got.pop(name) == ["raise", "KovaException", f"Path not found: {path}"], name
    for name, (_, path) in GENERIC_ROADS.items():
        text = f"Resource not found on device: '{path}'" if "/" in path else f"Path not found: {path}"
        assert got[name] == ["raise", "KovaException", text], name
    assert got["save"] == ["ok", "NoneType", None]
    assert writes == []
    if stored_before:
        assert got["sdk params"] == [None, 2, 3, None]
        saved = tomllib.loads((params / "KOVAHAND20000001.toml").read_text())
        saved.pop("meta")
        assert saved == {"effort_limit": 0.5, "mit_params": 1.0, "keep": 3, "other": 2, "user": {"gain": 0.5}}
    else:
        assert not [p for p in pathlib.Path(tmp_path).rglob("*.toml")]


def test_publishers_and_host_computed_streams_after_disconnect_say_device_disconnected(tmp_path):
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            from kova_sdk import JointCommand, JointCommandFrame
            h = connect("{hand.address}", "hand")
            zero = [JointCommand(0.0, 0.0, 0.0)] * 20
            frame = JointCommandFrame(1, zero)
            typed, generic = h.joint_command().publish(), h.publish('joint_command')
            manager = SdkManager.instance().publish('hand/joint_command')

            async def send_async(pub, value):
                return await pub.send_async(value)
            live = [outcome(lambda: typed.send(zero)), outcome(lambda: generic.send(frame))]
            h.disconnect()
            out = {{"live": live,
                   "typed": outcome(lambda: typed.send(zero)),
                   "generic": outcome(lambda: generic.send(frame)),
                   "generic async": outcome(lambda: asyncio.run(send_async(generic, frame))),
                   "manager": outcome(lambda: manager.send(frame)),
                   "joint_states": outcome(lambda: h.subscribe('joint_states')),
                   "joint_diagnostics": outcome(lambda: h.subscribe('/joint_diagnostics')),
                   "accessor": outcome(lambda: h.joint_states().subscribe()),
                   "accessor callback": outcome(lambda: h.joint_diagnostics().subscribe_with_callback(print)),
                   "device stream": outcome(lambda: h.subscribe('imu'))}}
            emit(out)
            """, env={"KOVA_LOG": "warn"})
        received = hand.command(cmd="streams")["received"]
    assert got.pop("live") == [["ok", "NoneType", None]] * 2
    assert got.pop("typed") == ["raise", "RuntimeError", "sdk error: Device disconnected"]
    assert got == {k: ["raise", "KovaException", "Device disconnected"] for k in got}
    assert len(received) == 2  # the two sends before the disconnect


def test_joint_command_frame_of_the_wrong_length_names_the_count(tmp_path):
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            from kova_sdk import JointCommand, JointCommandFrame
            h = connect("{hand.address}", "hand")
            pub = h.publish('joint_command')
            out = {{n: outcome(lambda: pub.send(JointCommandFrame(1, [JointCommand(0.0, 0.0, 0.0)] * n)))
                   for n in (0, 19, 21, 1000)}}
            emit(out)
            """)
        received = hand.command(cmd="streams")["received"]
    assert got == {str(n): ["raise", "ValueError", f"invalid parameter: joint_command expects 20 joints (flat-20), got {n}"]
                   for n in (0, 19, 21, 1000)}
    assert received == []


# A device of no known class with six joints: its own values go back to it, of its own length, in
# the hand's message types and wherever it keeps them; its types' rules still hold.
SIX = {"effort_limit": [0.5, 1.0, 1.5, 2.0, 2.5, 3.0], "gripper/effort_limit": [0.5, 1.0, 1.5, 2.0, 2.5, 3.0],
       "limits": [0.5, 1.0, 1.5, 2.0, 2.5, 3.0]}
SIX_MIT = [{"kp": 1.0 + k, "kd": [0.0, 0.1, 0.2, 0.3, 0.4, 0.5][k]} for k in range(6)]
NO_CLASS_CALLS = """
out = {"class": type(g).__name__}
for p in ["effort_limit", "gripper/effort_limit", "gripper.mit_params", "limits"]:
    out[p] = outcome(lambda: g.set(p, g.get(p)))
out["manager"] = outcome(lambda: SdkManager.instance().set("grip.gripper/effort_limit", EffortLimitVec([0.0] * 20)))
out["negative"] = outcome(lambda: g.set("gripper/effort_limit", EffortLimitVec([1.0] * 5 + [-1.0])))
out["nan MIT"] = outcome(lambda: g.set("gripper/mit_params", MitParams([MitParam(float("nan"), 0.1)] * 6)))
"""


def check_no_class(got):
    assert got.pop("class") == "KovaDevice"
    assert got.pop("negative") == ["raise", "ValueError",
                                   "invalid parameter: effort_limit[5] must be a non-negative finite value, got -1"]
    assert got.pop("nan MIT") == ["raise", "ValueError", "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"]
    assert got == {k: ["ok", "NoneType", None] for k in got}


def test_device_of_no_known_class_takes_its_own_joint_count(tmp_path):
    with simulator("gripper") as grip:
        [got] = run_ok(tmp_path, """
            from kova_sdk import EffortLimitVec, MitParam, MitParams
            """ + f"""
            g = connect("{grip.address}", "grip")
            """ + textwrap.indent(NO_CLASS_CALLS, " " * 12) + """
            emit(out)
            """)
        writes = grip.command(cmd="requests")["writes"]
    check_no_class(got)
    p32 = lambda xs: bytes([len(xs)]) + b"".join(struct.pack("<f", x) for x in xs)  # noqa: E731
    mit = bytes([6]) + b"".join(struct.pack("<ff", m["kp"], m["kd"]) for m in SIX_MIT)
    # Byte for byte what the device gave, then the manager's twenty limits.
    assert writes == [["effort_limit", p32(SIX["effort_limit"]).hex()], ["gripper/effort_limit", p32(SIX["limits"]).hex()],
                      ["gripper/mit_params", mit.hex()], ["limits", p32(SIX["limits"]).hex()],
                      ["gripper/effort_limit", p32([0.0] * 20).hex()]]


def test_device_of_no_known_class_takes_its_own_joint_count_over_zenoh(tmp_path, network_namespace):
    pytest.importorskip("zenoh")
    values = {p: json.dumps({"joints": v}) for p, v in SIX.items()}
    values["gripper/mit_params"] = json.dumps({"joints": SIX_MIT})
    device = {"sn": "ZGRIP.1", "listen": ["tcp/127.0.0.1:7447"], "multicast": True, "device_id": 0x2A,
              "resources": [{"path": p, "schema_id": 0x0118 if p.endswith("mit_params") else 0x0144, "encoding": "json",
                             "access": ["get", "set"], "value": v.encode().hex()} for p, v in values.items()]}
    code = ("from kova_sdk import EffortLimitVec, MitParam, MitParams\n" + f"DEVICE = {device!r}\n" + START
            + 'g = connect_zenoh("ZGRIP.1", "grip")\n' + NO_CLASS_CALLS + 'emit({"out": out, "log": tell(cmd="log")})\nquit_device()\n')
    r, results = run_child(tmp_path, code, timeout=240, prefix=("unshare", "-n", "--"))
    assert r.returncode == 0 and results, r.stderr[-4000:]
    [res] = results
    check_no_class(res["out"])
    sets = {p: [json.loads(bytes.fromhex(x)) for x in v] for p, v in res["log"]["sets"].items()}
    assert sets == {"effort_limit": [{"joints": SIX["effort_limit"]}], "limits": [{"joints": SIX["limits"]}],
                    "gripper/effort_limit": [{"joints": SIX["gripper/effort_limit"]}, {"joints": [0.0] * 20}],
                    "gripper/mit_params": [{"joints": [{"kp": m["kp"], "kd": pytest.approx(m["kd"])} for m in SIX_MIT]}]}
    assert res["log"]["refused"] == []
