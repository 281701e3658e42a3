"""One property over every road a checked value can take to a device: effort limits, MIT
parameters and joint commands, whole-hand and per joint, drawn valid and hostile in every Python
form, sent through the typed members, the generic set and publish (send and send_async), the
device's KovaDevice and the SDK manager, on a second-generation hand declaring the hand's own
types, one declaring plain number types, and a device of no known class with six joints, directly
and over Zenoh in JSON; and the first-generation hand's joint targets on its simulated bus. Every
road must give the verdict of the device's reference road, which must be the documented verdict, and
the device must receive exactly the value the reference road sends (command_roads.py holds the
property, run in the child that holds the devices)."""
import pathlib
import sys

import pytest

from read_support import run_child, run_ok, simulator

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "client_zenoh"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "devices"))
from test_hand1_bus import bus_prelude  # noqa: E402
from zenoh_child import START  # noqa: E402

HERE = str(pathlib.Path(__file__).resolve().parent)

# Each target: (manager name, class is a hand, kinds: kind -> [(path, declared type)]).
OWN = {"limits": [("effort_limit", "own")], "mit": [("mit_params", "own")], "mit1": [("thumb/S1/mit_param", "own")],
       "frame": [("joint_command", "own")], "command": [("thumb/S1/command", "own")]}
PLAIN = {"limits": [("effort_limit", "f32list")], "limit": [("thumb/S1/effort_limit", "i16")],
         "mit": [("mit_params", "f32list")], "mit1": [("thumb/S1/mit_param", "f32list")],
         "frame": [("joint_command", "own")], "command": [("thumb/S1/command", "own")]}
NO_CLASS = {"limits": [("effort_limit", "own"), ("gripper/effort_limit", "own")], "mit": [("gripper/mit_params", "own")]}


def assert_every_resource_ran(seen, kinds):
    """Each resource met values its reference road took and values a check refused."""
    want = {(n, p) for n, rows in kinds.items() for rs in rows.values() for p, _ in rs}
    assert {(n, p) for n, p, _ in seen} == want
    for n, p in want:
        assert {"ok", "ValueError"} <= {v for n2, p2, v in seen if (n2, p2) == (n, p)}, (n, p)


# The first-generation hand on the device library's simulated bus: its joint targets.
HAND1 = {"targets": [("joint/target_position", "own")]}


def test_every_road_gives_the_typed_verdict_and_sends_its_value_directly(tmp_path, bus_sim_module_path):
    with (simulator("hand2_single") as own, simulator("hand2_plain", "--serial-number", "KOVAHAND2PLAIN01") as plain,
          simulator("gripper") as grip):
        sims = {"own": own, "plain": plain, "grip": grip}
        kinds = {"own": dict(OWN, limit=[("thumb/S1/effort_limit", "f64")]), "plain": PLAIN, "grip": NO_CLASS,
                 "hand1": HAND1}
        targets = "".join(
            f"    cr.Target({n!r}, connect({s.address!r}, {n!r}), {n != 'grip'}, False, {kinds[n]!r}, "
            f"cr.sim_take({s.info['control_port']})),\n" for n, s in sims.items())
        targets += f"    cr.Target('hand1', connect_hand('KH-SIM-0001', 'hand1'), True, False, {HAND1!r}, hand1_targets),\n"
        code = bus_prelude(bus_sim_module_path) + f"""
bus_hand = bus.add_hand(usb_serial="KH-SIM-0001")
hand1_targets = lambda *_: (bus_hand.step(1), bus_hand.last_targets())[1]
sys.path.insert(0, {HERE!r})
import command_roads as cr
targets = [
{targets}]
assert [type(t.h).__name__ for t in targets] == ["VedoZuvi2", "VedoZuvi2", "KovaDevice", "VedoZuvi"]
emit(cr.run(targets, max_examples=25))
"""
        [seen] = run_ok(tmp_path, code, env={"KOVA_LOG": "warn"}, timeout=600)
    assert_every_resource_ran(seen, kinds)


ZENOH_DEVICES = [
    ("ZOWN.1", "own", 2, [("effort_limit", 0x0144, "set"), ("thumb/S1/effort_limit", 0x09, "set"),
                          ("index/S2/effort_limit", 0x0A, "set"), ("mit_params", 0x0118, "set"),
                          ("thumb/S1/mit_param", 0x0110, "set"), ("joint_command", 0x013B, "pub"),
                          ("thumb/S1/command", 0x013A, "pub")]),
    ("ZPLAIN.1", "plain", 2, [("effort_limit", 0x14, "set"), ("thumb/S1/effort_limit", 0x06, "set"),
                              ("mit_params", 0x14, "set"), ("thumb/S1/mit_param", 0x14, "set"),
                              ("joint_command", 0x14, "pub"), ("thumb/S1/command", 0x013A, "pub")]),
    ("ZGRIP.1", "grip", 0x2A, [("effort_limit", 0x0144, "set"), ("gripper/effort_limit", 0x0144, "set"),
                               ("gripper/mit_params", 0x0118, "set")]),
]


def test_every_road_gives_the_typed_verdict_and_sends_its_value_over_zenoh_json(tmp_path, network_namespace):
    pytest.importorskip("zenoh")
    devices = [{"sn": sn, "listen": [f"tcp/127.0.0.{i + 1}:7447"], "multicast": True, "device_id": kind,
                "resources": [{"path": p, "schema_id": s, "encoding": "json", "access": [a]} for p, s, a in res]}
               for i, (sn, _, kind, res) in enumerate(ZENOH_DEVICES)]
    kinds = {"own": dict(OWN, limit=[("thumb/S1/effort_limit", "f32"), ("index/S2/effort_limit", "f64")]),
             "plain": dict(PLAIN, frame=[("joint_command", "f32list")]), "grip": NO_CLASS}
    targets = "".join(
        f"    cr.Target({n!r}, connect_zenoh({sn!r}, {n!r}), {n != 'grip'}, True, {kinds[n]!r}, "
        f"cr.zenoh_take(lambda **c: tell_to({i}, **c))),\n" for i, (sn, n, _, _) in enumerate(ZENOH_DEVICES))
    code = f"DEVICES = {devices!r}\n" + START + f"""
sys.path.insert(0, {HERE!r})
import command_roads as cr
targets = [
{targets}]
assert [type(t.h).__name__ for t in targets] == ["VedoZuvi2", "VedoZuvi2", "KovaDevice"]
emit(cr.run(targets, max_examples=20))
quit_device()
"""
    r, results = run_child(tmp_path, code, timeout=600, prefix=("unshare", "-n", "--"), env={"KOVA_LOG": "warn"})
    assert r.returncode == 0 and len(results) == 1, r.stderr[-6000:]
    assert_every_resource_ran(results[0], kinds)
