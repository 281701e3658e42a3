"""The first-generation hand on the device library's simulated USB bus: a child interpreter plugs
hands and glove modules in through _kova_bus_sim, connects them through kova_sdk (the same bus) and
checks the accessors and the hand-written members against the simulated devices' values and
recorded requests."""
import pathlib
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import run_ok  # noqa: E402

FINGERS = ["thumb", "index", "middle", "ring", "pinky"]


def f32(v):
    """v as the device stores it: the nearest 32-bit float, read back as a Python float."""
    return struct.unpack("<f", struct.pack("<f", v))[0]


def f32_bits(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def f64_bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def joint_object(flat, offset):
    """Object index of a joint's entry: the joint's base plus the entry's offset."""
    return 0x2000 + 0x800 * (flat // 4) + 0x100 * (flat % 4) + offset


def bus_prelude(bus_path):
    return textwrap.dedent(f"""
        import importlib.machinery, importlib.util, struct
        import kova_sdk._kova_sdk
        from kova_sdk import HandJointCommand, VedoZuvi

        def load(name, path):
            loader = importlib.machinery.ExtensionFileLoader(name, path)
            spec = importlib.util.spec_from_file_location(name, path, loader=loader)
            mod = importlib.util.module_from_spec(spec)
            loader.exec_module(mod)
            return mod

        # After kova_sdk: the module shares the device library _kova_sdk already loaded.
        bus = load("_kova_bus_sim", {str(bus_path)!r})
        bus.route_usb_scan(kova_sdk._kova_sdk.__file__)
        bus.reset()

        def connect_hand(serial, name="hand"):
            d = SdkManager.instance().connect(address="usb:0483:2000:" + serial, device_name=name,
                                              options=ConnectOptions(enable_bridge=False))
            return d if isinstance(d, VedoZuvi) else VedoZuvi(d)

        def joint_command(positions):
            return HandJointCommand(0, positions, [], [])

        def writes(hand):
            return [[r["index"], r["sub"], r["value"], r["ok"]] for r in hand.writes()]
        """)


@pytest.fixture
def child(tmp_path, bus_sim_module_path):
    def run(code, **kw):
        [got] = run_ok(tmp_path, bus_prelude(bus_sim_module_path) + textwrap.dedent(code), **kw)
        return got
    return run


TACTILE_GETS = ["tactile_device_info", "tactile_handedness", "tactile_diagnostics"]


def test_scalars_handedness_and_arguments(child):
    got = child(f"""
        right = bus.add_hand(usb_serial="KH-SIM-0001", handedness=0, product_sn="KH2026SIM0042",
                             input_voltage=24.1, temperature=36.7, hand_firmware=(3, 2, 1, 66))
        left = bus.add_hand(usb_serial="KH-SIM-0002", handedness=1, address=5)
        r = connect_hand("KH-SIM-0001", "right")
        l = connect_hand("KH-SIM-0002", "left")
        vals = {{n: outcome(lambda n=n: getattr(r, n)().get())
                 for n in ["input_voltage", "temperature", "handedness", "firmware_version", "product_sn"]}}
        emit({{
            "vals": vals,
            "left_handedness": l.handedness().get(),
            "names": [r.handedness_name(), l.handedness_name()],
            "serials": [r.serial_number, l.serial_number],
            "tactile": {{n: outcome(lambda n=n: getattr(r, n)().get()) for n in {TACTILE_GETS!r}}},
            "bad": [outcome(lambda: VedoZuvi(5)), outcome(lambda: VedoZuvi())],
            # The reads above went over the bus this module controls.
            "open": [right.is_open(), left.is_open()],
            "read": sorted({{(q["index"], q["sub"]) for q in right.requests() if not q["write"]}}),
        }})
        """)
    vals = got["vals"]
    # The 32-bit values widened, not rounded to a shorter decimal.
    assert vals["input_voltage"] == ["ok", "float", f32(24.1)] and f32(24.1) != 24.1
    assert vals["temperature"] == ["ok", "float", f32(36.7)]
    assert vals["handedness"] == ["ok", "int", 0] and got["left_handedness"] == 1
    assert vals["firmware_version"] == ["ok", "int", 3 | 2 << 8 | 1 << 16 | 66 << 24]
    assert vals["product_sn"] == ["ok", "str", "KH2026SIM0042"]
    assert got["names"] == ["Right", "Left"]
    assert got["serials"] == ["KH2026SIM0042", "KH2026SIM0001"]
    for name, o in got["tactile"].items():
        assert o[:2] == ["raise", "KovaException"] and "tactile_not_present" in o[2], name
    for o in got["bad"]:
        assert o[:2] == ["raise", "TypeError"] and "device" in o[2]
    assert got["open"] == [True, True]
    assert [0x520A, 0x0A] in got["read"] and [0x520A, 0x09] in got["read"]


def test_joint_target_position(child):
    got = child("""
        hand = bus.add_hand()
        h = connect_hand("KH-SIM-0001")
        jt = h.joint_target_position()
        first = [0.01 * i - 0.05 for i in range(20)]
        out = {"set": outcome(lambda: jt.set(joint_command(first)))}
        hand.step(1)
        out["targets"] = hand.last_targets()
        out["list"] = outcome(lambda: jt.set([0.0] * 20))
        out["short"] = outcome(lambda: jt.set(joint_command([0.5] * 19)))
        out["long"] = outcome(lambda: jt.set(joint_command([0.5] * 21)))
        # past what one encoded command can hold: the same refusal
        out["thousand"] = outcome(lambda: jt.set(joint_command([0.5] * 1000)))
        out["generic"] = {n: outcome(lambda: h.device.set("joint/target_position", joint_command([0.5] * n)))
                          for n in (19, 1000)}
        hand.step(1)
        out["after"] = hand.last_targets()
        emit(out)
        """)
    first = [0.01 * i - 0.05 for i in range(20)]
    assert got["set"][:2] == ["ok", "NoneType"]
    assert got["targets"] == first
    assert got["list"][:2] == ["raise", "TypeError"] and "value" in got["list"][2]
    assert got["short"][0] == "raise" and "expected 20 position values, got 19" in got["short"][2]
    assert got["long"][0] == "raise" and "expected 20 position values, got 21" in got["long"][2]
    count_refusal = lambda n: [got["short"][0], got["short"][1], got["short"][2].replace("got 19", f"got {n}")]  # noqa: E731
    assert got["thousand"] == count_refusal(1000)
    assert got["generic"] == {"19": count_refusal(19), "1000": count_refusal(1000)}
    # Refused commands left the targets alone.
    assert got["after"] == first


def test_whole_hand_commands_reach_the_joints(child):
    got = child("""
        hand = bus.add_hand()
        h = connect_hand("KH-SIM-0001")
        out = {}
        for name, call in [("enable", h.enable), ("disable", h.disable), ("clear_all_faults", h.clear_all_faults),
                           ("set_all_effort_limit", lambda: h.set_all_effort_limit(2))]:
            hand.clear_requests()
            out[name] = [outcome(call)[:2], writes(hand)]
        hand.clear_requests()
        out["effort_read"] = outcome(h.get_all_effort_limit)
        emit(out)
        """)
    # (entry offset, sub-index, value written to every joint)
    expected = {
        "enable": (0x40, 0x00, 1),
        "disable": (0x40, 0x00, 0),
        "clear_all_faults": (0x0D, 0x04, 1),
        "set_all_effort_limit": (0x07, 0x02, f64_bits(2.0)),  # the integer goes out as 2.0
    }
    for name, (offset, sub, value) in expected.items():
        result, sent = got[name]
        assert result == ["ok", "NoneType"], name
        assert sorted(sent) == sorted([joint_object(n, offset), sub, value, True] for n in range(20)), name
    assert got["effort_read"] == ["ok", "list", [2.0] * 20]


def test_whole_hand_reads(child):
    upper = [1.0 + i / 64 for i in range(20)]
    lower = [-0.125 - i / 64 for i in range(20)]
    positions = [0.25 - i / 32 for i in range(20)]
    errors = [26 if i == 3 else 0 for i in range(20)]
    got = child(f"""
        hand = bus.add_hand(upper_limits={upper!r}, lower_limits={lower!r}, positions={positions!r},
                            bus_voltage=[{f32_bits(24.0)}] * 19 + [{f32_bits(23.5)}],
                            joint_temperature=[{f32_bits(36.5)}] * 20, error_code={errors!r})
        h = connect_hand("KH-SIM-0001")
        limits = h.get_soft_limits()
        diags = h.get_all_diagnostics()
        st = h.read_joint_state()
        emit({{
            "limits": [type(limits).__name__, limits[0], limits[1]],
            "diags": [repr(d) for d in diags],
            "last": [diags[19].bus_voltage, diags[19].temperature, diags[19].error_code],
            "state": [type(st).__name__, st.position, st.velocity, st.effort, st.header.seq, st.header.frame_id,
                      st.header.timestamp_us > 0],
        }})
        """)
    assert got["limits"] == ["tuple", upper, lower]
    plain = "VedoZuviJointDiagnostics(bus_voltage=24.00V, temperature=36.5\u00b0C, error_code=0x00000000)"
    assert got["diags"][3] == "VedoZuviJointDiagnostics(bus_voltage=24.00V, temperature=36.5\u00b0C, error_code=0x0000001A)"
    assert [d for i, d in enumerate(got["diags"][:19]) if i != 3] == [plain] * 18
    assert got["last"] == [23.5, 36.5, 0]
    assert got["state"] == ["HandJointState", positions, [], [], 0, "", True]


def _mount_namespaces():
    if not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    return r.returncode == 0


@pytest.mark.skipif(not _mount_namespaces(), reason="needs unshare with mount namespaces")
def test_tactile_reads_the_paired_glove_module(child, tmp_path):
    # The glove module is paired through its serial port's sysfs entry: a made-up one is bound over
    # the tty class directory in a mount namespace of the child's own.
    serial = "TG-KSIM0007"  # the fourth character names the right hand's module
    tty = tmp_path / "tty"
    (tty / "ttyACM3" / "device").mkdir(parents=True)
    (tty / "ttyACM3" / "device" / "serial").write_text(serial + "\n")
    prefix = ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" /sys/class/tty && exec "$@"', str(tty)]
    got = child(f"""
        hand = bus.add_hand(handedness=0)
        glove = bus.add_glove(serial={serial!r}, handedness=0)
        h = connect_hand("KH-SIM-0001")
        info = h.tactile_device_info().get()
        diag = h.tactile_diagnostics().get()
        emit({{
            "handedness": [h.tactile_handedness().get(), h.handedness_name()],
            "info": [info.serial, list(info.hw_revision), list(info.fw_version)],
            "diag": [diag.uptime_ms, diag.frame_count, diag.crc_err_count, diag.dropout_count, diag.usb_reset_count],
        }})
        """, prefix=prefix)
    # The module's own encoding: 0 is its left-hand value, while the hand's 0 is right.
    assert got["handedness"] == [0, "Right"]
    assert got["info"] == [serial, [1, 2, 0, 0], [2, 5, 1, 0]]
    assert got["diag"] == [123456, 9876543210, 3, 2, 1]
