# cython: language_level=3
# Loss terms of the topology optimiser; the geometric terms run in C++ (topo_kernels.hpp).
from libc.stdint cimport int64_t

import numpy as np

from .config import TopoConfig, TopoTargets

cdef extern from "topo_kernels.hpp" namespace "kova::retargeting::topo":
    double c_direction_loss "kova::retargeting::topo::direction_loss"(
        const double* P, const double* J, size_t Q, const int64_t* edges, size_t E,
        const double* src, double eps, double weight, double* grad) nogil
    size_t c_count_edges "kova::retargeting::topo::count_edges"(
        const double* P, const int64_t* edges, size_t E, double eps) nogil
    double c_laplacian_loss "kova::retargeting::topo::laplacian_loss"(
        const double* L, size_t R, size_t N, const double* P, const double* J, size_t Q,
        const double* S, const double* row_w, double weight, double* grad, double* scratch) nogil

cdef object _f64 = np.float64
cdef object _i64 = np.int64


cdef inline const double* _dp(const double[::1] v):
    return &v[0] if v.shape[0] > 0 else NULL


def direction_loss_and_grad(robot_points: np.ndarray, robot_jacobians: np.ndarray,
                            targets: TopoTargets, config: TopoConfig, weight: float,
                            num_joints: int) -> tuple[float, np.ndarray]:
    edges_arr = np.ascontiguousarray(targets.valid_direction_edges, dtype=_i64).reshape(-1, 2)
    cdef double eps = config.edge_eps
    cdef size_t E = edges_arr.shape[0]
    if E == 0:
        return 0.0, np.zeros(num_joints, dtype=_f64)
    jac = np.ascontiguousarray(robot_jacobians, dtype=_f64)
    cdef size_t Q = jac.shape[2]
    cdef const double[::1] P = np.ascontiguousarray(robot_points, dtype=_f64).reshape(-1)
    cdef const double[::1] J = jac.reshape(-1)
    cdef const int64_t[::1] ed = edges_arr.reshape(-1)
    cdef size_t k
    cdef size_t N = P.shape[0] // 3
    for k in range(2 * E):
        if ed[k] < 0 or <size_t>ed[k] >= N:
            raise IndexError(f"edge node {ed[k]} is out of range for {N} points")
    # Target directions are read only when some edge is retained.
    if c_count_edges(&P[0], &ed[0], E, eps) == 0:
        return 0.0, np.zeros(num_joints, dtype=_f64)
    cdef const double[::1] src = np.ascontiguousarray(targets.source_directions, dtype=_f64).reshape(-1)
    if <size_t>src.shape[0] != 3 * E:
        raise ValueError(f"source_directions has {src.shape[0] // 3} rows for {E} edges")
    grad = np.zeros(Q, dtype=_f64)
    cdef double[::1] g = grad
    cdef double loss = c_direction_loss(&P[0], _dp(J), Q, &ed[0], E, &src[0], eps, weight,
                                        &g[0] if Q > 0 else NULL)
    return loss, grad


def laplacian_loss_and_grad(robot_points: np.ndarray, robot_jacobians: np.ndarray,
                            targets: TopoTargets, weight: float) -> tuple[float, np.ndarray]:
    lap = np.ascontiguousarray(targets.laplacian, dtype=_f64)
    jac = np.ascontiguousarray(robot_jacobians, dtype=_f64)
    cdef size_t R = lap.shape[0]
    cdef size_t N = lap.shape[1]
    cdef size_t Q = jac.shape[2]
    pts = np.ascontiguousarray(robot_points, dtype=_f64)
    if pts.shape[0] != N or jac.shape[0] != N:
        raise ValueError(f"laplacian has {N} columns for {pts.shape[0]} points")
    cdef const double[::1] P = pts.reshape(-1)
    cdef const double[::1] J = jac.reshape(-1)
    cdef const double[::1] L = lap.reshape(-1)
    src = np.ascontiguousarray(targets.source_laplacian, dtype=_f64)
    if src.shape != (R, 3):
        raise ValueError(f"source_laplacian has shape {src.shape}, expected {(R, 3)}")
    cdef const double[::1] S = src.reshape(-1)
    cdef const double[::1] W
    cdef const double* wp = NULL
    row_w = targets.lap_row_weights
    if row_w is not None:
        W = np.ascontiguousarray(row_w, dtype=_f64).reshape(-1)
        if <size_t>W.shape[0] != R:
            raise ValueError(f"lap_row_weights has {W.shape[0]} entries for {R} rows")
        wp = _dp(W)
    grad = np.zeros(Q, dtype=_f64)
    scratch = np.empty(3 * N, dtype=_f64)
    cdef double[::1] g = grad
    cdef double[::1] sc = scratch
    cdef double loss = c_laplacian_loss(_dp(L), R, N, _dp(P), _dp(J), Q, _dp(S), wp, weight,
                                        &g[0] if Q > 0 else NULL, &sc[0] if N > 0 else NULL)
    return loss, grad


def bend_floor_qpos_indices(robot, link3_names: list[str], link4_names: list[str]) -> np.ndarray:
    if len(link3_names) != len(link4_names):
        raise ValueError("link3_names and link4_names must have the same length")
    link_names = []
    for a, b in zip(link3_names, link4_names):
        link_names.append(a)
        link_names.append(b)
    if not link_names:
        return np.zeros((0,), dtype=_i64)
    return np.array([robot.get_actuated_qpos_index(n) for n in link_names], dtype=_i64)


def bend_floor_loss_and_grad(qpos: np.ndarray, indices: np.ndarray, weight: float,
                             num_joints: int) -> tuple[float, np.ndarray]:
    grad = np.zeros(num_joints, dtype=_f64)
    if weight <= 0.0 or len(indices) == 0:
        return 0.0, grad
    cdef const double[::1] q = np.ascontiguousarray(qpos, dtype=_f64).reshape(-1)
    cdef const int64_t[::1] idx = np.ascontiguousarray(indices, dtype=_i64).reshape(-1)
    cdef double[::1] g = grad
    cdef double w = weight, total = 0.0, v
    cdef Py_ssize_t k, i, nq = q.shape[0], ng = g.shape[0]
    for k in range(idx.shape[0]):
        i = idx[k]
        if i < 0:
            i += nq
        if i < 0 or i >= nq or i >= ng:
            raise IndexError(f"index {idx[k]} is out of bounds for {nq} joints")
        v = -q[i] if q[i] < 0.0 else 0.0
        total += v * v
        g[i] = -w * v
    return (0.5 * w) * total, grad


def smoothness_loss_and_grad(qpos: np.ndarray, q_prev: np.ndarray,
                             weight: float) -> tuple[float, np.ndarray]:
    residual = qpos - q_prev
    loss = (0.5 * weight) * float(np.dot(residual, residual))
    return loss, weight * residual
