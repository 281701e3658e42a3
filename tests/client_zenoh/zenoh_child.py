"""The start of a child interpreter (read_support.run_child) that talks to zenoh_device.py inside a
network namespace of its own: loopback up with multicast, the device started with the
configuration `DEVICE` (a dict the child defines before this code), `tell(**cmd)` for the device's
commands, `connect_zenoh(sn, name)` that retries until scouting finds it, and `quit_device()`."""
import pathlib

DEVICE_SCRIPT = str(pathlib.Path(__file__).resolve().parent / "zenoh_device.py")

START = r"""
import subprocess
for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
            ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
    subprocess.run(cmd, check=True)
with open("device.json", "w") as f:
    json.dump(DEVICE, f)
device = subprocess.Popen([sys.executable, %(device)r, "device.json"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
assert json.loads(device.stdout.readline()) == {"ready": True}

def tell(**cmd):
    device.stdin.write(json.dumps(cmd) + "\n")
    device.stdin.flush()
    return json.loads(device.stdout.readline())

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
    device.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
    device.stdin.flush()
    device.wait(15)
""" % {"device": DEVICE_SCRIPT}
