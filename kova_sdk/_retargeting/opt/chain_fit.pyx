# cython: language_level=3
# Topology optimiser: matches the robot's link graph to the hand keypoint graph in two NLopt
# stages (edge directions, then Laplacian coordinates and directions).
from libc.stdint cimport int64_t

import time
from typing import Callable, Optional

import numpy as np

from .base import BaseOptimizer, TimingStats
from .topo.config import TopoTargets, load_topo_config
from .topo.graph import build_targets, finger_chain_edges
from .topo.losses import (bend_floor_loss_and_grad, bend_floor_qpos_indices,
                          direction_loss_and_grad, laplacian_loss_and_grad,
                          smoothness_loss_and_grad)
from .topo.thumb import apply_thumb_free_hack, thumb_rel_loss_and_grad

cdef extern from "topo_kernels.hpp" namespace "kova::retargeting::topo":
    void c_backoff "kova::retargeting::topo::backoff"(
        const double* P_in, const double* J_in, size_t N, size_t Q, const int64_t* parents,
        double b, double eps, double* P, double* J) nogil

# Module-level helpers are C globals, so the module namespace holds the class alone.
cdef object _base = __import__("base", globals(), None, ["NLOPT_FAILURES"], 1)
# NLopt reports a failed run with these (its SWIG classes included); any of them makes the
# stage fall back.
cdef tuple _NLOPT_FAILURES = _base.NLOPT_FAILURES
cdef object _nlopt_failure_text = _base.nlopt_failure_text
cdef object _checked_keypoints = _base.checked_keypoints
cdef object _run_nlopt = _base.run_nlopt
cdef object _no_objective = lambda x, grad_out: 0.0
# A first-frame fingertip this far (metres) from its target, relative to the origin node, gets
# a second solve from a start with that finger curled to the middle of its range.
cdef double _COLD_START_TIP_ERROR_M = 0.02
cdef double _QUARTER_TURN = 1.5707963267948966


cdef _check_backoff(self):
    # A backoff at least as long as a link edge would push the point past its parent.
    b = self.topo_config.robot_keypoint_backoff_m
    if b <= 0.0:
        return
    self.robot.compute_forward_kinematics(self._neutral_qpos())
    pts = self._raw_robot_points_after_fk()
    parents = self.topo_parent_indices
    has = parents >= 0
    lengths = np.linalg.norm(pts[has] - pts[parents[has]], axis=1)
    lengths = lengths[lengths > self.topo_config.edge_eps]
    if lengths.size and b >= lengths.min():
        raise ValueError(
            f"robot_keypoint_backoff_m {b} m is not shorter than the shortest link edge "
            f"({lengths.min():.6f} m)")


cdef tuple _timed_points_and_jacobians(self, qpos, timed):
    # The robot side of both stage objectives, with its FK and Jacobian time sums.
    if timed:
        t0 = time.perf_counter()
    self.robot.compute_forward_kinematics(qpos)
    robot_points = self._raw_robot_points_after_fk()
    if timed:
        t1 = time.perf_counter()
        self.timing.fk_ms += (t1 - t0) * 1000.0
        t1 = time.perf_counter()
    robot_jacobians = self.robot.compute_all_jacobians_batch(qpos, self.topo_link_indices)
    robot_points, robot_jacobians = self._apply_robot_keypoint_backoff(robot_points, robot_jacobians)
    if timed:
        self.timing.jacobian_ms += (time.perf_counter() - t1) * 1000.0
    return robot_points, robot_jacobians


cdef list _far_fingers(self, qpos, source_keypoints):
    # Fingers whose tip, taken from the origin node, misses the source's by more than the bound.
    self.robot.compute_forward_kinematics(qpos)
    points = self._raw_robot_points_after_fk()
    tips = [chain[-1] for chain in self.finger_chains]
    got = points[tips] - points[0]
    want = source_keypoints[tips] - source_keypoints[0]
    errors = np.linalg.norm(got - want, axis=1)
    return [f for f in range(len(tips)) if not errors[f] <= _COLD_START_TIP_ERROR_M]


cdef tuple _cold_start_retry(self, q_result, q_prev, targets, source_keypoints, stage1_maxeval, stage2_maxeval):
    # From an open start a tightly curled finger (more than half a turn over its joints) can land
    # straight and reversed: the direction terms' nearest descent opens it. Solving again from the
    # finger curled halfway through its range and keeping the lower cost puts it right.
    far = _far_fingers(self, q_result, source_keypoints)
    if not far:
        return q_result, 0
    limits = self.robot.joint_limits
    idx = np.concatenate([self.finger_qpos_indices[f] for f in far])
    bounded = np.isfinite(limits[idx]).all(axis=1)
    halfway = np.array(q_result, dtype=np.float64)
    halfway[idx[bounded]] = 0.5 * (limits[idx[bounded], 0] + limits[idx[bounded], 1])
    # A continuous joint has no middle (inf - inf is NaN). Halfway from its rest angle to folded
    # over is a quarter turn, and which sense curls the finger is the axis' choice: both are tried.
    continuous = idx[~bounded]
    senses = [1.0, -1.0] if continuous.size else [0.0]
    rest = self._neutral_qpos()

    def stage1(q):
        return self._stage1_loss_and_grad(q, q_prev, targets)

    def stage2(q):
        return self._stage2_loss_and_grad(q, q_prev, targets)

    best = q_result
    best_cost = self._stage2_loss_and_grad(q_result, q_prev, targets)[0]
    evals = 0
    for sense in senses:
        start = halfway.copy()
        start[continuous] = rest[continuous] + sense * _QUARTER_TURN
        failed = len(self.last_failed_stages)
        q_warm, evals1 = self._run_nlopt_stage(self._make_nlopt_objective(stage1), start, stage1_maxeval, "stage1")
        q_retry, evals2 = self._run_nlopt_stage(self._make_nlopt_objective(stage2), q_warm, stage2_maxeval, "stage2")
        evals += evals1 + evals2
        if len(self.last_failed_stages) > failed:
            continue
        cost = self._stage2_loss_and_grad(q_retry, q_prev, targets)[0]
        if cost < best_cost:
            best, best_cost = q_retry, cost
    return best, evals


class ChainFit(BaseOptimizer):
    """Topology retargeting optimiser (see the "retarget" settings of TopoConfig)."""

    def __init__(self, config: dict):
        BaseOptimizer.__init__(self, config)
        section = config.get("retarget", {})
        self.topo_config = load_topo_config(section)
        self.topo_keypoint_links = self._build_topo_keypoint_links()
        self.finger_chains = self._build_finger_chains()
        n = len(self.topo_keypoint_links)
        edges = finger_chain_edges(self.finger_chains)
        node_w = np.ones(n, dtype=np.float64)
        row_w = np.ones(n, dtype=np.float64)
        triples = np.zeros((0, 3), dtype=np.int64)
        if self.topo_config.thumb_free:
            edges, node_w, row_w, triples = apply_thumb_free_hack(
                edges, node_w, row_w, self.finger_chains[0], self.topo_config)
            if len(edges) == 0:
                raise ValueError("thumb_free leaves no direction edge: every edge lies on the thumb chain")
        self.direction_edges = edges
        self.graph_node_weights = node_w
        self.lap_row_weights = row_w
        self.thumb_rel_triples = triples
        self.topo_link_indices = [self.robot.get_link_index(name) for name in self.topo_keypoint_links]
        self.topo_parent_indices = self._build_topo_parent_indices()
        # The joints that move each finger's tip, for the first-frame curled retry.
        self.finger_qpos_indices = [np.array(self.robot.get_chain_qpos_indices(name), dtype=np.int64)
                                    for name in self.task_link_names]
        self.timing = TimingStats()
        self.enable_timing = True
        # Refused even with the floor off: such a hand description is broken.
        if len(self.link3_names) != len(self.link4_names):
            raise ValueError("link3_names and link4_names must have the same length")
        self.bend_floor_idx = np.zeros((0,), dtype=np.int64)
        if self.topo_config.lambda_antirev > 0.0:
            self.bend_floor_idx = bend_floor_qpos_indices(self.robot, self.link3_names, self.link4_names)
        self.last_failed_stages = []
        _check_backoff(self)

    # Per-frame solve -------------------------------------------------------------------------
    def solve(self, handmark_keypoints: np.ndarray, last_qpos: Optional[np.ndarray] = None) -> np.ndarray:
        timed = self.enable_timing
        if timed:
            t_total_start = time.perf_counter()
            t_pre = time.perf_counter()
            self.timing.start_frame()
        source_keypoints = self._validate_keypoints(handmark_keypoints)
        init_qpos = self._get_init_qpos(last_qpos)
        q_prev = self._get_reg_qpos(last_qpos)
        if q_prev is None:
            q_prev = init_qpos.copy()
        targets = self._build_frame_targets(source_keypoints)
        first_frame = self.last_qpos is None and last_qpos is None
        if timed:
            self.timing.preprocess_ms += (time.perf_counter() - t_pre) * 1000.0
            t_nlopt = time.perf_counter()
        cfg = self.topo_config
        if first_frame:
            stage1_maxeval = cfg.first_frame_stage1_maxeval
            stage2_maxeval = cfg.first_frame_stage2_maxeval
        else:
            stage1_maxeval = cfg.later_frame_stage1_maxeval
            stage2_maxeval = cfg.later_frame_stage2_maxeval
        self.last_failed_stages = []

        def stage1(q):
            return self._stage1_loss_and_grad(q, q_prev, targets)

        q_warm, stage1_evals = self._run_nlopt_stage(
            self._make_nlopt_objective(stage1), init_qpos, stage1_maxeval, "stage1")

        def stage2(q):
            return self._stage2_loss_and_grad(q, q_prev, targets)

        q_result, stage2_evals = self._run_nlopt_stage(
            self._make_nlopt_objective(stage2), q_warm, stage2_maxeval, "stage2")
        if first_frame and not self.last_failed_stages:
            q_result, retry_evals = _cold_start_retry(self, q_result, q_prev, targets, source_keypoints,
                                                      stage1_maxeval, stage2_maxeval)
            stage2_evals += retry_evals
        result = self._clip_output(q_result).astype(np.float32)
        self.last_qpos = result.astype(np.float64)
        if timed:
            now = time.perf_counter()
            self.timing.nlopt_ms += (now - t_nlopt) * 1000.0
            self.timing.total_ms += (time.perf_counter() - t_total_start) * 1000.0
            self.timing.call_count += 1
            self.timing.end_frame(stage1_evals + stage2_evals)
        return result

    def compute_cost(self, qpos: np.ndarray, handmark_keypoints: np.ndarray) -> float:
        source_keypoints = self._validate_keypoints(handmark_keypoints)
        targets = self._build_frame_targets(source_keypoints)
        qpos = np.asarray(qpos, dtype=np.float64)
        points, jacobians = self._robot_points_and_jacobians(qpos)
        cfg = self.topo_config
        lap_loss, _ = laplacian_loss_and_grad(points, jacobians, targets, cfg.lambda_lap)
        dir_loss, _ = direction_loss_and_grad(points, jacobians, targets, cfg, cfg.lambda_pose, self.num_joints)
        rel_loss, _ = thumb_rel_loss_and_grad(points, jacobians, targets.source_keypoints,
                                              self.thumb_rel_triples, cfg, self.num_joints)
        bend_loss, _ = bend_floor_loss_and_grad(qpos, self.bend_floor_idx, cfg.lambda_antirev, self.num_joints)
        return float(lap_loss + dir_loss + rel_loss + bend_loss)

    def get_timing_stats(self) -> TimingStats:
        return self.timing

    def reset_timing_stats(self) -> None:
        self.timing.reset()

    def set_timing_enabled(self, enabled: bool) -> None:
        self.enable_timing = enabled

    # Keypoint graph ----------------------------------------------------------------------------
    def _build_topo_keypoint_links(self) -> list[str]:
        names = [self.origin_link_name]
        n_fingers = len(self.task_link_names)
        for f in range(n_fingers):
            names.append(self.link2_names[f])
            names.append(self.link3_names[f])
            names.append(self.link4_names[f])
            names.append(self.task_link_names[f])
        return names

    def _build_finger_chains(self) -> tuple[tuple[int, ...], ...]:
        links_per_finger = 4
        n_fingers = len(self.task_link_names)
        return tuple((0,) + tuple(1 + f * links_per_finger + k for k in range(links_per_finger))
                     for f in range(n_fingers))

    def _build_topo_parent_indices(self) -> np.ndarray:
        parents = np.full(len(self.topo_keypoint_links), -1, dtype=np.int64)
        for chain in self.finger_chains:
            for parent, child in zip(chain[:-1], chain[1:]):
                parents[child] = parent
        return parents

    def _build_frame_targets(self, source_keypoints: np.ndarray) -> TopoTargets:
        return build_targets(source_keypoints, self.direction_edges, self.topo_config,
                             graph_node_weights=self.graph_node_weights,
                             lap_row_weights=self.lap_row_weights)

    def _validate_keypoints(self, keypoints: np.ndarray) -> np.ndarray:
        kp = _checked_keypoints(keypoints, (len(self.topo_keypoint_links), 3))
        if np.allclose(kp, 0.0):
            raise ValueError("handmark_keypoints is all zeros")
        return kp

    # Robot side ----------------------------------------------------------------------------------
    def _robot_points_and_jacobians(self, qpos: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        self.robot.compute_forward_kinematics(qpos)
        points = self._raw_robot_points_after_fk()
        jacobians = self.robot.compute_all_jacobians_batch(qpos, self.topo_link_indices)
        return self._apply_robot_keypoint_backoff(points, jacobians)

    def _raw_robot_points_after_fk(self) -> np.ndarray:
        batch = getattr(self.robot, "get_link_positions", None)
        if batch is not None:
            # One call instead of one pose matrix per node: this runs at every evaluation.
            return batch(self.topo_link_indices)
        get = self.robot.get_link_pose
        return np.array([get(idx)[:3, 3] for idx in self.topo_link_indices], dtype=np.float64).reshape(-1, 3)

    def _apply_robot_keypoint_backoff(self, points: np.ndarray, jacobians: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        cdef double b = self.topo_config.robot_keypoint_backoff_m
        if b <= 0.0:
            return points, jacobians
        cdef double eps = self.topo_config.edge_eps
        p_in = np.ascontiguousarray(points, dtype=np.float64)
        j_in = np.ascontiguousarray(jacobians, dtype=np.float64)
        parents = np.ascontiguousarray(self.topo_parent_indices, dtype=np.int64)
        cdef size_t N = p_in.shape[0]
        cdef size_t Q = j_in.shape[2]
        if j_in.shape[0] != N or parents.shape[0] != N:
            raise ValueError("points, Jacobians and parent indices must have the same rows")
        if N and (parents.max() >= <long>N):
            raise IndexError("parent index out of range")
        shifted_points = p_in.copy()
        shifted_jacobians = j_in.copy()
        if N == 0:
            return shifted_points, shifted_jacobians
        cdef const double[::1] Pi = p_in.reshape(-1)
        cdef const double[::1] Ji = j_in.reshape(-1)
        cdef const int64_t[::1] par = parents
        cdef double[::1] Po = shifted_points.reshape(-1)
        cdef double[::1] Jo = shifted_jacobians.reshape(-1)
        c_backoff(&Pi[0], &Ji[0] if Q > 0 else NULL, N, Q, &par[0], b, eps, &Po[0],
                  &Jo[0] if Q > 0 else NULL)
        return shifted_points, shifted_jacobians

    # Objectives --------------------------------------------------------------------------------
    def _stage1_loss_and_grad(self, qpos: np.ndarray, q_prev: np.ndarray, targets: TopoTargets) -> tuple[float, np.ndarray]:
        timed = self.enable_timing
        robot_points, robot_jacobians = _timed_points_and_jacobians(self, qpos, timed)
        if timed:
            t2 = time.perf_counter()
        cfg = self.topo_config
        n = self.num_joints
        loss_dir, grad_dir = direction_loss_and_grad(robot_points, robot_jacobians, targets, cfg, cfg.lambda_warm, n)
        loss_smooth, grad_smooth = smoothness_loss_and_grad(qpos, q_prev, cfg.lambda_smooth)
        loss_rel, grad_rel = thumb_rel_loss_and_grad(robot_points, robot_jacobians, targets.source_keypoints,
                                                     self.thumb_rel_triples, cfg, n)
        loss_bend, grad_bend = bend_floor_loss_and_grad(qpos, self.bend_floor_idx, cfg.lambda_antirev, n)
        if timed:
            self.timing.gradient_ms += (time.perf_counter() - t2) * 1000.0
        loss = loss_dir + loss_smooth + loss_rel + loss_bend
        grad = grad_dir + grad_smooth + grad_rel + grad_bend
        return loss, grad

    def _stage2_loss_and_grad(self, qpos: np.ndarray, q_prev: np.ndarray, targets: TopoTargets) -> tuple[float, np.ndarray]:
        timed = self.enable_timing
        robot_points, robot_jacobians = _timed_points_and_jacobians(self, qpos, timed)
        if timed:
            t2 = time.perf_counter()
        cfg = self.topo_config
        n = self.num_joints
        loss_lap, grad_lap = laplacian_loss_and_grad(robot_points, robot_jacobians, targets, cfg.lambda_lap)
        loss_dir, grad_dir = direction_loss_and_grad(robot_points, robot_jacobians, targets, cfg, cfg.lambda_pose, n)
        loss_smooth, grad_smooth = smoothness_loss_and_grad(qpos, q_prev, cfg.lambda_smooth)
        loss_rel, grad_rel = thumb_rel_loss_and_grad(robot_points, robot_jacobians, targets.source_keypoints,
                                                     self.thumb_rel_triples, cfg, n)
        loss_bend, grad_bend = bend_floor_loss_and_grad(qpos, self.bend_floor_idx, cfg.lambda_antirev, n)
        if timed:
            self.timing.gradient_ms += (time.perf_counter() - t2) * 1000.0
        loss = loss_lap + loss_dir + loss_smooth + loss_rel + loss_bend
        grad = grad_lap + grad_dir + grad_smooth + grad_rel + grad_bend
        return loss, grad

    # NLopt stages --------------------------------------------------------------------------------
    def _make_nlopt_objective(self, loss_and_grad: Callable[[np.ndarray], tuple[float, np.ndarray]]) -> Callable[[np.ndarray, np.ndarray], float]:
        def objective(x: np.ndarray, grad_out: np.ndarray) -> float:
            x = np.asarray(x, dtype=np.float64)
            loss, grad = loss_and_grad(x)
            if grad_out.size > 0:
                grad_out[:] = grad
            if self.enable_timing:
                self.timing.record_iter_loss(float(loss))
            return float(loss)
        return objective

    def _run_nlopt_stage(self, objective: Callable[[np.ndarray, np.ndarray], float], init_qpos: np.ndarray, maxeval: int, stage_name: str) -> tuple[np.ndarray, int]:
        self.opt.set_maxeval(maxeval)
        self.opt.set_ftol_abs(self.topo_config.nlopt_ftol_abs)
        try:
            qpos = np.array(_run_nlopt(self.opt, objective, init_qpos.tolist()), dtype=np.float64)
        except _NLOPT_FAILURES as exc:
            print(f"[ChainFit] {stage_name} failed: {_nlopt_failure_text(exc)}")
            qpos = np.array(init_qpos, dtype=np.float64)
            self.timing.record_stage_failure(stage_name)
            self.last_failed_stages.append(stage_name)
        finally:
            # The objective holds this optimiser; dropping it here breaks the cycle
            # optimiser -> NLopt object -> objective -> optimiser.
            self.opt.set_min_objective(_no_objective)
        num_evals = int(self.opt.get_numevals())
        limits = self.robot.joint_limits
        return np.clip(qpos, limits[:, 0], limits[:, 1]), num_evals
