"""SdkManager.auto_connect from Python under a name that already holds a working device. Discovery
broadcasts, so this runs as `unshare -n python3 <this>` in a network namespace of its own (see
netns_manager_scenarios.network). The simulated devices are child processes: the SDK holds the
interpreter lock while a device answers. Exit status 0 when every check holds."""
import json
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))

from netns_manager_scenarios import check, network  # noqa: E402
from read_support import simulator  # noqa: E402

WAIT = 20


def discoverable(sim):
    """Answers DISCOVER with 127.0.0.1 and its own link port (the simulator runs with --discover)."""
    sim.command(cmd="identity", ip=[127, 0, 0, 1], port=sim.udp_port)
    return sim


def fresh_sample(sub):
    """The first sample that arrives after the queued ones, within a generous bound; None if none."""
    while sub.recv() is not None:
        pass
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        v = sub.recv()
        if v is not None:
            return v
        time.sleep(0.02)
    return None


def raises(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001
        return f"{type(e).__name__}: {e}"
    return None


def main():
    network()
    from kova_sdk import ConnectOptions, SdkManager

    m = SdkManager.instance()
    direct = ConnectOptions(enable_bridge=False)

    with simulator("example", "--serial-number", "KOVA0000PYO00001") as old:
        held = m.connect(address=old.address, device_name="d", options=direct)
        sub = held.subscribe("test_sub")
        check(fresh_sample(sub) is not None, "the held device streams")

        def still_held(case):
            now = m.get_device("d")
            check(now is not None and now.serial_number == "KOVA0000PYO00001", f"{case}: table holds {now}")
            check(held.is_connected, f"{case}: the held device reports disconnected")
            check(held.get("test_value") == 42 and now.get("test_value") == 42, f"{case}: get")
            check(fresh_sample(sub) is not None, f"{case}: the subscription stopped")
            check([n for n, _ in m.get_connected_devices()] == ["d"], f"{case}: table {m.get_connected_devices()}")

        # Nothing discoverable.
        got = raises(lambda: m.auto_connect("d"))
        check(got == "KovaException: Device not found", f"nothing found: {got}")
        still_held("nothing found")

        # Found, but it refuses the session, or never answers.
        for case, rules in (("refused", [{"action": "status", "status": 16, "msg_type": 2}]),
                            ("silent", [{"action": "ignore"}])):
            with simulator("example", "--serial-number", "KOVA0000PYR00001", "--discover") as bad:
                discoverable(bad).command(cmd="set_rules", rules=rules)
                got = raises(lambda: m.auto_connect("d"))
                check(got is not None and got.startswith("KovaException: "), f"{case}: {got}")
                still_held(case)

        # Found, but its serial number is connected under another name.
        with simulator("example", "--serial-number", "KOVA0000PYE00001", "--discover") as other:
            discoverable(other)
            m.connect(address=other.address, device_name="e", options=direct)
            got = raises(lambda: m.auto_connect("d"))
            want = "KovaException: Internal error: Protocol error: Serial number 'KOVA0000PYE00001' already connected as 'e'"
            check(got == want, f"serial number held elsewhere: {got}")
            m.disconnect("e")
            still_held("serial number held elsewhere")

        # Success: the new device takes the name, the old one is disconnected.
        with simulator("example", "--serial-number", "KOVA0000PYN00001", "--discover") as new:
            discoverable(new)
            first = m.auto_connect("d")
            check(first.serial_number == "KOVA0000PYN00001", f"new device {first.serial_number}")
            check(not held.is_connected, "the replaced device still reports connected")
            check(raises(lambda: held.get("test_value")) is not None, "the replaced device still answers")
            check(m.get_device("d").serial_number == "KOVA0000PYN00001", "table after the replacement")
            check(first.get("test_value") == 42, "get on the new device")
            s1 = first.subscribe("test_sub")
            check(fresh_sample(s1) is not None, "the new device streams")

            # The same device again: a reconnect that keeps working.
            second = m.auto_connect("d")
            check(second.serial_number == "KOVA0000PYN00001", f"same device {second.serial_number}")
            check(not first.is_connected and second.is_connected, "same device: old and new handles")
            s2 = second.subscribe("test_sub")
            check(fresh_sample(s2) is not None, "the reconnected device streams")
            check(second.get("test_value") == 42, "get after the reconnect")
            s1.close()
            s2.close()
        sub.close()
        m.disconnect_all()
    print(json.dumps({"ok": True}))


if __name__ == "__main__":
    main()
