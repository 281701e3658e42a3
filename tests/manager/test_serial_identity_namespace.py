"""Long serial numbers, several beginning alike, from scan to stored files and user switches, with
the files the previous version stored. Discovery broadcasts, so the checks run in a network namespace."""
import pathlib
import subprocess
import sys

import pytest

from conftest import namespaces_available

pytest.importorskip("kova_sdk._kova_sdk")


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare -n and ip (root)")
def test_every_serial_number_is_one_identity_from_scan_to_stored_files():
    helper = pathlib.Path(__file__).with_name("netns_serial_identity.py")
    r = subprocess.run(["unshare", "-n", "--", sys.executable, str(helper)], capture_output=True, text=True, timeout=600,
                       cwd=helper.parent)
    assert r.returncode == 0, r.stderr[-6000:]
