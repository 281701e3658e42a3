"""The start of a child interpreter (read_support.run_child) that talks to zenoh_device.py inside a
network namespace of its own: loopback up with multicast, the device started with the
configuration `DEVICE` (a dict the child defines before this code; or several, `DEVICES`, each on
an address of its own), `tell(**cmd)` for the (first) device's commands and `tell_to(i, **cmd)` for
the i-th's, `connect_zenoh(sn, name)` that retries until scouting finds it, and `quit_device()`."""
import pathlib

DEVICE_SCRIPT = str(pathlib.Path(__file__).resolve().parent / "zenoh_device.py")

START = r"""
import subprocess
for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
            ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
    subprocess.run(cmd, check=True)
devices = []
for i, conf in enumerate(DEVICES if "DEVICES" in globals() else [DEVICE]):
    with open(f"device{i}.json", "w") as f:
        json.dump(conf, f)
    devices.append(subprocess.Popen([sys.executable, %(device)r, f"device{i}.json"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True))
for d in devices:
    assert json.loads(d.stdout.readline()) == {"ready": True}
device = devices[0]

def tell_to(i, **cmd):
    devices[i].stdin.write(json.dumps(cmd) + "\n")
    devices[i].stdin.flush()
    return json.loads(devices[i].stdout.readline())

def tell(**cmd):
    return tell_to(0, **cmd)

def connect_zenoh(sn, name):
    end = time.monotonic() + 60
    while True:
        try:
            return SdkManager.instance().connect(sn=sn, device_name=name)
        except KovaException:
            if time.monotonic() > end:
                raise
            time.sleep(0.2)

def quit_device():
    for d in devices:
        d.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
        d.stdin.flush()
    for d in devices:
        d.wait(15)
""" % {"device": DEVICE_SCRIPT}
