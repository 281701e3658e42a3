"""Second-generation hand commands that the typed members refuse are refused on every other road
too, with the same text, before the simulated hand receives anything; device resources the hand
lacks are not found and never land in the parameter store."""
import pathlib

import pytest

from read_support import run_ok, simulator

# value -> (the code that builds it, the typed member's refusal)
VALUES = {
    "frame_nan": ("JointCommandFrame(1, [JointCommand(float('nan'), 0.0, 0.0)] + [JointCommand(0.0, 0.0, 0.0)] * 19)",
                  "invalid parameter: joint_command joints[0].position must be finite (no NaN/Infinity), got NaN"),
    "frame_inf": ("JointCommandFrame(1, [JointCommand(0.0, 0.0, 0.0)] * 19 + [JointCommand(0.0, float('inf'), 0.0)])",
                  "invalid parameter: joint_command joints[19].velocity must be finite (no NaN/Infinity), got inf"),
    "effort_negative": ("EffortLimitVec([-5.0] * 20)",
                        "invalid parameter: effort_limit[0] must be a non-negative finite value, got -5"),
    "effort_nan": ("EffortLimitVec([1.0] * 3 + [float('nan')] * 17)",
                   "invalid parameter: effort_limit[3] must be a non-negative finite value, got NaN"),
    "mit_nan": ("MitParams([MitParam(float('nan'), -1.0)] * 20)",
                "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"),
    "joint_effort": ("-3.0", "invalid parameter: effort_limit must be a non-negative finite value, got -3"),
    # One entry per joint on this hand (other devices may carry other lengths).
    "effort_short": ("EffortLimitVec([1.0] * 19)", "invalid parameter: effort_limit expects 20 joints (flat-20), got 19"),
    "mit_long": ("MitParams([MitParam(1.0, 0.1)] * 21)", "invalid parameter: mit_params expects 20 joints (flat-20), got 21"),
}
# road -> (values it carries, code sending `v`)
ROADS = {
    "typed": {
        "frame_nan": "h.joint_command().publish().send(list(v.joints))",
        "frame_inf": "h.joint_command().publish().send(list(v.joints))",
        "effort_negative": "h.effort_limit().set(list(v.joints))",
        "effort_nan": "h.effort_limit().set(list(v.joints))",
        "mit_nan": "h.mit_params().set(list(v.joints))",
        "joint_effort": "h.joint(0).effort_limit().set(v)",
        "effort_short": "h.effort_limit().set(list(v.joints))",
        "mit_long": "h.mit_params().set(list(v.joints))",
    },
    "generic": {
        "frame_nan": "h.publish('joint_command').send(v)",
        "frame_inf": "h.publish('joint_command').send(v)",
        "effort_negative": "h.set('effort_limit', v)",
        "effort_nan": "h.set('effort_limit', v)",
        "mit_nan": "h.set('mit_params', v)",
        "joint_effort": "h.set('thumb/S1/effort_limit', v)",
        "effort_short": "h.set('effort_limit', v)",
        "mit_long": "h.set('mit_params', v)",
    },
    "generic_async": {
        "frame_nan": "asyncio.run(h.publish('joint_command').send_async(v))",
    },
    "manager": {
        "frame_nan": "SdkManager.instance().publish('hand/joint_command').send(v)",
        "effort_negative": "SdkManager.instance().set('hand.effort_limit', v)",
        "mit_nan": "SdkManager.instance().set('hand.mit_params', v)",
        "joint_effort": "SdkManager.instance().set('hand.thumb/S1/effort_limit', v)",
        "effort_short": "SdkManager.instance().set('hand.effort_limit', v)",
        "mit_long": "SdkManager.instance().set('hand.mit_params', v)",
    },
}
CASES = [(road, value) for road, codes in ROADS.items() for value in codes]

PRELUDE = """
        import asyncio
        from kova_sdk import EffortLimitVec, JointCommand, JointCommandFrame, MitParam, MitParams
"""


def test_unsafe_values_are_refused_on_every_road_before_the_device_sees_them(tmp_path):
    cases = "".join(f"        v = {VALUES[value][0]}\n        out[{road + ':' + value!r}] = outcome(lambda: {ROADS[road][value]})\n"
                    for road, value in CASES)
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, PRELUDE + f"""
        h = connect("{hand.address}", "hand")
        out = {{}}
{cases}
        emit(out)
        """)
        sets = hand.command(cmd="frames", msg_type=0x22)["frames"]
        samples = hand.command(cmd="streams")["received"]
    for road, value in CASES:
        assert got[f"{road}:{value}"] == ["raise", "ValueError", VALUES[value][1]], (road, value)
    assert sets == [] and samples == []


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


# The hand's device-level settings by every generic road: (code, the path the error names).
GENERIC_ROADS = {
    "set": ("h.set('effort_limit', 0.5)", "effort_limit"),
    "set list": ("h.set('effort_limit', [0.5] * 20)", "effort_limit"),
    "set nan": ("h.set('effort_limit', float('nan'))", "effort_limit"),
    "set mit": ("h.set('mit_params', [[5.0, 0.1]] * 20)", "mit_params"),
    "KovaDevice set": ("h.device.set('effort_limit', 0.5)", "effort_limit"),
    "manager set": ("SdkManager.instance().set('hand.effort_limit', 0.5)", "effort_limit"),
    "manager set mit": ("SdkManager.instance().set('hand.mit_params', 1.0)", "mit_params"),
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
                out["sdk params"] = [h.set('other', 2), h.get('other'), h.get('keep')]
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
        assert got[name] == ["raise", "KovaException", f"Path not found: {path}"], name
    assert got["save"] == ["ok", "NoneType", None]
    assert writes == []
    if stored_before:
        assert got["sdk params"] == [None, 2, 3]
        saved = tomllib.loads((params / "KOVAHAND20000001.toml").read_text())
        saved.pop("meta")
        assert saved == {"effort_limit": 0.5, "mit_params": 1.0, "keep": 3, "other": 2}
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
