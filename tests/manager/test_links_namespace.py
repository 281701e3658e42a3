"""A host finds a device behind another host's bridge on the links it has now, not only on those
it had when its Zenoh session opened: started offline, plugged into a second link, its address
changed, its link down while the bridge host was replaced. Namespaces, a switch and veth links that
the test makes (see netns_links.py)."""
import json
import pathlib
import subprocess
import sys

import pytest

from conftest import dev_tool, namespaces_available

SCENARIOS = ["offline", "added", "address", "restart"]


@pytest.mark.serial
@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_the_device_is_found_on_links_that_changed_after_start(scenario):
    helper = pathlib.Path(__file__).with_name("netns_links.py")
    cmd = ["unshare", "-n", "--", sys.executable, str(helper), str(dev_tool("kova_sdk_manager_tool")), scenario]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300, cwd=helper.parent)
    assert r.returncode == 0, r.stderr[-6000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {"ok": True}
