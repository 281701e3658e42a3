"""The second-generation hand's hand-written members against the simulated hand: mask actions,
the emergency stop, joint and finger handles, the error catalogue and the bus/node joint id."""
import sys
import pathlib
import textwrap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import SIM_DIR, run_ok, simulator  # noqa: E402

sys.path.insert(0, str(SIM_DIR))
from kova_sim.profiles import p_f32, p_seq, p_u8, p_uvar  # noqa: E402


def taking(hand):
    """Child code of writes(): the [path, payload hex] the hand took since the last call."""
    return textwrap.dedent(f"""
        import socket

        def writes():
            with socket.create_connection(("127.0.0.1", {hand.info["control_port"]})) as s:
                s.sendall(b'{{"cmd": "requests", "clear": true}}\\n')
                buf = b""
                while not buf.endswith(b"\\n"):
                    buf += s.recv(65536)
            return json.loads(buf)["writes"]
        """)


def test_mask_actions_reach_the_device(tmp_path):
    with simulator("hand2") as hand:
        def step(code):
            [got] = run_ok(tmp_path, f"""
                h = connect("{hand.address}", "hand")
                emit(outcome(lambda: {code}))
                """)
            return got, hand.command(cmd="requests", clear=True)

        only = lambda i: [int(k == i) for k in range(20)]  # noqa: E731
        cases = [
            ("h.enable()", ["ok", "NoneType", None], ["motor_enable"], []),
            ("h.enable(None)", ["ok", "NoneType", None], ["motor_enable"], []),
            ("h.enable([0] * 20)", ["ok", "NoneType", None], [], []),
            (f"h.disable({only(0)})", ["ok", "NoneType", None], ["thumb/S1/motor_disable"], []),
            (f"h.set_origin(joints={only(19)})", ["ok", "NoneType", None], [],
             [["pinky/S4/od/aux/set_origin_ctrl", "01000000"]]),
            (f"h.clear_origin({only(19)})", ["ok", "NoneType", None], [],
             [["pinky/S4/od/aux/set_origin_ctrl", "02000000"]]),
            ("h.clear_fault([1] * 19)",
             ["raise", "ValueError", "invalid parameter: action mask expects 20 joints (flat-20), got 19"], [], []),
            ("h.enable('x' * 20)", None, [], []),
            ("h.enable([0.0] * 20)", None, [], []),
            ("h.emergency_stop()", ["ok", "NoneType", None], ["emergency_stop"], []),
            ("h.clear_fault()", ["ok", "NoneType", None], ["clear_fault"], []),
            ("h.joint(20).enable()", ["raise", "RuntimeError", "invalid joint index: 20 (valid: 0..=19)"], [], []),
            ("h.joint(5).clear_fault()", ["ok", "NoneType", None], ["index/S2/clear_fault"], []),
            ("h.fingers()[2].j3().set_origin()", ["ok", "NoneType", None], [],
             [["middle/S4/od/aux/set_origin_ctrl", "01000000"]]),
        ]
        for code, want, executed, writes in cases:
            got, seen = step(code)
            if want is None:
                assert got[:2] == ["raise", "TypeError"] and "joints" in got[2], (code, got)
            else:
                assert got == want, code
            assert seen["executed"] == executed, code
            assert seen["writes"] == writes, code

        # Argument errors name the Python method, not the device action behind it.
        for method in ("enable", "disable"):
            got, seen = step(f"h.{method}(None, None)")
            assert got[:2] == ["raise", "TypeError"] and got[2].startswith(f"{method}()"), got
            assert seen["executed"] == [] and seen["writes"] == []

        # Twenty True act on every joint, one by one, in flat order.
        got, seen = step("h.enable([True] * 20)")
        assert got[0] == "ok"
        assert seen["executed"] == [f"{f}/S{s}/motor_enable" for f in ("thumb", "index", "middle", "ring", "pinky")
                                    for s in range(1, 5)]


def test_handles_properties_and_static_members(tmp_path):
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            from kova_sdk import VedoZuvi2, JointHandle, FingerHandle
            h = connect("{hand.address}", "hand")
            js, fs = h.joints(), h.fingers()
            d = VedoZuvi2.describe_error(0x2102)
            emit({{
                "labels": [j.label for j in js], "indices": [j.index for j in js],
                "reprs": [repr(js[0]), repr(fs[2]), repr(fs[4].j1()), repr(h.joint(20))],
                "finger_joints": [j.index for j in fs[3].joints()],
                "types": [type(js[0]) is JointHandle, type(fs[0]) is FingerHandle, type(h.device).__name__],
                "identity": [h.serial_number, h.is_connected, h.info is None or type(h.info).__name__],
                "joint_neg": outcome(lambda: h.joint(-1)),
                "describe": [list(d.items())[:5], list(d)],
                "describe_more": [VedoZuvi2.describe_error(c) for c in (0x000A, 0)]
                                 + [outcome(lambda: VedoZuvi2.describe_error(c))[1] for c in (65536, -1)]
                                 + [VedoZuvi2.describe_error(0x3201)["is_test"],
                                    VedoZuvi2.describe_error(0x3201)["severity"],
                                    VedoZuvi2.describe_error(0x3201)["clear_policy"]],
                "bus_node": [VedoZuvi2.joint_id_from_bus_node(b, n) for b, n in ((0, 1), (1, 1), (4, 4), (4, 5), (52, 1))]
                            + [outcome(lambda: h.joint_id_from_bus_node(0, 0)),
                               outcome(lambda: VedoZuvi2.joint_id_from_bus_node(256, 1))[1]],
                "path_api": sorted(set(["resources", "params", "topics", "nodes", "execute", "save_params",
                                        "get", "set", "subscribe"]) - set(dir(h))),
            }})
            """)
    fingers = ["thumb", "index", "middle", "ring", "pinky"]
    assert got["labels"] == [f"{f}_S{s}" for f in fingers for s in range(1, 5)]
    assert got["indices"] == list(range(20))
    assert got["reprs"][:3] == ["JointHandle('thumb_S1')", "FingerHandle('middle')", "JointHandle('pinky_S2')"]
    assert got["finger_joints"] == [12, 13, 14, 15]
    assert got["types"] == [True, True, "KovaDevice"]
    assert got["identity"][:2] == ["KOVAHAND20000001", True]
    assert got["joint_neg"][:2] == ["raise", "OverflowError"]
    assert got["describe"][0] == [["code", 8450], ["name", "Overcurrent"], ["severity", "ImmediateStop"],
                                  ["clear_policy", "ManualClear"], ["is_test", False]]
    assert got["describe"][1] == ["code", "name", "severity", "clear_policy", "is_test", "desc", "cause",
                                  "resolution"]
    assert got["describe_more"] == [None, None, "OverflowError", "OverflowError", True, "Fatal", "NonClearable"]
    assert got["bus_node"][:5] == [0, 5, 23, 24, 4]
    assert got["bus_node"][5] == ["raise", "ValueError", "node_id is 1-based; 0 is not a valid node"]
    assert got["bus_node"][6] == "OverflowError"
    assert got["path_api"] == []


def test_error_catalogue_is_consistent(tmp_path):
    """Every entry's digits agree with its words; 45 entries, ascending, seven test codes."""
    [entries] = run_ok(tmp_path, """
        from kova_sdk import VedoZuvi2
        emit([VedoZuvi2.describe_error(c) for c in range(0x4000) if VedoZuvi2.describe_error(c)])
        """)
    codes = [d["code"] for d in entries]
    assert len(codes) == 45 and codes == sorted(codes)
    severities = ["Warning", "DeferredStop", "ImmediateStop", "Fatal"]
    policies = ["AutoClear", "ManualClear", "NonClearable"]
    tests = []
    for d in entries:
        c = d["code"]
        assert d["severity"] == severities[c >> 12] and d["clear_policy"] == policies[(c >> 8) & 0xF]
        assert all(d[k] for k in ("desc", "cause", "resolution"))
        assert d["is_test"] == d["name"].startswith("Test")
        if d["is_test"]:
            tests.append(c)
    assert tests == [0x0001, 0x0101, 0x1001, 0x1101, 0x2001, 0x2101, 0x3201]


def test_joint_command_stream(tmp_path):
    """Frames go out with seq 0, 1, ...; a refused frame sends nothing and leaves its number unused."""
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            from kova_sdk import JointCommand, JointCommandResource, JointCommandPublisher
            h = connect("{hand.address}", "hand")
            res = h.joint_command()
            pub = res.publish()
            zero = [JointCommand(0.0, 0.0, 0.0) for _ in range(20)]
            def with_value(k, field, v):
                js = [JointCommand(0.0, 0.0, 0.0) for _ in range(20)]
                setattr(js[k], field, v)
                return js
            both = with_value(0, "position", float("inf"))
            both[19].effort = float("nan")
            out = {{
                "types": [type(res) is JointCommandResource, type(pub).__name__],
                "first": outcome(lambda: pub.send([JointCommand(0.5, 0.0, 0.0)] + zero[1:])),
                "nan": outcome(lambda: pub.send(with_value(5, "velocity", float("nan")))),
                "second": outcome(lambda: pub.send(zero)),
                "first_bad": outcome(lambda: pub.send(both)),
                "neg_inf": outcome(lambda: pub.send(with_value(7, "effort", float("-inf")))),
                "short": outcome(lambda: pub.send(zero[:19])),
                "tuples": outcome(lambda: pub.send([(0.0, 0.0, 0.0)] * 20)),
                "text": outcome(lambda: pub.send("x" * 20)),
            }}
            fresh = res.publish()
            out["fresh"] = outcome(lambda: fresh.send(zero))
            out["close"] = [outcome(pub.close), outcome(pub.close)]
            out["after_close"] = [outcome(lambda: pub.send(zero)), outcome(lambda: pub.send(zero[:3]))]
            emit(out)
            """)
        st = hand.command(cmd="streams")
    assert got["types"] == [True, "JointCommandPublisher"]
    ok = ["ok", "NoneType", None]
    assert got["first"] == got["second"] == got["fresh"] == ok
    assert got["nan"] == ["raise", "ValueError", "invalid parameter: joint_command joints[5].velocity must be finite "
                          "(no NaN/Infinity), got NaN"]
    assert got["first_bad"] == ["raise", "ValueError", "invalid parameter: joint_command joints[0].position must be "
                                "finite (no NaN/Infinity), got inf"]
    assert got["neg_inf"][2].endswith("joints[7].effort must be finite (no NaN/Infinity), got -inf")
    assert got["short"] == ["raise", "ValueError", "joints must be 20 elements, got 19"]
    for k in ("tuples", "text"):
        assert got[k][:2] == ["raise", "TypeError"] and "joints" in got[k][2], got[k]
    assert got["close"] == [ok, ok]
    assert got["after_close"] == [["raise", "RuntimeError", "publisher already closed"],
                                  ["raise", "ValueError", "joints must be 20 elements, got 3"]]
    # Two streams on joint_command: the first carries seq 0 then 1 (the NaN frame used no number),
    # the second starts again at 0. A frame is the seq varint and 60 f32 values.
    owner = {int(k): v["resource"] for k, v in st["streams"].items()}
    by_stream = {}
    for r in st["received"]:
        by_stream.setdefault(r["stream_id"], []).append(r)
    frames = sorted(by_stream.values(), key=len, reverse=True)
    assert [len(f) for f in frames] == [2, 1], st
    assert all(owner[f[0]["stream_id"]] == 0x13 for f in frames)
    assert [r["head"][:2] for r in frames[0]] == ["00", "01"]
    assert frames[1][0]["head"][:2] == "00"
    assert all(r["len"] == 1 + 60 * 4 for f in frames for r in f)
    # 0.5 as a little-endian f32 right after the seq
    assert frames[0][0]["head"][2:10] == "0000003f"


def test_device_level_resources(tmp_path):
    """Handedness, MIT parameters, effort limits and the online count: reads, the setters' two
    forms, and refusals that write nothing."""
    with simulator("hand2") as hand:
        def run(code):
            [got] = run_ok(tmp_path, f"""
                from kova_sdk import EffortLimitVec, MitParam, MitParams
                h = connect("{hand.address}", "hand")
                emit({code})
                """)
            return got, hand.command(cmd="requests", clear=True)["writes"]

        # Every node of the simulated hand is online: 20 joints, the five tactile slots not counted.
        got, _ = run("""[outcome(lambda: h.handedness().get()), repr(h.handedness()), repr(h.mit_params()),
                         repr(h.effort_limit()), repr(h.online_joints_count()),
                         h.online_joints_count().get(), h.effort_limit().get()[:2],
                         [[p.kp, p.kd] for p in h.mit_params().get()[:2]]]""")
        assert got == [["ok", "str", "right"], "HandednessResource", "DeviceMitParamsResource",
                       "DeviceEffortLimitResource", "OnlineJointsCountResource", 20, [1.5, 1.5],
                       [[10.0, 0.5], [10.0, 0.5]]]

        # Offline joints read as None; a wrong entry count and a generic side are refused.
        limits = [1.0] * 20
        limits[3] = float("nan")
        hand.command(cmd="set_resource", id=0x08, hex=p_seq(limits, p_f32).hex())
        mit = [(1.0, 2.0)] * 20
        mit[19] = (1.0, float("nan"))
        hand.command(cmd="set_resource", id=0x07, hex=p_seq(mit, lambda x: p_f32(x[0]) + p_f32(x[1])).hex())
        got, _ = run("[h.effort_limit().get()[2:5], [p is None for p in h.mit_params().get()].count(True)]")
        assert got == [[1.0, None, 1.0], 1]
        hand.command(cmd="set_resource", id=0x08, hex=p_seq([1.0] * 19, p_f32).hex())
        hand.command(cmd="set_resource", id=0x09, hex=p_u8(0).hex())
        got, _ = run("[outcome(h.effort_limit().get), outcome(h.handedness().get)]")
        assert got == [["raise", "RuntimeError",
                        "sdk error: Deserialization error: GET effort_limit: expected 20 entries, got 19"],
                       ["raise", "RuntimeError",
                        "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)"]]

        twenty = lambda v: [["effort_limit", p_seq([v] * 20, p_f32).hex()]]  # noqa: E731
        pairs = lambda kp, kd: [["mit_params", p_seq([(kp, kd)] * 20, lambda x: p_f32(x[0]) + p_f32(x[1])).hex()]]  # noqa: E731,E501
        bad7 = [1.0] * 20
        bad7[7] = -2.0
        fifth = [(1.0, 1.0)] * 20
        fifth[4] = (1.0, -1.0)
        cases = [
            ("h.effort_limit().set(1.5)", ["ok", "NoneType", None], twenty(1.5)),
            ("h.effort_limit().set([1.5] * 20)", ["ok", "NoneType", None], twenty(1.5)),
            ("h.effort_limit().set(-0.0)", ["ok", "NoneType", None], twenty(-0.0)),
            ("h.effort_limit().set('1.5')", ["raise", "TypeError",
             "effort_limit.set expects a float (all joints) or a list[float] of 20 (per-joint)"], []),
            ("h.effort_limit().set([1.0] * 21)", ["raise", "ValueError",
             "invalid parameter: effort_limit expects 20 joints (flat-20), got 21"], []),
            (f"h.effort_limit().set({bad7})", ["raise", "ValueError",
             "invalid parameter: effort_limit[7] must be a non-negative finite value, got -2"], []),
            ("h.effort_limit().set(float('nan'))", ["raise", "ValueError",
             "invalid parameter: effort_limit[0] must be a non-negative finite value, got NaN"], []),
            ("h.mit_params().set((5.0, 0.1))", ["ok", "NoneType", None], pairs(5.0, 0.1)),
            ("h.mit_params().set(MitParam(5.0, 0.1))", ["ok", "NoneType", None], pairs(5.0, 0.1)),
            ("h.mit_params().set([MitParam(5.0, 0.1)] * 20)", ["ok", "NoneType", None], pairs(5.0, 0.1)),
            ("h.mit_params().set([5.0, 0.1])", ["raise", "TypeError",
             "MIT param must be a MitParam or a (kp, kd) tuple"], []),
            ("h.mit_params().set([(1.0, 1.0)] * 19)", ["raise", "ValueError",
             "invalid parameter: mit_params expects 20 joints (flat-20), got 19"], []),
            ("h.mit_params().set(((1.0, 1.0), (1.0, 1.0)))", ["raise", "ValueError",
             "invalid parameter: mit_params expects 20 joints (flat-20), got 2"], []),
            (f"h.mit_params().set({fifth})", ["raise", "ValueError",
             "invalid parameter: MitParam fields (kp, kd) must be non-negative"], []),
            ("h.mit_params().set((float('nan'), 1.0))", ["raise", "ValueError",
             "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"], []),
            ("h.mit_params().set([(1.0, 1.0)] * 19 + ['x'])", ["raise", "TypeError",
             "MIT param must be a MitParam or a (kp, kd) tuple"], []),
            # the flat list a plain firmware holds is no form of this hand's record
            ("h.mit_params().set([5.0, 0.1] * 20)", ["raise", "TypeError",
             "MIT param must be a MitParam or a (kp, kd) tuple"], []),
            # the resource's own record, as the generic get() gives it (a value object, or the dict
            # of a JSON resource), and the members' lists to the generic set: the same checks
            ("h.effort_limit().set(EffortLimitVec([1.5] * 20))", ["ok", "NoneType", None], twenty(1.5)),
            ("h.effort_limit().set({'joints': [0.5] * 20})", ["ok", "NoneType", None], twenty(0.5)),
            ("h.effort_limit().set(EffortLimitVec([1.5] * 19))", ["raise", "ValueError",
             "invalid parameter: effort_limit expects 20 joints (flat-20), got 19"], []),
            ("h.effort_limit().set({'joints': [1.5] * 19 + [float('inf')]})", ["raise", "ValueError",
             "invalid parameter: effort_limit[19] must be a non-negative finite value, got inf"], []),
            ("h.effort_limit().set({'joints': [1.5] * 20, 'x': 1})", ["raise", "TypeError",
             "'dict' object cannot be read as 'EffortLimitVec': EffortLimitVec.__new__() got an unexpected keyword "
             "argument 'x'"], []),
            ("h.mit_params().set(MitParams([MitParam(5.0, 0.1)] * 20))", ["ok", "NoneType", None], pairs(5.0, 0.1)),
            ("h.mit_params().set({'joints': [{'kp': 5.0, 'kd': 0.1}] * 20})", ["ok", "NoneType", None], pairs(5.0, 0.1)),
            ("h.mit_params().set(MitParams([MitParam(5.0, 0.1)] * 2))", ["raise", "ValueError",
             "invalid parameter: mit_params expects 20 joints (flat-20), got 2"], []),
            ("h.mit_params().set({'joints': [{'kp': 5.0, 'kd': -0.1}] * 20})", ["raise", "ValueError",
             "invalid parameter: MitParam fields (kp, kd) must be non-negative"], []),
            ("[h.effort_limit().set(0.75), h.set('effort_limit', h.effort_limit().get())]",
             ["ok", "list", [None, None]], twenty(0.75) * 2),
            ("[h.mit_params().set((2.0, 0.25)), h.set('mit_params', h.mit_params().get()), "
             "h.mit_params().set(h.get('mit_params'))]", ["ok", "list", [None] * 3], pairs(2.0, 0.25) * 3),
            ("h.set('effort_limit', (1.5,) * 20)", ["ok", "NoneType", None], twenty(1.5)),
            ("h.set('mit_params', [MitParam(5.0, 0.1)] * 20)", ["ok", "NoneType", None], pairs(5.0, 0.1)),
            ("h.set('mit_params', [(5.0, 0.1)] * 20)", ["ok", "NoneType", None], pairs(5.0, 0.1)),
            ("h.set('effort_limit', [1.5] * 19)", ["raise", "ValueError",
             "invalid parameter: effort_limit expects 20 joints (flat-20), got 19"], []),
            ("h.set('mit_params', [(5.0, 0.1)] * 19 + [None])", ["raise", "TypeError",
             "'list' object cannot be read as 'MitParams': argument 'joints': 'NoneType' object cannot be cast as "
             "'MitParam'"], []),
        ]
        for code, want, writes in cases:
            got, seen = run(f"outcome(lambda: {code})")
            assert got == want, code
            assert seen == writes, code


# The MIT parameters' member on a hand whose firmware holds them as one list of 40 f32: the flat
# list the generic get() gives there, in every sequence form, and the pairs; (code, outcome, the
# (kp, kd) written to every joint). A get() reads what the row before wrote.
PLAIN_MIT = "invalid parameter: MitParam fields"
PLAIN_MIT_ROWS = [
    ("M.set(h.get('mit_params'))", ["ok", "NoneType", None], (10.0, 0.5)),
    ("M.set([5.0, 0.1] * 20)", ["ok", "NoneType", None], (5.0, 0.1)),
    ("M.set(tuple([5, 0] * 20))", ["ok", "NoneType", None], (5.0, 0.0)),
    ("M.set(np.array([5.0, 0.1] * 20, dtype=np.float32))", ["ok", "NoneType", None], (5.0, 0.1)),
    ("M.set([np.float32(5.0), np.float64(0.1)] * 20)", ["ok", "NoneType", None], (5.0, 0.1)),
    ("h.set('mit_params', M.get())", ["ok", "NoneType", None], (5.0, 0.1)),
    ("M.set((5.0, 0.1))", ["ok", "NoneType", None], (5.0, 0.1)),
    ("M.set([(5.0, 0.1)] * 20)", ["ok", "NoneType", None], (5.0, 0.1)),
    ("M.set(M.get())", ["ok", "NoneType", None], (5.0, 0.1)),
    # each pair checked as the pairs are; any other count is no form of 20 pairs
    ("M.set([5.0, -0.1] * 20)", ["raise", "ValueError", PLAIN_MIT + " (kp, kd) must be non-negative"], None),
    ("M.set([5.0, 0.1] * 19 + [float('nan'), 0.1])", ["raise", "ValueError",
                                                      PLAIN_MIT + " must be finite (no NaN/Infinity)"], None),
    ("M.set([5.0, 0.1] * 19)", ["raise", "TypeError", "MIT param must be a MitParam or a (kp, kd) tuple"], None),
    ("M.set([5.0, 0.1] * 20 + [1.0])", ["raise", "TypeError", "MIT param must be a MitParam or a (kp, kd) tuple"], None),
    ("M.set([5.0, 0.1] * 21)", ["raise", "TypeError", "MIT param must be a MitParam or a (kp, kd) tuple"], None),
    ("M.set([5.0, 0.1])", ["raise", "TypeError", "MIT param must be a MitParam or a (kp, kd) tuple"], None),
    ("M.set([5.0, 0.1] * 19 + [5.0, '0.1'])", ["raise", "TypeError",
                                               "MIT param must be a MitParam or a (kp, kd) tuple"], None),
]


def test_mit_params_of_a_firmware_holding_a_flat_list(tmp_path):
    calls = [code.replace("M.", "h.mit_params().") for code, _, _ in PLAIN_MIT_ROWS]
    with simulator("hand2_plain") as hand:
        [got] = run_ok(tmp_path, taking(hand) + textwrap.dedent(f"""
            import numpy as np

            h = connect("{hand.address}", "hand")
            writes()
            emit([[outcome(lambda: eval(code)), writes()] for code in {calls!r}])
            """))
    for (code, want, pair), (outcome, wrote) in zip(PLAIN_MIT_ROWS, got):
        assert outcome == want, (code, outcome)
        assert wrote == ([] if pair is None else [["mit_params", p_seq(list(pair) * 20, p_f32).hex()]]), (code, wrote)


def test_per_joint_resources(tmp_path):
    """A joint's error code, status word and effort limit: reads, the checked write, and the
    invalid index refused on use."""
    with simulator("hand2") as hand:
        # ext_state 3, position and current limit flags, and internal high bits that stay hidden
        hand.command(cmd="set_resource", node=6, id=0x4A, hex=p_uvar(0x8000_0053).hex())
        hand.command(cmd="set_resource", node=6, id=0x49, hex=p_uvar(0x2102).hex())
        [got] = run_ok(tmp_path, f"""
            h = connect("{hand.address}", "hand")
            j5, bad = h.joint(5), h.joint(20)
            sw = j5.status_word().get()
            emit({{
                "reads": [j5.error_code().get(), h.joint(0).error_code().get(), j5.effort_limit().get(),
                          [sw.ext_state, sw.position_limit_active, sw.velocity_limit_active,
                           sw.current_limit_active]],
                "reprs": [repr(j5.error_code()), repr(j5.status_word()), repr(j5.effort_limit())],
                "sets": [outcome(lambda v=v: j5.effort_limit().set(v)) for v in (0, -0.0, 2.5, -0.5, float("nan"))],
                "bad_type": outcome(lambda: j5.effort_limit().set("x"))[:2],
                "bad_index": [outcome(bad.error_code().get), outcome(lambda: bad.effort_limit().set(-1.0)),
                              outcome(lambda: bad.effort_limit().set([2.5])), outcome(bad.effort_limit().get)],
                # a value that is no number is named first, as on a joint that exists
                "bad_index_type": [outcome(lambda v=v: bad.effort_limit().set(v)) for v in ("x", None, [1.5, 2.5])],
            }})
            """)
        writes = hand.command(cmd="requests")["writes"]
    assert got["reads"] == [0x2102, 0, 1.5, [3, True, False, True]]
    assert got["reprs"] == ["JointErrorCodeResource", "JointStatusWordResource", "JointEffortLimitResource"]
    ok = ["ok", "NoneType", None]
    refused = "invalid parameter: effort_limit must be a non-negative finite value, got "
    assert got["sets"] == [ok, ok, ok, ["raise", "ValueError", refused + "-0.5"],
                           ["raise", "ValueError", refused + "NaN"]]
    assert got["bad_type"] == ["raise", "TypeError"]
    index_error = ["raise", "RuntimeError", "invalid joint index: 20 (valid: 0..=19)"]
    assert got["bad_index"] == [index_error] * 4
    assert got["bad_index_type"] == [["raise", "TypeError", f"argument 'limit': must be real number, not {t}"]
                                     for t in ("str", "NoneType", "list")]
    assert writes == [["index/S2/effort_limit", p_f32(v).hex()] for v in (0.0, -0.0, 2.5)]


# A joint's effort limit in the types firmware declares it with (the typed hand: one joint per
# type): the member and every generic road take one limit in every Python form that means it and
# write it as the joint declares it; what get() gives sets back; another count, a non-integral or
# out-of-range float for an integer type and every unsafe value are refused, nothing sent.
def test_a_joints_limit_in_every_declared_type_and_form(tmp_path):
    from kova_sim.profiles import JOINT_LIMIT_TYPES, p_f64, p_ivar

    joint = {name: i for i, (_, name, _, _) in enumerate(JOINT_LIMIT_TYPES)}
    fingers = ["thumb", "index", "middle", "ring", "pinky"]
    path = lambda name: f"{fingers[joint[name] // 4]}/S{joint[name] % 4 + 1}/effort_limit"  # noqa: E731
    one_f32 = p_seq([1.5], p_f32).hex()
    ok = ["ok", "NoneType", None]
    refused = "invalid parameter: effort_limit must be a non-negative finite value, got "
    # (declared type, code with J the joint's handle and P its path, outcome (a prefix for the type
    # alone: [kind]), the payload written)
    rows = [
        # a list of f32 holding one limit (and the hand's own record): the value alone or in a list
        ("list_f32", "J.effort_limit().get()", ["ok", "float", 1.5], None),
        ("list_f32", "h.get(P)", ["ok", "list", [1.5]], None),
        ("list_f32", "h.set(P, [1.5])", ok, one_f32),
        ("list_f32", "h.set(P, 1.5)", ok, one_f32),
        ("list_f32", "h.set(P, h.get(P))", ok, one_f32),
        ("list_f32", "J.effort_limit().set(J.effort_limit().get())", ok, one_f32),
        ("list_f32", "h.device.set(P, (np.float32(1.5),))", ok, one_f32),
        ("list_f32", "SdkManager.instance().set('hand.' + P, np.array([1.5]))", ok, one_f32),
        ("list_f32", "h.set(P, [1.5] * 20)", ["raise", "ValueError",
                                              "invalid parameter: effort_limit takes one joint's limit, got 20 values"], None),
        ("list_f32", "J.effort_limit().set([])", ["raise", "ValueError",
                                                  "invalid parameter: effort_limit takes one joint's limit, got 0 values"], None),
        ("list_f32", "h.set(P, [-1.0])", ["raise", "ValueError", refused + "-1"], None),
        ("list_f32", "h.set(P, [[1.5]])", ["TypeError"], None),
        ("list_f32", "h.set(P, '1.5')", ["TypeError"], None),
        ("own", "J.effort_limit().get()", ["ok", "float", 1.5], None),
        ("own", "J.effort_limit().set(1.5)", ok, one_f32),
        ("own", "h.set(P, [1.5])", ok, one_f32),
        ("own", "h.set(P, h.get(P))", ok, one_f32),
        ("own", "h.set(P, EffortLimitVec([1.5] * 20))", ["raise", "ValueError",
                                                         "invalid parameter: effort_limit takes one joint's limit, got 20 values"], None),
        ("own", "h.set(P, float('nan'))", ["raise", "ValueError", refused + "NaN"], None),
        # the record itself, and the dict a JSON firmware's get() gives: the member and the generic
        # road take it, one limit in it and checked as one; another type's joint takes no record
        ("own", "J.effort_limit().set(EffortLimitVec([1.5]))", ok, one_f32),
        ("own", "J.effort_limit().set({'joints': [1.5]})", ok, one_f32),
        ("own", "h.set(P, {'joints': (np.float32(1.5),)})", ok, one_f32),
        ("own", "SdkManager.instance().set('hand.' + P, EffortLimitVec([1.5]))", ok, one_f32),
        ("own", "h.set(P, {'joints': [1.5, 2.5]})", ["raise", "ValueError",
                                                    "invalid parameter: effort_limit takes one joint's limit, got 2 values"], None),
        ("own", "J.effort_limit().set(EffortLimitVec([-1.5]))", ["raise", "ValueError", refused + "-1.5"], None),
        ("own", "J.effort_limit().set({'joints': [float('inf')]})", ["raise", "ValueError", refused + "inf"], None),
        ("own", "J.effort_limit().set({'joints': [1.5], 'x': 1})", ["TypeError"], None),
        ("f32", "J.effort_limit().set({'joints': [1.5]})", ["TypeError"], None),
        ("i16", "h.set(P, EffortLimitVec([2.0]))", ["TypeError"], None),
        # an integer type: integral floats and numpy scalars within its range, nothing rounded
        ("i16", "J.effort_limit().get()", ["ok", "float", 2.0], None),
        ("i16", "J.effort_limit().set(J.effort_limit().get())", ok, p_ivar(2).hex()),
        ("i16", "J.effort_limit().set(3.0)", ok, p_ivar(3).hex()),
        ("i16", "h.set(P, np.float64(4.0))", ok, p_ivar(4).hex()),
        ("i16", "h.device.set(P, [np.int16(5)])", ok, p_ivar(5).hex()),
        ("i16", "SdkManager.instance().set('hand.' + P, -0.0)", ok, p_ivar(0).hex()),
        ("i16", "h.set(P, 3.5)", ["TypeError"], None),
        ("i16", "J.effort_limit().set(32768.0)", ["OverflowError"], None),
        ("i16", "h.set(P, float('inf'))", ["TypeError"], None),
        ("i16", "h.set(P, -1.0)", ["raise", "ValueError", refused + "-1"], None),
        ("i16", "h.set(P, Decimal('3'))", ["TypeError"], None),
        # raw bytes are no number, a memoryview of them neither
        ("i16", "J.effort_limit().set(memoryview(b'\\x02'))", ["TypeError"], None),
        ("f64", "h.set(P, memoryview(b'\\x02'))", ["TypeError"], None),
        ("list_u16", "h.set(P, [memoryview(b'\\x02')])", ["TypeError"], None),
        ("u8", "h.set(P, np.array(7.0))", ok, p_u8(7).hex()),
        ("u8", "h.set(P, 256.0)", ["OverflowError"], None),
        ("f64", "J.effort_limit().set([2.5])", ok, p_f64(2.5).hex()),
        ("f64", "h.set(P, 1e39)", ["raise", "ValueError", refused + "1e+39"], None),
        ("list_u16", "J.effort_limit().set(np.float16(2.0))", ok, p_seq([2], p_uvar).hex()),
        # a type that holds no limit refuses whatever it is given, what it holds too
        ("bool", "h.set(P, h.get(P))", ["raise", "ValueError",
                                       "invalid parameter: effort_limit takes effort limits, which a bool value cannot hold"], None),
        ("str", "J.effort_limit().set(1.5)", ["raise", "ValueError",
                                              "invalid parameter: effort_limit takes effort limits, which a str value cannot hold"], None),
        # none declared: the joint's own f32
        ("untyped", "h.set(P, 1.5)", ok, p_f32(1.5).hex()),
        ("untyped", "J.effort_limit().set([1.5])", ok, p_f32(1.5).hex()),
    ]
    calls = []
    for declared, code, _, _ in rows:
        p = repr(path(declared))
        calls.append(code.replace("J.", f"h.joint({joint[declared]}).").replace("(P", f"({p}").replace("+ P", f"+ {p}"))
    with simulator("hand2_typed") as hand:
        [got] = run_ok(tmp_path, taking(hand) + textwrap.dedent(f"""
            import numpy as np
            from decimal import Decimal
            from kova_sdk import EffortLimitVec

            h = connect("{hand.address}", "hand")
            writes()
            emit([[outcome(lambda: eval(code)), [p for _, p in writes()]] for code in {calls!r}])
            """))
    for (declared, code, want, payload), (outcome, wrote) in zip(rows, got):
        where = (declared, code)
        assert (outcome[:2] == ["raise", *want] if len(want) == 1 else outcome == want), (where, outcome)
        assert wrote == ([] if payload is None else [payload]), (where, wrote)
