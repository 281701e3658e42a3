"""Reference EMF pose solver in NumPy (LAPACK eigen- and QR decompositions), single precision,
written step by step from the solver's description, for comparison with the C++ solver. The
fingertip coils' rest directions come from the simulator's own forward kinematics of the hand
model (kova_sim on the import path)."""

import numpy as np

from kova_sim import hand_script

f32 = np.float32
HALF_PI = f32(np.pi / 2)
THREE_HALF_PI = f32(3 * np.pi / 2)
TWO_PI = f32(2 * np.pi)
HEMISPHERE_FRAMES = 3  # consecutive agreeing solves that decide a channel's side
FAR_SIDE_COSINE = f32(-0.3)  # a decided channel this far behind its rest direction ...
CORRECTION_FRAMES = 12       # ... for this many solves in a row turns to the near side


def rest_directions(right):
    """Unit directions from the transmitter to the five coils of the hand model at rest, in the
    solver's memory frame (a right glove's published x and y negated)."""
    out = []
    for position, _q in hand_script.coil_poses(np.zeros(21), right):
        d = np.asarray(position, dtype=np.float64)
        d /= np.linalg.norm(d)
        if right:
            d = d * np.array([-1.0, -1.0, 1.0])
        out.append(d.astype(f32))
    return out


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
        self.rest = rest_directions(right)
        self.far_side = [0] * 5      # a decided channel's solves in a row far behind its rest direction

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
        # to it; when that side lies far behind the finger's rest direction (cosine below
        # FAR_SIDE_COSINE) for CORRECTION_FRAMES solves in a row, it turns to the other. One
        # without takes the side of its own rest direction. That side is decided once
        # HEMISPHERE_FRAMES solves of the channel in a row each lie nearer to the one before than
        # to its mirror; until then the channel is the default pose and remembers nothing.
        def cosine(k):
            p = pos[k]
            return f32(np.dot(p, self.rest[k]) / np.sqrt(np.sum(p * p)))

        undecided = [False] * 5
        for k in range(5):
            if not valid[k]:
                continue
            if self.prev_p[k] is not None:
                if np.linalg.norm(pos[k] - self.prev_p[k]) > np.linalg.norm(-pos[k] - self.prev_p[k]):
                    pos[k] = -pos[k]
                self.far_side[k] = self.far_side[k] + 1 if cosine(k) < FAR_SIDE_COSINE else 0
                if self.far_side[k] >= CORRECTION_FRAMES:
                    pos[k] = -pos[k]
                    self.far_side[k] = 0
                continue
            if cosine(k) < 0:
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
