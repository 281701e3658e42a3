"""The property of test_command_roads.py, run inside a child interpreter that holds the connected
devices: values of every checked kind (a hand's effort limits, one joint's limit, MIT parameters,
one joint's MIT parameters, joint command frames, one joint's command), valid and hostile, in every
Python form a road takes, go through every road of every device that has the kind. Each road must
give the verdict of the device's reference road (the hand's typed member, or the value class where
the device has none), that verdict must be the documented one, and what reaches the device must
be the value the reference road sends, encoded as the resource declares it.

The expectations are written from the documented rules: the checks (finite, non-negative; 20 joints on a
second-generation hand), f32 narrowing before the checks, and the wire forms (postcard varints and
little-endian floats, JSON)."""
import asyncio
import json
import math
import struct
import time
import warnings
import zlib

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kova_sdk import EffortLimitVec, JointCommand, JointCommandFrame, MitParam, MitParams, SdkManager

F32_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
F32_MIN = struct.unpack("<f", b"\x00\x00\x80\x00")[0]  # smallest normal
F32_DENORM = struct.unpack("<f", b"\x01\x00\x00\x00")[0]
NAN, INF = float("nan"), float("inf")
JOINTS = 20


def f32(x):
    """x as a 32-bit float (round to nearest; beyond the range an infinity), as a Python float
    (an int or a bool through the double it converts to, as the interpreter converts it)."""
    with np.errstate(over="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return float(np.float32(x))


# -- values ---------------------------------------------------------------------------------------
# A bool is a number wherever the typed members take one (the interpreter's float and integer
# conversions); an int of any size within a double's range is narrowed like a float, so beyond
# f32's range it is an infinity and refused. None is no number: no road can read it.
SAFE = st.one_of(st.sampled_from([0.0, -0.0, 1.5, 2.0, F32_MIN, F32_DENORM, 5e-324, F32_MAX, 3.4028235e38]),
                 st.floats(min_value=0.0, max_value=F32_MAX),
                 st.sampled_from([True, False, 0, 3, 2**63 - 1, 2**63, 2**64, 2**64 + 1, 2**100]))
HOSTILE = st.sampled_from([NAN, INF, -INF, -1.0, -5.0, -F32_DENORM, -F32_MAX, 1e39, 3.5e38, 1e300, -1e300,
                           2**128, 2**200, -1, -2**64, None])
ANY_FINITE = st.one_of(SAFE, st.floats(min_value=-F32_MAX, max_value=F32_MAX), st.sampled_from([-2**64, -7]))


@st.composite
def numbers(draw, n, safe=SAFE, bad=HOSTILE):
    """n numbers: mostly acceptable, sometimes one or two hostile ones at drawn places."""
    xs = draw(st.lists(safe, min_size=n, max_size=n))
    for _ in range(draw(st.sampled_from([0, 0, 1, 2]))):
        if n:
            xs[draw(st.integers(0, n - 1))] = draw(bad)
    return xs


COUNTS = st.sampled_from([JOINTS] * 6 + [0, 1, 6, 19, 21])


@st.composite
def values(draw, kind):
    if kind == "limits":  # fill: one value for every joint, which the typed member also takes alone
        if draw(st.booleans()):
            return {"xs": [draw(st.one_of(SAFE, HOSTILE))] * JOINTS, "fill": True}
        xs = draw(numbers(draw(COUNTS)))
        # now and then as the one row of a 2-D array: a list of one item, which is no number
        return {"xs": xs, "fill": False, "row": len(xs) != 1 and draw(st.integers(0, 5)) == 0}
    if kind == "limit":
        return {"x": draw(st.one_of(SAFE, HOSTILE, st.integers(-40000, 40000),
                                    st.sampled_from([0, -1, -5, 2, 32767, 32768, -32768, True])))}
    if kind == "mit":
        if draw(st.booleans()):
            return {"pairs": [tuple(draw(numbers(2)))] * JOINTS, "fill": True}
        n = draw(COUNTS)
        return {"pairs": list(zip(draw(numbers(n)), draw(numbers(n)))), "fill": False}
    if kind == "mit1":
        return {"pair": tuple(draw(numbers(2)))}
    if kind == "frame":
        n = draw(COUNTS)
        flat = draw(numbers(3 * n, safe=ANY_FINITE, bad=st.sampled_from([NAN, INF, -INF, 1e39, -1e300, 2**128, None])))
        return {"seq": draw(st.integers(0, 2**32 - 1)), "joints": [tuple(flat[3 * k:3 * k + 3]) for k in range(n)]}
    if kind == "command":
        return {"joint": tuple(draw(numbers(3, safe=ANY_FINITE, bad=st.sampled_from([NAN, -INF, 1e39, None]))))}
    if kind == "targets":  # the first-generation hand's: f64 positions, optional velocities
        n = draw(COUNTS)
        moderate = st.floats(min_value=-3.0, max_value=3.0)
        bad = st.sampled_from([NAN, INF, -INF])
        return {"seq": draw(st.integers(0, 2**32 - 1)), "position": draw(numbers(n, safe=moderate, bad=bad)),
                "velocity": draw(st.one_of(st.just([]), numbers(n, safe=moderate, bad=bad)))}
    raise ValueError(kind)


# -- Python forms ---------------------------------------------------------------------------------
LIST_FORMS = ["list", "tuple", "np32", "np64", "ints"]
NUMBER_FORMS = ["float", "int", "np32", "np64", "npint", "np0d"]


def integral(x):
    """x has an integer form that keeps it (not -0.0, whose sign an integer loses)."""
    if x is None:
        return False
    if isinstance(x, int):
        return True
    return math.isfinite(x) and x == int(x) and abs(x) < 2**53 and not (x == 0 and math.copysign(1.0, x) < 0)


def number_form(x, form):
    """x in a Python form; forms that cannot hold it exactly fall back to the plain number."""
    if x is None:
        return x
    with np.errstate(over="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if form == "int" and integral(x):
            return int(x)
        if form == "npint" and integral(x) and abs(x) < 2**63:
            return np.int64(int(x))
        if form == "np32" and not isinstance(x, int):
            return np.float32(x)
        if form == "np64":
            return np.float64(x)
        if form == "np0d" and not isinstance(x, int):  # a 0-d array: one number
            return np.array(x, dtype=np.float64)
        return x


def list_form(xs, form):
    """xs in a Python form; "row": as the one row of a 2-D array."""
    unreadable = any(x is None for x in xs)
    with np.errstate(over="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if form == "row":
            return np.array([list(xs)], dtype=object if unreadable else np.float64)
        if form == "tuple":
            return tuple(xs)
        if unreadable:  # a numeric array would make None a NaN
            return list(xs)
        if form == "np32":
            return np.array(xs, dtype=np.float32)
        if form == "np64":
            return np.array(xs, dtype=np.float64)
        if form == "ints" and all(integral(x) for x in xs):
            return [int(x) for x in xs]
        return list(xs)


def form_value(v):
    """What a number becomes on its way to the device: the form's own value."""
    return float(v) if isinstance(v, (np.floating, float)) else v


# -- the documented verdicts and wire forms --------------------------------------------------------
OK = ("ok", None)
UNREAD = ("TypeError", None)  # a value no road can read as its type: refused before any check


def unreadable(xs):
    return any(x is None for x in xs)


def limits_verdict(xs, hand, row=False):
    if row or unreadable(xs):
        return UNREAD
    if hand and len(xs) != JOINTS:
        return ("ValueError", f"invalid parameter: effort_limit expects 20 joints (flat-20), got {len(xs)}")
    for i, x in enumerate(xs):
        y = f32(x)
        if not math.isfinite(y) or y < 0:
            return ("ValueError", f"invalid parameter: effort_limit[{i}] must be a non-negative finite value, got ")
    return OK


def limit_verdict(x, declared):
    if x is None:
        return UNREAD
    if declared == "i16":  # an integer type takes integers and integral floats (-0.0 is 0), never rounded
        if not (isinstance(x, int) or math.isfinite(x) and float(x).is_integer()):
            return ("TypeError", None)
        if not -32768 <= int(x) <= 32767:
            return ("OverflowError", None)
        x = int(x)
    y = float(x) if declared == "f64" else f32(x)
    if not math.isfinite(y) or y < 0 or not math.isfinite(f32(x)):
        return ("ValueError", "invalid parameter: effort_limit must be a non-negative finite value, got ")
    return OK


def mit_verdict(pairs, hand):
    if unreadable([x for p in pairs for x in p]):
        return UNREAD
    if hand and len(pairs) != JOINTS:
        return ("ValueError", f"invalid parameter: mit_params expects 20 joints (flat-20), got {len(pairs)}")
    for kp, kd in pairs:
        kp, kd = f32(kp), f32(kd)
        if not (math.isfinite(kp) and math.isfinite(kd)):
            return ("ValueError", "invalid parameter: MitParam fields must be finite (no NaN/Infinity)")
        if kp < 0 or kd < 0:
            return ("ValueError", "invalid parameter: MitParam fields (kp, kd) must be non-negative")
    return OK


FIELDS = ("position", "velocity", "effort")


def commands_verdict(joints, whole):
    if unreadable([x for j in joints for x in j]):
        return UNREAD
    if whole and len(joints) != JOINTS:
        return ("ValueError", None)  # the typed member and the generic roads word the count differently
    for k, joint in enumerate(joints):
        for name, x in zip(FIELDS, joint):
            if not math.isfinite(f32(x)):
                where = f"joints[{k}]." if whole else ""
                return ("ValueError",
                        f"invalid parameter: joint_command {where}{name} must be finite (no NaN/Infinity), got ")
    return OK


def uvar(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def p32(x):
    return struct.pack("<f", f32(x))


def postcard_of(kind, declared, v):
    """The postcard bytes the value must reach the device as."""
    if kind == "limits":
        return uvar(len(v)) + b"".join(p32(x) for x in v)
    if kind == "limit":
        if declared == "i16":
            return uvar((int(v) << 1) ^ (int(v) >> 63))
        return struct.pack("<d", float(v)) if declared == "f64" else p32(v)
    if kind == "mit":
        flat = [x for p in v for x in p]
        return uvar(len(flat) if declared == "f32list" else len(v)) + b"".join(p32(x) for x in flat)
    if kind == "mit1":
        return (uvar(2) if declared == "f32list" else b"") + p32(v[0]) + p32(v[1])
    if kind == "frame":  # after the sequence number
        return b"".join(p32(x) for joint in v for x in joint)
    if kind == "command":
        return b"".join(p32(x) for x in v)
    raise ValueError(kind)


def same_f32(got, want):
    return len(got) == len(want) and all(np.float32(a) == np.float32(b) for a, b in zip(got, want))


def json_matches(kind, declared, v, text):
    """Whether a JSON payload holds the value, in the resource's JSON form."""
    assert "NaN" not in text and "Infinity" not in text and "null" not in text, text
    doc = json.loads(text)
    if kind == "limits":
        return same_f32(doc if declared == "f32list" else doc["joints"], v)
    if kind == "limit":
        return doc == int(v) if declared == "i16" else (doc == float(v) if declared == "f64" else same_f32([doc], [v]))
    if kind == "mit":
        flat = [x for p in v for x in p]
        if declared == "f32list":
            return same_f32(doc, flat)
        return same_f32([x for p in doc["joints"] for x in (p["kp"], p["kd"])], flat)
    if kind == "mit1":
        return same_f32(doc if declared == "f32list" else [doc["kp"], doc["kd"]], v)
    if kind == "frame":
        flat = [x for joint in v for x in joint]
        return same_f32(doc if declared == "f32list" else [j[f] for j in doc["joints"] for f in FIELDS], flat)
    if kind == "command":
        return same_f32([doc[f] for f in FIELDS], v)
    raise ValueError(kind)


# -- the roads ------------------------------------------------------------------------------------
def outcome(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - every failure is a verdict here
        return (type(e).__name__, str(e))
    return OK


LOOP = asyncio.new_event_loop()


def send_async(pub, value):
    async def go():
        return await pub.send_async(value)
    return LOOP.run_until_complete(go())


class Target:
    """One connected device: its manager name, object, class, encoding and the resources of each
    kind it has: kind -> [(path, declared type: "own", "f32list", "f32", "f64" or "i16")]; take(path,
    n) gives what reached a resource (on the first-generation hand take() its joint targets now)."""

    def __init__(self, name, h, hand, json_encoding, kinds, take):
        self.name, self.h, self.hand, self.json, self.kinds, self.take = name, h, hand, json_encoding, kinds, take
        self.pubs = {}

    def pub(self, key, make):
        if key not in self.pubs:
            self.pubs[key] = make()
        return self.pubs[key]


def joint_index(path):
    finger, joint = path.split("/")[:2]
    return ["thumb", "index", "middle", "ring", "pinky"].index(finger) * 4 + int(joint[1:]) - 1


def pick(v, forms):
    """One of the forms, chosen by the value (the same one whenever the value is drawn again)."""
    return forms[zlib.crc32(repr(v).encode()) % len(forms)]


def roads(t, kind, path, declared, v, draw):
    """(name, call, whether it is the reference road) for each road of the target that carries the
    kind; each road takes the value in a form drawn for it."""
    m = SdkManager.instance()
    dotted = path.replace("/", ".")
    lform = lambda xs: list_form(xs, "row" if v.get("row") else draw(st.sampled_from(LIST_FORMS)))  # noqa: E731
    # forms that hold the value as it is: no f32 for an f64 or an integer type
    exact = ["float", "int", "np64", "npint", "np0d"]
    forms = {"i16": exact, "f64": exact}.get(declared, NUMBER_FORMS)
    nform = lambda x: number_form(x, draw(st.sampled_from(forms)))  # noqa: E731
    out = []

    def setters(make, plain_form=None):
        # the generic roads of a SET: the device object, its KovaDevice, a dotted spelling, the manager
        calls = [("set", lambda: t.h.set(path, make())), ("manager set", lambda: m.set(f"{t.name}.{path}", make()))]
        if t.hand:
            calls.append(("KovaDevice set", lambda: t.h.device.set(path, make())))
        if "/" in path:
            calls.append(("dotted set", lambda: t.h.set(dotted, make())))
        if plain_form:
            calls += [("set plain form", lambda: t.h.set(path, plain_form())),
                      ("manager set plain form", lambda: m.set(f"{t.name}.{path}", plain_form()))]
        return calls

    def publishers(make, plain_form=None):
        generic = t.pub(("generic", path), lambda: t.h.publish(path))
        manager = t.pub(("manager", path), lambda: m.publish(f"{t.name}/{path}"))
        calls = [("publish", lambda: generic.send(make())), ("publish async", lambda: send_async(generic, make())),
                 ("manager publish", lambda: manager.send(make()))]
        if plain_form:
            calls += [("publish plain form", lambda: generic.send(plain_form())),
                      ("publish async plain form", lambda: send_async(generic, plain_form()))]
        return calls

    if kind == "limits":
        xs = v["xs"]
        own = lambda: EffortLimitVec(lform(xs))  # noqa: E731
        plain = lambda: lform(xs)  # noqa: E731
        if t.hand and path == "effort_limit":
            out.append(("typed", lambda: t.h.effort_limit().set(nform(xs[0]) if v["fill"] else lform(xs)), True))
        else:
            out.append(("value class", lambda: t.h.set(path, own() if declared == "own" else plain()), True))
        # a row goes bare: as a list of the record's members it would hold the joints
        plain_form = plain
        if declared == "own" and not v.get("row"):
            plain_form = pick(v, [lambda: {"joints": lform(xs)}, lambda: [lform(xs)], plain])
        out += [(n, c, False) for n, c in setters(own if declared == "own" else plain, plain_form)]
    elif kind == "limit":
        x = v["x"]
        out.append(("typed", lambda: t.h.joint(joint_index(path)).effort_limit().set(nform(x)), True))
        out += [(n, c, False) for n, c in setters(lambda: nform(x), lambda: nform(x))]
    elif kind == "mit":
        pairs = v["pairs"]
        flat = [x for p in pairs for x in p]
        own = lambda: MitParams([MitParam(*p) for p in pairs])  # noqa: E731
        form = own if declared == "own" else (lambda: lform(flat))
        plain_form = form
        if declared == "own":
            plain_form = pick(v, [lambda: {"joints": [{"kp": nform(a), "kd": nform(b)} for a, b in pairs]},
                                  lambda: [(nform(a), nform(b)) for a, b in pairs],
                                  lambda: [[nform(a), nform(b)] for a, b in pairs]])
        if t.hand:
            typed = ((lambda: (nform(pairs[0][0]), nform(pairs[0][1]))) if v["fill"]
                     else (lambda: [(nform(a), nform(b)) for a, b in pairs]))
            out.append(("typed", lambda: t.h.mit_params().set(typed()), True))
        else:
            out.append(("value class", lambda: t.h.set(path, form()), True))
        out += [(n, c, False) for n, c in setters(form, plain_form)]
    elif kind == "mit1":
        kp, kd = v["pair"]
        form = (lambda: MitParam(kp, kd)) if declared == "own" else (lambda: lform([kp, kd]))
        plain_form = form
        if declared == "own":
            plain_form = pick(v, [lambda: {"kp": nform(kp), "kd": nform(kd)}, lambda: (nform(kp), nform(kd)),
                                  lambda: [nform(kp), nform(kd)]])
        out.append(("value class", lambda: t.h.set(path, form()), True))
        out += [(n, c, False) for n, c in setters(form, plain_form)]
    elif kind == "frame":
        joints = v["joints"]
        cmds = lambda: [JointCommand(*j) for j in joints]  # noqa: E731
        if declared == "own":
            make = lambda: JointCommandFrame(v["seq"], cmds())  # noqa: E731
            plain_form = lambda: {"seq": v["seq"], "joints": [dict(zip(FIELDS, map(nform, j))) for j in joints]}  # noqa: E731
        else:  # position, velocity and effort of one joint after the other
            make = plain_form = lambda: lform([x for j in joints for x in j])  # noqa: E731
        if t.hand:
            typed = t.pub(("typed", path), lambda: t.h.joint_command().publish())
            out.append(("typed", lambda: typed.send(cmds()), True))
        out += [(n, c, not t.hand and n == "publish") for n, c in publishers(make, plain_form)]
    elif kind == "command":
        joint = v["joint"]
        plain_form = pick(v, [lambda: dict(zip(FIELDS, map(nform, joint))), lambda: [nform(x) for x in joint],
                              lambda: tuple(nform(x) for x in joint)])
        out += [(n, c, n == "publish") for n, c in publishers(lambda: JointCommand(*joint), plain_form)]
    return out


def expected(t, kind, declared, v):
    """The documented verdict, and the value that then reaches the device."""
    if kind == "limits":
        return limits_verdict(v["xs"], t.hand, v.get("row")), v["xs"]
    if kind == "limit":
        return limit_verdict(v["x"], declared), v["x"]
    if kind == "mit":
        return mit_verdict(v["pairs"], t.hand), v["pairs"]
    if kind == "mit1":
        return mit_verdict([v["pair"]], False), v["pair"]
    if kind == "frame":
        return commands_verdict(v["joints"], True), v["joints"]
    return commands_verdict([v["joint"]], False), v["joint"]


def same_verdict(got, want):
    """Same outcome; a refusal by a check with the same text (a prefix where the number is left to
    the code's own shortest form)."""
    if got[0] != want[0]:
        return False
    if want[1] is None:
        return True
    return got[1].startswith(want[1]) if want[1].endswith("got ") else got[1] == want[1]


SEEN = set()  # (target, path, reference verdict): both outcomes must have been met on every resource


def targets_verdict(v):
    for name in ("position", "velocity"):
        for i, x in enumerate(v[name]):
            if not math.isfinite(x):
                return ("ValueError", f"{name}[{i}] must be finite (no NaN/Infinity), got ")
    if len(v["position"]) != JOINTS:
        return ("ValueError", None)
    return OK


def check_targets(t, v, draw):
    """The first-generation hand: every road ends at its joint targets (as doubles, unnarrowed)."""
    from kova_sdk import HandJointCommand

    m = SdkManager.instance()
    d = t.h.device  # the first-generation hand's path family
    form = lambda xs: list_form(xs, draw(st.sampled_from(["list", "tuple", "np64"])))  # noqa: E731
    cmd = lambda: HandJointCommand(v["seq"], form(v["position"]), form(v["velocity"]), [])  # noqa: E731
    publisher = t.pub("publisher", lambda: t.h.joint_command_publisher())
    # (name, call, whether its refusal has the typed member's words: the publisher counts first)
    calls = [("typed", lambda: t.h.joint_target_position().set(cmd()), True),
             ("set", lambda: d.set("joint/target_position", cmd()), True),
             ("dotted set", lambda: d.set("joint.target_position", cmd()), True),
             ("manager set", lambda: m.set(f"{t.name}.joint/target_position", cmd()), True),
             ("publisher", lambda: publisher.send(form(v["position"]), form(v["velocity"])), False)]
    want = targets_verdict(v)
    where = f"{t.name} targets {v!r}"
    ref = None
    for name, call, words in calls:
        before = t.take()
        got = outcome(call)
        after = t.take()
        ref = ref or got
        SEEN.add((t.name, "joint/target_position", got[0]))
        assert same_verdict(got, want) or not words and got[0] == want[0], f"{where}: {name} gave {got}, the rules {want}"
        assert got == ref or not words or want[1] is None, f"{where}: {name} gave {got}, the typed member {ref}"
        assert after == (v["position"] if got == OK else before), f"{where}: {name} left the targets at {after}"


def check_example(targets, kind, draw):
    v = draw(values(kind))
    if kind == "targets":
        for t in targets:
            if "targets" in t.kinds:
                check_targets(t, v, draw)
        return
    for t, path, declared in [(t, p, d) for t in targets for p, d in t.kinds.get(kind, [])]:
        want, sent = expected(t, kind, declared, v)
        if kind == "limit" and declared == "i16" and want == OK:
            sent = int(sent)
        where = f"{t.name}:{path} ({declared}) {kind} {v!r}"
        t.take(path)  # anything left by an earlier example that failed (while it is shrunk)
        verdicts = {name: (outcome(call), reference) for name, call, reference in roads(t, kind, path, declared, v, draw)}
        [ref] = [got for got, reference in verdicts.values() if reference]
        SEEN.add((t.name, path, ref[0]))
        assert same_verdict(ref, want), f"{where}: reference road gave {ref}, the rules {want}"
        for name, (got, _) in verdicts.items():
            # the same verdict on every road; a check's refusal in the same words
            same = got == ref if want[1] is not None or want == OK else got[0] == ref[0]
            assert same, f"{where}: {name} gave {got}, the reference road {ref}"
        accepted = sum(got == OK for got, _ in verdicts.values())
        payloads = t.take(path, accepted)
        assert len(payloads) == accepted, f"{where}: {accepted} roads took the value, the device got {len(payloads)}"
        for p in payloads:
            if t.json:
                assert json_matches(kind, declared, sent, p.decode()), f"{where}: the device got {p!r}"
            else:
                body = p
                if kind == "frame":  # the sequence number first: the typed member counts its own
                    body = p[len(p) - 12 * JOINTS:]
                assert body == postcard_of(kind, declared, sent), f"{where}: the device got {p.hex()}"


def each_kind(kinds, max_examples, check):
    """check(kind, draw) as a property of its own for each kind, max_examples drawn examples each
    (the same ones every run)."""
    for kind in sorted(kinds):
        @settings(max_examples=max_examples, derandomize=True, deadline=None, database=None,
                  suppress_health_check=list(HealthCheck))
        @given(st.data())
        def prop(data):
            check(kind, data.draw)

        prop()


def run(targets, max_examples):
    """Runs the property over the targets, max_examples values of each kind; gives the verdicts met
    per resource."""
    each_kind({k for t in targets for k in t.kinds}, max_examples, lambda kind, draw: check_example(targets, kind, draw))
    for t in targets:
        for path, _ in [r for rows in t.kinds.values() for r in rows]:
            met = {v for n, p, v in SEEN if (n, p) == (t.name, path)}
            assert {"ok", "ValueError"} <= met, f"{t.name}:{path}: only {met} drawn"
    time.sleep(0.5)  # a late sample of a refused value would come now
    for t in targets:
        for kind, rows in t.kinds.items():
            for path, _ in rows if kind != "targets" else []:
                assert t.take(path) == [], f"{t.name}:{path} got something no road sent"
    return sorted(SEEN)


# -- what the devices received --------------------------------------------------------------------
def control(port, **cmd):
    import socket

    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((json.dumps(cmd) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            buf += chunk
    return json.loads(buf)


def waiting(fetch, wait_s=10.0):
    """take(path, n=None): the payloads that reached `path` since the last take; with n, waits for
    n of them (streams arrive after the send returns). fetch() gives every payload so far by
    (path, group): each group's list only grows at its end (writes and stream samples of one path
    are two groups, counted apart)."""
    seen = {}

    def take(path, n=None):
        end = time.monotonic() + wait_s
        while True:
            groups = {k: v for k, v in fetch().items() if k[0] == path}
            new = [h for k, got in groups.items() for h in got[seen.get(k, 0):]]
            if n is None or len(new) >= n or time.monotonic() > end:
                seen.update({k: len(got) for k, got in groups.items()})
                return [bytes.fromhex(h) for h in new]
            time.sleep(0.01)
    return take


def sim_take(port):
    writes = {}

    def fetch():
        for path, hexed in control(port, cmd="requests", clear=True)["writes"]:
            writes.setdefault((path, "set"), []).append(hexed)
        out = {k: list(v) for k, v in writes.items()}
        for r in control(port, cmd="streams", data=True)["received"]:
            out.setdefault((r["path"], "stream"), []).append(r["data"])
        return out
    return waiting(fetch)


def zenoh_take(tell):
    def fetch():
        log = tell(cmd="log")
        assert log["refused"] == [], log["refused"]  # the device never saw a malformed value
        out = {}
        for group in ("sets", "samples"):
            for path, hexed in log[group].items():
                out.setdefault((path, group), []).extend(hexed)
        return out
    return waiting(fetch)
