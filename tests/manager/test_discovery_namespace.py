"""Manager scenarios that run discovery (UDP broadcast on every interface): each runs in a network
namespace the test makes, so no broadcast leaves the machine."""
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import dev_tool, namespaces_available

# Timed scenarios (elections, lease expiries) against live peers: run alone, not beside other
# test workers.
pytestmark = pytest.mark.serial

pytest.importorskip("zenoh")


def run_scenario(*args, unshare=("unshare", "-n", "--")):
    helper = pathlib.Path(__file__).with_name("netns_manager_scenarios.py")
    r = subprocess.run([*unshare, sys.executable, str(helper), str(dev_tool("kova_sdk_manager_tool")), *args],
                       capture_output=True, text=True, timeout=300, cwd=helper.parent)
    assert r.returncode == 0, r.stderr[-4000:]


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
@pytest.mark.parametrize("scenario", ["scan", "sn", "handedness", "port_7447", "election", "bridged_types", "takeover",
                                      "wildcard_serial_numbers", "shared_key", "moved", "swapped",
                                      "bridge_gone", "impostor", "long_serial_numbers", "lost_datagram",
                                      "bridged_serial_numbers", "serial_numbers_beginning_alike",
                                      "serial_number_read_outcomes"])
def test_manager_in_namespace(scenario):
    run_scenario(scenario)


# Seconds into the takeover's wait (4.0 to 4.5 s) at which the application connects the name, or
# "reconnect": as soon as it sees its connection go. One round each here; the soak runs more (later
# than 4.0 s the takeover has mostly ended, and the connect is refused as for any held name).
@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
@pytest.mark.parametrize("when", ["0.5", "2.5", "4.0", "reconnect"])
def test_application_connect_during_a_takeover(when):
    run_scenario("takeover_race", when)


# A mount namespace as well: the scenario replaces the hosts file and resolv.conf for itself.
@pytest.mark.skipif(not namespaces_available() or not shutil.which("mount"), reason="needs unshare -m -n and ip (root)")
def test_a_device_held_by_host_name_is_never_looked_up_again():
    run_scenario("held_by_name", unshare=("unshare", "-m", "-n", "--"))
