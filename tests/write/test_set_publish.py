"""Typed SET and PUBLISH against the simulated device: the bytes each dispatch row puts on the
wire, and the refusals."""
import zlib

from read_support import run_ok, simulator
from kova_sim import profiles as P

# kind -> (value given to set/send, the compact form a device expects)
PRIMITIVES = {
    "u8": (200, P.p_u8(200)),
    "u16": (65535, P.p_uvar(65535)),
    "u32": (2**32 - 1, P.p_uvar(2**32 - 1)),
    "u64": (2**63, P.p_uvar(2**63)),  # above i64: refused only by the parameter store
    "i8": (-5, P.p_u8(-5 & 0xFF)),
    "i16": (-300, P.p_ivar(-300)),
    "i32": (-70000, P.p_ivar(-70000)),
    "i64": (-2**63, P.p_ivar(-2**63)),
    "f32": (0.5, P.p_f32(0.5)),
    "f64": (0.1, P.p_f64(0.1)),
    "bool": (True, P.p_bool(True)),
    "str": ("h\u00e9llo", P.p_str("h\u00e9llo")),
    "list_u8": (b"\x00\x01\xff", P.p_bytes(b"\x00\x01\xff")),
    "list_u16": ([1, 65535], P.p_seq([1, 65535], P.p_uvar)),
    "list_i16": ([-1, 300], P.p_seq([-1, 300], P.p_ivar)),
    "list_f32": ([0.5, 0.25], P.p_seq([0.5, 0.25], P.p_f32)),
}
DTYPES = {"list_u8": "list[u8]", "list_u16": "list[u16]", "list_i16": "list[i16]", "list_f32": "list[f32]"}


def resource_ids(prefix, names, base):
    return {base + i: prefix + n for i, n in enumerate(names)}


def sets_by_resource(sim):
    """Resource id -> payload of every SET the device received, in order."""
    out = {}
    for f in sim.command(cmd="frames", msg_type=0x22)["frames"]:
        p = bytes.fromhex(f["payload"])
        out.setdefault(int.from_bytes(p[3:5], "little"), []).append(p[5:])
    return out


def published_by_resource(sim):
    """Resource id -> [(len, crc32, first 16 bytes)] of the host-to-device samples."""
    st = sim.command(cmd="streams")
    owner = {int(k): v["resource"] for k, v in st["streams"].items()}
    out = {}
    for r in st["received"]:
        out.setdefault(owner[r["stream_id"]], []).append((r["len"], r["crc32"], r["head"]))
    return out


def sample(b):
    return (len(b), zlib.crc32(b), b[:16].hex())


def test_every_dispatch_row_reaches_the_device_byte_for_byte(writes_sim, tmp_path):
    writes_sim.command(cmd="clear_frames")
    prim_values = {k: v for k, (v, _) in PRIMITIVES.items()}
    msgs = [name for _, name in P.WRITE_MESSAGES]
    [got] = run_ok(tmp_path, f"""
        dev = connect({writes_sim.address!r})
        out = {{}}
        for kind, value in {prim_values!r}.items():
            path = "p/" + kind
            dev.set(path, value)
            pub = dev.publish(path)
            pub.send(value)
            out[path] = [pub.dtype, pub.stream_id > 0, repr(pub).startswith("Publisher(stream_id=")]
        for name in {msgs!r}:
            path = "m/" + name
            value = dev.get(path)  # every field zero
            dev.set(path, value)
            pub = dev.publish(path)
            pub.send(value)
            out[path] = [pub.dtype, pub.stream_id > 0, type(value).__name__ == name]
        emit(out)
    """)
    for kind in PRIMITIVES:
        assert got["p/" + kind] == [DTYPES.get(kind, kind), True, True]
    for name in msgs:
        assert got["m/" + name] == [name, True, True]

    sets, pubs = sets_by_resource(writes_sim), published_by_resource(writes_sim)
    rows = [(0x200 + i, PRIMITIVES[k][1]) for i, (_, k) in enumerate(P.WRITE_PRIMITIVES)]
    rows += [(0x100 + i, P.zero_payload(n)) for i, (_, n) in enumerate(P.WRITE_MESSAGES)]
    assert len(rows) == 48
    for rid, expected in rows:
        assert sets.get(rid) == [expected], hex(rid)
        assert pubs.get(rid) == [sample(expected)], hex(rid)


def test_refusals(writes_sim, tmp_path):
    writes_sim.command(cmd="clear_frames")
    [got] = run_ok(tmp_path, """
        dev = connect(%r)
        out = {}
        for sid in ["0015", "000d", "0103", "8001"]:
            path = "refused/" + sid
            out["set " + sid] = outcome(lambda: dev.set(path, [1]))
            out["pub " + sid] = outcome(lambda: dev.publish(path))
        out["set read_only"] = outcome(lambda: dev.set("read_only", 1))
        out["pub read_only"] = outcome(lambda: dev.publish("read_only"))
        out["pub slash"] = outcome(lambda: dev.publish("/p/u8"))
        out["pub missing"] = outcome(lambda: dev.publish("nothing/here"))
        out["set u8 256"] = outcome(lambda: dev.set("p/u8", 256))
        out["set bool 1"] = outcome(lambda: dev.set("p/bool", 1))
        out["set wrong class"] = outcome(lambda: dev.set("m/JointCommandFrame", dev.get("m/JointCommand")))
        frame = dev.get("m/JointCommandFrame")
        frame.joints = frame.joints[:19]
        out["set 19 joints"] = outcome(lambda: dev.set("m/JointCommandFrame", frame))
        # the path API dispatches by the declared schema: none declared is no row
        out["set untyped"] = outcome(lambda: dev.set("untyped", dev.get("m/HwVersion")))
        # a dotted path whose slash form names a device resource writes that resource
        out["set dotted"] = outcome(lambda: dev.set("p.u8", 5))
        # PUBLISH finds the resource by its dotted path, then the typed publish takes the path as written
        out["pub dotted"] = outcome(lambda: dev.publish("p.u8"))
        # PUBLISH looks over every resource, not only the streamed ones
        out["pub get/set only"] = outcome(lambda: dev.publish("u8v"))
        out["pub f64list"] = outcome(lambda: dev.publish("f64list"))
        emit(out)
    """ % (writes_sim.address,))
    for sid in ["0015", "000D", "0103", "8001"]:
        path = "refused/" + sid.lower()
        assert got["set " + sid.lower()] == ["raise", "KovaException",
                                             f"Unsupported schema_id: 0x{sid} for SET on path: {path}"]
        assert got["pub " + sid.lower()] == ["raise", "KovaException",
                                             f"Unsupported schema_id: 0x{sid} for PUBLISH on path: {path}"]
    assert got["set read_only"] == ["raise", "KovaException",
                                    "Access denied for 'read_only': resource does not support SET operation"]
    assert got["pub read_only"] == ["raise", "KovaException",
                                    "Access denied for 'read_only': resource does not support PUB operation"]
    assert got["pub slash"][:2] == ["raise", "KovaException"]
    assert got["pub slash"][2].startswith("Invalid path format '/p/u8': topic path must not start with '/'")
    assert got["pub missing"] == ["raise", "KovaException", "Resource not found: nothing/here"]
    assert got["set u8 256"][:2] == ["raise", "OverflowError"]
    assert got["set bool 1"][:2] == ["raise", "TypeError"]
    assert got["set wrong class"] == ["raise", "TypeError",
                                      "'JointCommand' object cannot be cast as 'JointCommandFrame'"]
    assert got["set 19 joints"][:2] == ["raise", "ValueError"]
    assert "joints" in got["set 19 joints"][2]
    assert got["set untyped"] == ["raise", "KovaException", "Unsupported schema_id: 0x0000 for SET on path: untyped"]
    assert got["set dotted"] == ["ok", "NoneType", None]
    assert got["pub dotted"] == ["raise", "KovaException", "Path not found: p.u8"]
    assert got["pub get/set only"] == ["raise", "KovaException",
                                       "Access denied for 'u8v': resource does not support PUB operation"]
    assert got["pub f64list"] == ["raise", "KovaException",
                                  "Unsupported schema_id: 0x0015 for PUBLISH on path: f64list"]
    assert sets_by_resource(writes_sim) == {0x200: [P.p_u8(5)]}


def test_values_built_in_python_reach_the_device(writes_sim, tmp_path):
    writes_sim.command(cmd="clear_frames")
    [got] = run_ok(tmp_path, """
        from kova_sdk import HandJointCommand, JointCommandFrame, JointCommand, MitParams, MitParam, EffortLimitVec
        dev = connect(%r)
        dev.set("m/HandJointCommand", HandJointCommand(5, [0.5] * 20, [], [1.0, 2.0]))
        dev.set("m/JointCommandFrame", JointCommandFrame(9, [JointCommand(i, 0.5, -1) for i in range(20)]))
        dev.set("m/MitParams", MitParams([MitParam(1, 2), MitParam(3, 4)]))
        dev.set("m/EffortLimitVec", EffortLimitVec([0.25] * 20))
        emit("done")
    """ % (writes_sim.address,))
    assert got == "done"
    rid = {name: 0x100 + i for i, (_, name) in enumerate(P.WRITE_MESSAGES)}
    sets = sets_by_resource(writes_sim)
    assert sets[rid["HandJointCommand"]] == [
        P.p_uvar(5) + P.p_seq([0.5] * 20, P.p_f64) + P.p_seq([], P.p_f64) + P.p_seq([1.0, 2.0], P.p_f64)]
    assert sets[rid["JointCommandFrame"]] == [
        P.p_uvar(9) + b"".join(P.p_f32(i) + P.p_f32(0.5) + P.p_f32(-1) for i in range(20))]
    assert sets[rid["MitParams"]] == [P.p_seq([(1, 2), (3, 4)], lambda kp_kd: P.p_f32(kp_kd[0]) + P.p_f32(kp_kd[1]))]
    assert sets[rid["EffortLimitVec"]] == [P.p_seq([0.25] * 20, P.p_f32)]


F3 = P.p_f32(1.0) + P.p_f32(2.0) + P.p_f32(3.0)
FRAME7 = P.p_uvar(7) + F3 * 20
TRIPLES = "[(1.0, 2.0, 3.0)] * 20"
# A record in the plain forms a user writes it in: (path, value code, the payload written, or the
# exception type a refused one raises, the same on SET and on a publisher's send). An integer field
# takes an integral float as a resource of its type does, and a numpy array stands for the list it holds.
RECORD_FORMS = [
    ("JointCommandFrame", f"{{'seq': 7, 'joints': {TRIPLES}}}", FRAME7),
    ("JointCommandFrame", f"{{'seq': 7.0, 'joints': {TRIPLES}}}", FRAME7),
    ("JointCommandFrame", f"{{'seq': np.float64(7.0), 'joints': {TRIPLES}}}", FRAME7),
    ("JointCommandFrame", f"{{'seq': np.array(7.0), 'joints': {TRIPLES}}}", FRAME7),
    ("JointCommandFrame", f"(7.0, {TRIPLES})", FRAME7),
    ("JointCommandFrame", f"{{'seq': float(2**32 - 1), 'joints': {TRIPLES}}}", P.p_uvar(2**32 - 1) + F3 * 20),
    ("JointCommandFrame", f"{{'seq': -0.0, 'joints': {TRIPLES}}}", P.p_uvar(0) + F3 * 20),
    ("JointCommandFrame", f"{{'seq': 7.5, 'joints': {TRIPLES}}}", "TypeError"),
    ("JointCommandFrame", f"{{'seq': float('nan'), 'joints': {TRIPLES}}}", "TypeError"),
    ("JointCommandFrame", f"{{'seq': float('inf'), 'joints': {TRIPLES}}}", "TypeError"),
    ("JointCommandFrame", f"{{'seq': float(2**32), 'joints': {TRIPLES}}}", "OverflowError"),
    ("JointCommandFrame", f"{{'seq': -1.0, 'joints': {TRIPLES}}}", "OverflowError"),
    ("JointCommandFrame", f"{{'seq': '7', 'joints': {TRIPLES}}}", "TypeError"),
    ("HandJointCommand", "{'seq': 5.0, 'position': [0.5] * 20, 'velocity': [], 'effort': [1.0, 2.0]}",
     P.p_uvar(5) + P.p_seq([0.5] * 20, P.p_f64) + P.p_seq([], P.p_f64) + P.p_seq([1.0, 2.0], P.p_f64)),
    ("JointCommand", "np.array([1, 2, 3], dtype=np.float32)", F3),
    ("JointCommand", "np.array([1.0, 2.0, 3.0])", F3),
    ("MitParam", "np.array([5, 0.1])", P.p_f32(5.0) + P.p_f32(0.1)),
    ("JointCommandFrame", "{'seq': 7, 'joints': np.tile([1.0, 2.0, 3.0], (20, 1))}", FRAME7),
    ("JointCommandFrame", f"[np.uint32(7), {TRIPLES}]", FRAME7),
    ("MitParam", "np.array([5.0])", "TypeError"),
    ("MitParam", "np.array(5.0)", "TypeError"),
    ("JointCommand", "np.array([[1.0, 2.0, 3.0]])", "TypeError"),
]


def test_plain_forms_of_a_record_reach_the_device(tmp_path):
    with simulator("writes") as sim:
        [got] = run_ok(tmp_path, f"""
            import numpy as np
            dev = connect({sim.address!r})
            pubs = {{}}
            out = []
            for name, code, _ in {RECORD_FORMS!r}:
                path = "m/" + name
                pub = pubs.setdefault(path, dev.publish(path))
                out.append([outcome(lambda: dev.set(path, eval(code)))[:2], outcome(lambda: pub.send(eval(code)))[:2]])
            emit(out)
            """)
        sets, pubs = sets_by_resource(sim), published_by_resource(sim)
    rid = {name: 0x100 + i for i, (_, name) in enumerate(P.WRITE_MESSAGES)}
    want_sets, want_pubs = {}, {}
    for (name, code, want), outcomes in zip(RECORD_FORMS, got):
        if isinstance(want, bytes):
            assert outcomes == [["ok", "NoneType"]] * 2, (name, code, outcomes)
            want_sets.setdefault(rid[name], []).append(want)
            want_pubs.setdefault(rid[name], []).append(sample(want))
        else:
            assert outcomes == [["raise", want]] * 2, (name, code, outcomes)
    assert sets == want_sets
    assert pubs == want_pubs
