"""Settings and per-frame targets of the topology optimiser."""
from dataclasses import dataclass, fields
from typing import Optional

import math

import numpy as np


@dataclass
class TopoConfig:
    thumb_free: bool = False
    thumb_rel_skip_proximal: int = 1
    lambda_warm: float = 1.0
    lambda_lap: float = 1.0
    lambda_pose: float = 0.5
    lambda_smooth: float = 0.05
    lambda_antirev: float = 1.0
    lambda_thumb_rel: float = 0.0
    thumb_rel_full_rad: float = 0.35
    thumb_rel_off_rad: float = 0.7
    edge_eps: float = 1e-6
    robot_keypoint_backoff_m: float = 0.0
    nlopt_ftol_abs: float = 1e-7
    first_frame_stage1_maxeval: int = 200
    first_frame_stage2_maxeval: int = 300
    later_frame_stage1_maxeval: int = 30
    later_frame_stage2_maxeval: int = 60


@dataclass
class TopoTargets:
    source_keypoints: np.ndarray
    valid_direction_edges: np.ndarray
    source_directions: np.ndarray
    laplacian: np.ndarray
    source_laplacian: np.ndarray
    lap_row_weights: Optional[np.ndarray] = None


def load_topo_config(section) -> TopoConfig:
    """TopoConfig from the "retarget" section: known keys override the defaults, others are ignored."""
    section = section or {}
    values = {f.name: section[f.name] for f in fields(TopoConfig) if f.name in section}
    config = TopoConfig(**values)
    # Checked here: NLopt would take a budget of 0 as no limit, a tolerance of the wrong type only
    # fails inside the first frame, and "false" would switch thumb_free on.
    from ..base import WEIGHT_RANGE, evaluation_budget, finite, flag, in_range, tolerance, whole_number
    config.thumb_free = flag(config.thumb_free, "thumb_free")
    config.thumb_rel_skip_proximal = whole_number(config.thumb_rel_skip_proximal, "thumb_rel_skip_proximal")
    config.nlopt_ftol_abs = tolerance(config.nlopt_ftol_abs, "nlopt_ftol_abs")
    for name in ("lambda_warm", "lambda_lap", "lambda_pose", "lambda_smooth", "lambda_antirev", "lambda_thumb_rel"):
        setattr(config, name, in_range(getattr(config, name), name, WEIGHT_RANGE))
    for name in ("thumb_rel_full_rad", "thumb_rel_off_rad", "edge_eps", "robot_keypoint_backoff_m"):
        setattr(config, name, finite(getattr(config, name), name))
    for name in ("first_frame_stage1_maxeval", "first_frame_stage2_maxeval",
                 "later_frame_stage1_maxeval", "later_frame_stage2_maxeval"):
        setattr(config, name, evaluation_budget(getattr(config, name), name))
    full, off = config.thumb_rel_full_rad, config.thumb_rel_off_rad
    # The gate ramps over [cos(off), cos(full)]; equal cosines leave it no width.
    if off > full >= 0.0 and math.isclose(math.cos(off), math.cos(full), rel_tol=0.0, abs_tol=1e-12):
        raise ValueError(
            f"thumb relation gate has zero width: cos(thumb_rel_off_rad={off}) equals "
            f"cos(thumb_rel_full_rad={full}); choose angles within [0, pi]")
    return config
