# cython: language_level=3
# Thumb terms of the topology optimiser: the thumb-free graph adjustment and the thumb bend
# relation loss (C++ loop in topo_kernels.hpp).
from libc.math cimport cos
from libc.stdint cimport int64_t

import numpy as np

from .config import TopoConfig

cdef extern from "topo_kernels.hpp" namespace "kova::retargeting::topo":
    double c_thumb_rel_loss "kova::retargeting::topo::thumb_rel_loss"(
        const double* P, const double* J, size_t Q, const double* K, const int64_t* triples,
        size_t T, double weight, double eps, bint gate_on, double s_full, double s_off,
        double* grad) nogil

cdef object _f64 = np.float64
cdef object _i64 = np.int64


def apply_thumb_free_hack(direction_edges: np.ndarray, graph_node_weights: np.ndarray,
                          lap_row_weights: np.ndarray, thumb_chain: tuple[int, ...],
                          config: TopoConfig) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    thumb_rel_triples = np.zeros((0, 3), dtype=_i64)
    if not config.thumb_free:
        return direction_edges, graph_node_weights, lap_row_weights, thumb_rel_triples
    chain = [int(n) for n in thumb_chain]
    segment_edges = {(chain[i], chain[i + 1]) for i in range(len(chain) - 1)}
    node_w = np.array(graph_node_weights, copy=True)
    row_w = np.array(lap_row_weights, copy=True)
    for n in chain[1:4]:
        node_w[n] = 0.0
        row_w[n] = 0.0
    kept = [(int(a), int(b)) for a, b in np.asarray(direction_edges).reshape(-1, 2)
            if (int(a), int(b)) not in segment_edges]
    # (0, 2), not (0,), when nothing is left: the edges are used as pairs downstream.
    new_edges = np.array(kept, dtype=_i64).reshape(-1, 2)
    windows = [chain[i:i + 3] for i in range(len(chain) - 2)]
    skip = max(0, min(int(config.thumb_rel_skip_proximal), len(windows)))
    thumb_rel_triples = np.array(windows[skip:], dtype=_i64).reshape(-1, 3)
    return new_edges, node_w, row_w, thumb_rel_triples


def thumb_rel_loss_and_grad(robot_points: np.ndarray, robot_jacobians: np.ndarray,
                            source_keypoints: np.ndarray, triples: np.ndarray,
                            config: TopoConfig, num_joints: int) -> tuple[float, np.ndarray]:
    cdef double weight = config.lambda_thumb_rel
    tri = np.ascontiguousarray(triples, dtype=_i64)
    if weight <= 0.0 or tri.shape[0] == 0:
        return 0.0, np.zeros(num_joints, dtype=_f64)
    if tri.ndim != 2 or tri.shape[1] != 3:
        raise ValueError(f"triples must have shape (T, 3), got {tri.shape}")
    cdef double eps = config.edge_eps
    cdef double full = config.thumb_rel_full_rad
    cdef double off = config.thumb_rel_off_rad
    cdef bint gate_on = off > full and full >= 0.0
    cdef double s_full = 0.0, s_off = 0.0
    if gate_on:
        s_full = cos(full)
        s_off = cos(off)
        if s_full == s_off:
            raise ZeroDivisionError("float division")
    pts = np.ascontiguousarray(robot_points, dtype=_f64)
    jac = np.ascontiguousarray(robot_jacobians, dtype=_f64)
    kp = np.ascontiguousarray(source_keypoints, dtype=_f64)
    cdef size_t N = pts.shape[0]
    if kp.shape[0] != N or jac.shape[0] != N:
        raise ValueError("robot points, Jacobians and source keypoints must have the same rows")
    cdef const int64_t[::1] T = tri.reshape(-1)
    cdef size_t k
    for k in range(<size_t>T.shape[0]):
        if T[k] < 0 or <size_t>T[k] >= N:
            raise IndexError(f"triple node {T[k]} is out of range for {N} points")
    cdef size_t Q = jac.shape[2]
    cdef const double[::1] P = pts.reshape(-1)
    cdef const double[::1] J = jac.reshape(-1)
    cdef const double[::1] K = kp.reshape(-1)
    grad = np.zeros(Q, dtype=_f64)
    cdef double[::1] g = grad
    cdef double loss = c_thumb_rel_loss(&P[0], &J[0] if Q > 0 else NULL, Q, &K[0], &T[0],
                                        tri.shape[0], weight, eps, gate_on, s_full, s_off,
                                        &g[0] if Q > 0 else NULL)
    return loss, grad
