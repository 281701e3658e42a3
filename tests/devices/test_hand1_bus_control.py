"""The first-generation hand's realtime controller, joint command publisher and tactile view on the
stand-in's simulated USB bus, driven by the bus test module in the same child interpreter."""
import pytest

from test_hand1_bus import _mount_namespaces, child, f32_bits  # noqa: F401 (the fixture)

# recv() does not wait: poll it, for at most 5 s.
RECV = """
        def recv(sub):
            for _ in range(500):
                m = sub.recv()
                if m is not None:
                    return m
                time.sleep(0.01)
"""
CONNECT = RECV + """
        hand = bus.add_hand()
        v = connect_hand("KH-SIM-0001")
"""


def paired_glove(tmp_path, serial):
    """A hand `v` with the glove module `serial` paired (`glove`): the child's first lines, and the
    command prefix that pairs them through a made-up sysfs entry of its serial port (see test_hand1_bus)."""
    tty = tmp_path / "tty"
    (tty / "ttyACM3" / "device").mkdir(parents=True)
    (tty / "ttyACM3" / "device" / "serial").write_text(serial + "\n")
    prefix = ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" /sys/class/tty && exec "$@"', str(tty)]
    return RECV + f"""
        hand = bus.add_hand(handedness=0)
        glove = bus.add_glove(serial={serial!r}, handedness=0)
        v = connect_hand("KH-SIM-0001")
""", prefix


def test_controllers_share_one_and_the_last_exit_detaches(child):
    got = child(CONNECT + """
        from kova_sdk import LowPass, RealtimeController
        a = v.realtime_controller(LowPass(cutoff_hz=5.0))
        out = {"type": type(a) is RealtimeController}
        with a as ctrl:
            out["enter_self"] = ctrl is a
            with v.realtime_controller(LowPass(5.0)) as b:
                out["refused"] = outcome(lambda: v.realtime_controller(LowPass(10.0)))
                out["attached_two"] = hand.controller_attached()
            out["attached_one"] = hand.controller_attached()
            ctrl.set_target_position([0.25] * 20)
            hand.step(3000)
            out["targets"] = hand.last_targets()[19]
            out["actual"] = len(ctrl.get_actual_position())
            out["bad_len"] = outcome(lambda: ctrl.set_target_position([0.0] * 19))
            out["nan"] = outcome(lambda: ctrl.set_target_position([0.0] * 5 + [float("nan")] + [0.0] * 14))
            out["str"] = outcome(lambda: ctrl.set_target_position("x" * 20))[:2]
        out["attached_none"] = hand.controller_attached()
        out["after"] = [outcome(ctrl.get_actual_position), outcome(lambda: ctrl.set_target_position([0.0] * 19)),
                        outcome(lambda: ctrl.__exit__(None, None, None))]

        def raises():
            with v.realtime_controller(LowPass(5.0)):
                raise KeyError("inside")
        out["propagates"] = outcome(raises)[:2]
        out["after_raise"] = hand.controller_attached()
        # dropped without `with`: released on destruction
        c = v.realtime_controller(LowPass(7.0))
        out["dropped_before"] = hand.controller_attached()
        del c
        out["dropped_after"] = hand.controller_attached()
        emit(out)
        """)
    assert got["type"] and got["enter_self"]
    assert got["refused"] == ["raise", "RuntimeError", (
        "invalid argument: a realtime controller is already active at 5 Hz; close it (and any joint/state "
        "subscription that implicitly opened it) before attaching a 10 Hz controller, or open the realtime "
        "controller before subscribing to joint/state")]
    assert got["attached_two"] and got["attached_one"] and not got["attached_none"]
    assert abs(got["targets"] - 0.25) < 0.05  # filtered toward the target
    assert got["actual"] == 20
    assert got["bad_len"] == ["raise", "ValueError", "position must have 20 elements (got 19)"]
    assert got["nan"] == ["raise", "ValueError", "position[5] must be finite (no NaN/Infinity), got NaN"]
    assert got["str"] == ["raise", "TypeError"]
    assert got["after"] == [["raise", "RuntimeError", "controller already detached"],
                            ["raise", "ValueError", "position must have 20 elements (got 19)"],
                            ["ok", "bool", False]]
    assert got["propagates"] == ["raise", "KeyError"] and not got["after_raise"]
    assert got["dropped_before"] and not got["dropped_after"]


def test_controller_and_joint_state_stream(child):
    got = child(CONNECT + """
        from kova_sdk import LowPass
        sub = v.joint_state().subscribe()
        out = {"first": recv(sub).position.__len__(),
               "refused": outcome(lambda: v.realtime_controller(LowPass(5.0)))[2]}
        with v.realtime_controller(LowPass(1000.0)):
            pass
        out["stream_keeps"] = hand.controller_attached()  # the stream still holds it
        out["still_streams"] = len(recv(sub).position)
        emit(out)
        """)
    assert got["first"] == 20
    assert got["refused"].startswith("invalid argument: a realtime controller is already active at 1000 Hz; "
                                     "close it")
    assert got["stream_keeps"] and got["still_streams"] == 20


def test_joint_command_publisher(child):
    got = child(CONNECT + """
        from kova_sdk import JointCommandPublisher, LowPass
        pub = v.joint_command_publisher()
        out = {"type": type(pub) is JointCommandPublisher, "repr0": repr(pub)}
        pub.publish([0.1 * (k % 4) for k in range(20)])
        hand.step(1)
        out["direct"] = hand.last_targets()
        out["repr1"] = repr(pub)
        out["refusals"] = [
            outcome(lambda: pub.publish([0.0] * 19)),
            outcome(lambda: pub.publish([0.0] * 20, velocity=[0.0] * 19)),
            outcome(lambda: pub.send([0.0] * 20, efforts=[1.0] * 3)),
            outcome(lambda: pub.publish([0.0] * 19 + [float("inf")])),
            outcome(lambda: pub.send(positions=[0.0] * 20, velocities=[float("nan")] * 20)),
            outcome(lambda: pub.send(position=[0.0] * 20))[:2],
            outcome(lambda: pub.publish("abc"))[:2],
        ]
        out["repr_after_refusals"] = repr(pub)
        pub.send(positions=[0.0] * 20, velocities=[], efforts=None)
        res = v.joint_command()
        out["res"] = [type(res.publisher()).__name__, type(res.device).__name__]
        with v.realtime_controller(LowPass(5.0)):
            pub.publish([0.5] * 20)  # routed through the filter
            hand.step(1)
            out["filtered_first"] = hand.last_targets()[0]
        pub.close()
        out["closed"] = outcome(lambda: pub.publish([0.0] * 20))
        out["closed_repr"] = repr(pub)
        out["close_again"] = outcome(pub.close)
        emit(out)
        """)
    assert got["type"] and got["repr0"] == "JointCommandPublisher(seq=0)" and got["repr1"] == "JointCommandPublisher(seq=1)"
    assert got["direct"] == [0.1 * (k % 4) for k in range(20)]
    assert got["refusals"][:5] == [
        ["raise", "ValueError", "position must have 20 elements (got 19)"],
        ["raise", "ValueError", "velocity must be empty or have 20 elements (got 19)"],
        ["raise", "ValueError", "effort must be empty or have 20 elements (got 3)"],
        ["raise", "ValueError", "position[19] must be finite (no NaN/Infinity), got inf"],
        ["raise", "ValueError", "velocities[0] must be finite (no NaN/Infinity), got NaN"],
    ]
    assert got["refusals"][5:] == [["raise", "TypeError"], ["raise", "TypeError"]]
    assert got["repr_after_refusals"] == "JointCommandPublisher(seq=1)"  # refusals use no number
    assert got["res"] == ["JointCommandPublisher", "KovaDevice"]
    assert 0 < got["filtered_first"] < 0.5
    assert got["closed"] == ["raise", "KovaException", "Device disconnected"]
    assert got["closed_repr"] == "JointCommandPublisher(seq=4)"  # the failed send used its number
    assert got["close_again"] == ["ok", "NoneType", None]


def test_non_finite_targets_through_the_path_api(child):
    got = child(CONNECT + """
        v.joint_target_position().set(joint_command([0.2] * 20))
        hand.step(1)
        before = hand.last_targets()
        bad = joint_command([0.0] * 7 + [float("-inf")] + [0.0] * 12)
        out = {"res": outcome(lambda: v.joint_target_position().set(bad)),
               "generic": outcome(lambda: v.device.set("joint/target_position", bad))}
        hand.step(1)
        out["unchanged"] = hand.last_targets() == before
        emit(out)
        """)
    text = "position[7] must be finite (no NaN/Infinity), got -inf"
    assert got["res"] == got["generic"] == ["raise", "ValueError", text]
    assert got["unchanged"]


@pytest.mark.skipif(not _mount_namespaces(), reason="needs unshare with mount namespaces")
def test_tactile_view_and_attached_check(child, tmp_path):
    serial = "TG-KSIM0007"
    start, prefix = paired_glove(tmp_path, serial)
    got = child(start + """
        t = v.tactile
        out = {"fresh": t is not v.tactile, "name": t.handedness_name(), "raw": t.handedness(),
               "hand_name": v.handedness_name(), "info": t.device_info().serial,
               "diag": t.diagnostics().frame_count, "attached": v.is_tactile_attached()}
        sub = t.subscribe_pressure_frame()
        glove.emit(handedness=0, sequence=3)
        f = recv(sub)
        out["frame"] = [type(f).__name__, f.sequence]
        emit(out)
        """, prefix=prefix)
    assert got["fresh"] and got["name"] == "Left" and got["raw"] == 0 and got["hand_name"] == "Right"
    assert got["info"] == serial and got["diag"] == 9876543210
    assert got["attached"] is True
    assert got["frame"] == ["TactileGloveFrame", 3]


@pytest.mark.skipif(not _mount_namespaces(), reason="needs unshare with mount namespaces")
@pytest.mark.parametrize("gap_ms", [100, 300, 600])
def test_a_tactile_subscriber_after_the_last_one_left_gets_no_older_frame(child, tmp_path, gap_ms):
    # The glove module streams on after the last subscriber left: frames it sent before the next
    # subscription came are not handed to it as fresh, whether the drain still idles or has ended.
    start, prefix = paired_glove(tmp_path, "TG-KSIM0008")
    got = child(start + f"""
        import gc
        sub = v.tactile.subscribe_pressure_frame()
        glove.emit(handedness=0, sequence=1)
        first = recv(sub).sequence
        del sub
        gc.collect()
        for seq in range(100, 104):
            glove.emit(handedness=0, sequence=seq)
        time.sleep({gap_ms} / 1000)
        sub = v.tactile.subscribe_pressure_frame()
        glove.emit(handedness=0, sequence=200)
        emit([first, recv(sub).sequence])
        """, prefix=prefix)
    assert got == [1, 200]


def test_attached_check_without_glove(child):
    got = child(CONNECT + """
        out = {"attached": outcome(v.is_tactile_attached), "name": outcome(v.tactile.handedness_name)[:2]}
        emit(out)
        """)
    assert got["attached"] == ["ok", "bool", False]  # the status stream reports no glove
    assert got["name"] == ["raise", "KovaException"]


@pytest.mark.parametrize("holds", [(), ("controller",), ("joint_state",), ("controller", "joint_state")])
def test_disconnect_ends_commanding_whatever_the_user_still_holds(child, holds):
    got = child(CONNECT + f"""
        from kova_sdk import LowPass
        holds = {holds!r}
        ctrl = v.realtime_controller(LowPass(5.0)) if "controller" in holds else None
        sub = v.joint_state().subscribe() if "joint_state" in holds else None
        if sub is not None:
            recv(sub)
        pub = v.joint_command_publisher()
        SdkManager.instance().disconnect("hand")
        out = {{"open": hand.is_open(), "connected": v.is_connected}}
        hand.clear_requests()
        before = hand.last_targets()
        calls = {{"enable": v.enable, "disable": v.disable, "clear_all_faults": v.clear_all_faults,
                  "set_all_effort_limit": lambda: v.set_all_effort_limit(1.0),
                  "get_all_effort_limit": v.get_all_effort_limit, "read_joint_state": v.read_joint_state,
                  "realtime_controller": lambda: v.realtime_controller(LowPass(5.0)),
                  "publish": lambda: pub.publish([0.3] * 20),
                  "new publisher": v.joint_command_publisher,
                  "new resource publisher": lambda: v.joint_command().publisher(),
                  "subscribe": lambda: v.joint_state().subscribe(),
                  "generic_subscribe": lambda: v.device.subscribe("joint/state")}}
        if ctrl is not None:
            calls["ctrl_set"] = lambda: ctrl.set_target_position([0.3] * 20)
            calls["ctrl_get"] = ctrl.get_actual_position
        out["calls"] = {{k: outcome(f)[:3] for k, f in calls.items()}}
        out["stepped"] = hand.step(5)
        out["requests"] = len(hand.requests())
        out["targets_unchanged"] = hand.last_targets() == before
        # The same hand connects again at once, while the old handles are still held.
        again = connect_hand("KH-SIM-0001")
        hand.clear_requests()
        again.enable()
        out["again"] = [again.is_connected, len(hand.writes())]
        emit(out)
        """)
    assert got["open"] is False and got["connected"] is False
    closed = ["raise", "RuntimeError", "hand session is closed (device was disconnected)"]
    expected = {k: closed for k in ["enable", "disable", "clear_all_faults", "set_all_effort_limit",
                                    "get_all_effort_limit", "read_joint_state", "realtime_controller"]}
    # Opening a publisher on the disconnected hand says so too (it opened before, its sends refused).
    expected["publish"] = expected["subscribe"] = expected["generic_subscribe"] = expected["new publisher"] = \
        expected["new resource publisher"] = ["raise", "KovaException", "Device disconnected"]
    if "controller" in holds:
        detached = ["raise", "RuntimeError",
                    "feature unsupported by current firmware or platform: RealtimeController already detached"]
        expected["ctrl_set"] = expected["ctrl_get"] = detached
    assert got["calls"] == expected
    assert got["stepped"] is False and got["requests"] == 0 and got["targets_unchanged"]
    assert got["again"] == [True, 20]


# Cutoffs that reach firmware-filtering joints as 0, a subnormal or infinity once narrowed to f32,
# or that leave the 1 kHz host filter standing still, with their repr().
UNUSABLE_CUTOFFS = ["nan", "inf", "-inf", "-1.0", "0.0", "-0.0", "-1e-320", "1e-300", "5e-324", "1e-46",
                    "1e-39", "1e-10", "1.8e-05", "1.9999999999999998e-05", "1e+300", "3.5e+38"]
# The bound, a small usable cutoff and the f32 maximum.
USABLE_CUTOFFS = ["2e-05", "0.01", "3.4028234663852886e+38"]


@pytest.mark.parametrize("active", [False, True], ids=["idle", "held_controller"])
@pytest.mark.parametrize("firmware_filter", [False, True], ids=["host_filter", "firmware_filter"])
def test_unusable_cutoffs_are_argument_errors_before_any_controller_is_touched(child, firmware_filter, active):
    joints = "joint_firmware=(6, 4, 0, 74)" if firmware_filter else ""
    got = child(RECV + f"""
        from kova_sdk import LowPass
        hand = bus.add_hand({joints})
        v = connect_hand("KH-SIM-0001")
        held = v.realtime_controller(LowPass(5.0)) if {active!r} else None
        hand.clear_requests()
        out = {{"refused": {{}}}}
        for cutoff in {UNUSABLE_CUTOFFS!r}:
            out["refused"][cutoff] = outcome(lambda: v.realtime_controller(LowPass(float(cutoff))))
        out["writes"] = len(hand.writes())
        out["attached"] = hand.controller_attached()
        held = None
        out["usable"] = {{}}
        for cutoff in {USABLE_CUTOFFS!r}:
            hand.clear_requests()
            with v.realtime_controller(LowPass(float(cutoff))) as ctrl:
                # the joints' cutoff entries (storage ids 21 + 64 finger + 16 joint + 4)
                cut = [w["value"] for w in hand.writes() if w["id"] >= 21 and (w["id"] - 21) % 16 == 4]
                written = [len(cut), sorted(set(cut))]
                start = hand.actual_positions()  # where a host filter starts
                ctrl.set_target_position([1.0] * 20)
                hand.step(3)
                moved = [b - a for a, b in zip(start, hand.last_targets())]
            out["usable"][cutoff] = [written, min(moved) > 0]
        emit(out)
        """)
    assert got["writes"] == 0
    assert got["attached"] is (active and not firmware_filter)
    text = ("invalid argument: realtime controller cutoff_hz must be a finite frequency from 2e-05 to "
            "3.4028234663852886e+38 Hz, got ")
    assert got["refused"] == {k: ["raise", "RuntimeError", text + k] for k in UNUSABLE_CUTOFFS}
    # Firmware filters get the cutoff as a normal f32 on every joint; host filters write none.
    written = {k: [20, [f32_bits(float(k))]] if firmware_filter else [0, []] for k in USABLE_CUTOFFS}
    assert got["usable"] == {k: [written[k], True] for k in USABLE_CUTOFFS}
