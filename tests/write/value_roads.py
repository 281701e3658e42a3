"""The property of test_value_roads.py, run inside a child interpreter that holds the connected
devices: a resource's value in every Python form a user passes (int, integral and other floats,
numpy scalars and arrays, tuples, sequences of one), for every type a resource can be declared
with, goes through every road to it: the hand's typed member, the generic set (dotted too), the
device's KovaDevice, the SDK manager, and on streams publish's send and send_async. Each road must
give the verdict of the rules below for the object it took, and the device must
receive the bytes of the value that object means, in the resource's encoding. Beside it, the value
get() returns is set back on every road of every resource that can be read and written, and the
device receives what it held.

How a resource holds a value (written from the documented rules, not from our C++): a
number or bool type takes the value alone or as the one item of a sequence; an integer type takes
ints, integral floats and numpy scalars within its range and refuses any other float (nothing is
rounded); a float type takes what the interpreter's float conversion takes, f32 narrowed; a list
type takes a sequence (bytes too) of bare values; a message type takes its value object, a dict of
its fields, a list or tuple of them, and a message of one list (EffortLimitVec, MitParams) the
list's items alone, then its type's own checks; a joint's effort limit is one limit whatever type
its firmware declares there (in a list type a list of one), non-negative and finite, and a type
that cannot hold a limit (bool, str) is refused whatever the value. The verdict is the same in
every encoding and on every road, but for what an encoding cannot carry: JSON has no form for a
non-finite float ("Serialization error", where postcard sends its bits), and le_bytes none for
anything but a byte list. The same objects go to the resources of one type in every encoding, and
each verdict is compared across them too."""
import json
import math
import struct
import warnings
from decimal import Decimal

import numpy as np
from hypothesis import strategies as st

import command_roads as cr
from kova_sdk import EffortLimitVec, JointCommand, MitParam, MitParams, SdkManager

INTS = {"u8": (0, 2**8 - 1), "u16": (0, 2**16 - 1), "u32": (0, 2**32 - 1), "u64": (0, 2**64 - 1),
        "i8": (-2**7, 2**7 - 1), "i16": (-2**15, 2**15 - 1), "i32": (-2**31, 2**31 - 1), "i64": (-2**63, 2**63 - 1)}
LIST_OF = {"list_u8": "u8", "list_u16": "u16", "list_i16": "i16", "list_f32": "f32", "own": "f32"}
DTYPE = {"list_u8": "list[u8]", "list_u16": "list[u16]", "list_i16": "list[i16]", "list_f32": "list[f32]"}
OK = cr.OK
F32_MAX, NAN, INF = cr.F32_MAX, cr.NAN, cr.INF
LIMIT = "invalid parameter: effort_limit must be a non-negative finite value, got "
UNENCODED = ("KovaException", "Serialization error")
# Message types: their fields, their value classes, and the kind command_roads knows their checks
# and wire forms by.
RECORDS = {"MitParam": ("kp", "kd"), "JointCommand": ("position", "velocity", "effort"),
           "EffortLimitVec": ("joints",), "MitParams": ("joints",)}
CLASSES = {"MitParam": MitParam, "JointCommand": JointCommand, "EffortLimitVec": EffortLimitVec, "MitParams": MitParams}
KIND = {"MitParam": "mit1", "JointCommand": "command", "EffortLimitVec": "limits", "MitParams": "mit"}
ONE_LIST = ("EffortLimitVec", "MitParams")  # a message of one list: the list's items are a form too


def quiet(fn):
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn()


# -- what an object is as a resource holds it -------------------------------------------------------
class Refusal(Exception):
    def __init__(self, kind, text=None):
        super().__init__(kind)
        self.verdict = (kind, text)


def several(o):
    """A sequence of values (of any count): no text, no 0-d array."""
    return isinstance(o, (list, tuple)) or (isinstance(o, np.ndarray) and o.ndim >= 1)


def bare(o, t):
    """o, one value with no sequence around it, as the element type t."""
    if t == "bool":
        if isinstance(o, np.ndarray) and o.ndim == 0:
            o = o[()]
        if isinstance(o, (bool, np.bool_)):
            return bool(o)
        raise Refusal("TypeError")
    if isinstance(o, (str, bytes, bytearray, memoryview, dict, complex, EffortLimitVec, type(None))) or several(o):
        raise Refusal("TypeError")
    if isinstance(o, np.ndarray):  # 0-d: one number
        o = o[()]
    if t in INTS:
        if isinstance(o, (bool, int, np.integer, np.bool_)):
            v = int(o)
        elif isinstance(o, (float, np.floating)):
            if not math.isfinite(o) or not float(o).is_integer():
                raise Refusal("TypeError")
            v = int(o)
        else:  # Decimal, Fraction: no int, float or numpy scalar
            raise Refusal("TypeError")
        lo, hi = INTS[t]
        if not lo <= v <= hi:
            raise Refusal("OverflowError")
        return v
    try:
        v = float(o)
    except OverflowError:
        raise Refusal("OverflowError") from None
    except (TypeError, ValueError):
        raise Refusal("TypeError") from None
    return cr.f32(v) if t == "f32" else v


def read(o, t, one=False):
    """What a resource of type t holds of o (a refusal raises); `one`: the place holds one value,
    which a list type holds as a list of one."""
    if t in RECORDS:
        return read_record(o, t)
    if t == "str":
        if isinstance(o, str):
            return o
        raise Refusal("TypeError")
    if t in LIST_OF:
        e = LIST_OF[t]
        if t == "own" and isinstance(o, EffortLimitVec):
            return [cr.f32(x) for x in o.joints]
        if t == "own" and isinstance(o, dict):  # its class's constructor reads it
            if set(o) != {"joints"}:
                raise Refusal("TypeError")
            return [bare(x, "f32") for x in o["joints"]]
        if not (several(o) or isinstance(o, (bytes, bytearray, memoryview))):
            if one:
                return [bare(o, e)]
            raise Refusal("TypeError")
        return [bare(x, e) for x in o]
    if several(o) and len(o) == 1:
        o = o[0]
    return bare(o, t)


def member(x):
    """A number field of a message as its class's constructor reads it: a real number (a bool,
    an int within a double's range, a float, a numpy scalar), narrowed to f32."""
    if isinstance(x, (str, bytes, bytearray, memoryview, list, tuple, dict, complex, type(None))) or several(x):
        raise Refusal("TypeError")
    try:
        return cr.f32(float(x))
    except OverflowError:
        raise Refusal("OverflowError") from None
    except (TypeError, ValueError):
        raise Refusal("TypeError") from None


def members(name, fields):
    """A message of its fields (a dict of them by name): its value in command_roads' kind."""
    if name == "EffortLimitVec":
        xs = fields["joints"]
        if not (isinstance(xs, (list, tuple)) or several(xs)):
            raise Refusal("TypeError")
        return [member(x) for x in xs]
    if name == "MitParams":
        xs = fields["joints"]
        if not isinstance(xs, (list, tuple)):
            raise Refusal("TypeError")
        return [read_record(p, "MitParam", items=False) for p in xs]
    return tuple(member(fields[f]) for f in RECORDS[name])


def read_record(o, name, items=True):
    """What a message resource holds of o: its value object; a dict of exactly its fields; a list
    or tuple of them in order; for a message of one list also the list's items (a list or tuple of
    another length than one, a numpy array; of one item, when it is no list of the items)."""
    fields = RECORDS[name]
    if isinstance(o, CLASSES[name]):
        return members(name, {f: getattr(o, f) for f in fields})
    seq = isinstance(o, (list, tuple))
    if items and name in ONE_LIST:
        if isinstance(o, np.ndarray) or seq and len(o) != 1:
            return members(name, {"joints": o})
        if seq:
            try:
                return members(name, {"joints": o[0]})
            except Refusal as first:
                if first.verdict[0] != "TypeError":
                    raise
                try:
                    return members(name, {"joints": o})
                except Refusal as second:
                    raise (first if second.verdict[0] == "TypeError" else second) from None
    if isinstance(o, dict):
        if set(o) != set(fields):
            raise Refusal("TypeError")
        return members(name, o)
    if seq and len(o) == len(fields):
        return members(name, dict(zip(fields, o)))
    raise Refusal("TypeError")


def record_check(name, v):
    """A message type's own checks on a device of no known class (any count)."""
    if name == "EffortLimitVec":
        return cr.limits_verdict(v, False)
    if name == "MitParams":
        return cr.mit_verdict(v, False)
    if name == "MitParam":
        return cr.mit_verdict([v], False)
    return cr.commands_verdict([v], False)


def check_limit(v, t):
    """A joint's limit: one value, non-negative and finite (in f64 also where f32 cannot hold it)."""
    if isinstance(v, list):
        if len(v) != 1:
            raise Refusal("ValueError", f"invalid parameter: effort_limit takes one joint's limit, got {len(v)} values")
        v = v[0]
    y = float(v)
    if not math.isfinite(y) or y < 0 or not math.isfinite(cr.f32(y)):
        raise Refusal("ValueError", LIMIT)


def non_finite(v):
    """Whether a value holds a float that is not finite (in a list or a message's fields too)."""
    if isinstance(v, (list, tuple)):
        return any(non_finite(x) for x in v)
    return isinstance(v, float) and not math.isfinite(v)


class Place:
    """A resource: its path, declared type (a name of INTS, "f32", "f64", "bool", "str", a list
    type, "own" for the hand's EffortLimitVec, a message type of RECORDS, "untyped"), encoding,
    whether it is a joint's effort limit on the hand, whether it takes streams."""

    def __init__(self, path, declared, enc, joint=False, pub=False):
        self.path, self.declared, self.enc, self.joint, self.pub = path, declared, enc, joint, pub

    @property
    def type(self):
        return "f32" if self.declared == "untyped" else self.declared

    def verdict(self, o, road):
        """(verdict, the value the device then gets) of o on a road: a publisher of a binary stream
        refuses a primitive it cannot read in its own words."""
        t = self.type
        try:
            if self.joint and t in ("bool", "str"):
                raise Refusal("ValueError", f"invalid parameter: effort_limit takes effort limits, which a {t} value "
                                            "cannot hold")
            v = read(o, t, one=self.joint)
            if self.joint:
                check_limit(v, t)
            if t in RECORDS and (checked := record_check(t, v)) != OK:
                raise Refusal(*checked)
            if self.enc == "le_bytes" and t != "list_u8" or self.enc == "json" and non_finite(v):
                raise Refusal(*UNENCODED)
        except Refusal as r:
            if "publish" in road and self.enc != "json" and t not in RECORDS and \
                    r.verdict[0] in ("TypeError", "OverflowError"):
                return ("KovaException", f"Expected {DTYPE.get(t, t)} value"), None
            if road == "typed" and r.verdict[0] == "KovaException":  # the hand's members say "sdk error"
                return ("RuntimeError", "sdk error: " + r.verdict[1]), None
            return r.verdict, None
        return OK, v

    def payload(self, v):
        """The bytes of the value in the resource's encoding (JSON: compared by value, json_same)."""
        if self.enc == "le_bytes":
            return bytes(v)
        if self.type in RECORDS:
            return cr.postcard_of(KIND[self.type], "own", v)
        return compact(self.type, v)

    def holds(self, p, v):
        """Whether the payload p is the value v in the resource's encoding."""
        if self.enc != "json":
            return p == self.payload(v)
        if self.type in RECORDS:
            return cr.json_matches(KIND[self.type], "own", v, p.decode())
        return json_same(self.type, json.loads(p.decode()), v)


def zigzag(v):
    return (v << 1) ^ (v >> 127)


def compact(t, v):
    if t in ("u8", "i8"):
        return bytes([v & 0xFF])
    if t in INTS:
        return cr.uvar(zigzag(v) if t.startswith("i") else v)
    if t == "f32":
        return struct.pack("<f", v)
    if t == "f64":
        return struct.pack("<d", v)
    if t == "bool":
        return b"\x01" if v else b"\x00"
    if t == "str":
        b = v.encode()
        return cr.uvar(len(b)) + b
    return cr.uvar(len(v)) + b"".join(compact(LIST_OF[t], x) for x in v)


def json_same(t, doc, v):
    """Whether a JSON document holds the value of type t."""
    if t == "own":
        return isinstance(doc, dict) and set(doc) == {"joints"} and json_same("list_f32", doc["joints"], v)
    if t in LIST_OF:
        return isinstance(doc, list) and len(doc) == len(v) and all(json_same(LIST_OF[t], a, b) for a, b in zip(doc, v))
    if t in INTS:
        return type(doc) is int and doc == v
    if t in ("f32", "f64"):
        fmt = "<f" if t == "f32" else "<d"
        return type(doc) in (int, float) and struct.pack(fmt, doc) == struct.pack(fmt, v)
    return type(doc) is type(v) and doc == v


# -- values and their Python forms ------------------------------------------------------------------
EDGE_INTS = [0, 1, 2, 3, 7, -1, -5, 127, 128, -128, -129, 255, 256, 32767, 32768, -32768, -32769, 65535, 65536,
             2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, -2**63, -2**63 - 1,
             2**64 - 1, 2**64, 2**100, 2**1100, True, False]
EDGE_FLOATS = [0.0, -0.0, 1.5, 2.0, 3.0, 0.1, -2.5, 255.0, 256.0, 32767.0, 32768.0, -32768.0, 65535.0, 2.0**31,
               2.0**32, 2.0**53, 2.0**63, 2.0**64, 1e10, F32_MAX, 3.5e38, 1e39, 1e300, cr.F32_MIN, cr.F32_DENORM,
               5e-324, -1e-300, NAN, INF, -INF]
NUMBERS = st.one_of(st.sampled_from(EDGE_INTS), st.sampled_from(EDGE_FLOATS), st.integers(-2**70, 2**70),
                    st.floats(), st.floats(-70000, 70000).map(round).map(float), st.integers(0, 300))


def same(a, b):
    """a is b's value exactly: the same bool, or the same number (a NaN for a NaN, the sign of a
    zero kept)."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    try:
        fa, fb = float(a), float(b)
    except OverflowError:
        return a == b
    if math.isnan(fa) or math.isnan(fb):
        return math.isnan(fa) and math.isnan(fb)
    return a == b and math.copysign(1, fa) == math.copysign(1, fb)


def exact(make, x):
    """make(x) when it holds x exactly, else None."""
    try:
        v = quiet(lambda: make(x))
        w = v[()] if isinstance(v, np.ndarray) else v
        back = w.item() if isinstance(w, np.generic) else w
    except (OverflowError, ValueError, TypeError):
        return None
    return v if same(back, x) else None


def whole(x):
    return isinstance(x, int) or (math.isfinite(x) and float(x).is_integer() and not (x == 0 and math.copysign(1, x) < 0))


# form name -> the object of x in it (None: the form cannot hold x)
BARE_FORMS = {
    "py": lambda x: x,
    "int": lambda x: int(x) if not isinstance(x, bool) and whole(x) and not isinstance(x, int) else None,
    "float": lambda x: exact(float, x) if isinstance(x, int) and not isinstance(x, bool) else None,
    "np64": lambda x: exact(np.float64, x),
    "np32": lambda x: exact(np.float32, x) if not isinstance(x, bool) else None,
    "np16": lambda x: exact(np.float16, x) if not isinstance(x, bool) else None,
    "npi64": lambda x: exact(np.int64, x) if whole(x) and not isinstance(x, bool) else None,
    "npu64": lambda x: exact(np.uint64, x) if whole(x) and not isinstance(x, bool) and x >= 0 else None,
    "npi16": lambda x: exact(np.int16, x) if whole(x) and not isinstance(x, bool) else None,
    "npu8": lambda x: exact(np.uint8, x) if whole(x) and not isinstance(x, bool) and x >= 0 else None,
    "npbool": lambda x: np.bool_(x) if isinstance(x, bool) else None,
    "np0d": lambda x: exact(np.array, x) if not isinstance(x, int) or -2**63 <= x < 2**63 else None,
}
ONE_FORMS = {"list": lambda o: [o], "tuple": lambda o: (o,)}


def number_forms(x):
    """The forms that mean the number x: (name, maker), bare or in a sequence of one."""
    out = []
    for name, f in BARE_FORMS.items():
        o = f(x)
        if o is None:
            continue
        out.append((name, lambda f=f: f(x)))
        if name != "np0d":
            out += [(f"{w}[{name}]", lambda w=w, f=f: ONE_FORMS[w](f(x))) for w in ONE_FORMS]
    arr = exact(lambda v: np.array([v]), x) if not isinstance(x, int) or -2**63 <= x < 2**63 else None
    if arr is not None:
        out.append(("array1", lambda: quiet(lambda: np.array([x]))))
    return out


def odd_forms(x):
    """Objects that are no plain form of the number x: text, bytes, None, containers, nesting, a
    Decimal (a float's form, no integer's), a complex, two of it, the hand's record."""
    forms = [("str", lambda: repr(x)), ("None", lambda: None), ("dict", lambda: {"x": x}), ("nested", lambda: [[x]]),
             ("nested tuple", lambda: ((x,),)), ("two", lambda: [x, x]), ("empty", lambda: []),
             ("twenty", lambda: [x] * 20), ("complex", lambda: complex(1.0, 2.0)), ("record", lambda: EffortLimitVec([x])),
             ("bytes", lambda: b"\x01"), ("bytearray two", lambda: bytearray(b"\x01\x02")),
             ("memoryview", lambda: memoryview(b"\x02"))]
    if isinstance(x, int) and not isinstance(x, bool) or math.isfinite(x):
        forms.append(("Decimal", lambda: Decimal(x)))
        forms.append(("nested array", lambda: quiet(lambda: np.array([[float(x)]]))))
    return forms


def list_forms(xs):
    """The forms that mean the list xs, and a few that do not."""
    out = [("list", lambda: list(xs)), ("tuple", lambda: tuple(xs))]
    if all(not isinstance(x, bool) for x in xs):
        for name, dtype in (("f64 array", np.float64), ("f32 array", np.float32), ("i64 array", np.int64)):
            arr = quiet(lambda dtype=dtype: np.array(xs, dtype=dtype)) if all(
                exact(lambda v, dtype=dtype: np.array([v], dtype=dtype), x) is not None for x in xs) else None
            if arr is not None:
                out.append((name, lambda dtype=dtype: quiet(lambda: np.array(xs, dtype=dtype))))
        if all(isinstance(x, int) and 0 <= x <= 255 for x in xs):
            out += [("bytes", lambda: bytes(xs)), ("memoryview", lambda: memoryview(bytes(xs)))]
    out += [("nested", lambda: [[x] for x in xs]), ("str", lambda: "1.5"), ("None", lambda: None),
            ("with None", lambda: list(xs) + [None])]
    return out


# A number field of a message: mostly one its checks take, now and then one they refuse or none.
MEMBER = st.one_of(st.sampled_from([0.0, -0.0, 1.5, 2, True, F32_MAX, cr.F32_DENORM, 5e-324, 2**70]),
                   st.floats(min_value=0.0, max_value=F32_MAX))
BAD_MEMBER = st.sampled_from([NAN, INF, -INF, -1.0, -5, 1e39, 3.5e38, 1e300, None, "1.5", 2**1100])


def member_form(draw, x):
    """x, or a form of it a number field takes (a numpy scalar, a 0-d array, an int of a whole float)."""
    if not isinstance(x, (int, float)):
        return lambda: x
    forms = [f for f in BARE_FORMS.values() if f(x) is not None]
    f = draw(st.sampled_from(forms))
    return lambda: f(x)


def record_forms(name, fields, make_items=None):
    """The forms of a message of the fields (makers of each field's object), and a few that are
    none of it: (name, maker)."""
    names = RECORDS[name]
    cls = CLASSES[name]

    def obj():
        try:
            if name == "MitParams":
                return MitParams([p if isinstance(p, MitParam) else MitParam(*p) for p in fields["joints"]()])
            return cls(**{f: fields[f]() for f in names})
        except (TypeError, ValueError, OverflowError):  # a field no object holds: its dict then
            return {f: fields[f]() for f in names}
    d = lambda: {f: fields[f]() for f in names}  # noqa: E731
    forms = [("object", obj), ("dict", d), ("fields list", lambda: [fields[f]() for f in names]),
             ("fields tuple", lambda: tuple(fields[f]() for f in names)),
             ("dict extra", lambda: {**d(), "x": 1}), ("dict short", lambda: dict(list(d().items())[1:])),
             ("None", lambda: None), ("str", lambda: "1.5"), ("number", lambda: 1.5), ("nested", lambda: [[fields[f]() for f in names]])]
    if len(names) > 1:
        forms.append(("short list", lambda: [fields[f]() for f in names][:-1]))
    forms.append(("other record", lambda: JointCommand(0.0, 0.0, 0.0) if name != "JointCommand" else MitParam(1.0, 0.1)))
    if make_items:
        forms += [("items list", lambda: list(make_items())), ("items tuple", lambda: tuple(make_items()))]
    return forms


@st.composite
def record_objects(draw, name, roads):
    """One message value and per road a form of it: (description, [maker per road])."""
    def value():
        return draw(MEMBER) if draw(st.integers(0, 9)) else draw(BAD_MEMBER)
    makers = []
    if name in ONE_LIST:
        n = draw(st.sampled_from([0, 1, 1, 2, 3, 20]))
        if name == "EffortLimitVec":
            xs = [value() for _ in range(n)]
            what = repr(xs)
        else:
            xs = [(value(), value()) for _ in range(n)]
            what = repr(xs)
        for _ in range(roads):
            if name == "EffortLimitVec":
                item_makers = [member_form(draw, x) for x in xs]
                items = lambda ms=item_makers: [m() for m in ms]  # noqa: E731
                extra = []
                if all(isinstance(x, (int, float)) and math.isfinite(float(x)) for x in xs):
                    extra = [("array", lambda: np.array([float(x) for x in xs]))]
            else:
                pair_makers = []
                for kp, kd in xs:
                    mk, md = member_form(draw, kp), member_form(draw, kd)
                    shape = draw(st.sampled_from(["tuple", "list", "dict", "object"]))
                    pair_makers.append(lambda mk=mk, md=md, shape=shape: pair_form(shape, mk(), md()))
                items = lambda ms=pair_makers: [m() for m in ms]  # noqa: E731
                extra = [("flat", lambda: [x for p in xs for x in p])]
            forms = record_forms(name, {"joints": items}, items) + extra
            makers.append(draw(st.sampled_from(forms))[1])
        return what, makers
    xs = tuple(value() for _ in RECORDS[name])
    for _ in range(roads):
        fields = {f: member_form(draw, x) for f, x in zip(RECORDS[name], xs)}
        makers.append(draw(st.sampled_from(record_forms(name, fields)))[1])
    return repr(xs), makers


def pair_form(shape, kp, kd):
    if shape == "list":
        return [kp, kd]
    if shape == "dict":
        return {"kp": kp, "kd": kd}
    if shape == "object":
        try:
            return MitParam(kp, kd)
        except (TypeError, ValueError, OverflowError):
            return (kp, kd)
    return (kp, kd)


@st.composite
def objects(draw, place):
    """One value for the place, and per road a form of it: (description, [maker per road]); the
    same for every encoding."""
    t = place.type
    roads = road_count(place)
    if t in RECORDS:
        return draw(record_objects(t, roads))
    if t == "str" and not place.joint:
        s = draw(st.one_of(st.text(max_size=8), st.sampled_from(["", "h\u00e9llo", "a\x00b", "1.5"])))
        makers = [draw(st.sampled_from([lambda: s, lambda: s, lambda: [s], lambda: s.encode(), lambda: None]))
                  for _ in range(roads)]
        return repr(s), makers
    if t in LIST_OF and not place.joint:
        e = LIST_OF[t]
        xs = draw(st.lists(st.integers(0, 300) if e == "u8" else NUMBERS, max_size=4))
        forms = list_forms(xs)
        return repr(xs), [draw(st.sampled_from(forms))[1] for _ in range(roads)]
    if t == "bool":
        x = draw(st.booleans()) if draw(st.integers(0, 3)) else draw(NUMBERS)
    else:
        x = draw(NUMBERS)
    forms = number_forms(x)
    picks = []
    for _ in range(roads):
        if draw(st.integers(0, 7)) == 0:
            picks.append(draw(st.sampled_from(odd_forms(x)))[1])
        elif t == "own" and draw(st.integers(0, 3)) == 0:
            picks.append(draw(st.sampled_from([lambda: EffortLimitVec([x]), lambda: {"joints": [x]}])))
        else:
            picks.append(draw(st.sampled_from(forms))[1])
    return repr(x), picks


# -- the roads --------------------------------------------------------------------------------------
class Target(cr.Target):
    """One connected device: its manager name, object, whether its class is a hand's, its places
    and take(path, n) (what reached a resource, command_roads.waiting)."""

    def __init__(self, name, h, hand, places, take):
        super().__init__(name, h, hand, False, {}, take)
        self.places = places


def road_count(place):
    return len(road_names(place))


def road_names(place):
    names = ["set", "manager set"]
    if "/" in place.path:
        names.append("dotted set")
    if place.joint:
        names += ["typed", "KovaDevice set"]
    if place.pub:
        names += ["publish", "publish async", "manager publish"]
    return names


def call(t, place, road, o):
    m = SdkManager.instance()
    path = place.path
    if road == "set":
        return t.h.set(path, o)
    if road == "manager set":
        return m.set(f"{t.name}.{path}", o)
    if road == "dotted set":
        return t.h.set(path.replace("/", "."), o)
    if road == "typed":
        return t.h.joint(cr.joint_index(path)).effort_limit().set(o)
    if road == "KovaDevice set":
        return t.h.device.set(path, o)
    if road == "publish":
        return t.pub(("generic", path), lambda: t.h.publish(path)).send(o)
    if road == "publish async":
        return cr.send_async(t.pub(("generic", path), lambda: t.h.publish(path)), o)
    if road == "manager publish":
        return t.pub(("manager", path), lambda: m.publish(f"{t.name}/{path}")).send(o)
    raise ValueError(road)


SEEN = set()  # (target, path, verdict kind)


def same_verdict(got, want):
    if got[0] != want[0]:
        return False
    if want[1] is None:
        return True
    return got[1].startswith(want[1]) if want[1].endswith("got ") else got[1] == want[1]


def check_example(targets, declared, draw):
    """One drawn value of the declared type, in the same forms, to every resource of that type (in
    every encoding) on every road of it."""
    groups = {}
    for t, place in [(t, p) for t in targets for p in t.places if p.declared == declared]:
        groups.setdefault((place.joint, tuple(road_names(place))), []).append((t, place))
    for (_, roads), members_ in groups.items():
        what, makers = draw(objects(members_[0][1]))
        verdicts = {}  # road -> [(place, the rules' verdict, what the road gave)]
        for t, place in members_:
            for road, got, want in check_place(t, place, what, roads, makers):
                verdicts.setdefault(road, []).append((place, want, got))
        # One value, one verdict: what every encoding carries gets the same answer in each
        for road, rows in verdicts.items():
            carried = {got for place, want, got in rows if not unencoded(place, road, want)}
            assert len(carried) <= 1, f"{declared} {what}: {road} gave {[(p.path, p.enc, g) for p, _, g in rows]}"


def unencoded(place, road, want):
    """Whether the verdict is the encoding's own: what it cannot carry, or a binary stream's words."""
    return want in (UNENCODED, ("RuntimeError", "sdk error: Serialization error")) or (
        "publish" in road and place.enc != "json" and want[0] == "KovaException")


def check_place(t, place, what, roads, makers):
    where = f"{t.name}:{place.path} ({place.declared}, {place.enc}) {what}"
    t.take(place.path)  # anything an earlier failing example left
    sent, out = [], []
    for road, make in zip(roads, makers):
        o = make()
        shown = quiet(lambda: repr(o))
        want, value = place.verdict(o, road)
        got = cr.outcome(lambda: call(t, place, road, o))
        SEEN.add((t.name, place.path, got[0]))
        assert same_verdict(got, want), f"{where}: {road} with {shown} gave {got}, the rules {want}"
        out.append((road, (got[0], got[1] if want[1] is not None else None), want))
        if got == OK:
            sent.append((road, shown, value))
    payloads = t.take(place.path, len(sent))
    assert len(payloads) == len(sent), f"{where}: {len(sent)} roads took the value, the device got {len(payloads)}"
    # streams of two publishers may arrive in either order: each payload is one road's value
    for p in payloads:
        match = [k for k, (_, _, value) in enumerate(sent) if place.holds(p, value)]
        assert match, f"{where}: the device got {p!r}, the roads sent {sent}"
        sent.pop(match[0])
    return out


def run(targets, max_examples):
    """The property over every declared type the targets have, max_examples values of each; gives
    the verdicts met per resource."""
    cr.each_kind({p.declared for t in targets for p in t.places}, max_examples,
                 lambda declared, draw: check_example(targets, declared, draw))
    return sorted(SEEN)


# -- set(get()) -----------------------------------------------------------------------------------
def round_trip(t, paths, held, refusing=()):
    """set(get()) on every road of each path (typed members on a hand too), and on a hand across
    the typed member and the generic road (the one's get() to the other's set()); gives the roads
    whose get() was refused, and checks every other one wrote back what the resource held (held(path,
    payload) says whether a payload is that). A path of `refusing` takes no value at all: a joint's
    limit declared in a type that cannot hold one refuses even what it holds."""
    m = SdkManager.instance()
    refused = []
    typed = {}
    if t.hand:
        typed = {"effort_limit": t.h.effort_limit(), "mit_params": t.h.mit_params()}
        typed.update({f"{j.label.replace('_', '/')}/effort_limit": j.effort_limit() for j in t.h.joints()})
    for path in paths:
        roads = [("set", lambda: t.h.get(path), lambda v: t.h.set(path, v)),
                 ("manager set", lambda: m.get(f"{t.name}.{path}"), lambda v: m.set(f"{t.name}.{path}", v))]
        if "/" in path:
            dotted = path.replace("/", ".")
            roads.append(("dotted set", lambda: t.h.get(dotted), lambda v: t.h.set(dotted, v)))
        if t.hand:
            roads.append(("KovaDevice set", lambda: t.h.device.get(path), lambda v: t.h.device.set(path, v)))
        crossings = []
        if path in typed:
            roads.append(("typed", typed[path].get, typed[path].set))
            crossings = [("typed get, set", typed[path].get, lambda v: t.h.set(path, v)),
                         ("get, typed set", lambda: t.h.get(path), typed[path].set)]
        t.take(path)
        wrote = 0
        for road, get, put in roads + crossings:
            got = cr.outcome(get)
            if got[0] != "ok":
                if (road, get, put) in roads:
                    refused.append([t.name, path, road, got[0]])
                continue
            v = get()
            shown = quiet(lambda: repr(v))
            done = cr.outcome(lambda: put(v))
            if path in refusing:
                assert done[0] == "ValueError" and "which a" in done[1], f"{t.name}:{path}: {road} gave {done}"
                continue
            assert done == OK, f"{t.name}:{path}: {road} of what get() gave ({shown}) gave {done}"
            wrote += 1
        payloads = t.take(path, wrote)
        assert len(payloads) == wrote, f"{t.name}:{path}: {wrote} writes, the device got {len(payloads)}"
        for p in payloads:
            assert held(path, p), f"{t.name}:{path}: set(get()) wrote {p.hex()}"
    return refused
