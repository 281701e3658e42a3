"""The scan session of zenoh_scan_blocking finds devices by multicast scouting; tried only inside a
network namespace the test makes, so the scouting never reaches a real network."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import dev_tool, namespaces_available

# Timed scenarios (elections, lease expiries) against live peers: run alone, not beside other
# test workers.
pytestmark = pytest.mark.serial

pytest.importorskip("zenoh")


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
def test_scan_session_scouts_devices_in_a_namespace():
    helper = Path(__file__).with_name("netns_scan_peer.py")
    r = subprocess.run(["unshare", "-n", "--", sys.executable, str(helper), str(dev_tool("kova_zenoh_peer_tool"))],
                       capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stderr
    reply = json.loads(r.stdout.strip().splitlines()[-1])
    found = reply["found"]
    assert {"sn": "NS.1", "address": "zenoh://NS_1"} in found
    # No capability answer within 1 s: the key's form stays the serial number.
    for i in range(30):
        assert {"sn": f"QUIET_NS_{i}", "address": f"zenoh://QUIET_NS_{i}"} in found
    # Thirty silent devices cost the scan one time-out (1 s), not one each (over 30 s); the scan
    # session's scouting takes up to 3 s before. The bound leaves a loaded machine room.
    print(f"scan with 30 silent devices: {reply['took']:.2f} s")
    assert reply["took"] < 15
