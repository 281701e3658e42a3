"""The hand the simulated glove's wearer has during a calibration session, in the calibration
library's own hand model: the transmitter's pose relative to the wrist and, per finger, the
metacarpal origin, three bone lengths and the sensor coil's mounting on the fingertip. Calibration
fits exactly these values, so a session played with this hand can be checked against them.

Conventions of that model: lengths in millimetres, angles in radians, roll/pitch/yaw as
R = Rz(yaw) Ry(pitch) Rx(roll); bones hang along -z of their joint frames; thumb joints cmc_rot
(z), cmc_flex (x), cmc_abd (y), mcp (x), ip (x); the other fingers mcp_flex (x), mcp_abd (y),
pip (x), dip (x). Coil poses come out in the transmitter frame, as the host's EMF solver publishes
them; a left glove's wearer has the mirror image across y = 0.

The hand is the "vedozuvi2" skeleton (whose metacarpal origins calibration holds fixed) with every
value that calibration fits moved away from the skeleton, each inside the range the fit allows.
"""

import math

import numpy as np

from .hand_script import matrix_quaternion

FINGER_NAMES = ("thumb", "index", "middle", "ring", "pinky")
MIRROR = np.diag([1.0, -1.0, 1.0])

# The joint ranges of the fit (degrees): thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip; then mcp_flex,
# mcp_abd, pip, dip for each other finger.
LIMITS = np.radians([(-45, 45), (-35, 50), (-65, 60), (-15, 100), (-15, 95)]
                    + [(-10, 89.5), (-35, 45), (0.5, 89.5), (0.5, 89.5)] * 4)

# Where calibration lets the coil mountings go: (lower, upper) of x, y, z (mm), roll, pitch, yaw (rad).
COIL_BOUNDS = {
    "thumb": [(-10, 10), (-20, 0), (0, 30)] + [(-math.pi / 6, math.pi / 6)] * 3,
    "finger": [(-5, 5), (-10, 0), (10, 20)] + [(-math.pi / 12, math.pi / 12)] * 3,
}

# The worn hand (a right hand). meta: the "vedozuvi2" skeleton's metacarpal origins in the wrist
# frame; bones: proximal, middle, distal; coil: x, y, z, roll, pitch, yaw in the fingertip frame.
WORN = {
    "emf_tx_pos": (0.8, 33.5, 41.0),
    "emf_tx_rpy": (0.04, 0.0, -0.05),
    "fingers": [
        {"meta": (16.660, 8.130, -17.017), "bones": (42.0, 32.0, 28.0), "coil": (-1.0, -4.0, 13.0, 0.05, -0.05, -0.35)},
        {"meta": (20.353, -3.360, -70.679), "bones": (46.5, 24.0, 24.5), "coil": (1.0, -4.0, 13.0, 0.05, 0.0, 0.04)},
        {"meta": (-1.473, -8.340, -73.903), "bones": (47.0, 27.5, 26.0), "coil": (-0.5, -6.0, 16.0, -0.04, 0.03, 0.0)},
        {"meta": (-21.879, -5.626, -64.714), "bones": (44.0, 27.0, 25.5), "coil": (0.5, -5.5, 14.0, 0.0, -0.05, 0.05)},
        {"meta": (-39.145, -0.761, -54.041), "bones": (34.5, 19.5, 24.5), "coil": (-1.0, -4.5, 12.0, 0.06, 0.02, -0.03)},
    ],
}


def rpy_to_rotation(roll, pitch, yaw):
    cr, sr, cp, sp, cy, sy = math.cos(roll), math.sin(roll), math.cos(pitch), math.sin(pitch), math.cos(yaw), math.sin(yaw)
    return np.array([[cp * cy, sr * sp * cy - cr * sy, sr * sy + cr * sp * cy],
                     [cp * sy, cr * cy + sr * sp * sy, cr * sp * sy - sr * cy],
                     [-sp, sr * cp, cr * cp]])


def _axis_rotation(axis, angle):
    c, s = math.cos(angle), math.sin(angle)
    if axis == 0:
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    if axis == 1:
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def finger_slice(angles, f):
    start = (0, 5, 9, 13, 17)[f]
    return angles[start:start + (5 if f == 0 else 4)]


def finger_frames(f, angles, hand=WORN):
    """The six frames of finger f in the transmitter frame, each (R, p in mm): the metacarpal origin,
    after the first two joints, the ends of the proximal, middle and distal bones, and the coil.
    angles: the finger's own joint angles."""
    g = hand["fingers"][f]
    bones = g["bones"]
    r = rpy_to_rotation(*hand["emf_tx_rpy"])
    p = np.array(hand["emf_tx_pos"], dtype=float) + r @ np.array(g["meta"], dtype=float)
    frames = [(r, p)]
    axes = (2, 0, 1, 0, 0) if f == 0 else (0, 1, 0, 0)
    # The bone that follows each joint (none right after the first joint, nor after the second of a
    # finger other than the thumb, whose proximal bone starts with its third joint).
    after = (None, None, 0, 1, 2) if f == 0 else (None, 0, 1, 2)
    for j, (axis, a) in enumerate(zip(axes, angles)):
        r = r @ _axis_rotation(axis, a)
        if after[j] is None:
            continue
        if f != 0 and j == 1:
            frames.append((r, p))
        if f == 0 and j == 2:
            frames.append((r, p))
        p = p - r[:, 2] * bones[after[j]]
        frames.append((r, p))
    coil = g["coil"]
    frames.append((r @ rpy_to_rotation(*coil[3:]), p + r @ np.array(coil[:3], dtype=float)))
    return frames


def tip_in_wrist(f, angles, hand=WORN):
    r = rpy_to_rotation(*hand["emf_tx_rpy"])
    return r.T @ (finger_frames(f, finger_slice(angles, f), hand)[4][1] - np.array(hand["emf_tx_pos"], dtype=float))


def _quaternion(m):
    """Unit quaternion (x, y, z, w) of a rotation matrix, w >= 0."""
    return tuple(float(v) for v in matrix_quaternion(m))


def coil_poses(angles, right, hand=WORN):
    """The five coil poses (position in metres, quaternion x, y, z, w) in the transmitter frame.
    angles: the 21 joint angles of the right hand; a left glove's wearer makes its mirror image."""
    out = []
    for f in range(5):
        r, p = finger_frames(f, finger_slice(angles, f), hand)[5]
        if not right:
            r, p = MIRROR @ r @ MIRROR, MIRROR @ p
        out.append((tuple(float(v) / 1000.0 for v in p), _quaternion(r)))
    return out


def description(right, hand=WORN):
    """The worn hand as plain data for a test to compare a calibration's result with, in the side's
    own frames: the transmitter's position in the wrist frame (mm), and per finger its bones (mm),
    its coil's position on the fingertip (mm) and, with every joint at zero, the points its six
    frames sit at in the transmitter frame (mm)."""
    s = np.diag([1.0, 1.0 if right else -1.0, 1.0])
    r = rpy_to_rotation(*hand["emf_tx_rpy"])
    base = -(r.T @ np.array(hand["emf_tx_pos"], dtype=float))
    fingers = []
    for f, g in enumerate(hand["fingers"]):
        frames = finger_frames(f, [0.0] * (5 if f == 0 else 4), hand)
        fingers.append({"name": FINGER_NAMES[f], "bones": list(g["bones"]),
                        "coil_position": [float(v) for v in s @ np.array(g["coil"][:3], dtype=float)],
                        "frame_points": [[float(v) for v in s @ p] for _, p in frames]})
    return {"side": "right" if right else "left", "emf_base_position": [float(v) for v in s @ base],
            "fingers": fingers}


# ---- calibration poses ----

def _pose(thumb, fingers):
    out = list(thumb)
    for f in fingers:
        out += list(f)
    return np.array(out, dtype=float)


_STRAIGHT = LIMITS[7][0]  # the fit keeps pip and dip at least half a degree bent
_THUMB_OPEN = (0.0, 0.1, -0.1, 0.2, 0.15)
_FINGER_REST = (0.6, 0.0, 0.7, 0.45)
FLAT = _pose((0.0,) * 5, [(0.0, 0.0, _STRAIGHT, _STRAIGHT)] * 4)
# Four fingers bent at the knuckles as far as the fit's range goes, the rest straight.
TABLE = _pose(_THUMB_OPEN, [(LIMITS[5][1], 0.0, _STRAIGHT, _STRAIGHT)] * 4)
# Between two poses the hand swings open.
SWING = _pose(_THUMB_OPEN, [(0.2, 0.0, 0.2, 0.1)] * 4)


def pinch(target, hand=WORN, iterations=60):
    """Joint angles with the thumb tip on the tip of finger `target` (1 index .. 4 pinky): the thumb
    and the target's flexion joints move from a natural start until the tips meet; the other
    fingers rest."""
    fingers = [_FINGER_REST] * 4
    fingers[target - 1] = (1.0, 0.0, 0.9, 0.6)
    a = _pose((0.25, 0.45, -0.15, 0.45, 0.35), fingers)
    start = (0, 5, 9, 13, 17)[target]
    free = [0, 1, 2, 3, 4, start, start + 2, start + 3]
    lo, hi = LIMITS[free, 0] + 0.02, LIMITS[free, 1] - 0.02

    def gap(x):
        b = a.copy()
        b[free] = x
        return tip_in_wrist(0, b, hand) - tip_in_wrist(target, b, hand)

    x = a[free].copy()
    for _ in range(iterations):
        e = gap(x)
        if np.linalg.norm(e) < 1e-9:
            break
        jac = np.empty((3, len(free)))
        for i in range(len(free)):
            d = x.copy()
            d[i] += 1e-7
            jac[:, i] = (gap(d) - e) / 1e-7
        # Least-norm damped step: the tips meet with the joints moved as little as possible.
        x = np.clip(x - jac.T @ np.linalg.solve(jac @ jac.T + 1e-6 * np.eye(3), e), lo, hi)
    a[free] = x
    if np.linalg.norm(gap(x)) > 1e-6:
        raise RuntimeError(f"the thumb cannot reach finger {target}")
    return a


def calibration_poses(hand=WORN):
    """The six poses of a calibration session, in the order the SDK asks for them, as 21 right-hand
    joint angles each: four pinches (tips touching), four fingers bent 90 degrees, the flat hand."""
    return ([(f"pinch_{FINGER_NAMES[t]}", pinch(t, hand)) for t in range(1, 5)]
            + [("four_finger_bend_90", TABLE), ("flat_open", FLAT)])
