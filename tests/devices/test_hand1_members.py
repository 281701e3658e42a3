"""The first-generation hand's hand-written members that need no native backend: the refusal texts
on a device served by another backend (nothing is sent), the effort-limit ruling, the joint and
finger identifiers and the properties."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import run_ok, simulator  # noqa: E402

METHODS = ["enable", "disable", "clear_all_faults", "get_all_effort_limit", "get_all_diagnostics",
           "get_soft_limits", "read_joint_state"]


def test_refusals_handles_and_properties(tmp_path):
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            from kova_sdk import VedoZuvi, VedoZuviJointHandle, VedoZuviFingerHandle, KovaDevice
            h2 = connect("{hand.address}", "hand")
            v = VedoZuvi(h2.device)
            refusals = {{m: outcome(getattr(v, m)) for m in {METHODS!r}}}
            refusals["set_all_effort_limit"] = outcome(lambda: v.set_all_effort_limit(2))
            js, fs = v.joints(), v.fingers()
            emit({{
                "refusals": refusals,
                "ruling": [outcome(lambda a=a: v.set_all_effort_limit(a))
                           for a in (float("nan"), float("inf"), -1.0, -1e300, -1e-300)],
                "bad_type": outcome(lambda: v.set_all_effort_limit("2"))[1],
                "labels": [j.label for j in js], "indices": [j.index for j in js],
                "reprs": [repr(js[5]), repr(fs[3])], "names": [f.name for f in fs],
                "finger_joints": [j.index for j in fs[4].joints()],
                "types": [type(js[0]) is VedoZuviJointHandle, type(fs[0]) is VedoZuviFingerHandle,
                          type(v.device) is KovaDevice],
                "props": [v.serial_number, v.is_connected],
                "handedness": outcome(v.handedness_name)[:2],
                "no_ctor": outcome(lambda: VedoZuviJointHandle())[1],
            }})
            """)
        frames = hand.command(cmd="requests")
    for m in METHODS + ["set_all_effort_limit"]:
        assert got["refusals"][m] == ["raise", "RuntimeError", f"{m}() requires a CppNative-backed device"], m
    # The number in its shortest form, as in the hand's other refusals.
    assert got["ruling"] == [["raise", "ValueError", f"amps must be a finite non-negative number, got {t}"]
                             for t in ("NaN", "inf", "-1", "-1e+300", "-1e-300")]
    assert got["bad_type"] == "TypeError"
    fingers = ["thumb", "index", "middle", "ring", "pinky"]
    assert got["labels"] == [f"{f}_joint{j}" for f in fingers for j in range(1, 5)]
    assert got["indices"] == list(range(20))
    assert got["reprs"] == ["VedoZuviJointHandle('index_joint2')", "VedoZuviFingerHandle('ring')"]
    assert got["names"] == fingers and got["finger_joints"] == [16, 17, 18, 19]
    assert got["types"] == [True, True, True]
    assert got["props"] == ["KOVAHAND20000001", True]
    assert got["handedness"] == ["ok", "str"]  # a plain read: the path exists on the second-generation hand too
    assert got["no_ctor"] == "TypeError"
    assert frames["executed"] == [] and frames["writes"] == []


def test_connect_sn_checks_its_arguments_first(tmp_path):
    # Only argument refusals: a real lookup by serial number would scan the network.
    [got] = run_ok(tmp_path, """
        from kova_sdk import VedoZuvi
        emit({"sig": VedoZuvi.connect_sn.__text_signature__,
              "bad": [outcome(lambda: VedoZuvi.connect_sn(5))[1:], outcome(lambda: VedoZuvi.connect_sn("X", 3))[1:],
                      outcome(lambda: VedoZuvi.connect_sn())[1]]})
        """)
    assert got["sig"] == '(sn, device_name="kova_hand")'
    assert got["bad"][0][0] == "TypeError" and got["bad"][0][1].startswith("argument 'sn'")
    assert got["bad"][1][0] == "TypeError" and got["bad"][1][1].startswith("argument 'device_name'")
    assert got["bad"][2] == "TypeError"
