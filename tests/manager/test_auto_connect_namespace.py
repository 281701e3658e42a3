"""SdkManager.auto_connect from Python: a failed one leaves the device held under the name working, a
successful one replaces it. Discovery broadcasts, so the checks run in a network namespace."""
import pathlib
import subprocess
import sys

import pytest

from conftest import namespaces_available

pytest.importorskip("kova_sdk._kova_sdk")


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
def test_auto_connect_keeps_the_held_device_until_a_new_one_is_open():
    helper = pathlib.Path(__file__).with_name("netns_auto_connect.py")
    r = subprocess.run(["unshare", "-n", "--", sys.executable, str(helper)], capture_output=True, text=True, timeout=300,
                       cwd=helper.parent)
    assert r.returncode == 0, r.stderr[-4000:]
