"""NumPy bodies of the topology optimiser's C++ kernels, kept as the test oracle."""
import numpy as np


def direction(points, jacobians, edges, source_directions, eps, weight, num_joints):
    edges = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    i_idx, j_idx = edges[:, 0], edges[:, 1]
    vec = points[j_idx] - points[i_idx]
    norms = np.linalg.norm(vec, axis=1)
    valid = norms > eps
    if not np.any(valid):
        return 0.0, np.zeros(num_joints)
    vec, norms = vec[valid], norms[valid]
    d = vec / norms[:, None]
    res = d - np.asarray(source_directions)[valid]
    j_edges = jacobians[j_idx[valid]] - jacobians[i_idx[valid]]
    loss = (0.5 * weight) * float(np.sum(res * res))
    rdd = np.einsum("ea,ea->e", res, d)
    proj = (res - rdd[:, None] * d) / norms[:, None]
    return loss, weight * np.einsum("ea,eaq->q", proj, j_edges)


def laplacian(points, jacobians, lap, source_lap, row_weights, weight):
    res = lap @ points - source_lap
    if row_weights is None:
        wres = res
    else:
        wres = np.asarray(row_weights, dtype=np.float64).reshape(-1, 1) * res
    loss = (0.5 * weight) * float(np.sum(wres * res))
    coeff = lap.T @ wres
    return loss, weight * np.einsum("ic,icq->q", coeff, jacobians)


def backoff(points, jacobians, parents, b, eps):
    if b <= 0.0:
        return points, jacobians
    sp, sj = points.copy(), jacobians.copy()
    eye = np.eye(3)
    for child, parent in enumerate(parents):
        if parent < 0:
            continue
        edge = points[child] - points[parent]
        norm = float(np.linalg.norm(edge))
        if norm <= eps:
            continue
        d = edge / norm
        dj = ((eye - np.outer(d, d)) @ (jacobians[child] - jacobians[parent])) / norm
        sp[child] = points[child] - b * d
        sj[child] = jacobians[child] - b * dj
    return sp, sj


def thumb_rel(points, jacobians, source, triples, weight, eps, full, off, num_joints):
    grad = np.zeros(num_joints)
    loss = 0.0
    if weight <= 0.0 or len(triples) == 0:
        return 0.0, grad
    gate = off > full >= 0.0
    s_full, s_off = np.cos(full), np.cos(off)
    for a, b, c in triples:
        se1, se2 = source[b] - source[a], source[c] - source[b]
        sn1, sn2 = np.linalg.norm(se1), np.linalg.norm(se2)
        if sn1 <= eps or sn2 <= eps:
            continue
        s0 = float(np.dot(se1 / sn1, se2 / sn2))
        w = weight
        if gate:
            x = min(max((s0 - s_off) / (s_full - s_off), 0.0), 1.0)
            w = weight * x * x * (3 - 2 * x)
            if w <= 0.0:
                continue
        e1, e2 = points[b] - points[a], points[c] - points[b]
        n1, n2 = np.linalg.norm(e1), np.linalg.norm(e2)
        if n1 <= eps or n2 <= eps:
            continue
        u, v = e1 / n1, e2 / n2
        s = float(np.dot(u, v))
        r = s - s0
        loss += 0.5 * w * r * r
        d1, d2 = (v - s * u) / n1, (u - s * v) / n2
        grad += w * r * (-d1 @ jacobians[a] + (d1 - d2) @ jacobians[b] + d2 @ jacobians[c])
    return loss, grad


def adaptive_hand(positions, jacobians, origin, task, link3, link4, tip_vec, tip_dir, full, alphas,
                  huber_delta, huber_delta_dir, w_pos, w_dir, w_full_hand, thumb_skip_pip):
    """NumPy body of the adaptive optimiser's blended hand loss (positions in cm)."""
    from kova_sdk._retargeting.opt.base import huber_loss_grad_np as hg, huber_loss_np as h

    P, J = positions, jacobians
    grad = np.zeros(J.shape[2])
    diff = (P[task] - P[origin]) - tip_vec
    d = np.linalg.norm(diff, axis=1)
    loss_pos, gpos = h(d, huber_delta), hg(d, huber_delta)
    for i in range(5):
        grad += alphas[i] * w_pos * gpos[i] * ((diff[i] / (d[i] + 1e-8)) @ (J[task[i]] - J[origin[i]]))
    v = P[task] - P[link4]
    n = np.linalg.norm(v, axis=1, keepdims=True)
    u = v / (n + 1e-8)
    ddir = u - tip_dir
    dd = np.linalg.norm(ddir, axis=1)
    loss_dir, gdir = h(dd, huber_delta_dir), hg(dd, huber_delta_dir)
    for i in range(5):
        jn = (np.eye(3) - np.outer(u[i], u[i])) / (n[i, 0] + 1e-8)
        grad += alphas[i] * w_dir * gdir[i] * (((ddir[i] / (dd[i] + 1e-8)) @ jn) @ (J[task[i]] - J[link4[i]]))
    wrist = origin[0]
    mask, nt = np.ones(5), np.full(5, 3.0)
    if thumb_skip_pip:
        mask[0], nt[0] = 0.0, 2.0
    segs = []
    for rows, tgt in ((link3, full[0:5]), (link4, full[5:10]), (task, full[10:15])):
        e = P[rows] - P[wrist] - tgt
        dist = np.linalg.norm(e, axis=1)
        segs.append((rows, e, dist, h(dist, huber_delta), hg(dist, huber_delta)))
    loss_full_hand = (mask * segs[0][3] + segs[1][3] + segs[2][3]) / nt
    for i in range(5):
        c = ((1 - alphas[i]) * w_full_hand) / nt[i]
        for s, (rows, e, dist, _, g) in enumerate(segs):
            if s == 0 and mask[i] == 0.0:
                continue
            grad += c * g[i] * ((e[i] / (dist[i] + 1e-8)) @ (J[rows[i]] - J[wrist]))
    loss = np.sum(alphas * (w_pos * loss_pos + w_dir * loss_dir) + (1 - alphas) * w_full_hand * loss_full_hand)
    return loss, grad
