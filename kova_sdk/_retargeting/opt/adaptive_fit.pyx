# cython: language_level=3
# Adaptive optimiser: fingertip position/direction terms blended per finger with full-hand
# segment terms by pinch weights; analytic loss kernel in adaptive_kernels.hpp.
from libc.stdint cimport int64_t
from libcpp cimport bool as cbool

import time
from pathlib import Path
from typing import Optional

import numpy as np

from .base import BaseOptimizer, M_TO_CM, TimingStats, huber_loss_np, huber_loss_grad_np
from ..robot import RobotWrapper

cdef extern from "adaptive_kernels.hpp" namespace "kova::retargeting::adaptive":
    cdef cppclass CWeights "kova::retargeting::adaptive::Weights":
        double huber_delta, huber_delta_dir, w_pos, w_dir, w_full_hand
        cbool thumb_skip_pip
    double c_hand_loss "kova::retargeting::adaptive::hand_loss"(
        const double* P, const double* J, size_t Q, const int64_t* origin, const int64_t* task,
        const int64_t* link3, const int64_t* link4, const double* tip_vec, const double* tip_dir,
        const double* full, const double* alphas, const CWeights& w, double* grad) nogil

# C globals, so the module namespace holds only its imports and the class.
cdef tuple _FINGERS = ("thumb", "index", "middle", "ring", "pinky")
cdef object _no_objective = lambda x, grad_out: 0.0
cdef object _checked_keypoints = __import__("base", globals(), None, ["checked_keypoints"], 1).checked_keypoints
cdef object _base = __import__("base", globals(), None, ["finite", "in_range"], 1)
cdef object _finite = _base.finite
cdef object _in_range = _base.in_range


cdef list _scales(values, finger):
    return [_in_range(v, f"segment_scaling.{finger}", _base.SCALING_RANGE) for v in values]


cdef const double[::1] _flat(a, Py_ssize_t rows, Py_ssize_t min_rows, name):
    arr = np.ascontiguousarray(a, dtype=np.float64)
    if arr.ndim != 2 or arr.shape[1] != 3 or arr.shape[0] < min_rows:
        raise ValueError(f"{name} must have at least {min_rows} rows of 3, got shape {arr.shape}")
    return arr.reshape(-1)


cdef const int64_t[::1] _rows(idx, size_t L):
    # Five finger rows of the computed links; checked here because the kernel reads them raw.
    cdef const int64_t[::1] v = np.ascontiguousarray(idx, dtype=np.int64).reshape(-1)
    cdef Py_ssize_t k
    if v.shape[0] != 5:
        raise IndexError("finger link index sets must hold five rows of the computed links")
    for k in range(5):
        if v[k] < 0 or <size_t>v[k] >= L:
            raise IndexError(f"finger link row {v[k]} is out of range for {L} computed links")
    return v


class AdaptiveOptimizerAnalytical(BaseOptimizer):
    def __init__(self, config: dict):
        super().__init__(config)
        self._timing = TimingStats()
        self._enable_timing = True
        section = config.get("retarget", {})
        self.huber_delta_dir = _in_range(section.get("huber_delta_dir", 0.5), "huber_delta_dir", _base.DELTA_RANGE)
        self.w_pos = _in_range(section.get("w_pos", 1.0), "w_pos", _base.WEIGHT_RANGE)
        self.w_dir = _in_range(section.get("w_dir", 10.0), "w_dir", _base.WEIGHT_RANGE)
        self.scaling = _in_range(section.get("scaling", 1.0), "scaling", _base.SCALING_RANGE)
        self.project_tip_dir = _base.flag(section.get("project_tip_dir", False), "project_tip_dir")
        self.w_full_hand = _in_range(section.get("w_full_hand", 1.0), "w_full_hand", _base.WEIGHT_RANGE)
        seg = _base.settings_mapping(section.get("segment_scaling", {}), "segment_scaling")
        self.segment_scaling = np.ones((5, 3), dtype=np.float64)
        self.segment_scaling_full = np.ones((5, 4), dtype=np.float64)
        for i, finger in enumerate(_FINGERS):
            if finger not in seg:
                continue
            v = seg[finger]
            if not _base.is_sequence(v):
                raise ValueError(f"segment_scaling.{finger} must be a list of 3 or 4 numbers, got {_base.quoted(v)}")
            # Another count of values has no effect.
            if len(v) == 4:
                self.segment_scaling_full[i] = _scales(v, finger)
                self.segment_scaling[i] = self.segment_scaling_full[i, 1:]
            elif len(v) == 3:
                self.segment_scaling[i] = _scales(v, finger)
                self.segment_scaling_full[i] = [1.0, *self.segment_scaling[i]]
        pinch = _base.settings_mapping(section.get("pinch_thresholds", {}), "pinch_thresholds")
        entries = [_base.settings_mapping(pinch.get(f, {}), f"pinch_thresholds.{f}") for f in _FINGERS[1:]]
        self.d1 = np.array([_base.real(e.get("d1", 2.0), f"pinch_thresholds.{f}.d1")
                            for f, e in zip(_FINGERS[1:], entries)], dtype=np.float64)
        self.d2 = np.array([_base.real(e.get("d2", 4.0), f"pinch_thresholds.{f}.d2")
                            for f, e in zip(_FINGERS[1:], entries)], dtype=np.float64)
        if not (np.all(np.isfinite(self.d1)) and np.all(np.isfinite(self.d2))):
            raise ValueError("segment_scaling and pinch_thresholds must hold finite numbers")
        names = []
        for name in [self.origin_link_name] + self.task_link_names + self.link3_names + self.link4_names + self.link1_names:
            if name not in names:
                names.append(name)
        self.computed_link_names = names
        self.computed_link_indices = [self.robot.get_link_index(n) for n in names]
        self.link1_indices = [names.index(n) for n in self.link1_names]
        self.thumb_skip_pip = _base.flag(section.get("thumb_skip_pip", False), "thumb_skip_pip")
        self.w_hyper = _in_range(section.get("w_hyper", 0.0), "w_hyper", _base.WEIGHT_RANGE)
        self.soft_min = _finite(section.get("soft_min", 0.0), "soft_min")
        self.w_couple = _in_range(section.get("w_couple", 0.0), "w_couple", _base.WEIGHT_RANGE)
        self.couple_ratio = _finite(section.get("couple_ratio", 0.7), "couple_ratio")
        self._resolve_flex_indices()

    def _resolve_flex_indices(self):
        pip_idx = [self.robot.get_actuated_qpos_index(n) for n in self.link3_names]
        dip_idx = [self.robot.get_actuated_qpos_index(n) for n in self.link4_names]
        combined = pip_idx + dip_idx
        if len(set(combined)) != len(combined):
            raise RuntimeError(
                "Resolved PIP/DIP qpos indices contain duplicates (pip=" + str(pip_idx) + ", dip="
                + str(dip_idx) + "); check the URDF finger chain and optimizer.link_naming pip/dip roles.")
        # The coupling term pairs them by position; unequal lists cannot be paired.
        if len(pip_idx) != len(dip_idx):
            raise ValueError("link3_names and link4_names must have the same length")
        self._pip_idx = np.array(pip_idx, dtype=np.int64)
        self._dip_idx = np.array(dip_idx, dtype=np.int64)
        self._flex_idx = np.array(sorted(combined), dtype=np.int64)

    def _compute_pinch_alpha(self, handmark_keypoints: np.ndarray) -> np.ndarray:
        thumb_tip = handmark_keypoints[self.MP_TIP_INDICES[0]]
        finger_tips = handmark_keypoints[self.MP_TIP_INDICES[1:]]
        distances = np.linalg.norm(finger_tips - thumb_tip, axis=1) * M_TO_CM
        alphas_4 = np.clip((self.d2 - distances) / ((self.d2 - self.d1) + 1e-8), 0.0, 0.7)
        alpha_thumb = np.max(alphas_4)
        return np.array([alpha_thumb, *alphas_4], dtype=np.float64)

    def solve(self, handmark_keypoints: np.ndarray, last_qpos: Optional[np.ndarray] = None) -> np.ndarray:
        timed = self._enable_timing
        if timed:
            t_total_start = time.perf_counter()
            t_pre = time.perf_counter()
            self._timing.start_frame()
        handmark_keypoints = _checked_keypoints(handmark_keypoints, (21, 3))
        reg_qpos = self._get_reg_qpos(last_qpos)
        init_qpos = self._get_init_qpos(last_qpos)
        alphas = self._compute_pinch_alpha(handmark_keypoints)
        target_tip_vectors = self._compute_tip_vectors(handmark_keypoints, self.scaling)
        target_tip_dirs = self._compute_tip_dirs(handmark_keypoints)
        target_full_hand_vectors = self._compute_full_hand_vectors(handmark_keypoints, self.segment_scaling)
        if timed:
            self._timing.preprocess_ms += (time.perf_counter() - t_pre) * 1000.0
            t_nlopt = time.perf_counter()
        objective_fn = self._get_objective_analytical(target_tip_vectors, target_tip_dirs,
                                                      target_full_hand_vectors, alphas, reg_qpos)
        try:
            result = self._run_optimization(objective_fn, init_qpos)
        finally:
            # Breaks the cycle optimiser -> NLopt object -> objective -> optimiser.
            self.opt.set_min_objective(_no_objective)
        if timed:
            self._timing.nlopt_ms += (time.perf_counter() - t_nlopt) * 1000.0
            self._timing.total_ms += (time.perf_counter() - t_total_start) * 1000.0
            self._timing.call_count += 1
            self._timing.end_frame(self.opt.get_numevals())
        return result

    def compute_cost(self, qpos: np.ndarray, handmark_keypoints: np.ndarray) -> float:
        handmark_keypoints = _checked_keypoints(handmark_keypoints, (21, 3))
        alphas = self._compute_pinch_alpha(handmark_keypoints)
        target_tip_vectors = self._compute_tip_vectors(handmark_keypoints, self.scaling)
        target_tip_dirs = self._compute_tip_dirs(handmark_keypoints)
        target_full_hand_vectors = self._compute_full_hand_vectors(handmark_keypoints, self.segment_scaling)
        loss, _ = self._loss_and_grad_analytical(qpos, target_tip_vectors, target_tip_dirs,
                                                 target_full_hand_vectors, alphas, None)
        return float(loss)

    def _loss_and_grad_analytical(self, qpos: np.ndarray, target_tip_vectors: np.ndarray,
                                  target_tip_dirs: np.ndarray, target_full_hand_vectors: np.ndarray,
                                  alphas: np.ndarray, last_qpos: Optional[np.ndarray]) -> tuple[float, np.ndarray]:
        qpos = np.asarray(qpos, dtype=np.float64)
        timed = self._enable_timing
        if timed:
            t0 = time.perf_counter()
        self.robot.compute_forward_kinematics(qpos)
        batch = getattr(self.robot, "get_link_positions", None)
        if batch is not None:
            positions = batch(self.computed_link_indices) * M_TO_CM
        else:
            get = self.robot.get_link_pose
            positions = np.array([get(i)[:3, 3] for i in self.computed_link_indices], dtype=np.float64) * M_TO_CM
        if timed:
            self._timing.fk_ms += (time.perf_counter() - t0) * 1000.0
            t1 = time.perf_counter()
        Js = np.ascontiguousarray(self.robot.compute_all_jacobians_batch(qpos, self.computed_link_indices) * M_TO_CM)
        if timed:
            self._timing.jacobian_ms += (time.perf_counter() - t1) * 1000.0
            t2 = time.perf_counter()
        cdef size_t L = positions.shape[0]
        cdef size_t Q = Js.shape[2]
        cdef const int64_t[::1] o = _rows(self.origin_indices, L)
        cdef const int64_t[::1] t = _rows(self.task_indices, L)
        cdef const int64_t[::1] l3 = _rows(self.link3_indices, L)
        cdef const int64_t[::1] l4 = _rows(self.link4_indices, L)
        cdef const double[::1] P = np.ascontiguousarray(positions).reshape(-1)
        cdef const double[::1] J = Js.reshape(-1)
        cdef const double[::1] tv = _flat(target_tip_vectors, 5, 5, "target_tip_vectors")
        cdef const double[::1] td = _flat(target_tip_dirs, 5, 5, "target_tip_dirs")
        cdef const double[::1] fv = _flat(target_full_hand_vectors, 15, 15, "target_full_hand_vectors")
        al = np.ascontiguousarray(alphas, dtype=np.float64)
        if al.shape != (5,):
            raise ValueError(f"alphas must hold 5 values, got shape {al.shape}")
        cdef const double[::1] a = al
        cdef CWeights w
        w.huber_delta = self.huber_delta
        w.huber_delta_dir = self.huber_delta_dir
        w.w_pos = self.w_pos
        w.w_dir = self.w_dir
        w.w_full_hand = self.w_full_hand
        w.thumb_skip_pip = bool(self.thumb_skip_pip)
        total_grad = np.zeros(self.num_joints, dtype=np.float64)
        if <size_t>total_grad.shape[0] != Q:
            raise ValueError("Jacobians do not match num_joints")
        cdef double[::1] g = total_grad
        cdef double loss = c_hand_loss(&P[0], &J[0] if Q > 0 else NULL, Q, &o[0], &t[0], &l3[0], &l4[0],
                                       &tv[0], &td[0], &fv[0], &a[0], w, &g[0] if Q > 0 else NULL)
        total_loss = np.float64(loss)
        if last_qpos is not None:
            step = qpos - last_qpos
            total_loss += self.norm_delta * np.sum(step ** 2)
            total_grad += (2.0 * self.norm_delta) * step
        if self.w_hyper != 0.0:
            penalty = np.maximum(self.soft_min - qpos[self._flex_idx], 0.0)
            total_loss += self.w_hyper * np.sum(penalty ** 2)
            total_grad[self._flex_idx] += self.w_hyper * (-2.0 * penalty)
        if self.w_couple != 0.0:
            diff = qpos[self._dip_idx] - self.couple_ratio * qpos[self._pip_idx]
            total_loss += self.w_couple * np.sum(diff ** 2)
            total_grad[self._dip_idx] += self.w_couple * (2.0 * diff)
            total_grad[self._pip_idx] += self.w_couple * (-2.0 * self.couple_ratio * diff)
        if timed:
            self._timing.gradient_ms += (time.perf_counter() - t2) * 1000.0
        return total_loss, total_grad

    def get_timing_stats(self) -> TimingStats:
        return self._timing

    def reset_timing_stats(self):
        self._timing.reset()

    def set_timing_enabled(self, enabled: bool):
        self._enable_timing = enabled

    def _get_objective_analytical(self, target_tip_vectors: np.ndarray, target_tip_dirs: np.ndarray,
                                  target_full_hand_vectors: np.ndarray, alphas: np.ndarray,
                                  last_qpos: Optional[np.ndarray]):
        target_tip_vectors = np.asarray(target_tip_vectors, dtype=np.float64)
        target_tip_dirs = np.asarray(target_tip_dirs, dtype=np.float64)
        target_full_hand_vectors = np.asarray(target_full_hand_vectors, dtype=np.float64)
        alphas = np.asarray(alphas, dtype=np.float64)
        if last_qpos is not None:
            last_qpos = np.asarray(last_qpos, dtype=np.float64)

        def objective(x, grad_out):
            qpos = np.asarray(x, dtype=np.float64)
            loss, grad = self._loss_and_grad_analytical(qpos, target_tip_vectors, target_tip_dirs,
                                                        target_full_hand_vectors, alphas, last_qpos)
            if grad_out.size > 0:
                grad_out[:] = grad
            if self._enable_timing:
                self._timing.record_iter_loss(float(loss))
            return float(loss)

        return objective

