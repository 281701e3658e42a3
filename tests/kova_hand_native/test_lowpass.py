"""The realtime controller's low-pass filter against scipy.signal.lfilter."""
import subprocess

import numpy as np
import pytest
from scipy.signal import lfilter

from conftest import dev_tool


def _run(cutoff, rate, initial, signal):
    text = f"{cutoff!r} {rate!r} {initial!r} {len(signal)}\n" + "\n".join(repr(float(x)) for x in signal) + "\n"
    out = subprocess.run([dev_tool("kova_lowpass_tool")], input=text.encode(), check=True,
                         capture_output=True, timeout=60).stdout.split()
    return float(out[0]), np.array([float(x) for x in out[1:]])


def test_alpha_for_5hz_at_1khz():
    alpha, _ = _run(5.0, 1000.0, 0.0, [])
    assert alpha == pytest.approx(0.030459027951421, abs=1e-15)


@pytest.mark.parametrize("cutoff,rate,initial", [(5.0, 1000.0, 0.0), (5.0, 1000.0, 0.7), (40.0, 1000.0, -1.2),
                                                 (0.5, 250.0, 2.0)])
def test_outputs_match_lfilter(cutoff, rate, initial):
    rng = np.random.default_rng(20261213)
    signal = rng.uniform(-2.0, 2.0, 3000)
    alpha, got = _run(cutoff, rate, initial, signal)
    dt = 1.0 / rate
    rc = 1.0 / (2.0 * np.pi * cutoff)
    assert alpha == pytest.approx(dt / (rc + dt), rel=1e-14)
    # y[k] = (1 - alpha) y[k-1] + alpha x[k], starting from the joint's initial position.
    want, _ = lfilter([alpha], [1.0, -(1.0 - alpha)], signal, zi=[(1.0 - alpha) * initial])
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
