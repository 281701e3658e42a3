"""Joint-angle scripts of the simulated glove: smoothly moving hand joint angles, the receiver-coil
poses they put the fingertip coils at (forward kinematics of the glove's hand model, NumPy over a
URDF read with xml.etree) and, through the dipole model of emf_model, the raw EMF frames.

The hand model is the calibration library's base hand (right hand, rooted at the EMF
transmitter); a left glove wears its mirror image across y = 0. Coil poses come out in the
transmitter frame, as the host's EMF solver publishes them and its hand solver reads them.

Joint order of a 21-angle vector: thumb (cmc_rot, cmc_flex, cmc_abd, mcp, ip), then index,
middle, ring and pinky (mcp_flex, mcp_abd, pip, dip each).
"""

import math
import pathlib
import re
import xml.etree.ElementTree as ET

import numpy as np

from . import emf_model

FINGERS = ("thumb", "index_finger", "middle_finger", "ring_finger", "pinky")
COIL_LINKS = ("thumb_rx_coil", "index_rx_coil", "middle_rx_coil", "ring_rx_coil", "pinky_rx_coil")
TIP_LINKS = ("thumb_tip", "index_finger_tip", "middle_finger_tip", "ring_finger_tip", "pinky_tip")
JOINT_NAMES = (("thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip")
               + tuple(f"{f}_{j}" for f in FINGERS[1:] for j in ("mcp_flex", "mcp_abd", "pip", "dip")))
# The 21 named hand joints and the link whose frame each one is.
NAMED_JOINT_LINKS = (("wrist", None),
                     ("thumb_cmc", "thumb_metacarpal"), ("thumb_mcp", "thumb_middle"), ("thumb_ip", "thumb_distal"),
                     ("thumb_tip", "thumb_tip")) + tuple(
    (f"{f}_{n}", f"{f}_{link}") for f in FINGERS[1:]
    for n, link in (("mcp", "proximal"), ("pip", "middle"), ("dip", "distal"), ("tip", "tip")))
# Joints about x or z turn the other way in a mirrored (left) hand; y joints keep their sign.
MIRROR_SIGN = np.array([-1, -1, 1, -1, -1] + [-1, 1, -1, -1] * 4, dtype=float)

BASE_HAND_INC = pathlib.Path(__file__).resolve().parents[3] / "calibration" / "api" / "base_hand_urdf.inc"


# ---- rotations ----

def rpy_matrix(roll, pitch, yaw):
    """Rz(yaw) Ry(pitch) Rx(roll)."""
    cr, sr, cp, sp, cy, sy = math.cos(roll), math.sin(roll), math.cos(pitch), math.sin(pitch), math.cos(yaw), math.sin(yaw)
    rx = np.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]])
    ry = np.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
    rz = np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    return rz @ ry @ rx


def axis_angle_matrix(axis, angle):
    """Rodrigues' formula; axis of unit length."""
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * (k @ k)


def matrix_quaternion(m):
    """Unit quaternion (x, y, z, w) of a rotation matrix, w >= 0."""
    tr = m[0, 0] + m[1, 1] + m[2, 2]
    if tr > 0:
        s = 2 * math.sqrt(tr + 1)
        q = ((m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s, s / 4)
    elif m[0, 0] > m[1, 1] and m[0, 0] > m[2, 2]:
        s = 2 * math.sqrt(1 + m[0, 0] - m[1, 1] - m[2, 2])
        q = (s / 4, (m[0, 1] + m[1, 0]) / s, (m[0, 2] + m[2, 0]) / s, (m[2, 1] - m[1, 2]) / s)
    elif m[1, 1] > m[2, 2]:
        s = 2 * math.sqrt(1 + m[1, 1] - m[0, 0] - m[2, 2])
        q = ((m[0, 1] + m[1, 0]) / s, s / 4, (m[1, 2] + m[2, 1]) / s, (m[0, 2] - m[2, 0]) / s)
    else:
        s = 2 * math.sqrt(1 + m[2, 2] - m[0, 0] - m[1, 1])
        q = ((m[0, 2] + m[2, 0]) / s, (m[1, 2] + m[2, 1]) / s, s / 4, (m[1, 0] - m[0, 1]) / s)
    q = np.array(q)
    q /= np.linalg.norm(q)
    return tuple(-q if q[3] < 0 else q)


# ---- URDF forward kinematics ----

def _triple(text):
    return np.array([float(v) for v in (text or "0 0 0").split()], dtype=float)


class UrdfFk:
    """Forward kinematics of a URDF document: world (root-link) transforms of every link for a
    map of joint positions (radians; missing joints at 0). mirror_y reflects every joint origin
    across y = 0, which is how a left hand is made from a right one."""

    def __init__(self, text, mirror_y=False):
        robot = ET.fromstring(text)
        self.name = robot.get("name")
        self.joints = {}
        children = set()
        links = [link.get("name") for link in robot.findall("link")]
        for j in robot.findall("joint"):
            origin = j.find("origin")
            xyz = _triple(origin.get("xyz") if origin is not None else None)
            rpy = _triple(origin.get("rpy") if origin is not None else None)
            if mirror_y:
                xyz = xyz * np.array([1, -1, 1])
                rpy = rpy * np.array([-1, 1, -1])
            axis_el = j.find("axis")
            axis = _triple(axis_el.get("xyz")) if axis_el is not None else np.array([1.0, 0, 0])
            limit = j.find("limit")
            self.joints[j.get("name")] = {
                "type": j.get("type"),
                "parent": j.find("parent").get("link"),
                "child": j.find("child").get("link"),
                "origin": (rpy_matrix(*rpy), xyz),
                "axis": axis / np.linalg.norm(axis),
                "limits": (float(limit.get("lower")), float(limit.get("upper")))
                if limit is not None and j.get("type") in ("revolute", "prismatic") else None,
            }
            children.add(j.find("child").get("link"))
        roots = [name for name in links if name not in children]
        if len(roots) != 1:
            raise ValueError(f"URDF has {len(roots)} root links")
        self.root = roots[0]
        self._by_parent = {}
        for name, j in self.joints.items():
            self._by_parent.setdefault(j["parent"], []).append(name)

    def link_transforms(self, positions, clamp=True):
        """{link: (R, p)} in the root link's frame."""
        out = {self.root: (np.eye(3), np.zeros(3))}
        stack = [self.root]
        while stack:
            parent = stack.pop()
            rp, pp = out[parent]
            for name in self._by_parent.get(parent, ()):
                j = self.joints[name]
                r, p = j["origin"]
                r, p = rp @ r, rp @ p + pp
                q = float(positions.get(name, 0.0))
                if j["limits"] is not None and clamp:
                    q = min(max(q, j["limits"][0]), j["limits"][1])
                if j["type"] in ("revolute", "continuous"):
                    r = r @ axis_angle_matrix(j["axis"], q)
                elif j["type"] == "prismatic":
                    p = p + r @ (j["axis"] * q)
                out[j["child"]] = (r, p)
                stack.append(j["child"])
        return out


def pose_of(transform):
    """((x, y, z), (qx, qy, qz, qw)) of a transform."""
    r, p = transform
    return tuple(float(v) for v in p), matrix_quaternion(r)


def relative(frame, transform):
    """transform expressed in `frame` (both in the same world)."""
    rf, pf = frame
    r, p = transform
    return rf.T @ r, rf.T @ (p - pf)


def positions_of(angles):
    """The joint-position map of a 21-angle vector."""
    if len(angles) != len(JOINT_NAMES):
        raise ValueError(f"expected {len(JOINT_NAMES)} joint angles, got {len(angles)}")
    return dict(zip(JOINT_NAMES, (float(a) for a in angles)))


def named_joint_poses(fk, angles):
    """The 21 named hand joint poses and the five fingertip poses of a wrist-rooted model."""
    links = fk.link_transforms(positions_of(angles))
    wrist = links["wrist"]
    joints = [((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0)) if link is None else pose_of(relative(wrist, links[link]))
              for _, link in NAMED_JOINT_LINKS]
    tips = [pose_of(relative(wrist, links[t])) for t in TIP_LINKS]
    return joints, tips


# ---- the glove's hand model ----

def base_hand_urdf():
    """The base hand (right, transmitter-rooted) as the calibration library embeds it."""
    text = BASE_HAND_INC.read_text(encoding="utf-8")
    m = re.search(r'R"urdf\((.*)\)urdf"', text, re.S)
    if not m:
        raise ValueError(f"no URDF literal in {BASE_HAND_INC}")
    return m.group(1)


_MODELS = {}


def hand_fk(right):
    """Forward kinematics of the glove side's hand model (cached)."""
    if right not in _MODELS:
        _MODELS[right] = UrdfFk(base_hand_urdf(), mirror_y=not right)
    return _MODELS[right]


def coil_poses(angles, right):
    """Receiver-coil poses (position, quaternion) of the five fingertips in the transmitter frame."""
    fk = hand_fk(right)
    links = fk.link_transforms(positions_of(angles))
    tx = links[fk.root]
    return [pose_of(relative(tx, links[c])) for c in COIL_LINKS]


def fingertip_positions(angles, right):
    """Fingertip-link positions in the transmitter frame."""
    fk = hand_fk(right)
    links = fk.link_transforms(positions_of(angles))
    tx = links[fk.root]
    return [tuple(relative(tx, links[t])[1]) for t in TIP_LINKS]


# ---- scripts ----

# Right-hand motion per joint: (centre, amplitude, frequency in Hz, phase); inside the hand
# solver's joint ranges at every instant. The thumb stays open enough that its coil keeps to the
# transmitter's +x side, the hemisphere the EMF solver starts a stream in.
_RIGHT_MOTION = ([(0.0, 0.15, 0.23, 0.0), (0.1, 0.1, 0.31, 0.5), (-0.1, 0.1, 0.19, 1.0),
                  (0.2, 0.15, 0.27, 1.5), (0.15, 0.1, 0.35, 2.0)]
                 + [m for k in range(4) for m in (
                     (0.6, 0.4, 0.25 + 0.03 * k, 0.7 * k),
                     (0.0, 0.08, 0.17 + 0.02 * k, 0.3 + k),
                     (0.7, 0.45, 0.29 + 0.02 * k, 1.1 * k),
                     (0.45, 0.3, 0.33 + 0.01 * k, 0.4 + 0.9 * k))])


def joint_angles_at(t, right=True):
    """The scripted 21 joint angles (radians) at time t seconds: every joint swings smoothly about
    its centre. A left hand mirrors the right hand's motion."""
    a = np.array([c + amp * math.sin(2 * math.pi * hz * t + ph) for c, amp, hz, ph in _RIGHT_MOTION])
    return a if right else a * MIRROR_SIGN


def coil_pose_script(right=True):
    """pose_at(t) for emf_model.emf_stream: the coil poses of the scripted hand at time t."""
    return lambda t: coil_poses(joint_angles_at(t, right), right)


def hand_frames(count, right=True, rate_hz=120.0, start_s=0.0):
    """count scripted instants at rate_hz: list of (t, angles, coil poses)."""
    out = []
    for n in range(count):
        t = start_s + n / rate_hz
        angles = joint_angles_at(t, right)
        out.append((t, angles, coil_poses(angles, right)))
    return out


def emf_hand_stream(calibration, count, right=True, rate_hz=120.0, start_us=0, frame_id="emf"):
    """Encoded `EmfRawData` samples of the scripted hand: (timestamp_us, payload) pairs."""
    return emf_model.emf_stream(coil_pose_script(right), calibration, count, rate_hz=rate_hz, start_us=start_us,
                                right=right, frame_id=frame_id)
