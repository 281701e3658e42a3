"""Reference EMF pose solver in NumPy (LAPACK eigen- and QR decompositions), single precision,
written step by step from the solver's description, for comparison with the C++ solver. Where each
fingertip coil can be (its reach, which tells a channel's side) comes from the simulator's own
forward kinematics of the hand model (kova_sim on the import path)."""

import itertools

import numpy as np
from scipy.spatial import cKDTree

from kova_sim import hand_script

f32 = np.float32
HALF_PI = f32(np.pi / 2)
THREE_HALF_PI = f32(3 * np.pi / 2)
TWO_PI = f32(2 * np.pi)
HEMISPHERE_FRAMES = 3  # consecutive agreeing solves that decide a channel's side
SIDE_MARGIN = 0.01     # metres by which one side must lie nearer the finger's reach than the other
TURN_LENGTH = 0.04     # metres one radian of coil turn counts as in a pose's distance to the reach
CORRECTION_FRAMES = 12  # solves in a row of a decided channel whose mirror image lies that much nearer
# The hand IK's joint ranges (degrees, a right hand's): thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip;
# each other finger's mcp_flex, mcp_abd, pip, dip; and the values sampled per joint.
IK_RANGES = ([(-45, 45), (-35, 50), (-65, 60), (-15, 100), (-15, 95)], [(-10, 89.5), (-35, 45), (0.5, 89.5), (0.5, 89.5)])
STEPS = (7, 9)
COIL_LINKS = ("thumb_rx_coil", "index_rx_coil", "middle_rx_coil", "ring_rx_coil", "pinky_rx_coil")
_REACH = {}


def _rotations(axis, angles):
    """Rodrigues' rotation matrices about a unit axis, one per angle: (n, 3, 3)."""
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    s, c = np.sin(angles)[:, None, None], np.cos(angles)[:, None, None]
    return np.eye(3)[None] + s * k[None] + (1 - c) * (k @ k)[None]


def reach_point(p, r):
    """A coil pose as the reach holds it: its position, then its rotation matrix's entries scaled
    so that the Euclidean distance between two is that of the positions and TURN_LENGTH times the
    turn's chord (2 sin(angle / 2)) in quadrature. p: (n, 3), r: (n, 3, 3)."""
    return np.concatenate([p, TURN_LENGTH / np.sqrt(2) * np.asarray(r).reshape(len(p), 9)], axis=1)


def rotation_of(q):
    """Rotation matrix of a quaternion (x, y, z, w)."""
    x, y, z, w = np.asarray(q, np.float64) / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def coil_reach(right):
    """Per finger, a k-d tree of its coil's poses (published transmitter frame; reach_point) over a
    grid of the hand IK's joint ranges, from the simulator's forward kinematics of the side's hand
    model: a left hand turns its x and z joints the other way."""
    if right in _REACH:
        return _REACH[right]
    fk = hand_script.hand_fk(right)
    by_child = {j["child"]: j for j in fk.joints.values()}
    trees = []
    for f, link in enumerate(COIL_LINKS):
        chain = []
        while link != fk.root:
            chain.append(by_child[link])
            link = chain[-1]["parent"]
        chain.reverse()
        ranges, steps = IK_RANGES[min(f, 1)], STEPS[min(f, 1)]
        start = (0, 5, 9, 13, 17)[f]
        signs = np.ones(len(ranges)) if right else hand_script.MIRROR_SIGN[start:start + len(ranges)]
        grid = np.array(list(itertools.product(*[np.radians(np.linspace(lo, hi, steps)) for lo, hi in ranges]))) * signs
        r = np.repeat(np.eye(3)[None], len(grid), axis=0)
        p = np.zeros((len(grid), 3))
        joint = 0
        for j in chain:
            jr, jp = j["origin"]
            p = p + r @ jp
            r = r @ jr
            if j["type"] == "revolute":
                r = r @ _rotations(j["axis"], grid[:, joint])
                joint += 1
        trees.append(cKDTree(reach_point(p, r)))
    _REACH[right] = trees
    return trees


def _normalised(q):
    q = np.asarray(q, dtype=f32)
    return (q / np.sqrt(np.sum(q * q))).astype(f32)


QA = _normalised([0.5, 0.5, -0.5, -0.5])
QB = _normalised([0.0, 0.70710677, 0.70710677, 0.0])


def hamilton(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([aw * bx + ax * bw + ay * bz - az * by,
                     aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw,
                     aw * bw - ax * bx - ay * by - az * bz], dtype=f32)


def quaternion_of(m):
    tr = m[0, 0] + m[1, 1] + m[2, 2]
    if tr > 0:
        s = f32(2) * np.sqrt(tr + f32(1))
        return np.array([(m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s, s / f32(4)], dtype=f32)
    if m[0, 0] > m[1, 1] and m[0, 0] > m[2, 2]:
        s = f32(2) * np.sqrt(f32(1) + m[0, 0] - m[1, 1] - m[2, 2])
        return np.array([s / f32(4), (m[0, 1] + m[1, 0]) / s, (m[0, 2] + m[2, 0]) / s, (m[2, 1] - m[1, 2]) / s], dtype=f32)
    if m[1, 1] > m[2, 2]:
        s = f32(2) * np.sqrt(f32(1) + m[1, 1] - m[0, 0] - m[2, 2])
        return np.array([(m[0, 1] + m[1, 0]) / s, s / f32(4), (m[1, 2] + m[2, 1]) / s, (m[0, 2] - m[2, 0]) / s], dtype=f32)
    s = f32(2) * np.sqrt(f32(1) + m[2, 2] - m[0, 0] - m[1, 1])
    return np.array([(m[0, 2] + m[2, 0]) / s, (m[1, 2] + m[2, 1]) / s, s / f32(4), (m[1, 0] - m[0, 1]) / s], dtype=f32)


class OracleSolver:
    """channels: list of (rx[3], tx[3], fixed_phase[9])."""

    def __init__(self, channels, right):
        self.channels = [tuple(np.asarray(v, dtype=f32) for v in ch) for ch in channels]
        tx0 = self.channels[0][1] if self.channels else None
        self.sgm = [np.outer(rx, tx0).astype(f32) for rx, _tx, _ph in self.channels]
        self.n = min(len(self.channels), 5)
        self.right = right
        self.prev_p = [None] * 5
        self.prev_q = [None] * 5
        self.candidate = [None] * 5  # a channel without a decided side: its last placed solve
        self.agreeing = [0] * 5      # and how many in a row continued each other
        self.reach = coil_reach(right)
        self.far_side = [0] * 5      # a decided channel's solves in a row with its mirror image nearer its reach

    def _channel(self, k, block, a_tx, phi_tx, finite_feedback):
        A = block[:9].reshape(3, 3)
        P = block[9:].reshape(3, 3)
        F = self.channels[k][2].reshape(3, 3)
        with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
            y = np.fmod(P - phi_tx[None, :] - F, TWO_PI)
            y = np.where(y < 0, y + TWO_PI, y).astype(f32)
            S = np.where((y > HALF_PI) & (y < THREE_HALF_PI), f32(-1), f32(1))
            if np.all(a_tx > f32(1e-10)):
                A = (A / a_tx[None, :]).astype(f32)
            C = (A * self.sgm[k] * S).astype(f32)
            norm = np.sqrt(np.sum(C * C, dtype=f32))
        finite = finite_feedback and all(np.all(np.isfinite(x)) for x in (block, F, self.sgm[k]))
        if not finite or not norm >= f32(1e-10) or not np.isfinite(norm):
            return None
        s = np.power(norm, f32(-0.33333334))
        G = (C.T @ C).astype(f32)
        _w, V = np.linalg.eigh(G)
        V = V.astype(f32).copy()
        W = (C @ V).astype(f32)
        for a, b in ((0, 1), (0, 2), (1, 2)):
            if np.sum(W[:, b] ** 2) > np.sum(W[:, a] ** 2):
                W[:, [a, b]] = W[:, [b, a]]
                V[:, [a, b]] = V[:, [b, a]]
                W[:, b] = -W[:, b]
                V[:, b] = -V[:, b]
        Q, R = np.linalg.qr(W)
        D = np.where(np.diag(R) < 0, f32(-1), f32(1))
        Q = (Q * D[None, :]).astype(f32)
        d = (np.diag(R) * D).astype(f32)
        Rm = Q @ np.diag(np.array([1, -1, -1], f32)) @ V.T
        Rot = Rm.T.astype(f32).copy()
        if np.linalg.det(Rot) < 0:
            Rot[:, 2] = -Rot[:, 2]
        q = hamilton(hamilton(QB, quaternion_of(Rot)), QA)
        u = (V[:, 0] * s / f32(1000)).astype(f32)
        position = np.array([-u[0], u[2], u[1]], f32)
        m = f32(0.25) * (d[0] + d[1] + d[2])
        conf = f32(0)
        if m > f32(1e-10):
            e = np.array([d[0] / m - 2, d[1] / m - 1, d[2] / m - 1], f32)
            c = f32(1) - np.sqrt(np.sum(e * e))
            conf = c if c > 0 else f32(0)
        return position, q, conf

    def solve(self, data):
        """List of (position[3], orientation x y z w, confidence) for the solved channels."""
        data = np.asarray(data, dtype=f32)
        n, L = self.n, len(data)
        if L < 18 * n + 6:
            a_tx = np.zeros(3, f32)
            phi_tx = np.zeros(3, f32)
        else:
            a_tx = data[18 * n:18 * n + 3]
            phi_tx = data[18 * n + 3:18 * n + 6]
        finite_feedback = bool(np.all(np.isfinite(a_tx)) and np.all(np.isfinite(phi_tx)))
        pos = [np.zeros(3, f32) for _ in range(5)]
        quat = [np.array([0, 0, 0, 1], f32) for _ in range(5)]
        conf = [f32(0)] * 5
        valid = [False] * 5
        for k in range(n):
            if L < 18 * k + 18:
                continue
            solved = self._channel(k, data[18 * k:18 * k + 18], a_tx, phi_tx, finite_feedback)
            # Near-zero, non-finite, a confidence of 0 or a coil within 5 mm of the transmitter:
            # default pose, memory kept.
            if solved is not None and solved[2] > 0 and np.sqrt(np.sum(solved[0] * solved[0])) >= f32(0.005):
                pos[k], quat[k], conf[k] = solved
                valid[k] = True
        # Hemisphere: a channel with a remembered position (a decided side) takes the side nearer
        # to it; when its mirror image (the position negated, the coil turned the same way) lies
        # SIDE_MARGIN nearer the poses its finger takes than its pose, for CORRECTION_FRAMES solves
        # in a row, it turns to the other. One without takes the side whose pose lies SIDE_MARGIN
        # nearer its finger's reach than the other; with neither nearer by that much it stays
        # undecided. That side is decided once HEMISPHERE_FRAMES solves of the channel in a row each
        # lie nearer to the one before than to its mirror; until then the channel is the default
        # pose and remembers nothing.
        def reach(k, sign):
            p = pos[k].astype(np.float64)
            q = quat[k].astype(np.float64)
            if self.right:
                p = p * np.array([-1.0, -1.0, 1.0])
                q = q * np.array([-1.0, -1.0, 1.0, 1.0])
            return float(self.reach[k].query(reach_point((sign * p)[None], rotation_of(q)[None])[0])[0])

        undecided = [False] * 5
        for k in range(5):
            if not valid[k]:
                continue
            if self.prev_p[k] is not None:
                if np.linalg.norm(pos[k] - self.prev_p[k]) > np.linalg.norm(-pos[k] - self.prev_p[k]):
                    pos[k] = -pos[k]
                here = reach(k, 1)
                far = here >= SIDE_MARGIN and here - reach(k, -1) >= SIDE_MARGIN
                self.far_side[k] = self.far_side[k] + 1 if far else 0
                if self.far_side[k] >= CORRECTION_FRAMES:
                    pos[k] = -pos[k]
                    self.far_side[k] = 0
                continue
            plus, minus = reach(k, 1), reach(k, -1)
            if not abs(plus - minus) >= SIDE_MARGIN:
                self.candidate[k] = None
                self.agreeing[k] = 0
                undecided[k] = True
                continue
            if minus < plus:
                pos[k] = -pos[k]
            c = self.candidate[k]
            continues = c is not None and np.linalg.norm(pos[k] - c) <= np.linalg.norm(-pos[k] - c)
            self.agreeing[k] = self.agreeing[k] + 1 if continues else 1
            self.candidate[k] = pos[k].copy()
            undecided[k] = self.agreeing[k] < HEMISPHERE_FRAMES
        for k in range(5):
            if undecided[k]:
                valid[k] = False
        out = []
        for k in range(n):
            if not valid[k]:
                out.append((np.zeros(3, f32), np.array([0, 0, 0, 1], f32), f32(0)))
                continue
            p, q = pos[k].copy(), quat[k].copy()
            self.prev_p[k] = p.copy()
            if self.prev_q[k] is not None and np.dot(self.prev_q[k], q) < 0:
                q = -q
            self.prev_q[k] = q.copy()
            if self.right:
                p = np.array([-p[0], -p[1], p[2]], f32)
                q = np.array([-q[0], -q[1], q[2], q[3]], f32)
            out.append((p, q, conf[k]))
        return out
