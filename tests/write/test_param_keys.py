"""Which paths are the SDK's own parameter keys and which are device paths, on both hand
generations, the glove and a device of no known class: a key is a device path only where its first
segment names a finger, joint or resource of the device or of its class, streams aside; every other
key is stored and read back on every road (the device object, its KovaDevice, the manager), and a
saved file holding such keys, date-times among them, loads, reads and saves again with them."""
import pathlib
import sys
import textwrap
import tomllib

import pytest

from read_support import run_ok, simulator

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "devices"))
from test_hand1_bus import bus_prelude  # noqa: E402

# Keys that merely hold a finger's or a resource's name after a first segment of the user's, a
# stream's name first, or a single word that names nothing on the device.
STORED = ["user.thumb", "my.effort_limit", "gains.index.kp", "calib.thumb.S1.offset", "backup.mit_params", "imu.rate",
          "ui.joint_command.rate", "notes.enable", "x.command", "hand.thumb.S1.effort_limit", "little.S4.effort_limit",
          "tactile_data.gain"]
# Device paths that the hand (without effort limits and MIT parameters) lacks, however spelt:
# never stored or answered. (key, the path the refusal names)
HAND2_DEVICE_PATHS = [("thumb.S1.effort_limit", "thumb/S1/effort_limit"), ("Thumb.S1.effort_limit", "Thumb/S1/effort_limit"),
                      ("mit_params.kp", "mit_params/kp"), ("effort_limit.0", "effort_limit/0"), ("index", "index"),
                      ("joint_command.seq", "joint_command/seq"), ("serial_number.note", "serial_number/note"),
                      (" pinky..S4.x", " pinky//S4/x"), ("thumb/S1/gain", "thumb/S1/gain")]
# Elsewhere a '/' path is the device's, and a dotted key the SDK's unless it is under the device's
# resources.
SLASHED = [("thumb/S1/effort_limit", "thumb/S1/effort_limit"), ("user/thumb", "user/thumb")]
ELSEWHERE_STORED = ["index", "thumb.S1.effort_limit", "Thumb.S1.x", "mit_params.kp"]
# The six-joint device of no known class: keys under its node and its resources (effort_limit and
# limits at the top, gripper/effort_limit and gripper/mit_params), however spelt, are its device
# paths; names beside them are the SDK's.
NO_CLASS_DEVICE_PATHS = SLASHED + [("effort_limit.x", "effort_limit/x"), ("gripper.x", "gripper/x"),
                                   ("Gripper.mit_params.kp", "Gripper/mit_params/kp"), ("limits.0", "limits/0"),
                                   ("serial_number.note", "serial_number/note"), ("gripper", "gripper")]
NO_CLASS_STORED = ["grip.x", "effort_limits.x", "my.gripper.effort_limit", "limit", "gripper_notes"]
# The first-generation hand: keys under its resources (joint/target_position, tactile.device_info,
# temperature) are its device paths too.
HAND1_DEVICE_PATHS = SLASHED + [("joint.offset", "joint/offset"), ("Tactile.gain", "Tactile/gain"),
                                ("temperature.max", "temperature/max")]
# A file saved before: keys of all these kinds, in tables and at the top.
SAVED = textwrap.dedent("""\
    index = 4
    note = "kept"

    [calib.thumb]
    offset = 0.25

    [calib.thumb.S1]
    offset = -0.5

    [gripper]
    note = "kept"

    [imu]
    rate = 100

    [user]
    thumb = "left"
    """)
SAVED_READS = {"note": "kept", "calib.thumb.offset": 0.25, "calib.thumb.S1.offset": -0.5, "imu.rate": 100,
               "user.thumb": "left"}

CHILD = """
h = CONNECT
g = h if hasattr(h, "set") else h.device  # the first-generation hand's path family is its KovaDevice
m = SdkManager.instance()
roads = {"set": (g.set, g.get), "manager": (lambda k, v: m.set("hand." + k, v), lambda k: m.get("hand." + k))}
if hasattr(h, "device") and hasattr(h, "set"):
    roads["KovaDevice"] = (h.device.set, h.device.get)
out = {"class": type(h).__name__, "saved": {k: outcome(lambda: g.get(k)) for k in SAVED_READS}}
# Each key written on one road, read back on every road.
out["stored"] = {}
for i, k in enumerate(STORED):
    name = list(roads)[i % len(roads)]
    out["stored"][k] = [outcome(lambda: roads[name][0](k, i))] + [outcome(lambda: get(k)) for _, get in roads.values()]
out["refused"] = {k: [outcome(lambda: s(k, 1.0)) for s, _ in roads.values()] + [outcome(lambda: get(k)) for _, get in roads.values()]
                  for k, _ in REFUSED}
out["save"] = outcome(g.save_params)
emit(out)
"""


def run_keys(tmp_path, connect, sn, stored, refused, prelude=""):
    params = tmp_path / ".kova" / "sdk" / "params"
    params.mkdir(parents=True)
    (params / f"{sn}.toml").write_text(SAVED)
    code = (f"STORED = {stored!r}\nREFUSED = {refused!r}\nSAVED_READS = {SAVED_READS!r}\n"
            + CHILD.replace("CONNECT", connect))
    [got] = run_ok(tmp_path, prelude + code)
    saved = tomllib.loads((params / f"{sn}.toml").read_text())
    saved.pop("meta")
    return got, saved


def refusal(path):
    return f"Resource not found on device: '{path}'" if "/" in path else f"Path not found: {path}"


def check(got, saved, refused, stored, roads):
    assert got["saved"] == {k: ["ok", type(v).__name__, v] for k, v in SAVED_READS.items()}
    for i, k in enumerate(stored):
        assert got["stored"][k] == [["ok", "NoneType", None]] + [["ok", "int", i]] * roads, k
    for k, path in refused:
        assert got["refused"][k] == [["raise", "KovaException", refusal(path)]] * (2 * roads), k
    assert got["save"] == ["ok", "NoneType", None]
    # The file keeps what it held (a device path among it too), with the new keys beside.
    want = tomllib.loads(SAVED)
    for i, k in enumerate(stored):
        node = want
        *tables, leaf = k.split(".")
        for t in tables:
            node = node.setdefault(t, {})
        node[leaf] = i
    assert saved == want


# (simulator profile, serial number, class, keys stored, device paths refused, roads)
SIMULATED = [("hand2_bare", "KOVAHAND20000001", "VedoZuvi2", STORED, HAND2_DEVICE_PATHS, 3),
             ("gripper", "KOVAGRIPPER00001", "KovaDevice", STORED + ELSEWHERE_STORED + NO_CLASS_STORED,
              NO_CLASS_DEVICE_PATHS, 2)]


@pytest.mark.parametrize("profile,sn,cls,stored,refused,roads", SIMULATED,
                         ids=["second-generation hand", "device of no known class"])
def test_keys_under_names_of_their_own_are_stored_and_device_paths_refused(tmp_path, profile, sn, cls, stored, refused,
                                                                            roads):
    with simulator(profile) as device:
        got, saved = run_keys(tmp_path, f'connect("{device.address}", "hand")', sn, stored, refused)
        writes = device.command(cmd="requests")["writes"]
    assert got["class"] == cls
    # A file's value under a device path (`index` names a finger of the hand) stays in the file,
    # never answered.
    check(got, saved, refused, stored, roads)
    assert writes == []


def test_first_generation_hand_stores_keys_under_names_of_its_own_and_refuses_its_device_paths(tmp_path, bus_sim_module_path):
    prelude = bus_prelude(bus_sim_module_path) + textwrap.dedent("""
        bus.add_hand(usb_serial="KH-SIM-0001", handedness=0, product_sn="KH2026SIM0042")
        """)
    got, saved = run_keys(tmp_path, 'connect_hand("KH-SIM-0001", "hand")', "KH2026SIM0042", STORED + ELSEWHERE_STORED,
                           HAND1_DEVICE_PATHS, prelude)
    assert got["class"] == "VedoZuvi"
    check(got, saved, HAND1_DEVICE_PATHS, STORED + ELSEWHERE_STORED, 2)



# The glove keeps only its own keys; one under a resource of its class (ip_address) or of the
# device (reboot), however spelt, is a device path, one under a stream (tactile) is refused by the
# store as any key it does not define.
GLOVE_DEVICE_PATHS = [("ip_address.x", "ip_address/x"), ("reboot.now", "reboot/now"), ("Hand_side.x", "Hand_side/x")]
GLOVE_UNDEFINED = ["tactile.gain", "calibration.x"]
GLOVE_STORED = {"calibration.hand_profile": "vedozuvi2", "algorithms.tactile_binary.sensitivity": 2.0}


def test_glove_refuses_keys_under_its_resources_and_keeps_its_own(tmp_path):
    with simulator("glove") as glove:
        [got] = run_ok(tmp_path, f"""
            g = connect("{glove.address}", "glove")
            m = SdkManager.instance()
            roads = [(g.set, g.get), (lambda k, v: m.set("glove." + k, v), lambda k: m.get("glove." + k))]
            keys = [k for k, _ in {GLOVE_DEVICE_PATHS!r}] + {GLOVE_UNDEFINED!r}
            out = {{"refused": {{k: [outcome(lambda: s(k, "x")) for s, _ in roads] + [outcome(lambda: get(k)) for _, get in roads]
                                for k in keys}},
                   "stored": {{k: [outcome(lambda: s(k, v)) for s, _ in roads] + [outcome(lambda: get(k)) for _, get in roads]
                              for k, v in {GLOVE_STORED!r}.items()}}}}
            emit(out)
            """)
        writes = glove.command(cmd="requests")["writes"]
    for k, path in GLOVE_DEVICE_PATHS:
        assert got["refused"][k] == [["raise", "KovaException", refusal(path)]] * 4, k
    for k in GLOVE_UNDEFINED:
        undefined = ["raise", "KovaException", f"Path not found: SDK parameter '{k}' is not defined for this device"]
        assert got["refused"][k] == [undefined] * 2 + [["ok", "NoneType", None]] * 2, k
    for k, v in GLOVE_STORED.items():
        assert got["stored"][k] == [["ok", "NoneType", None]] * 2 + [["ok", type(v).__name__, v]] * 2, k
    assert writes == []


# A file saved before with TOML date-times of every form (offset, local date-time, local date,
# local time), spelt in several ways: each reads back as its TOML text, on every road and inside
# its table, and the file keeps them as date-times. Set takes no date-time object.
DATES = {"when": "1979-05-27T07:32:00Z", "offset": "1979-05-27T00:32:00.999999-07:00",
         "spaced": "1979-05-27 07:32:00+01:30", "local": "1979-05-27T07:32:00.5", "day": "1979-05-27",
         "at": "07:32:00", "times": "[07:32:00, 1979-05-27]"}


def exact(v):
    """A TOML value as Python reads it, with what equality of date-times would hide (the offset)."""
    if isinstance(v, list):
        return [exact(x) for x in v]
    return (type(v).__name__, v.isoformat() if hasattr(v, "isoformat") else v)


def test_saved_date_times_read_back_as_their_text(tmp_path):
    params = tmp_path / ".kova" / "sdk" / "params"
    params.mkdir(parents=True)
    text = "[arr]\nv = 1\n" + "".join(f"{k} = {v}\n" for k, v in DATES.items())
    (params / "KOVAHAND20000001.toml").write_text(text)
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            import datetime
            h = connect("{hand.address}", "hand")
            m = SdkManager.instance()
            gets = [h.get, h.device.get, lambda k: m.get("hand." + k)]
            out = {{k: [outcome(lambda: get("arr." + k)) for get in gets] for k in {list(DATES)!r}}}
            out["arr"] = [get("arr") for get in gets]
            out["set datetime"] = outcome(lambda: h.set("arr.when", datetime.datetime(2000, 1, 1)))
            h.set("arr.v", 2)
            out["save"] = outcome(h.save_params)
            emit(out)
            """)
    want = tomllib.loads(text)["arr"]
    for k in DATES:
        [first, *others] = got[k]
        assert first[:2] == ["ok", "list" if k == "times" else "str"] and others == [first] * 2, k
        read = first[2]
        assert exact(tomllib.loads(f"v = {read}" if k != "times" else f"v = [{', '.join(read)}]")["v"]) == exact(want[k]), k
    assert got["arr"] == [dict({k: got[k][0][2] for k in DATES}, v=1)] * 3
    assert got["set datetime"] == ["raise", "TypeError", "Cannot convert datetime to TOML value"]
    assert got["save"] == ["ok", "NoneType", None]
    saved = tomllib.loads((params / "KOVAHAND20000001.toml").read_text())["arr"]
    assert {k: exact(v) for k, v in saved.items()} == {k: exact(v) for k, v in dict(want, v=2).items()}
