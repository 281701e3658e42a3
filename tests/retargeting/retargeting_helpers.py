"""Shared helpers of the retargeting tests."""
import numpy as np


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
