"""A first-generation hand whose transport the device library reports lost (the cable pulled,
LIBUSB_ERROR_NO_DEVICE): on every road a user commands the hand or reads its state through, no
write reports success, no joint/state sample comes from the library's cache as if fresh, and the
hand is not reported connected. Beside it, what must keep working: the same roads on a healthy hand
and once the library reports the transport back, and a request glitch that leaves the transport
standing. (The strict check of the stream's freshness, ordered by the stream's own failure log, is
the C++ test transport_test.cpp; here the stream is watched after a grace second.)"""
import pytest

from test_hand1_bus import child  # noqa: F401 (the fixture)

CHILD = """
        import time
        from kova_sdk import JointCommandPublisher, KovaDevice, LowPass, RealtimeController, VedoZuvi

        hand = bus.add_hand(**SETUP)
        bus.set_realtime_auto(True)
        v = connect_hand("KH-SIM-0001")
        pub = v.joint_command_publisher()
        res_pub = v.joint_command().publisher()
        ctrl = v.realtime_controller(LowPass(5.0)) if CONTROLLER else None
        sub = v.joint_state().subscribe() if CONTROLLER else None
        dev_sub = v.device.subscribe("joint/state") if CONTROLLER else None

        # Every road that commands the hand or reads its state, by the class member it is.
        T = [0.5] * 20
        ROADS = {
            "JointCommandPublisher.publish": lambda: pub.publish(T),
            "JointCommandPublisher.send": lambda: pub.send(T),
            "JointCommandResource.publisher().publish": lambda: res_pub.publish(T),
            "KovaDevice.set joint/target_position": lambda: v.device.set("joint/target_position", joint_command(T)),
            "VedoZuvi.joint_target_position().set": lambda: v.joint_target_position().set(joint_command(T)),
        }
        if CONTROLLER:
            ROADS["RealtimeController.set_target_position"] = lambda: ctrl.set_target_position(T)
            ROADS["RealtimeController.get_actual_position"] = lambda: ctrl.get_actual_position()
        # Members that neither command the hand nor read its state.
        NOT_ROADS = {"JointCommandPublisher.close"}
        STREAMS = {"VedoZuvi.joint_state().subscribe": sub, "KovaDevice.subscribe joint/state": dev_sub}

        def members(cls):
            return {cls.__name__ + "." + n for n in dir(cls) if not n.startswith("_")}

        out = {"unlisted": sorted((members(RealtimeController) | members(JointCommandPublisher))
                                  - set(ROADS) - NOT_ROADS - ({"RealtimeController.set_target_position",
                                                                "RealtimeController.get_actual_position"}
                                                               if not CONTROLLER else set())),
               # the resources a user writes or subscribes: SET, PUB and SUB paths of the hand
               "paths": sorted(r.path for r in v.device.resources() if r.can_set or r.can_pub or r.can_sub)}

        def roads():
            return {name: outcome(fn)[:2] for name, fn in ROADS.items()}

        def arrives(s, seconds=10.0):
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                if s.recv() is not None:
                    return True
                time.sleep(0.005)
            return False

        def samples(s, seconds):
            n, until = 0, time.monotonic() + seconds
            while time.monotonic() < until:
                while s.recv() is not None:
                    n += 1
                time.sleep(0.005)
            return n

        out["healthy"] = roads()
        out["healthy_connected"] = v.is_connected
        out["healthy_samples"] = {k: arrives(s) for k, s in STREAMS.items() if s is not None}

        hand.set_transport_error("LIBUSB_ERROR_NO_DEVICE")
        bus.remove_hand(hand)
        out["lost"] = roads()
        out["lost_connected"] = v.is_connected
        out["lost_enable"] = outcome(v.enable)[:2]
        time.sleep(1.5)  # what the stream sent before the loss has arrived by now
        for s in STREAMS.values():
            while s is not None and s.recv() is not None:
                pass
        out["lost_samples"] = {k: samples(s, 0.5) for k, s in STREAMS.items() if s is not None}

        hand.set_transport_error("")
        out["back"] = roads()
        out["back_connected"] = v.is_connected
        out["back_samples"] = {k: arrives(s) for k, s in STREAMS.items() if s is not None}
        if ctrl is not None:
            ctrl.__exit__(None, None, None)
        v.disconnect()
        emit(out)
"""


@pytest.mark.parametrize("setup", [{}, {"joint_firmware": (6, 4, 0, 74)}], ids=["filtered", "firmware_filter"])
@pytest.mark.parametrize("controller", [False, True], ids=["direct", "controller"])
def test_a_lost_transport_fails_every_road_and_stops_the_state(child, setup, controller):
    got = child(f"        SETUP = {setup!r}\n        CONTROLLER = {controller!r}\n" + CHILD)
    assert got["unlisted"] == [], "a member that is no road in the table"
    # Every path a user writes or subscribes is one of the roads above.
    assert got["paths"] == ["joint/state", "joint/target_position", "joint_command", "tactile/pressure_frame",
                            "tactile/status"]
    assert all(r == ["ok", "NoneType"] or r[0] == "ok" for r in got["healthy"].values()), got["healthy"]
    assert got["healthy_connected"] is True
    assert all(got["healthy_samples"].values()), got["healthy_samples"]

    for road, r in got["lost"].items():
        assert r[0] == "raise", f"{road} reported success on a lost hand"
        assert r[1] in ("KovaException", "RuntimeError"), (road, r)
    assert got["lost_connected"] is False
    assert got["lost_enable"][0] == "raise"
    assert got["lost_samples"] == {k: 0 for k in got["lost_samples"]}, "samples from the cache of a lost hand"

    assert all(r[0] == "ok" for r in got["back"].values()), got["back"]
    assert got["back_connected"] is True
    assert all(got["back_samples"].values()), got["back_samples"]


def test_request_glitches_on_a_standing_transport_keep_the_hand(child):
    got = child("""
        import time
        hand = bus.add_hand()
        v = connect_hand("KH-SIM-0001")
        pub = v.joint_command_publisher()
        out = {}
        for name, joints in [("one joint", [7]), ("every joint", range(20))]:
            for j in joints:
                hand.set_joint_responding(j, False)
            out[name] = [outcome(v.enable)[0], v.is_connected, outcome(lambda: pub.publish([0.1] * 20))[0],
                         outcome(lambda: v.device.set("joint/target_position", joint_command([0.1] * 20)))[0]]
            for j in joints:
                hand.set_joint_responding(j, True)
        out["after"] = outcome(v.enable)[0]
        v.disconnect()
        emit(out)
    """)
    assert got == {"one joint": ["raise", True, "ok", "ok"], "every joint": ["raise", True, "ok", "ok"], "after": "ok"}
