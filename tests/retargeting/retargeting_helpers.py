"""Shared helpers of the retargeting tests."""
import os
import subprocess
import sys
import textwrap

import numpy as np


def run_python(code):
    """Runs code in a fresh interpreter (import-time behaviour) and returns its stripped output."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=120, env=dict(os.environ))
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.strip()


def palm_landmarks(rng, n=21, scale=0.1):
    """Random landmarks whose wrist, index knuckle and middle knuckle form a proper triangle."""
    while True:
        kp = rng.normal(size=(n, 3)) * scale + rng.normal(size=3)
        a, b = kp[5] - kp[0], kp[9] - kp[0]
        if np.linalg.norm(np.cross(a, b)) > 1e-3 * scale * scale:
            return kp


def reference_frame(kp):
    """The wrist frame computed the NumPy way (SVD normal), as the oracle of the kernel."""
    points = kp[[0, 5, 9], :]
    x_vector = points[0] - points[2]
    points = points - np.mean(points, axis=0, keepdims=True)
    _, _, v = np.linalg.svd(points)
    normal = v[2, :]
    x = x_vector - np.sum(x_vector * normal) * normal
    x = x / np.linalg.norm(x)
    z = np.cross(x, normal)
    if np.sum(z * (points[1] - points[2])) < 0:
        normal, z = normal * -1, z * -1
    return np.stack([x, normal, z], axis=1)


def named_poses(opt):
    """Flat hand, fist and thumb-index pinch of a 20-joint hand (4 joints a finger, spread first)."""
    lim = opt.robot.joint_limits
    flat = np.clip(np.zeros(opt.num_joints), lim[:, 0], lim[:, 1])
    fist = lim[:, 0] + 0.85 * (lim[:, 1] - lim[:, 0])
    fist[0::4] = 0.0  # spread joints straight
    fist = np.clip(fist, lim[:, 0], lim[:, 1])
    pinch = flat.copy()
    pinch[:4] = [0.5, 0.9, 0.6, 0.5]
    pinch[4:8] = [0.0, 0.7, 0.8, 0.5]
    return {"flat": flat, "fist": fist, "pinch": np.clip(pinch, lim[:, 0], lim[:, 1])}
