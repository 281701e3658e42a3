"""The manager and device classes over the simulated glove and second-generation hand, and the
process hooks of the first instance()."""
from read_support import glove_sim, run_child, run_ok, simulator  # noqa: F401


def test_connect_returns_class_of_type(glove_sim, tmp_path):
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            m1, m2 = SdkManager.instance(), SdkManager.instance()
            g = connect("{glove_sim.address}", "glove")
            h = connect("{hand.address}", "hand")
            dev = m2.get_device("glove")
            emit({{"types": [type(g).__name__, type(h).__name__, type(dev).__name__],
                   "repr": [repr(g), repr(h), repr(dev)], "same": m1 is not m2,
                   "names": sorted(n for n, _ in m2.get_connected_devices()),
                   "mrepr": repr(m1), "missing": outcome(lambda: m1.get_device("nope")),
                   "topics": sorted(t.path for t in dev.topics()),
                   "params": sorted(p.path for p in dev.params())[:3],
                   "nodes": len(dev.nodes()) > 0,
                   "wrap": repr(kova_sdk.KovaGlove(dev)), "wrap_kw": repr(kova_sdk.VedoZuvi2(device=dev)),
                   "wrap_bad": outcome(lambda: kova_sdk.VedoZuvi(5)),
                   "wrap_none": outcome(lambda: kova_sdk.VedoZuvi()),
                   "glove_get": g.get("hand_side"),
                   "errors": {{k: outcome(f) for k, f in {{
                       "empty_name": lambda: m1.connect(address="{glove_sim.address}", device_name=""),
                       "none": lambda: m1.connect(device_name="x"),
                       "two": lambda: m1.connect(sn="a", address="b", device_name="x"),
                   }}.items()}}}})
            m1.disconnect("hand")
            """)
    assert got["types"] == ["KovaGlove", "VedoZuvi2", "KovaDevice"]
    assert got["repr"][0] == "KovaGlove(serial_number='KOVAGLOVE0000001', device_name='glove')"
    assert got["repr"][1] == "VedoZuvi2(serial_number='KOVAHAND20000001', device_name='hand')"
    assert got["repr"][2] == "KovaDevice(name='glove', sn='KOVAGLOVE0000001', connected=true)"
    assert got["same"] and got["names"] == ["glove", "hand"]
    assert got["mrepr"] == "SdkManager(connected_devices=2)"
    assert got["missing"] == ["ok", "NoneType", None]
    assert "imu_raw/palm" in got["topics"] and "tactile" in got["topics"]
    assert got["params"] == ["data_port", "emf_calib_data", "firmware_version"]
    assert got["nodes"]
    assert got["wrap"] == got["repr"][0]
    assert got["wrap_kw"] == "VedoZuvi2(serial_number='KOVAGLOVE0000001', device_name='glove')"
    for k in ("wrap_bad", "wrap_none"):
        assert got[k][:2] == ["raise", "TypeError"] and "device" in got[k][2], got[k]
    assert got["glove_get"] == "left"
    assert got["errors"] == {
        "empty_name": ["raise", "KovaException", "device_name is required and cannot be empty"],
        "none": ["raise", "KovaException", "Must specify exactly one of 'sn', 'address', or 'handedness'"],
        "two": ["raise", "KovaException", "Cannot specify more than one of 'sn', 'address', or 'handedness'"],
    }


def test_process_hooks(glove_sim, tmp_path):
    glove_sim.command(cmd="clear_frames")
    r, _ = run_child(tmp_path, f"""
        traceback = "mine"
        sys_ = None
        kova_sdk.set_log_level("debug")
        g = connect("{glove_sim.address}", "glove")
        print("traceback is", traceback, flush=True)
        raise ValueError("boom")
        """)
    assert r.returncode == 1
    assert "traceback is mine" in r.stdout
    assert "ValueError: boom" in r.stderr  # still printed by the interpreter's hook
    # Every day's file: a run that crosses midnight writes two.
    logs = sorted((tmp_path / ".kova" / "logs").glob("sdk_*.log"))
    assert logs
    text = "".join(p.read_text() for p in logs)
    assert "Python crash:" in text and "ValueError: boom" in text
    assert "DEBUG" in text or "debug" in text.lower()
    # The exit hook closed the session with a goodbye.
    frames = glove_sim.command(cmd="frames")["frames"]
    assert any(f.get("msg_type") == 0x06 for f in frames), sorted({f.get("msg_type") for f in frames})


def test_glove_accessors(glove_sim, tmp_path):
    [got] = run_ok(tmp_path, f"""
        import inspect
        g = connect("{glove_sim.address}", "glove")
        port = g.port()
        out = {{"values": [g.sn().get(), g.version().get(), g.ip().get(), g.port().get(), g.hand_side().get()],
                "set_max": outcome(lambda: port.set(65535)), "after": port.get(),
                "bad": [outcome(lambda v=v: port.set(v)) for v in (65536, -1, "80")],
                "kw": outcome(lambda: port.set(value=9000)), "after_kw": port.get(),
                "docs": [kova_sdk.PortResource.__doc__, g.tactile_zones.__doc__, str(inspect.signature(port.set))],
                "identity": [g.tactile() is g.tactile(), g.tactile() == g.tactile()],
                "ip_type": type(g.ip()) is kova_sdk.IpResource,
                "imu": type(g.imu_palm().subscribe().recv_async).__name__,
                "virtual": outcome(lambda: g.emf_poses().subscribe())}}
        sub = g.imu_palm().subscribe()
        async def first():
            return await asyncio.wait_for(sub.recv_async(), 5)
        out["imu_type"] = type(asyncio.run(first())).__name__
        sn = g.sn()
        del g
        out["outlives"] = sn.get()
        SdkManager.instance().disconnect("glove")
        out["after_disconnect"] = outcome(sn.get)[:2]
        emit(out)
        """)
    assert got["values"] == ["KOVAGLOVE0000001", "1.2.3", "192.168.1.50", 9000, "left"]
    assert got["set_max"] == ["ok", "NoneType", None] and got["after"] == 65535
    assert got["bad"][0] == got["bad"][1] == ["raise", "OverflowError", "out of range integral type conversion attempted"]
    assert got["bad"][2][:2] == ["raise", "TypeError"] and "value" in got["bad"][2][2]
    assert got["after_kw"] == 9000
    assert got["docs"] == ["Data port\n\nPath: data_port", "Zone-grouped tactile data", "(value)"]
    assert got["identity"] == [False, False]
    assert not got["ip_type"]  # the module attribute is the second-generation hand's class
    assert got["imu_type"] == "ImuData"
    assert got["virtual"][:2] == ["ok", "Subscription"]  # a host-computed stream
    assert got["outlives"] == "KOVAGLOVE0000001"
    assert got["after_disconnect"] == ["raise", "KovaException"]


def test_hand2_accessors(tmp_path):
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            h = connect("{hand.address}", "hand")
            hw = h.hw_version().get()
            diag = h.comm_diag().get()
            async def first(res):
                sub = res.subscribe()
                return type(await asyncio.wait_for(sub.recv_async(), 5)).__name__
            emit({{"ip": h.ip().get(), "hw": [hw.major, hw.minor, hw.patch], "diag": type(diag).__name__,
                   "imu": asyncio.run(first(h.imu())), "tactile": asyncio.run(first(h.tactile())),
                   "ip_type": type(h.ip()) is kova_sdk.IpResource,
                   "unreached": [type(h.mit_params()).__name__,
                                 kova_sdk.MitParamsResource.__doc__.endswith("Path: mit_params")],
                   "docs": h.tactile.__doc__}})
            """)
    assert got["ip"] == "192.168.1.60" and got["hw"] == [1, 0, 2]
    assert got["diag"] == "HandCommunicationDiagnostics"
    assert got["imu"] == "ImuData" and got["tactile"] == "TactileNodeArray"
    # mit_params() is the whole-hand resource; the table's MitParamsResource stays unreached
    assert got["ip_type"] and got["unreached"] == ["DeviceMitParamsResource", True]
    assert got["docs"] == "Aggregated multi-finger tactile data (5 fingertip sensors via malvu)"
