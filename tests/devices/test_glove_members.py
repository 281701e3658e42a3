"""The glove's hand-written members on the simulated glove: class selection, sync_time on loopback,
the two SDK parameter accessors, and the path family shared with the second-generation hand."""
import sys
import pathlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import glove_sim, run_ok, simulator  # noqa: E402,F401


def sdk_log(home):
    # Every day's file: a run that crosses midnight writes two.
    return "".join(p.read_text() for p in sorted((home / ".kova" / "logs").glob("sdk_*.log")))


def test_class_selection_and_sync_time(glove_sim, tmp_path):
    with simulator("example") as example, simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            g = connect("{glove_sim.address}", "glove")
            e = connect("{example.address}", "example")
            h = connect("{hand.address}", "hand")
            r = g.sync_time()
            emit({{"types": [type(x).__name__ for x in (g, e, h)],
                   "sync": [type(r).__name__, r.round_trip_us >= 0, r.synced_at_us > 0],
                   "topics": sorted(t.path for t in g.topics()),
                   "hand_has": [hasattr(h, n) for n in ("sync_time", "get_device_log_dir", "set_device_log_elf")],
                   "glove_has": [hasattr(g, n) for n in ("sync_time", "get_device_log_dir", "set_device_log_elf",
                                                         "resources", "params", "nodes", "execute", "save_params")],
                   "log_dir": isinstance(g.get_device_log_dir(), str),
                   "identity": [g.serial_number, g.is_connected]}})
            """)
    assert got["types"] == ["KovaGlove", "KovaDevice", "VedoZuvi2"]
    assert got["sync"] == ["TimeSyncResult", True, True]
    assert "tf" not in got["topics"] and "tf_static" not in got["topics"] and "emf_poses" in got["topics"]
    assert got["hand_has"] == [False, False, False]
    assert got["glove_has"] == [True] * 8
    assert got["log_dir"] and got["identity"] == ["KOVAGLOVE0000001", True]


def test_parameter_accessors(glove_sim, tmp_path):
    [got] = run_ok(tmp_path, f"""
        from kova_sdk import HandModelPathResource, EmfPosesRateDividerResource
        g = connect("{glove_sim.address}", "glove")
        hm, div = g.hand_model_path(), g.emf_poses_rate_divider()
        out = {{"fresh": [outcome(hm.get), outcome(div.get)],
                "types": [type(hm) is HandModelPathResource, type(div) is EmfPosesRateDividerResource]}}
        hm.set("/nowhere/hand.urdf")
        out["path"] = [hm.get(), g.hand_model_path().get()]
        out["div"] = []
        for v in (0, -5, 3):
            div.set(v)
            out["div"].append(g.emf_poses_rate_divider().get())
        out["refused"] = [outcome(lambda: div.set(2.0))[1], outcome(lambda: hm.set(5))[1],
                          outcome(lambda: div.set(2 ** 63))[1], div.get()]
        out["no_ctor"] = outcome(lambda: HandModelPathResource())[1]
        emit(out)
        """)
    assert got["fresh"] == [["raise", "KovaException", "Path not found: calibration.hand_model_path"],
                            ["raise", "KovaException", "Path not found: algorithms.emf_poses.rate_divider"]]
    assert got["types"] == [True, True]
    assert got["path"] == ["/nowhere/hand.urdf"] * 2
    assert got["div"] == [0, -5, 3]
    assert got["refused"] == ["TypeError", "TypeError", "OverflowError", 3]
    assert got["no_ctor"] == "TypeError"


def test_internal_operations_are_refused_before_the_device_is_asked(glove_sim, tmp_path):
    glove_sim.command(cmd="clear_frames")
    [got] = run_ok(tmp_path, f"""
        g = connect("{glove_sim.address}", "glove")
        m = SdkManager.instance()
        emit({{"glove": [outcome(lambda: g.execute(p)) for p in ("upgrade", "tactile_zones_cache")],
               "manager": [outcome(lambda: m.execute(p)) for p in ("glove/upgrade", "glove/tactile_zones_cache")],
               "public": outcome(lambda: g.execute("emf_poses"))}})
        """, env={"KOVA_LOG": "info"})
    for name, (upgrade, cache) in (("glove", got["glove"]), ("manager", got["manager"])):
        assert upgrade == ["raise", "PermissionError", "Operation 'upgrade' is not available"], name
        assert cache == ["raise", "PermissionError", "Operation 'tactile_zones_cache' is not available"], name
    assert got["public"] == ["raise", "KovaException", "Path not found: emf_poses"]
    assert glove_sim.command(cmd="frames", msg_type=0x22)["frames"] == []  # no SET reached the device
    log = sdk_log(tmp_path)
    assert "[glove] EXECUTE emf_poses" in log  # the device's name, not its serial number
    assert "EXECUTE upgrade" not in log and "EXECUTE tactile_zones_cache" not in log


def test_host_computed_streams_after_disconnect_say_device_disconnected(glove_sim, tmp_path):
    [got] = run_ok(tmp_path, f"""
        g = connect("{glove_sim.address}", "glove")
        before = outcome(lambda: type(g.subscribe("hand_joint_angles")).__name__)
        g.disconnect()
        emit({{"before": before,
               "hand_joint_angles": outcome(lambda: g.subscribe("hand_joint_angles")),
               "accessor": outcome(lambda: g.hand_joint_angles().subscribe()),
               "accessor callback": outcome(lambda: g.hand_joint_angles().subscribe_with_callback(print)),
               "imu_data/palm": outcome(lambda: g.subscribe("imu_data/palm")),
               "tip_poses": outcome(lambda: g.tip_poses().subscribe()),
               "device stream": outcome(lambda: g.subscribe("tactile"))}})
        """, env={"KOVA_LOG": "warn"})
    assert got.pop("before") == ["ok", "str", "Subscription"]
    assert got == {k: ["raise", "KovaException", "Device disconnected"] for k in got}


def test_a_huge_hand_model_falls_back_to_the_built_in_one(glove_sim, tmp_path, sparse_file):
    """hand_model_path at a 5 GiB (sparse) file: subscribing hand_joint_angles raised FatalError
    (std::bad_alloc) under an address-space limit. The file is refused from its size, and the stream
    runs on the built-in model as it does for a FIFO or a directory."""
    huge = sparse_file(tmp_path / "huge.urdf")
    [got] = run_ok(tmp_path, f"""
        import os, resource
        m = SdkManager.instance()
        m.switch_user(m.create_user("Alice")["user_id"])
        g = connect("{glove_sim.address}", "glove")
        g.set("calibration.hand_model_path", {str(huge)!r})
        held = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (held + (1 << 30),) * 2)
        start = time.monotonic()
        try:
            sub = g.hand_joint_angles().subscribe()
            subscribed = ["ok"]
        except BaseException as e:
            sub, subscribed = None, ["raise", type(e).__name__, str(e)]
        seconds = time.monotonic() - start
        sample = None
        deadline = time.monotonic() + 30
        while sub is not None and sample is None and time.monotonic() < deadline:
            sample = sub.recv()
            time.sleep(0.01)
        emit([subscribed, type(sample).__name__, len(sample.fingers) if sample is not None else None, seconds,
              int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024])
        """, env={"KOVA_LOG": "info"})
    assert got[:3] == [["ok"], "HandJointAngles", 5]
    assert got[3] < 15.0  # the log and the peak memory show the refusal by size; this bounds only a stall
    assert got[4] < 200 << 20
    assert (f"online hand_model: failed to read custom hand_model_path ({huge}), trying fallback: "
            f"file of {5 << 30} bytes exceeds the limit of {8 << 20} bytes") in sdk_log(tmp_path)
