"""Manager scenarios that run discovery (UDP broadcast on every interface): each runs in a network
namespace the test makes, so no broadcast leaves the machine."""
import pathlib
import subprocess
import sys

import pytest

from conftest import dev_tool, namespaces_available

# Timed scenarios (elections, lease expiries) against live peers: run alone, not beside other
# test workers.
pytestmark = pytest.mark.serial

pytest.importorskip("zenoh")


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
@pytest.mark.parametrize("scenario", ["scan", "sn", "handedness", "port_7447", "election", "bridged_types", "takeover",
                                      "wildcard_serial_numbers"])
def test_manager_in_namespace(scenario):
    helper = pathlib.Path(__file__).with_name("netns_manager_scenarios.py")
    r = subprocess.run(["unshare", "-n", "--", sys.executable, str(helper), str(dev_tool("kova_sdk_manager_tool")), scenario],
                       capture_output=True, text=True, timeout=300, cwd=helper.parent)
    assert r.returncode == 0, r.stderr[-4000:]
