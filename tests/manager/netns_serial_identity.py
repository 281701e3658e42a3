"""Serial numbers of 15 to 200 bytes, six of them beginning with the same 16 bytes (all a DISCOVER
reply holds) and three with another such beginning, one of them no safe file name and over 64 bytes: every device is listed by a scan, connects by
its serial number, keeps its parameters and its model file across processes, switches users with all
the others connected, and reads the files the previous version stored under those 16 bytes.
Discovery broadcasts, so this runs as `unshare -n python3 <this>` in a network namespace of its own.
The simulated devices are child processes. Exit status 0 when every check holds."""
import contextlib
import hashlib
import json
import pathlib
import string
import sys
import tempfile
import textwrap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))

from netns_manager_scenarios import check, network  # noqa: E402
from read_support import run_ok, simulator  # noqa: E402

FIELD = "KOVA0123456789AB"
PAIR = "KOVB0123456789AB"
SERIAL_NUMBERS = ["KOVA01234567890", FIELD, FIELD + "C", FIELD + "CDEF", FIELD + "x" * 48, FIELD + "x" * 49,
                  FIELD + "y" * 184, PAIR + "0001", PAIR + "0002", PAIR + " \u00e9" * 30]
LENGTHS = [15, 16, 17, 20, 64, 65, 200, 20, 20, 106]


def stored_name(sn):
    """The name a serial number has in stored files: a safe one (1 to 64 bytes of letters, digits,
    '.', '_', '-', neither "." nor "..") as it is; any other of up to 64 bytes with each byte outside
    those, and a leading '.', written '%' and two upper-case hexadecimal digits; a longer one its first
    32 bytes so written, '~' and the SHA-256 of the whole in lower-case hexadecimal."""
    safe = set((string.ascii_letters + string.digits + "._-").encode())
    raw = sn.encode()

    def escaped(b):
        return "".join(chr(c) if c in safe and not (i == 0 and c == ord(".")) else f"%{c:02X}" for i, c in enumerate(b))

    if len(raw) > 64:
        return escaped(raw[:32]) + "~" + hashlib.sha256(raw).hexdigest()
    if sn not in (".", "..") and all(c in safe for c in raw):
        return sn
    return escaped(raw)


def field_of(sn):
    return sn.encode()[:16].decode()


CONNECT = """
m = SdkManager.instance()
o = ConnectOptions(enable_bridge=False, timeout_ms=5000)
SNS = {sns!r}
def connect_all():
    return {{sn: m.connect(sn=sn, device_name=f"d{{i}}", options=o) for i, sn in enumerate(SNS)}}
def listing():
    return sorted([e.sn, e.address] for e in m.scan())
"""


def main():
    check([len(sn.encode()) for sn in SERIAL_NUMBERS] == LENGTHS, "the table's lengths")
    network()
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as sims:
        home = pathlib.Path(tmp)
        devices = {}
        for sn in SERIAL_NUMBERS:
            s = sims.enter_context(simulator("example", "--serial-number", sn, "--discover"))
            s.command(cmd="identity", ip=[127, 0, 0, 1], port=s.udp_port)
            devices[sn] = s
        sdk = home / ".kova/sdk"
        [uid] = run_ok(home, 'emit(SdkManager.instance().create_user("Alice")["user_id"])')
        alice = sdk / "users" / uid

        # What the previous version stored, by the 16-byte DISCOVER field: for the default user and Alice.
        old = {}
        for owner, gain in ((sdk, 2.5), (alice, 3.5)):
            for field in (FIELD, PAIR):
                model = owner / "models" / f"{field}_hand_vedozuvi_{'ab' * 16}.urdf"
                model.parent.mkdir(parents=True, exist_ok=True)
                model.write_text(f"<robot name='{field}-{gain}'/>")
                path = owner / "params" / f"{field}.toml"
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(f'[user]\ngain = {gain}\n\n[calibration.hand_model_paths]\nvedozuvi = "{model}"\n\n'
                                f'[meta]\ndevice_sn = "{field}"\n')
                old[path] = path.read_bytes()
        # This version's calibrated model of each device, under the device's name.
        models = {sn: str(sdk / "models" / f"{stored_name(sn)}_hand_vedozuvi_{'cd' * 16}.urdf") for sn in SERIAL_NUMBERS}
        for sn, p in models.items():
            pathlib.Path(p).write_text(f"<robot name='{sn}'/>")
        old_model = {owner: str(owner / "models" / f"{f}_hand_vedozuvi_{'ab' * 16}.urdf")
                     for owner in (sdk, alice) for f in (FIELD,)}

        # First process: scan, connect every device by its serial number, save, switch users.
        before, handles, after, saved, switched, back_default = run_ok(home, CONNECT.format(sns=SERIAL_NUMBERS) + textwrap.dedent(f"""
            emit(listing())
            devs = connect_all()
            emit({{sn: [d.serial_number, d.get("serial_number"), d.get("user.gain"),
                       d.get("calibration.hand_model_paths.vedozuvi")] for sn, d in devs.items()}})
            emit(listing())
            MODELS = {models!r}
            for sn, d in devs.items():
                d.set("k", sn)
                d.set("calibration.hand_model_paths.vedozuvi", MODELS[sn])
            emit([outcome(d.save_params) for d in devs.values()])
            emit([outcome(lambda: m.switch_user({uid!r})["user_id"]),
                  {{sn: [d.get("k"), d.get("user.gain"), d.get("calibration.hand_model_paths.vedozuvi")]
                    for sn, d in devs.items()}}])
            for sn, d in devs.items():
                d.set("k", sn + "@alice")
            saves = [outcome(d.save_params) for d in devs.values()]
            emit([outcome(lambda: m.switch_to_default_user()["user_id"]), saves, {{sn: d.get("k") for sn, d in devs.items()}}])
            """), timeout=240)
        addresses = {sn: s.address for sn, s in devices.items()}
        check(before == sorted([field_of(sn), addresses[sn]] for sn in SERIAL_NUMBERS), f"scan before: {before}")
        check(after == sorted([sn, addresses[sn]] for sn in SERIAL_NUMBERS), f"scan with all connected: {after}")
        for sn in SERIAL_NUMBERS:
            group = {FIELD: (2.5, old_model[sdk]), PAIR: (2.5, str(sdk / "models" / f"{PAIR}_hand_vedozuvi_{'ab' * 16}.urdf"))}
            gain, model = group.get(field_of(sn), (None, None))
            check(handles[sn] == [sn, sn, gain, model], f"{len(sn)} bytes: handle and upgraded values {handles[sn]}")
        ok = ["ok", "NoneType", None]
        check(saved == [ok] * len(SERIAL_NUMBERS), f"saves {saved}")
        check(switched[0] == ["ok", "str", uid], f"switch with all connected: {switched[0]}")
        for sn in SERIAL_NUMBERS:
            gain = 3.5 if field_of(sn) in (FIELD, PAIR) else None
            model = str(alice / "models" / f"{field_of(sn)}_hand_vedozuvi_{'ab' * 16}.urdf") if gain else None
            check(switched[1][sn] == [None, gain, model], f"{len(sn)} bytes as Alice: {switched[1][sn]}")
        check(back_default == [["ok", "str", ""], [ok] * len(SERIAL_NUMBERS), {sn: sn for sn in SERIAL_NUMBERS}],
              f"back to the default user: {back_default}")

        # Asks that are no device's find nothing; the devices they asked for their whole serial
        # numbers are left free (each session the asks opened was closed).
        for s in devices.values():
            s.command(cmd="clear_frames")
        [refused] = run_ok(home, CONNECT.format(sns=SERIAL_NUMBERS) + textwrap.dedent(f"""
            emit([outcome(lambda: m.connect(sn=sn, device_name="x", options=o))[2]
                  for sn in ({PAIR!r}, {(PAIR + "0001").lower()!r}, {(FIELD + "c")!r})])
            """))

        def link(s, msg_type):
            return sum(f.get("transport") != "discover" for f in s.command(cmd="frames", msg_type=msg_type)["frames"])

        asked = {sn: (link(s, 0x02), link(s, 0x06)) for sn, s in devices.items()}
        check(all(hello == close for hello, close in asked.values()), f"sessions left open (HELLO, CLOSE): {asked}")
        check(all(asked[sn][0] for sn in SERIAL_NUMBERS[1:]), f"every device beginning alike was asked: {asked}")

        # Second process: every device reloads its own.
        default, as_alice = run_ok(home, CONNECT.format(sns=SERIAL_NUMBERS) + textwrap.dedent(f"""
            devs = connect_all()
            emit({{sn: [d.serial_number, d.get("k"), d.get("calibration.hand_model_paths.vedozuvi"),
                       open(d.get("calibration.hand_model_paths.vedozuvi")).read()] for sn, d in devs.items()}})
            m.switch_user({uid!r})
            emit({{sn: [d.get("k"), d.get("user.gain")] for sn, d in devs.items()}})
            """), timeout=240)
        elsewhere = "(another device, or none, answers where it was last found)"
        check(refused == [f"Device not found: '{PAIR}' {elsewhere}", "Device not found",
                          f"Device not found: '{FIELD}c' {elsewhere}"], f"the pair's 16 bytes alone, case swapped: {refused}")
        for sn in SERIAL_NUMBERS:
            check(default[sn] == [sn, sn, models[sn], f"<robot name='{sn}'/>"], f"{len(sn)} bytes reloaded: {default[sn]}")
            gain = 3.5 if field_of(sn) in (FIELD, PAIR) else None
            check(as_alice[sn] == [sn + "@alice", gain], f"{len(sn)} bytes reloaded as Alice: {as_alice[sn]}")

        # Each device's file under its own name; the previous version's pair files untouched.
        for owner in (sdk, alice):
            names = sorted(p.name for p in (owner / "params").iterdir())
            # The 16-byte device's first save kept the previous version's file it wrote over, for the others.
            want = sorted({f"{stored_name(sn)}.toml" for sn in SERIAL_NUMBERS} | {f"{PAIR}.toml", f"{FIELD}.toml.earlier"})
            check(names == want, f"files of {owner.name}: {names}")
            check(all(len(n.encode()) <= 255 for n in names), "file names fit")
        for path, text in old.items():
            if path.name == f"{PAIR}.toml":
                check(path.read_bytes() == text, f"{path} changed")
            else:
                check(path.with_name(path.name + ".earlier").read_bytes() == text, f"{path}: the kept copy")
    print(json.dumps({"ok": True}))


if __name__ == "__main__":
    main()
