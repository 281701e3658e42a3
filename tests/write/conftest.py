"""The write side against the simulator, with the helpers of the read-side tests (a child
interpreter per check, simulated devices as subprocesses)."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "read"))
from read_support import SIM_DIR, simulator  # noqa: E402

sys.path.insert(0, str(SIM_DIR))


@pytest.fixture(scope="module")
def writes_sim():
    with simulator("writes") as s:
        yield s


@pytest.fixture(scope="module")
def hand2_sim():
    with simulator("hand2") as s:
        yield s
