"""A publish over Zenoh reports success only where something carries it to the device, and never
once the device is disconnected.

A put on "kova/<sn>/<path>" reaches a device that speaks Zenoh itself (it subscribes the keys of
the resources it takes), never a device that another process holds and bridges: the bridge serves
reads and streams, subscribes no key, and refuses every write from elsewhere (one writer). So
opening a publisher of a bridged device is refused with the bridge's own words, as its SETs are,
while the holder's own publishers and a Zenoh device's keep working.

One child interpreter inside a network namespace of its own (nothing leaves its loopback) runs a
simulated second-generation hand held and bridged by an owner process, a hand on the Zenoh network
(zenoh_device.py), and this side: every road, on both devices, before and after each goes away."""
import json
import pathlib
import sys

import pytest

from conftest import namespaces_available

pytest.importorskip("zenoh")

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "read"))
from read_support import SIM_DIR, run_child  # noqa: E402
from zenoh_child import START  # noqa: E402

pytestmark = pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")

DIRECT_ONLY = ("direct_only: device is already controlled by another process. Only one writer allowed "
               "\u2014 close that process and reconnect to take over.")
BRIDGED_SN = "KOVAHAND20000001"  # the hand2 profile's
ZENOH_SN = "ZHAND.1"

# Every road that opens a publisher, as code on a hand `h` named `name`; what it opens sends `v`
# (the road's value for joint 0's position `tag`). The typed members are the hand's class's
# members of that name (test_every_publish_member_is_a_road keeps this table whole).
ROADS = {
    "typed": ("h.joint_command().publish()", "[JointCommand(tag, 0.0, 0.0)] * 20"),
    "generic": ("h.publish('joint_command')", "JointCommandFrame(0, [JointCommand(tag, 0.0, 0.0)] * 20)"),
    "KovaDevice": ("h.device.publish('joint_command')", "JointCommandFrame(0, [JointCommand(tag, 0.0, 0.0)] * 20)"),
    "manager": ("SdkManager.instance().publish(name + '/joint_command')",
                "JointCommandFrame(0, [JointCommand(tag, 0.0, 0.0)] * 20)"),
}
# Members of the module's classes that open publishers, and the road that drives each (or why
# none here: the first-generation hand is native only, never reached over Zenoh by this test).
PUBLISH_MEMBERS = {
    ("VedoZuvi2", "publish"): "generic",
    ("KovaDevice", "publish"): "KovaDevice",
    ("KovaGlove", "publish"): "the glove's: KovaDevice.publish's opening (device_publish)",
    ("SdkManager", "publish"): "manager",
    ("JointCommandResource", "publish"): "typed",
    ("VedoZuvi", "publish"): "first-generation: tests/devices/test_hand1_bus_control.py",
    ("VedoZuvi", "joint_command_publisher"): "first-generation: tests/devices/test_hand1_bus_control.py",
    ("JointCommandPublisher", "publish"): "a send, not an open",
}
SENDS = ("send", "send_async")  # every opened publisher is driven by each (the typed one has send only)

CHILD_SETUP = r"""
from kova_sdk import JointCommand, JointCommandFrame, ConnectOptions
# The SDK's sessions announce the addresses of the interfaces other than loopback: a veth pair,
# both ends here.
for cmd in ("ip link add kz1 type veth peer name kz2", "ip addr add 192.0.2.1/24 dev kz1",
            "ip addr add 192.0.2.2/24 dev kz2", "ip link set kz1 up", "ip link set kz2 up"):
    subprocess.run(cmd.split(), check=True)
ROADS = %(roads)r
DEVICE = {"sn": %(zsn)r, "listen": ["tcp/127.0.0.1:7447"], "multicast": True, "device_id": 2,
          "resources": [{"path": "joint_command", "schema_id": 0x013B, "encoding": "postcard", "access": ["pub"]}]}
"""
CHILD = r"""
import socket
sim = subprocess.Popen([sys.executable, "-m", "kova_sim", "--profile", "hand2", "--no-serial"], cwd=%(sim_dir)r,
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
sim_info = json.loads(sim.stdout.readline())

def sim_frames():
    # joint 0's position of every joint command frame the simulated hand took, in arrival order
    with socket.create_connection(("127.0.0.1", sim_info["control_port"]), timeout=10) as c:
        c.sendall(b'{"cmd": "streams", "data": true}\n')
        f = c.makefile()
        got = json.loads(f.readline())
    out = []
    for x in got["received"]:
        b = bytes.fromhex(x["data"])
        pos = 0
        while b[pos] & 0x80:  # the frame's sequence number
            pos += 1
        if len(b) == pos + 1 + 240:
            out.append(struct.unpack_from("<f", b, pos + 1)[0])
    return out

OWNER = '''
import json, sys
from kova_sdk import SdkManager, ConnectOptions, JointCommand, JointCommandFrame
h = SdkManager.instance().connect(address=sys.argv[1], device_name="own", options=ConnectOptions(timeout_ms=5000))
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    cmd = json.loads(line)
    if cmd["cmd"] == "quit":
        break
    # the holder's own publishers while its device is bridged
    typed, generic = h.joint_command().publish(), h.publish("joint_command")
    for _ in range(cmd["n"]):
        typed.send([JointCommand(cmd["tag"], 0.0, 0.0)] * 20)
        generic.send(JointCommandFrame(0, [JointCommand(cmd["tag"] + 1, 0.0, 0.0)] * 20))
    print(json.dumps({"ok": True}), flush=True)
'''
owner = subprocess.Popen([sys.executable, "-c", OWNER, f"127.0.0.1:{sim_info['udp_port']}"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
assert json.loads(owner.stdout.readline()) == {"ready": True}

def tell_owner(**cmd):
    owner.stdin.write(json.dumps(cmd) + "\n")
    owner.stdin.flush()
    return json.loads(owner.stdout.readline())

def wait_until(cond, what, bound=60):
    end = time.monotonic() + bound
    while not cond():
        assert time.monotonic() < end, what
        time.sleep(0.05)

def send_with(pub, how, value):
    if how == "send":
        return pub.send(value)
    async def one():
        await pub.send_async(value)
    return asyncio.run(one())

def roads(h, name, tag, opened=None):
    # Opens each road (or takes the publisher opened earlier) and sends the road's value once by
    # each way of sending it; the outcomes by road.
    out = {}
    for i, (road, (open_code, value_code)) in enumerate(ROADS.items()):
        r = {}
        if opened is None or road not in opened:
            try:
                pub = eval(open_code, globals(), {"h": h, "name": name})
            except BaseException as e:
                out[road] = {"open": ["raise", type(e).__name__, str(e)]}
                continue
            r["open"] = ["ok"]
        else:
            pub = opened[road]
        value = eval(value_code, {**globals(), "tag": float(tag + i)})
        for how in ("send", "send_async"):
            if how == "send" or hasattr(pub, how):
                r[how] = outcome(lambda: send_with(pub, how, value))[:3]
        out[road] = r
    return out

def open_all(h, name):
    return {road: eval(open_code, globals(), {"h": h, "name": name}) for road, (open_code, _) in ROADS.items()}

results = {}
# The hand on the Zenoh network takes what its publishers send.
z = connect_zenoh(%(zsn)r, "z")
results["zenoh device"] = roads(z, "z", 100)
wait_until(lambda: len(tell(cmd="log")["samples"].get("joint_command", [])) >= 7, "the Zenoh device's samples")
# Disconnected: the publishers opened before and every new open say so; nothing more goes out.
held = open_all(z, "z")
z.disconnect()
results["zenoh device after disconnect"] = {"held": roads(z, "z", 200, opened=held), "new": roads(z, "z", 300)}
results["zenoh device connected"] = z.is_connected
# Connected again, its new publishers work again.
z2 = connect_zenoh(%(zsn)r, "z")
results["zenoh device reconnected"] = roads(z2, "z", 400)
wait_until(lambda: len(tell(cmd="log")["samples"].get("joint_command", [])) >= 14, "the samples after the reconnect")

# The bridged hand: refused on every road, as its SETs are; its holder's own publishers reach it.
far = connect_zenoh(%(bsn)r, "far")
results["bridged class"] = type(far).__name__
results["bridged"] = roads(far, "far", 500)
results["bridged set"] = outcome(far.enable)[:3]
assert tell_owner(cmd="publish", n=5, tag=600.0) == {"ok": True}
wait_until(lambda: sim_frames().count(601.0) == 5, "the holder's own frames")
# The holder gone, the far side's handle is disconnected: every open says so.
owner.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
owner.stdin.flush()
owner.wait(30)
wait_until(lambda: not far.is_connected, "the far handle disconnected once the bridge went")
results["bridged after the holder left"] = roads(far, "far", 700)
results["sim frames"] = sim_frames()
results["device samples"] = [struct.unpack_from("<f", bytes.fromhex(h), 1)[0]
                             for h in tell(cmd="log")["samples"]["joint_command"]]
results["device refused"] = tell(cmd="log")["refused"]
emit(results)
sim.stdin.close()
sim.wait(15)
quit_device()
"""


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("zpub")
    params = {"roads": ROADS, "zsn": ZENOH_SN, "bsn": BRIDGED_SN, "sim_dir": str(SIM_DIR)}
    code = CHILD_SETUP % params + START + CHILD % params
    r, out = run_child(tmp, "import struct, subprocess\n" + code, timeout=300, prefix=("unshare", "-n", "--"),
                       env={"KOVA_LOG": "warn"})
    assert r.returncode == 0 and out, r.stderr[-6000:]
    return out[0]


OK = ["ok", "NoneType", None]
SENT = {"open": ["ok"], "send": OK, "send_async": OK}
SENT_TYPED = {"open": ["ok"], "send": OK}


def sent_on_every_road():
    return {road: (SENT_TYPED if road == "typed" else SENT) for road in ROADS}


def disconnected(road):
    return ["raise", "RuntimeError", "sdk error: Device disconnected"] if road == "typed" else \
        ["raise", "KovaException", "Device disconnected"]


def refused_open(road, manager_text):
    # The manager finds a device by its name first: a name disconnected is none of its devices.
    return ["raise", "KovaException", manager_text] if road == "manager" else disconnected(road)


def test_every_publish_member_is_a_road():
    import kova_sdk

    found = set()
    for cls in vars(kova_sdk).values():
        if isinstance(cls, type) and cls.__module__ in ("builtins", "kova_sdk"):
            found |= {(cls.__name__, m) for m in vars(cls) if "publish" in m and not m.startswith("_")}
    # The module attribute JointCommandResource is the second-generation one; both classes share it.
    assert found - set(PUBLISH_MEMBERS) == set(), "publish members without a row in PUBLISH_MEMBERS"
    assert {r for r in PUBLISH_MEMBERS.values() if r in ROADS} == set(ROADS)


def test_a_zenoh_device_takes_every_road_and_again_after_a_reconnect(run):
    assert run["zenoh device"] == sent_on_every_road()
    assert run["zenoh device reconnected"] == sent_on_every_road()
    # The tags of both rounds, each road's once per way of sending, nothing after the disconnect.
    tags = lambda base: sorted([base + i for i in range(4)] + [base + i for i in range(1, 4)])  # noqa: E731
    assert sorted(run["device samples"]) == sorted(tags(100) + tags(400))
    assert run["device refused"] == []


def test_after_disconnect_every_open_and_every_send_says_disconnected(run):
    """Before the mend the Zenoh publishers held and opened after a disconnect sent 'OK'."""
    after = run["zenoh device after disconnect"]
    assert run["zenoh device connected"] is False
    for road in ROADS:
        ways = {"send"} if road == "typed" else set(SENDS)
        assert after["held"][road] == {w: disconnected(road) for w in ways}, road
        assert after["new"][road] == {"open": refused_open(road, "No connected devices")}, road
    assert run["bridged after the holder left"] == {
        road: {"open": refused_open(road, "Device 'far' not found. Connected device: 'z'")} for road in ROADS}


def test_a_bridged_device_refuses_every_road_as_its_sets_and_its_holder_keeps_publishing(run):
    """Before the mend every road opened, and sent 'OK', and the hand got none of it."""
    assert run["bridged class"] == "VedoZuvi2"
    set_refusal = run["bridged set"]
    assert set_refusal[0] == "raise" and DIRECT_ONLY in set_refusal[2], set_refusal
    for road, got in run["bridged"].items():
        assert list(got) == ["open"], (road, got)
        kind, text = got["open"][1:]
        assert (kind, text) == (("RuntimeError", "sdk error: Internal error: Protocol error: " + DIRECT_ONLY)
                                if road == "typed" else ("KovaException", "Internal error: Protocol error: " + DIRECT_ONLY))
    frames = run["sim frames"]
    # The holder's own publishers, typed and generic, while bridged: every frame.
    assert frames.count(600.0) == 5 and frames.count(601.0) == 5
    assert sorted(set(frames)) == [600.0, 601.0], "only the holder's frames reached the hand"
