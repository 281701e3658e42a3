"""SdkManager.scan() waits for DISCOVER replies (400 ms per interface): other Python threads run
meanwhile, so a long scan (a reply flood) does not freeze the program. Discovery broadcasts, so the
scan runs in a network namespace of its own."""
import os
import subprocess
import sys

import pytest

from conftest import namespaces_available

pytest.importorskip("kova_sdk._kova_sdk")

SCRIPT = r"""
import subprocess, threading, time

def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, capture_output=True)

# Loopback and a veth pair with both ends here: two interfaces to scan, nothing leaves.
sh("ip link set lo up && ip link add kh1 type veth peer name kd1")
sh("ip addr add 192.0.2.1/24 dev kh1 && ip addr add 192.0.2.2/24 dev kd1 && ip link set kh1 up && ip link set kd1 up")

from kova_sdk import SdkManager

m = SdkManager.instance()
ticks, running = [], True

def ticker():
    while running:
        ticks.append(time.monotonic())
        time.sleep(0.005)

t = threading.Thread(target=ticker)
t.start()
time.sleep(0.05)
start = time.monotonic()
found = m.scan()
end = time.monotonic()
running = False
t.join()
inside = [x for x in ticks if start + 0.05 < x < end - 0.05]
print(f"{end - start:.3f} {len(inside)} {len(found)}")
"""


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
def test_other_threads_run_while_scan_waits(tmp_path):
    r = subprocess.run(["unshare", "-n", "--", sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                       timeout=120, env={**os.environ, "HOME": str(tmp_path)})
    assert r.returncode == 0, r.stderr[-4000:]
    took, ticks, found = r.stdout.split()[-3:]
    assert float(took) >= 0.7, r.stdout  # both interfaces' reply windows
    assert found == "0"
    # A thread that wakes every 5 ms ran through the wait, not only before and after it.
    assert int(ticks) >= 20, r.stdout
