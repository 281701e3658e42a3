"""A host that uses a device through another host's bridge gets it back after a partition of the
link between them, however long it lasted; a disconnect by its application during the partition
ends its watching for the device. Two network namespaces joined by a veth pair that the test takes
down and up (see netns_partition.py)."""
import json
import pathlib
import subprocess
import sys

import pytest

from conftest import dev_tool, namespaces_available

# (seconds, times, extra): "real" keeps the takeover's own times, so the 5 s partition ends while
# the takeover still waits (the partition shorter than the retry window); "short" makes the
# election wait and the pauses between tries short, so 30 s spans the takeover, the growing pause
# and many tries at its longest (what 90 s does with the real times), and 90 s adds the Zenoh
# session's own reconnect backoff at its longest.
CASES = [("5", "real", None), ("30", "short", None), ("90", "short", None), ("20", "short", "disconnect")]


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
@pytest.mark.parametrize("seconds, times, extra", CASES, ids=[f"{c[0]}s-{c[1]}" + (f"-{c[2]}" if c[2] else "") for c in CASES])
def test_the_device_comes_back_after_a_partition(seconds, times, extra):
    helper = pathlib.Path(__file__).with_name("netns_partition.py")
    cmd = ["unshare", "-n", "--", sys.executable, str(helper), str(dev_tool("kova_sdk_manager_tool")), seconds, times]
    r = subprocess.run(cmd + ([extra] if extra else []), capture_output=True, text=True, timeout=float(seconds) + 240,
                       cwd=helper.parent)
    assert r.returncode == 0, r.stderr[-6000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {"ok": True}
