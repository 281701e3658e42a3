"""The first-generation hand's control classes away from the native backend: the low-pass value,
the refusals of the realtime controller, the joint command publisher and the tactile view on a
device served by another backend, the finiteness ruling of the joint command value, and the
enumeration and calibration names of the second-generation values."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import run_ok, simulator  # noqa: E402


def test_low_pass_and_class_names(tmp_path):
    [got] = run_ok(tmp_path, """
        from kova_sdk import LowPass
        import kova_sdk._kova_sdk as m
        lp = [LowPass(5.0), LowPass(cutoff_hz=2.5), LowPass(float("inf")), LowPass(float("nan")), LowPass(-1),
              LowPass(1e20), LowPass(0.1)]
        emit({
            "reprs": [repr(x) for x in lp],
            "cutoffs": [lp[4].cutoff_hz, type(lp[4].cutoff_hz).__name__],
            "bad": outcome(lambda: LowPass("5"))[:2],
            "readonly": outcome(lambda: setattr(lp[0], "cutoff_hz", 1.0))[1],
            "modules": {n: getattr(m, n).__module__ for n in ["KovaTactile", "JointCommandPublisher", "LowPass",
                        "RealtimeController", "VedoZuviJointHandle", "VedoZuviFingerHandle",
                        "VedoZuviJointDiagnostics", "ControlMode", "VedoZuvi"]},
            "publisher_methods": sorted(k for k in vars(m.JointCommandPublisher) if not k.startswith("_")),
            "no_ctor": [outcome(lambda c=c: getattr(m, c)())[1] for c in ["RealtimeController", "KovaTactile",
                                                                          "JointCommandPublisher"]],
            "sig": m.LowPass.__text_signature__,
        })
        """)
    assert got["reprs"] == ["LowPass(cutoff_hz=5)", "LowPass(cutoff_hz=2.5)", "LowPass(cutoff_hz=inf)",
                            "LowPass(cutoff_hz=NaN)", "LowPass(cutoff_hz=-1)",
                            "LowPass(cutoff_hz=100000000000000000000)", "LowPass(cutoff_hz=0.1)"]
    assert got["cutoffs"] == [-1.0, "float"]
    assert got["bad"] == ["raise", "TypeError"]
    assert got["readonly"] == "AttributeError"
    kova = {"KovaTactile", "JointCommandPublisher", "LowPass", "RealtimeController", "VedoZuviJointHandle",
            "VedoZuviFingerHandle", "VedoZuviJointDiagnostics"}
    assert got["modules"] == {n: "kova_sdk" if n in kova else "builtins" for n in got["modules"]}
    assert got["publisher_methods"] == ["close", "publish", "send"]  # the first-generation class
    assert got["no_ctor"] == ["TypeError"] * 3
    assert got["sig"] == "(cutoff_hz)"


def test_control_mode():
    from kova_sdk import ControlMode

    members = [ControlMode.Off, ControlMode.Mit, ControlMode.Position, ControlMode.Velocity, ControlMode.Current]
    assert [int(m) for m in members] == [0, 1, 2, 3, 4]
    assert [str(m) for m in members] == ["off", "mit", "position", "velocity", "current"]
    assert [repr(m) for m in members] == ["ControlMode.Off", "ControlMode.Mit", "ControlMode.Position",
                                          "ControlMode.Velocity", "ControlMode.Current"]
    assert ControlMode.Mit == 1 and ControlMode.Mit == ControlMode.Mit and ControlMode.Mit != 2
    assert ControlMode.Mit != ControlMode.Off and not (ControlMode.Mit == "mit")
    for bad in (lambda: ControlMode.Mit < ControlMode.Position, lambda: {ControlMode.Off}, lambda: ControlMode()):
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize("name, code, expected", [
    ("Enc1CalibResult", 0, "None"), ("Enc1CalibResult", 9, "ExternalFault"), ("Enc1CalibResult", 10, "Unknown"),
    ("Enc2CalibResult", 0, "None"), ("Enc2CalibResult", 1, "Unknown"), ("Enc2CalibResult", 123, "CwDisabled"),
    ("Enc2CalibResult", 124, "Unknown"), ("Enc2CalibResult", 232, "UnexpectedDisable"),
])
def test_encoder_calibration_error_names(kt, name, code, expected):
    # success/enc2_status, the code, then the rest zero
    payload = bytes([1, code] + [0] * 10) if name == "Enc1CalibResult" else bytes([0, code] + [0] * 5)
    v = kt.decode(name, payload)
    prop = "enc1_error_name" if name == "Enc1CalibResult" else "enc2_error_name"
    assert getattr(v, prop) == expected
    assert getattr(type(v), prop).__doc__ == f"Human-readable encoder{prop[3]} calibration error name."


def test_refusals_off_the_native_backend(tmp_path):
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            from kova_sdk import VedoZuvi, LowPass
            v = VedoZuvi(connect("{hand.address}", "hand").device)
            emit({{
                "rt": outcome(lambda: v.realtime_controller(LowPass(5.0))),
                "rt_type": outcome(lambda: v.realtime_controller(5.0))[:2],
                "pub": outcome(v.joint_command_publisher)[:2],
                "tactile": [type(v.tactile).__name__, v.tactile is not v.tactile],
                "attached": outcome(v.is_tactile_attached)[:2],
            }})
            """)
        frames = hand.command(cmd="requests")
    assert got["rt"] == ["raise", "RuntimeError", "realtime_controller requires a CppNative-backed device (this "
                         "device's backend is not VedoZuvi CppNative)"]
    assert got["rt_type"] == ["raise", "TypeError"]
    assert got["pub"] == ["raise", "KovaException"]  # a direct session cannot carry a raw publish
    assert got["tactile"] == ["KovaTactile", True]
    assert got["attached"] == ["raise", "KovaException"]
    assert frames["writes"] == []


@pytest.mark.parametrize("profile, expected", [
    ("tactile_silent", ["raise", "KovaException", "tactile/status did not produce a status frame"]),
    ("tactile_unhealthy", ["ok", "bool", False]),
])
def test_tactile_attached_from_the_first_status_frame(tmp_path, profile, expected):
    with simulator(profile) as dev:
        [got] = run_ok(tmp_path, f"""
            from kova_sdk import VedoZuvi
            v = VedoZuvi(connect("{dev.address}", "t"))
            if "{profile}" == "tactile_unhealthy":
                v.tactile_status().subscribe().recv()  # the stream is up before the check polls
            emit(outcome(v.is_tactile_attached))
            """)
    assert got == expected
