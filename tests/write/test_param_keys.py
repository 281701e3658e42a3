"""Which paths are the SDK's own parameter keys and which are device paths, on both hand
generations and a device of no known class: a key is a device path only where its first segment
names a finger, joint or resource of the device (on the second-generation hand also one its class
names, streams aside); every other key is stored and read back on every road (the device object,
its KovaDevice, the manager), and a saved file holding such keys loads, reads and saves again with
them."""
import pathlib
import sys
import textwrap
import tomllib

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
# Elsewhere a '/' path is the device's, and a dotted key the SDK's unless it is the device's resource.
SLASHED = [("thumb/S1/effort_limit", "thumb/S1/effort_limit"), ("user/thumb", "user/thumb")]
ELSEWHERE_STORED = ["index", "thumb.S1.effort_limit", "Thumb.S1.x", "mit_params.kp"]
# A file saved before: keys of all these kinds, in tables and at the top.
SAVED = textwrap.dedent("""\
    index = 4
    note = "kept"

    [calib.thumb]
    offset = 0.25

    [calib.thumb.S1]
    offset = -0.5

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


def test_second_generation_hand_stores_keys_under_names_of_its_own_and_refuses_its_device_paths(tmp_path):
    with simulator("hand2_bare") as hand:
        got, saved = run_keys(tmp_path, f'connect("{hand.address}", "hand")', "KOVAHAND20000001", STORED,
                               HAND2_DEVICE_PATHS)
        writes = hand.command(cmd="requests")["writes"]
    assert got["class"] == "VedoZuvi2"
    # `index` names a finger here: the file's value stays in the file, never answered.
    check(got, saved, HAND2_DEVICE_PATHS, STORED, 3)
    assert writes == []


def test_device_of_no_known_class_stores_every_dotted_key(tmp_path):
    with simulator("gripper") as grip:
        got, saved = run_keys(tmp_path, f'connect("{grip.address}", "hand")', "KOVAGRIPPER00001", STORED + ELSEWHERE_STORED,
                               SLASHED)
        writes = grip.command(cmd="requests")["writes"]
    assert got["class"] == "KovaDevice"
    check(got, saved, SLASHED, STORED + ELSEWHERE_STORED, 2)
    assert writes == []


def test_first_generation_hand_stores_every_dotted_key(tmp_path, bus_sim_module_path):
    prelude = bus_prelude(bus_sim_module_path) + textwrap.dedent("""
        bus.add_hand(usb_serial="KH-SIM-0001", handedness=0, product_sn="KH2026SIM0042")
        """)
    got, saved = run_keys(tmp_path, 'connect_hand("KH-SIM-0001", "hand")', "KH2026SIM0042", STORED + ELSEWHERE_STORED,
                           SLASHED, prelude)
    assert got["class"] == "VedoZuvi"
    check(got, saved, SLASHED, STORED + ELSEWHERE_STORED, 2)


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
