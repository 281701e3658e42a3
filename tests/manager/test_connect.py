"""Connect and disconnect through the SDK manager against simulated devices, in a manager process of
its own; every Zenoh session stays on loopback (a Python peer plays the network)."""
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import dev_tool
import time

from manager_support import (NONE, Tool, free_port, gaps, liveliness_keys, presence_keys, received, start_sim, stop_answering,
                             wait_presence, zenoh_peer)
from kova_sim import wire  # noqa: E402  (on the path manager_support sets)

zenoh = pytest.importorskip("zenoh")


@pytest.fixture
def net():
    port = free_port()
    py = zenoh_peer(port, mode="router")
    tool = Tool(dev_tool("kova_sdk_manager_tool"))
    assert tool.call(cmd="process_open", connect=[f"tcp/127.0.0.1:{port}"]) == {"ok": True}
    sims = []
    yield py, tool, sims
    tool.close()
    for s in sims:
        s.stop()
    py.close()


def sim_address(sims, sn):
    s = start_sim(sn)
    sims.append(s)
    return s, f"127.0.0.1:{s.udp_port}"


def test_address_without_bridge_holds_only_the_device_and_disconnect_empties_everything(net):
    py, tool, sims = net
    _, addr = sim_address(sims, "KOVA0000DIR00001")
    r = tool.call(cmd="connect", name="a", address=addr, options={"enable_bridge": False})
    assert r == {"ok": True, "sn": "KOVA0000DIR00001", "kind": 0}
    assert tool.call(cmd="entries", name="a") == {**NONE, "device": True}
    assert tool.call(cmd="snapshot") == {"names": ["a"]}
    assert presence_keys(py, "KOVA0000DIR00001") == []
    assert tool.call(cmd="disconnect", name="a") == {"ok": True}
    assert tool.call(cmd="entries", name="a") == NONE
    assert tool.call(cmd="snapshot") == {"names": []}
    # A name nobody holds: success, nothing logged about it.
    assert tool.call(cmd="disconnect", name="never") == {"ok": True}
    assert not [t for t in tool.lines() if "never" in t]


# Serial numbers of 1 to 64 bytes of text in any script, control characters left out.
SERIAL_NUMBERS = st.text(st.characters(blacklist_categories=("Cc", "Cs")), min_size=1, max_size=64).filter(
    lambda s: len(s.encode()) <= 64)


def discover_reply(field, port):
    """A DISCOVER reply body (after the status prefix) with a 16-byte serial-number field."""
    return (wire.varint(254) + bytes((1, 2, 3)) + wire.varint(port) + field.ljust(16, b"\0") + bytes((127, 0, 0, 1))).hex()


def test_a_handle_by_address_carries_the_whole_serial_number_the_device_reports(net):
    """A device's DISCOVER reply holds the first 16 bytes of its serial number, its "serial_number"
    resource the whole: the handle carries the whole one when the two agree, and the device is refused
    when its reply's 16 bytes are not those of the serial number it reports."""
    py, tool, sims = net
    s, addr = sim_address(sims, "KOVA0000GEN00001")

    @settings(max_examples=40, derandomize=True, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(st.data())
    def run(data):
        sn = data.draw(SERIAL_NUMBERS, label="sn")
        field = data.draw(st.one_of(st.just(sn), SERIAL_NUMBERS), label="discover").encode()[:16]
        s.command({"cmd": "identity", "serial_number": sn})
        s.command({"cmd": "set_reply", "msg_type": 0, "hex": discover_reply(field, s.udp_port)})
        r = tool.call(cmd="connect", name="g", address=addr, options={"enable_bridge": False})
        if field == sn.encode()[:16]:
            assert r == {"ok": True, "sn": sn, "kind": 0}
            assert tool.call(cmd="get", name="g", path="serial_number") == {"value": sn}
            assert tool.call(cmd="disconnect", name="g") == {"ok": True}
        else:
            told = field.decode("utf-8", "replace").rstrip("\0")
            assert r == {"error": f"Internal error: Protocol error: The device at '{addr}' answers DISCOVER as serial "
                                  f"number '{told}' but reports serial number '{sn}'"}
            assert tool.call(cmd="snapshot") == {"names": []}

    run()


def test_address_with_bridge_shares_the_device_until_disconnect(net):
    py, tool, sims = net
    _, addr = sim_address(sims, "KOVA0000BRG00001")
    assert tool.call(cmd="connect", name="b", address=addr)["ok"]
    assert tool.call(cmd="entries", name="b") == {"device": True, "bridge": True, "node_token": True, "watcher": False}
    tool.wait_log("Auto-started DeviceBridge for 'b'")
    present = ["kova/KOVA0000BRG00001/@alive", "kova/KOVA0000BRG00001/@node/1"]
    assert wait_presence(py, "KOVA0000BRG00001", present) == present, tool.lines()
    assert tool.call(cmd="disconnect", name="b") == {"ok": True}
    tool.wait_log("Sent shutdown signal to DeviceBridge for 'b'", level="INFO")
    assert "Bridge task for 'b' did not complete within 2s timeout" not in tool.lines()
    assert tool.call(cmd="entries", name="b") == NONE
    assert wait_presence(py, "KOVA0000BRG00001", []) == []


def test_presence_priority_is_one_more_than_the_largest_token(net):
    py, tool, sims = net
    others = [py.liveliness().declare_token(f"kova/KOVA_0000TOK1/@node/{n}") for n in (1, 2, 7)]
    # Keys that are not exactly kova/<sn>/@node/<u32> never count.
    others += [py.liveliness().declare_token(k) for k in ("kova/KOVA_0000TOK1/@node/x", "kova/KOVA_0000TOK1/@node/90/1")]
    s = start_sim("KOVA.0000TOK1")
    sims.append(s)
    assert tool.call(cmd="connect", name="t", address=f"127.0.0.1:{s.udp_port}")["ok"]
    tool.wait_log("[KOVA_0000TOK1] Declared @node token (priority=8)", level="INFO")
    # The token crosses the network to this peer a little after it is declared.
    assert tool.wait_for(lambda: "kova/KOVA_0000TOK1/@node/8" in liveliness_keys(py, "kova/KOVA_0000TOK1/@node/*"))
    for t in others:
        t.undeclare()


def test_alias_of_a_connected_device_is_refused_and_the_first_stays(net):
    py, tool, sims = net
    _, first = sim_address(sims, "KOVA0000ALI00001")
    _, second = sim_address(sims, "KOVA0000ALI00002")
    assert tool.call(cmd="connect", name="x", address=first, options={"enable_bridge": False})["ok"]
    r = tool.call(cmd="connect", name="x", address=second, options={"enable_bridge": False})
    assert r == {"error": "Internal error: Protocol error: Alias 'x' already in use by a connected device"}
    assert tool.call(cmd="entries", name="x") == {**NONE, "device": True}
    assert tool.call(cmd="snapshot") == {"names": ["x"]}
    # The refused connection's end must not read as the first device's loss.
    assert not [t for t in tool.lines() if "Disconnect event" in t]
    assert tool.call(cmd="disconnect", name="x") == {"ok": True}


def test_serial_numbers_sharing_a_key_are_bridged_only_for_the_first(net):
    """"G.1" and "G_1" share the key kova/G_1: the second device stays connected, unbridged, so the
    network sees one device answering under the key, and it is the first one."""
    py, tool, sims = net
    _, first = sim_address(sims, "KOVA.0000COL01")
    _, second = sim_address(sims, "KOVA_0000COL01")
    assert tool.call(cmd="connect", name="a", address=first)["ok"]
    tool.wait_log("Auto-started DeviceBridge for 'a'")
    assert tool.call(cmd="connect", name="b", address=second)["ok"]
    tool.wait_log("Failed to start DeviceBridge for 'b': Zenoh error: Serial number 'KOVA_0000COL01' has the Zenoh key "
                  "'kova/KOVA_0000COL01' of device 'KOVA.0000COL01' bridged here already")
    assert sorted(tool.call(cmd="snapshot")["names"]) == ["a", "b"]
    answers = [r.ok.payload.to_string() for r in py.get("kova/KOVA_0000COL01/@capability", timeout=2.0) if r.ok]
    assert answers and all('"serial_number":"KOVA.0000COL01"' in a for a in answers), answers
    assert "Auto-started DeviceBridge for 'b'" not in tool.lines()
    for name in ("b", "a"):
        assert tool.call(cmd="disconnect", name=name) == {"ok": True}


NOT_KEY_SAFE = ("cannot be used in a Zenoh key (it must be valid UTF-8, not be empty nor start with '@', and not "
                "contain '*', '$', '?', '#', '/', whitespace or control characters)")


# Serial numbers no Zenoh key can hold (16 spaces: what an unprogrammed device may carry). A direct
# connect makes no key, so such a device connects and streams; with bridging on it stays connected
# without bridge or presence token, as a second device under a bridged key does. (Key-safe serial
# numbers are bridged: the tests above.)
@pytest.mark.parametrize("sn", ["KOVA 0001", "KOVA#0002", "KOVA/0003", "@KOVA0004", " " * 16])
@pytest.mark.parametrize("bridge", [False, True])
def test_serial_numbers_unfit_for_a_key_connect_directly_and_stream(net, sn, bridge):
    py, tool, sims = net
    _, addr = sim_address(sims, sn)
    r = tool.call(cmd="connect", name="k", address=addr, options={"enable_bridge": bridge})
    assert r == {"ok": True, "sn": sn, "kind": 0}
    sub = tool.call(cmd="open", name="k", path="test_sub")
    assert tool.wait_for(lambda: tool.call(cmd="count", id=sub["id"], ms=200)["n"])
    if bridge:
        tool.wait_log(f"Failed to declare @node token: Serial number '{sn}' {NOT_KEY_SAFE}")
        tool.wait_log(f"Failed to start DeviceBridge for 'k': Zenoh error: Serial number '{sn}' {NOT_KEY_SAFE}")
    assert "Auto-started DeviceBridge for 'k'" not in tool.lines()
    assert liveliness_keys(py, "kova/**/@alive") == [] and liveliness_keys(py, "kova/**/@node/*") == []
    assert tool.call(cmd="get", name="k", path="serial_number") == {"value": sn}
    tool.call(cmd="close", id=sub["id"])
    assert tool.call(cmd="disconnect", name="k") == {"ok": True}


HEARTBEAT = 0x04


def requests(sim):
    """Every request the simulated device received, but the holding session's heartbeats."""
    return sim.call(lambda s: sum(1 for f in s.device.frames if f.get("msg_type") != HEARTBEAT))


# (how the second connect names the device, the name it asks for, refused as the held name, as the
# held serial number or for its port). Every address spelling reaches the held device's own endpoint
# (0.0.0.0 reaches this host); a port past 65535 would wrap around to it.
REFUSED = [
    ("same device", "b", "sn"),
    ("other device, same serial number", "b", "sn"),
    ("other device, same 16 bytes", "b", "sn"),
    ("by serial number", "b", "sn"),
    ("held name, by address", "a", "name"),
    ("held name, by serial number", "a", "name"),
    ("localhost:{p}", "b", "sn"),
    ("127.1:{p}", "b", "sn"),
    ("127.0.0.1:0{p}", "b", "sn"),
    ("127.0.0.1:+{p}", "b", "sn"),
    ("0.0.0.0:{p}", "b", "sn"),
    ("0:{p}", "b", "sn"),
    ("0.0.0.0:0{p}", "b", "sn"),
    ("127.0.0.1:{p16}", "b", "port"),
    ("127.0.0.1:{p32}", "b", "port"),
]


@pytest.mark.parametrize("second, name, why", REFUSED, ids=[r[0] for r in REFUSED])
def test_connect_refused_for_a_held_device_sends_it_nothing_and_the_first_keeps_delivering(net, second, name, why):
    py, tool, sims = net
    # A serial number under 16 bytes is the whole of its DISCOVER field; one of 16 may begin a longer one.
    sn = "KOVA0000SNR0001" if second == "other device, same serial number" else "KOVA0000SNR00001"
    first, addr = sim_address(sims, sn)
    assert tool.call(cmd="connect", name="a", address=addr, options={"enable_bridge": False})["ok"]
    sub = tool.call(cmd="open", name="a", path="test_sub")
    assert tool.wait_for(lambda: tool.call(cmd="count", id=sub["id"], ms=200)["n"])
    other = sim_address(sims, sn) if second.startswith("other device") else None
    if "serial number" in second and other is None:
        target = {"sn": sn}
    elif "{p" in second:
        target = {"address": second.format(p=first.udp_port, p16=first.udp_port + 65536, p32=first.udp_port + 2**32)}
    else:
        target = {"address": addr if other is None else other[1]}
    said = requests(first)
    assert tool.call(cmd="watch", id=sub["id"]) == {"ok": True}
    start = time.monotonic()
    r = tool.call(cmd="connect", name=name, options={"enable_bridge": False}, **target)
    if why == "name":
        assert r == {"error": "Internal error: Protocol error: Alias 'a' already in use by a connected device"}
    elif why == "port":
        assert r == {"error": f"Internal error: Transport error: IO error: invalid port in '{target['address']}': it must be "
                              "a number from 0 to 65535"}
    else:
        assert r == {"error": f"Internal error: Protocol error: Serial number '{sn}' already connected as 'a'"}
    assert tool.call(cmd="snapshot") == {"names": ["a"]}
    assert tool.call(cmd="entries", name="b") == NONE
    time.sleep(1.0)
    end = time.monotonic()
    seen = tool.call(cmd="unwatch", id=sub["id"])
    # Refused before anything was sent: the held device saw no request at all (no DISCOVER, HELLO,
    # capability query or CLOSE), and its stream (10 Hz) ran on without a pause of two periods.
    assert requests(first) == said
    if other is not None:
        # A field under 16 bytes tells this one's serial number: no session was asked of it. At
        # another address, one of 16 is asked its whole serial number in a session of its own.
        assert [received(other[0], t) for t in (0x02, 0x06)] == [int(len(sn) == 16), 0]
    assert not seen["closed"] and seen["lagged"] == 0
    longest, n = gaps(seen["arrivals"], "", start, end)
    assert longest <= 0.2 and n >= 8, (longest, n)
    assert not [t for t in tool.lines() if "Disconnect event" in t]
    assert not [t for t in tool.lines() if "scan complete" in t]


def test_tf_subscribers_keep_the_connected_gloves_across_a_reconnect_and_new_subscribers(net):
    """Two gloves (palm IMU at 10 Hz, so tf at 10 Hz and tf_static at 1 Hz per glove): one leaves,
    two more subscribers come, one of them goes, the glove comes back. Every subscriber keeps every
    connected glove's stream from its start, with no pause over two periods and no end of stream."""
    py, tool, sims = net
    sides = {}
    for name, sn, side in (("l", "KOVJ0000TFR00001", "left"), ("r", "KOVK0000TFR00002", "right")):
        s = start_sim(sn, name="glove", side=side, rates={"imu_raw/palm": 10})
        sims.append(s)
        sides[name] = f"127.0.0.1:{s.udp_port}"
        assert tool.call(cmd="connect", name=name, address=sides[name], options={"enable_bridge": False})["ok"]
    s1, s1_static = tool.call(cmd="open", path="tf"), tool.call(cmd="open", path="tf_static")
    for sub in (s1, s1_static):
        assert tool.call(cmd="watch", id=sub["id"]) == {"ok": True}
    time.sleep(2.5)
    gone = time.monotonic()
    assert tool.call(cmd="disconnect", name="r") == {"ok": True}
    time.sleep(1.0)
    s2, s3 = tool.call(cmd="open", path="tf"), tool.call(cmd="open", path="tf")
    assert "id" in s2 and "id" in s3, (s2, s3)
    for sub in (s2, s3):
        assert tool.call(cmd="watch", id=sub["id"]) == {"ok": True}
    time.sleep(1.0)
    s3_end = time.monotonic()
    seen3 = tool.call(cmd="unwatch", id=s3["id"])
    tool.call(cmd="close", id=s3["id"])
    time.sleep(1.0)
    assert tool.call(cmd="connect", name="r", address=sides["r"], options={"enable_bridge": False})["ok"]
    back = time.monotonic()
    time.sleep(3.5)
    end = time.monotonic()
    seen = {k: tool.call(cmd="unwatch", id=sub["id"]) for k, sub in (("s1", s1), ("static", s1_static), ("s2", s2))}
    seen["s3"] = seen3
    for k, v in seen.items():
        assert not v["closed"] and v["lagged"] == 0, (k, v["closed"], v["lagged"])

    def check(k, source, bound, start=None, stop=None):
        longest, n = gaps(seen[k]["arrivals"], source, start, stop)
        assert longest <= bound, (k, source, longest, n)
        return n

    def first_after(k, source, t):
        return min(a for a, s in seen[k]["arrivals"] if s == source and a >= t)

    # The left glove throughout; the right one until it left and again from its first sample back.
    check("s1", "l_wrist", 0.2, stop=end)
    check("s1", "r_wrist", 0.2, stop=gone)
    check("s2", "l_wrist", 0.2, stop=end)
    check("s3", "l_wrist", 0.2, stop=s3_end)
    for k in ("s1", "s2"):
        again = first_after(k, "r_wrist", back)
        assert again - back < 1.5, (k, again - back)
        assert check(k, "r_wrist", 0.2, again, end) >= 15
    static = sorted({s for _, s in seen["static"]["arrivals"]})
    assert len(static) == 2 and static[0].startswith("l_") and static[1].startswith("r_"), static
    check("static", static[0], 2.0, stop=end)
    check("static", static[1], 2.0, stop=gone)
    assert first_after("static", static[1], back) - back < 2.5
    # A subscriber that comes after the reconnect joins the same running record.
    fresh = tool.call(cmd="open", path="tf")
    assert "id" in fresh, fresh
    assert tool.wait_for(lambda: tool.call(cmd="count", id=fresh["id"], ms=200)["n"], timeout=20)
    assert len([t for t in tool.lines() if t.startswith("Created global virtual subscription for 'tf'")]) == 1
    for sub in (s1, s1_static, s2, fresh):
        tool.call(cmd="close", id=sub["id"])


def test_device_that_stops_answering_is_cleaned_up_by_its_watcher(net):
    py, tool, sims = net
    s, addr = sim_address(sims, "KOVA0000HBT00001")
    opts = {"heartbeat_interval_ms": 200, "session_timeout_count": 3}
    assert tool.call(cmd="connect", name="h", address=addr, options=opts)["ok"]
    assert tool.call(cmd="entries", name="h")["bridge"]
    stop_answering(s)
    tool.wait_log("[h] Disconnect event (heartbeat timeout), cleaning up SDK state", level="INFO")
    assert tool.wait_for(lambda: tool.call(cmd="entries", name="h") == NONE)
    assert wait_presence(py, "KOVA0000HBT00001", []) == []
    # The name is free again.
    s.call(lambda sim: setattr(sim.device, "rules", []))
    assert tool.call(cmd="connect", name="h", address=addr, options={"enable_bridge": False})["ok"]


@pytest.mark.parametrize("name, options, error", [
    ("", None, "Invalid device name '': device name cannot be empty"),
    ("a/b", None, "Invalid device name 'a/b': device name cannot contain '/' character"),
    # The name is checked before the options.
    ("a.b", {"auto_time_sync_interval_ms": 0}, "Invalid device name 'a.b': device name cannot contain '.' character"),
    ("ok", {"auto_time_sync_interval_ms": 0},
     "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable"),
    ("ok", {"auto_time_sync_interval_ms": 99}, "Invalid configuration: auto_time_sync_interval must be >= 100ms"),
])
def test_name_and_interval_checks(net, name, options, error):
    _, tool, _ = net
    cmd = {"cmd": "connect", "name": name, "address": "127.0.0.1:9"}
    if options is not None:
        cmd["options"] = options
    assert tool.call(**cmd) == {"error": error}


@pytest.mark.parametrize("address", ["/dev/ttyACM0", "COM3"])
def test_path_addresses_are_unsupported(net, address):
    _, tool, _ = net
    assert tool.call(cmd="connect", name="u", address=address) == {
        "error": "Unsupported operation: Direct USB path connection not yet supported. Use scan() + connect by SN."}


def test_interval_edges_and_lease(net):
    _, tool, sims = net
    _, addr = sim_address(sims, "KOVA0000INT00001")
    r = tool.call(cmd="connect", name="i", address=addr,
                  options={"auto_time_sync_interval_ms": 7_200_000, "enable_bridge": False,
                           "heartbeat_interval_ms": 500, "session_timeout_count": 4})
    assert r["ok"]
    tool.wait_log("auto_time_sync_interval = 7200s, > 1h. Device clock may drift noticeably between syncs.", level="WARN")
    assert tool.call(cmd="lease") == {"lease_ms": 2000}
    assert tool.call(cmd="disconnect", name="i") == {"ok": True}
    for interval in (100, None):
        assert tool.call(cmd="connect", name="i", address=addr,
                         options={"auto_time_sync_interval_ms": interval, "enable_bridge": False})["ok"]
        assert tool.call(cmd="disconnect", name="i") == {"ok": True}
    # A failing connect still leaves its lease.
    tool.call(cmd="connect", name="f", address="127.0.0.1:9",
              options={"heartbeat_interval_ms": 250, "session_timeout_count": 2, "timeout_ms": 200, "enable_bridge": False})
    assert tool.call(cmd="lease") == {"lease_ms": 500}
