"""The Python API against a device on the Zenoh network (zenoh_device.py) whose resources carry their
values as JSON text and as raw bytes (le_bytes): get, set, subscribe and publish give back what the
two encodings promise, hostile values included.

Connecting by serial number runs UDP discovery and Zenoh scouting, so the whole exchange runs in a
child interpreter inside a network namespace the test makes: nothing leaves its loopback. The child
runs every case of the table once; each test checks one case: what the call gave the caller and
what reached the device."""
import json
import pathlib
import sys

import pytest

from conftest import namespaces_available

pytest.importorskip("zenoh")

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "read"))
from read_support import run_child  # noqa: E402
from zenoh_child import START  # noqa: E402

pytestmark = pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")

SN = "ZDEV.1"
GET, SET, SUB, PUB, APUB = "get", "set", "sub", "pub", "apub"  # apub: send_async
AWAIT_CLOSE = "await_close"
U8, U16, U32, U64, I64, F32, F64, BOOL, STR, LIST_U8, LIST_U16, LIST_F32 = 1, 2, 3, 4, 8, 9, 10, 11, 12, 0x11, 0x12, 0x14
ANY = 0  # a resource without a schema: any JSON value

# The wording of the JSON reader's own messages is the reader's: only the prefix is ours.
PARSE = "JSON parse error: "
NO_LE_GET = "Deserialization error: from client"


def ok(v):
    """A value as the child reports it (read_support.outcome): JSON-able kinds as they are, others by repr."""
    return ["ok", type(v).__name__, v if isinstance(v, (int, float, str, bool, type(None), list)) else repr(v)]


def raises(kind, text):
    return ["raise", kind, text]


# close(), then a send of the first value again.
CLOSED = [ok(None), raises("KovaException", "Device disconnected")]


# (id, resource (schema, encoding, access, current value as bytes), operation, arguments, expected).
# get: the device's value -> what get() returns (of the path given, else of the case's own; a path
#      after "SdkManager:" is asked of the manager).
# set: the Python value (source text) -> what set() does, and the payload the device took (None: none).
# sub: the device's samples -> the subscription's dtype and what each receive gives.
# pub, apub: the Python values sent (source texts) by send() or by an awaited send_async() -> the
#      publisher's dtype, each send's outcome, and the samples the device took.
# await_close: n publishers, each closed right after one awaited send -> every close works.
CASES = [
    # JSON GET: the payload is parsed as JSON whatever the resource's type, numbers as text until
    # they reach Python.
    ("jget_u8", (U8, "json", [GET], b"7"), GET, None, ok(7)),
    ("jget_i64_min", (I64, "json", [GET], b"-9223372036854775808"), GET, None, ok(-2**63)),
    # an integer stays one: what a u64 resource holds reads back exactly
    ("jget_u64_max", (U64, "json", [GET], b"18446744073709551615"), GET, None, ok(2**64 - 1)),
    ("jget_u8_out_of_type", (U8, "json", [GET], b"300"), GET, None, ok(300)),
    ("jget_f64_overflow", (F64, "json", [GET], b"1e400"), GET, None, ok(None)),
    ("jget_f32", (F32, "json", [GET], b"0.1"), GET, None, ok(0.1)),
    ("jget_f64_integral", (F64, "json", [GET], b"1e2"), GET, None, ok(100.0)),
    ("jget_bool", (BOOL, "json", [GET], b" true\n"), GET, None, ok(True)),
    ("jget_str_nul", (STR, "json", [GET], b'"a\\u0000b\\u00e9"'), GET, None, ok("a\x00b\u00e9")),
    ("jget_list", (LIST_F32, "json", [GET], b"[1,2.5,-0.0]"), GET, None, ok([1, 2.5, -0.0])),
    ("jget_object", (ANY, "json", [GET], b'{"b":[1],"a":{"d":null,"c":true}}'), GET, None,
     ok({"a": {"c": True, "d": None}, "b": [1]})),
    # A document nested deeper than any value needs ends in an error, not in a stack overflow.
    ("jget_deep", (ANY, "json", [GET], b"[" * 100000 + b"]" * 100000), GET, None,
     raises("RecursionError", "maximum nesting depth of 1000 exceeded while converting a JSON value to Python")),
    ("jget_lone_surrogate", (STR, "json", [GET], b'"\\ud800"'), GET, None, raises("KovaException", PARSE)),
    ("jget_pair", (STR, "json", [GET], b'"\\ud83d\\ude00"'), GET, None, ok("\U0001f600")),
    ("jget_int_beyond_i64", (I64, "json", [GET], b"-9223372036854775809"), GET, None, ok(-9.223372036854776e18)),
    ("jget_underflow", (F64, "json", [GET], b"1e-400"), GET, None, ok(0.0)),
    ("jget_leading_zero", (U8, "json", [GET], b"01"), GET, None, raises("KovaException", PARSE)),
    # A dotted path reaches the resource; a leading '/' is refused as a parameter path.
    ("jget_dotted", (U8, "json", [GET], b"9"), GET, "c.jget_dotted", ok(9)),
    ("jget_slash", (U8, "json", [GET], b"9"), GET, "/c/jget_slash",
     raises("KovaException", "Invalid path format '/c/jget_slash': param path must not start with '/'. Use '.' to "
                             "separate node levels, e.g., 'sensor.gain' instead of '/sensor/gain'.")),
    # Through the manager, the first segment names the device, the rest is the device's path.
    ("jget_manager", (STR, "json", [GET], b'"m"'), GET, "SdkManager:z/c.jget_manager", ok("m")),
    ("jget_manager_dots", (STR, "json", [GET], b'"m"'), GET, "SdkManager:/z.c.jget_manager_dots", ok("m")),
    # Texts that are no JSON document.
    ("jget_nan", (F64, "json", [GET], b"NaN"), GET, None, raises("KovaException", PARSE)),
    ("jget_empty", (F64, "json", [GET], b""), GET, None, raises("KovaException", PARSE)),
    ("jget_two_values", (U8, "json", [GET], b"1 2"), GET, None, raises("KovaException", PARSE)),
    ("jget_raw_nul", (STR, "json", [GET], b'"a\x00b"'), GET, None, raises("KovaException", PARSE)),
    ("jget_bad_utf8", (STR, "json", [GET], b'"\xff"'), GET, None, raises("KovaException", PARSE)),

    # JSON SET: compact JSON text on the wire, of the value as the resource's type holds it (any value
    # with a JSON form where it declares none); values JSON cannot carry are refused here or by the device.
    ("jset_u8", (U8, "json", [GET, SET], b"0"), SET, "7", (ok(None), b"7")),
    ("jset_bool", (BOOL, "json", [GET, SET], b"false"), SET, "True", (ok(None), b"true")),
    ("jset_f64", (F64, "json", [GET, SET], b"0.0"), SET, "1.5", (ok(None), b"1.5")),
    ("jset_str_nul", (STR, "json", [GET, SET], b'""'), SET, "'a\\x00\"\\u00e9'",
     (ok(None), '"a\\u0000\\"\u00e9"'.encode())),
    ("jset_list", (LIST_F32, "json", [GET, SET], b"[]"), SET, "[1, 2.5]", (ok(None), b"[1.0,2.5]")),
    ("jset_object", (ANY, "json", [GET, SET], b"{}"), SET, "{'b': 1, 'a': [None, 'x']}",
     (ok(None), b'{"a":[null,"x"],"b":1}')),
    # NaN and the infinities have no JSON form (null is no f64): refused, nothing sent.
    ("jset_nan", (F64, "json", [GET, SET], b"0.0"), SET, "float('nan')",
     (raises("KovaException", "Serialization error"), None)),
    ("jset_inf", (F64, "json", [GET, SET], b"0.0"), SET, "float('-inf')",
     (raises("KovaException", "Serialization error"), None)),
    ("jset_f32_beyond", (F32, "json", [GET, SET], b"0.0"), SET, "1e39",
     (raises("KovaException", "Serialization error"), None)),
    ("jset_untyped_nan", (ANY, "json", [GET, SET], b"0"), SET, "{'a': [1.0, float('nan')]}",
     (raises("KovaException", "Serialization error"), None)),
    ("jset_f32_largest", (F32, "json", [GET, SET], b"0.0"), SET, "3.4028235e38", (ok(None), b"3.4028235e+38")),
    ("jset_untyped_u64", (ANY, "json", [GET, SET], b"0"), SET, "[2**64 - 1, -2**63]",
     (ok(None), b"[18446744073709551615,-9223372036854775808]")),
    ("jset_out_of_type", (U8, "json", [GET, SET], b"0"), SET, "256",
     (raises("OverflowError", "out of range integral type conversion attempted"), None)),
    ("jset_integral_float", (U8, "json", [GET, SET], b"0"), SET, "3.0", (ok(None), b"3")),
    ("jset_huge_int", (U64, "json", [GET, SET], b"0"), SET, "2**64",
     (raises("OverflowError", "int too big to convert"), None)),
    # numpy's values where none is declared: the plain values they hold
    ("jset_untyped_numpy", (ANY, "json", [GET, SET], b"0"), SET, "np.float32(1.5)", (ok(None), b"1.5")),
    ("jset_untyped_numpy_nested", (ANY, "json", [GET, SET], b"0"), SET,
     "{'kp': np.float32(5.0), 'v': [np.int16(1), np.bool_(False)], 'a': np.array([[1.5], [2.5]]), 'z': np.array(3)}",
     (ok(None), b'{"a":[[1.5],[2.5]],"kp":5.0,"v":[1,false],"z":3}')),
    ("jset_untyped_numpy_nan", (ANY, "json", [GET, SET], b"0"), SET, "[np.float64('nan')]",
     (raises("KovaException", "Serialization error"), None)),
    ("jset_tuple", (ANY, "json", [GET, SET], b"0"), SET, "(1, 2)",
     (raises("TypeError", "Cannot convert tuple to JSON value"), None)),
    # A typed write checks the resource's access first; a raw write checks none of its own: the
    # device has the say.
    ("jset_read_only", (U8, "json", [GET], b"0"), SET, "1",
     (raises("KovaException", "Access denied for 'c/jset_read_only': resource does not support SET operation"), None)),
    ("jset_read_only_untyped", (ANY, "json", [GET], b"0"), SET, "1",
     (raises("KovaException", "Internal error: Protocol error: Zenoh query error: SET error: "
                              "unsupported: resource is read-only"), None)),

    # le_bytes GET: only a byte vector has the raw form, and it is the payload unchanged.
    ("lget_bytes", (LIST_U8, "le_bytes", [GET], b"\x00\x01\xff"), GET, None, ok(b"\x00\x01\xff")),
    ("lget_empty", (LIST_U8, "le_bytes", [GET], b""), GET, None, ok(b"")),
    ("lget_large", (LIST_U8, "le_bytes", [GET], bytes(range(256)) * 40), GET, None, ok(bytes(range(256)) * 40)),
    ("lget_dotted", (LIST_U8, "le_bytes", [GET], b"\x01"), GET, "c.lget_dotted", ok(b"\x01")),
    ("lget_manager", (LIST_U8, "le_bytes", [GET], b"\x00"), GET, "SdkManager:z/c.lget_manager", ok(b"\x00")),
    ("lget_u32", (U32, "le_bytes", [GET], b"\x01\x00\x00\x00"), GET, None, raises("KovaException", NO_LE_GET)),
    ("lget_u32_short", (U32, "le_bytes", [GET], b"\x01\x00\x00"), GET, None, raises("KovaException", NO_LE_GET)),
    ("lget_list_u16", (LIST_U16, "le_bytes", [GET], b"\x01\x00\x02\x00"), GET, None,
     raises("KovaException", NO_LE_GET)),
    ("lget_str", (STR, "le_bytes", [GET], b"abc"), GET, None, raises("KovaException", NO_LE_GET)),

    # le_bytes SET: the bytes go out as they are, however many; any other type is not encoded.
    ("lset_bytes", (LIST_U8, "le_bytes", [GET, SET], b""), SET, "b'\\x00\\xff\\x00'", (ok(None), b"\x00\xff\x00")),
    ("lset_int_list", (LIST_U8, "le_bytes", [GET, SET], b""), SET, "[1, 2, 255]", (ok(None), b"\x01\x02\xff")),
    ("lset_empty", (LIST_U8, "le_bytes", [GET, SET], b"\x01"), SET, "b''", (ok(None), b"")),
    ("lset_large", (LIST_U8, "le_bytes", [GET, SET], b""), SET, "bytes(range(256)) * 200",
     (ok(None), bytes(range(256)) * 200)),
    ("lset_u16", (U16, "le_bytes", [GET, SET], b""), SET, "5", (raises("KovaException", "Serialization error"), None)),
    ("lset_f32", (F32, "le_bytes", [GET, SET], b""), SET, "float('nan')",
     (raises("KovaException", "Serialization error"), None)),

    # Subscriptions: a JSON resource gives parsed documents; a sample that is no JSON raises once and
    # the next receive goes on. A byte vector in le_bytes gives the samples unchanged; any other type
    # cannot be decoded from them.
    ("jsub", (ANY, "json", [SUB], b""), SUB,
     [b"7", b"NaN", b'{"b":1,"a":2}', b'"a\\u0000b"', b"[1.5,true]", b"1e400", b"18446744073709551616"],
     ("json", [ok(7), raises("KovaException", PARSE), ok({"a": 2, "b": 1}), ok("a\x00b"),
               ok([1.5, True]), ok(None), ok(1.8446744073709552e19)])),
    # A JSON resource of a typed schema is read untyped all the same: no f32 rounding, no range.
    ("jsub_f32", (F32, "json", [SUB], b""), SUB, [b"1e40", b"0.1"], ("json", [ok(1e40), ok(0.1)])),
    ("lsub_bytes", (LIST_U8, "le_bytes", [SUB], b""), SUB, [b"\x00\xff", b"", bytes(range(256)) * 40],
     ("list[u8]", [ok(b"\x00\xff"), ok(b""), ok(bytes(range(256)) * 40)])),
    ("lsub_u32", (U32, "le_bytes", [SUB], b""), SUB, [b"\x01\x00\x00\x00", b"\x01"],
     ("u32", [raises("KovaException", "Deserialization error: Failed to deserialize u32 from LE bytes: "
                                      "u32 does not support le_bytes deserialization")] * 2)),

    # Publishers: a JSON resource takes any JSON-able value and sends its compact text; a byte vector
    # in le_bytes sends the bytes as they are; any other type in le_bytes sends nothing. After the
    # sends the child closes the publisher and sends the first value again: a closed publisher on
    # the network sends nothing more.
    ("jpub", (ANY, "json", [PUB], b""), PUB,
     ["7", "{'b': 1.5, 'a': [None, True]}", "'a\\x00'", "float('inf')", "(1,)", "2**63", "2**64", "True"],
     ("json(c/jpub)", [ok(None), ok(None), ok(None), raises("KovaException", "Serialization error"),
                       raises("TypeError", "Cannot convert tuple to JSON value"), ok(None),
                       raises("OverflowError", "int too big to convert"), ok(None), *CLOSED],
      [b"7", b'{"a":[null,true],"b":1.5}', b'"a\\u0000"', b"9223372036854775808", b"true"])),
    ("jpub_async_f32", (F32, "json", [PUB], b""), APUB, ["0.5", "float('inf')", "1e39", "[0.25]"],
     ("json(c/jpub_async_f32)", [ok(None), *[raises("KovaException", "Serialization error")] * 2, ok(None), *CLOSED],
      [b"0.5", b"0.25"])),
    ("jpub_async", (ANY, "json", [PUB], b""), APUB, ["[1, 'x']", "{1: 2}", "-0.0"],
     ("json(c/jpub_async)", [ok(None), raises("TypeError", "'int' object cannot be converted to 'PyString'"), ok(None),
                             *CLOSED],
      [b'[1,"x"]', b"-0.0"])),
    ("jpub_numpy", (ANY, "json", [PUB], b""), PUB, ["np.float32(1.5)", "{'x': np.int64(3)}", "np.array([np.inf])"],
     ("json(c/jpub_numpy)", [ok(None), ok(None), raises("KovaException", "Serialization error"), *CLOSED],
      [b"1.5", b'{"x":3}'])),
    ("jpub_f64", (F64, "json", [PUB], b""), PUB, ["0.5", "float('nan')", "-0.0"],
     ("json(c/jpub_f64)", [ok(None), raises("KovaException", "Serialization error"), ok(None), *CLOSED],
      [b"0.5", b"-0.0"])),
    # Floats at the ends of the range travel as numbers a strict reader takes back unchanged (their
    # layout, positional or with an exponent, is the writer's).
    ("jpub_f64_range", (F64, "json", [PUB], b""), PUB, ["1e300", "5e-324", "-2.5e-7", "1e16", "0.1"],
     ("json(c/jpub_f64_range)", [ok(None)] * 5 + CLOSED, [1e300, 5e-324, -2.5e-7, 1e16, 0.1])),
    ("lpub_bytes", (LIST_U8, "le_bytes", [PUB], b""), PUB, ["b'\\x00\\x01'", "b''", "bytes(5000)", "[7, 0]"],
     ("list[u8]", [ok(None)] * 4 + CLOSED, [b"\x00\x01", b"", bytes(5000), b"\x07\x00"])),
    ("lpub_async", (LIST_U8, "le_bytes", [PUB], b""), APUB, ["bytearray(b'\\xfe')", "bytes(4097)"],
     ("list[u8]", [ok(None)] * 2 + CLOSED, [b"\xfe", bytes(4097)])),
    ("lpub_u16", (U16, "le_bytes", [PUB], b""), PUB, ["5"],
     ("u16", [raises("KovaException", "Serialization error"), ok(None), raises("KovaException", "Serialization error")],
      [])),
    # Once an awaited send has completed, the publisher is free: close() right after it works, every
    # time (n publishers, one send each).
    ("jpub_await_close", (ANY, "json", [PUB], b""), AWAIT_CLOSE, {"n": 200, "value": "[1]"}, b"[1]"),
    ("lpub_await_close", (LIST_U8, "le_bytes", [PUB], b""), AWAIT_CLOSE, {"n": 200, "value": "b'\\x01'"}, b"\x01"),
]

# Published and refused samples show on the device's log once this last sample has arrived.
SENTINEL = ("sentinel", (U8, "json", [PUB], b""), PUB, ["1"], ("json(c/sentinel)", [ok(None)] + CLOSED, [b"1"]))

CHILD_CASES = r"""
with open("cases.json") as f:
    CASES = json.load(f)
DEVICE = {"sn": %(sn)r, "listen": ["tcp/127.0.0.1:7447"], "multicast": True, "device_id": 0x2A,
          "resources": [dict(c["res"], path="c/" + c["id"]) for c in CASES]}
"""
CHILD = r"""
import numpy as np
m = SdkManager.instance()
d = connect_zenoh(%(sn)r, "z")

def receive(sub, n):
    # Awaited, since recv() gives None both for a JSON null and for nothing queued yet.
    async def one():
        try:
            return ["ok", await asyncio.wait_for(sub.recv_async(), 15)]
        except BaseException as e:
            return ["raise", type(e).__name__, str(e)]
    got = []
    for _ in range(n):
        r = asyncio.run(one())
        got.append(outcome(lambda: r[1]) if r[0] == "ok" else r)
    return got

results = {}
for c in CASES:
    path = "c/" + c["id"]
    if c["op"] == "get":
        asked = c["args"] or path
        if asked.startswith("SdkManager:"):
            results[c["id"]] = outcome(lambda: m.get(asked[len("SdkManager:"):]))
        else:
            results[c["id"]] = outcome(lambda: d.get(asked))
    elif c["op"] == "set":
        results[c["id"]] = outcome(lambda: d.set(path, eval(c["args"])))
    elif c["op"] == "sub":
        sub = d.subscribe(path)
        assert tell(cmd="publish", path=path, payloads=c["args"]) == {"ok": True}
        results[c["id"]] = [sub.dtype, receive(sub, len(c["args"]))]
    elif c["op"] == "await_close":
        closes = []
        for _ in range(c["args"]["n"]):
            pub = d.publish(path)
            async def send(v):
                await pub.send_async(v)
            asyncio.run(send(eval(c["args"]["value"])))
            closes.append(outcome(pub.close))
        results[c["id"]] = closes
    else:
        pub = d.publish(path)
        if c["op"] == "apub":
            async def send(v):
                await pub.send_async(v)
            sent = lambda v: asyncio.run(send(eval(v)))
        else:
            sent = lambda v: pub.send(eval(v))
        got = [outcome(lambda: sent(v)) for v in c["args"]]
        got += [outcome(pub.close), outcome(lambda: sent(c["args"][0]))]
        results[c["id"]] = [pub.dtype, got]

end = time.monotonic() + 15
while "c/sentinel" not in tell(cmd="log")["samples"] and time.monotonic() < end:
    time.sleep(0.02)
emit({"results": results, "device": tell(cmd="log")})
quit_device()
"""


def case_input(case):
    cid, (schema, enc, access, value), op, args, _ = case
    if op == SUB:
        args = [p.hex() for p in args]
    return {"id": cid, "res": {"schema_id": schema, "encoding": enc, "access": access, "value": value.hex()},
            "op": op, "args": args}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("zdev")
    (tmp / "cases.json").write_text(json.dumps([case_input(c) for c in CASES + [SENTINEL]]))
    code = CHILD_CASES % {"sn": SN} + START + CHILD % {"sn": SN}
    r, out = run_child(tmp, code, timeout=240, prefix=("unshare", "-n", "--"))
    assert r.returncode == 0 and out, r.stderr[-4000:]
    return out[0]


def device_took(run, cid):
    """What the device took on the case's resource: SET payloads, or samples."""
    log = run["device"]
    path = "c/" + cid
    return [bytes.fromhex(h) for h in log["sets"].get(path, []) + log["samples"].get(path, [])]


def refused(run, cid):
    return [r for r in run["device"]["refused"] if r[0] == "c/" + cid]


def same_outcome(got, expected):
    if expected[0] == "raise" and expected[2] == PARSE and got[0] == "raise":
        return got[:2] == expected[:2] and got[2].startswith(PARSE)
    # As JSON text, so that 1 and 1.0, 0.0 and -0.0 differ.
    return json.dumps(got) == json.dumps(expected)


@pytest.mark.parametrize("case", [c for c in CASES if c[2] == GET], ids=lambda c: c[0])
def test_get(run, case):
    cid, _, _, _, expected = case
    assert same_outcome(run["results"][cid], expected), run["results"][cid]
    assert refused(run, cid) == []


@pytest.mark.parametrize("case", [c for c in CASES if c[2] == SET], ids=lambda c: c[0])
def test_set(run, case):
    cid, _, _, _, (expected, wire) = case
    assert same_outcome(run["results"][cid], expected), run["results"][cid]
    assert device_took(run, cid) == ([] if wire is None else [wire])
    # A refusal of the device shows in the SET error; every other failure sends nothing.
    assert len(refused(run, cid)) == (1 if "SET error" in str(expected[2]) else 0)


@pytest.mark.parametrize("case", [c for c in CASES if c[2] == SUB], ids=lambda c: c[0])
def test_subscribe(run, case):
    cid, _, _, _, (dtype, received) = case
    got_dtype, got = run["results"][cid]
    assert got_dtype == dtype
    assert len(got) == len(received), got
    for g, e in zip(got, received):
        assert same_outcome(g, e), got


@pytest.mark.parametrize("case", [c for c in CASES if c[2] in (PUB, APUB)], ids=lambda c: c[0])
def test_publish(run, case):
    cid, _, _, _, (dtype, sends, samples) = case
    got_dtype, got = run["results"][cid]
    assert got_dtype == dtype
    assert len(got) == len(sends) and all(same_outcome(g, e) for g, e in zip(got, sends)), got
    took = device_took(run, cid)
    # A sample given as bytes is the exact text; as a number, the value the text reads back as.
    assert [t if isinstance(e, bytes) else json.loads(t) for t, e in zip(took, samples)] == samples, took
    assert len(took) == len(samples), took
    # Values JSON cannot carry never go out (as null, which a typed field refuses).
    assert [r[3] for r in refused(run, cid)] == []


@pytest.mark.parametrize("case", [c for c in CASES if c[2] == AWAIT_CLOSE], ids=lambda c: c[0])
def test_close_right_after_an_awaited_send(run, case):
    cid, _, _, args, sample = case
    assert run["results"][cid] == [ok(None)] * args["n"]
    assert device_took(run, cid) == [sample] * args["n"]
