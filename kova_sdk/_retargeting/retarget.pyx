# cython: language_level=3
# Retargeter: landmarks -> hand frame -> optional rotation and offsets -> optimiser -> low-pass filter.
from pathlib import Path
from typing import Optional, Tuple

import numpy as np
import yaml

from .opt import BaseOptimizer, LPFilter
from .handmark import apply_handmark_transformations

from libc.math cimport cos, isfinite, sin, M_PI


cdef object _extrinsic_xyz_matrix(x_deg, y_deg, z_deg):
    """R = Rz(z) . Ry(y) . Rx(x), angles in degrees."""
    cdef double a = <double>x_deg * (M_PI / 180.0)
    cdef double b = <double>y_deg * (M_PI / 180.0)
    cdef double c = <double>z_deg * (M_PI / 180.0)
    cdef double ca = cos(a), sa = sin(a), cb = cos(b), sb = sin(b), cc = cos(c), sc = sin(c)
    return _np.array([
        [cc * cb, cc * sb * sa - sc * ca, cc * sb * ca + sc * sa],
        [sc * cb, sc * sb * sa + cc * ca, sc * sb * ca - cc * sa],
        [-sb, cb * sa, cb * ca],
    ])


cdef object _np = np
cdef object _io = __import__("io")
cdef object _Real = __import__("numbers").Real
cdef object _settings = __import__("opt.base", globals(), None, ["in_range"], 1)
cdef object _is_mapping = _settings.is_mapping
cdef object _files = __import__("files", globals(), None, ["read_regular_file", "load_yaml", "quoted", "cut_error"], 1)


cdef bint _finite_degrees(value):
    try:
        return isfinite(<double>value)
    except OverflowError:  # an integer beyond doubles
        return False


cdef _check_rotation(rotation, name):
    # Checked once here: a bad angle found at a frame would fail every frame as if the keypoints were.
    # Null is no rotation; a false value of another kind (0, "", []) is no rotation mapping either.
    if rotation is None:
        return
    if getattr(rotation, "get", None) is None:
        raise ValueError(f"{name} must be a mapping of the angles x, y and z in degrees, got {_files.quoted(rotation)}")
    for axis in ("x", "y", "z"):
        value = rotation.get(axis, 0.0)
        if isinstance(value, bool) or not isinstance(value, _Real) or not _finite_degrees(value):
            raise ValueError(f"{name}.{axis} must be a finite number of degrees, got {_files.quoted(value)}")


cdef _check_sections(config):
    # Before anything is written into it: a list or number here used to fail on item assignment.
    if not _is_mapping(config):
        raise ValueError(f"a retargeting configuration must be a mapping of sections, got {_kind(config)}")
    for name in ("optimizer", "retarget"):
        if name in config and not _is_mapping(config[name]):
            raise ValueError(f"{name} must be a mapping of settings, got {_kind(config[name])}")


cdef _with_side(config, side):
    # The side goes into the configuration, where the caller sees it; a mapping that takes no
    # item assignment is read through an overlay that adds it instead.
    if "optimizer" not in config and hasattr(type(config), "__setitem__"):
        config["optimizer"] = {}
    section = config["optimizer"] if "optimizer" in config else {}
    if hasattr(type(section), "__setitem__"):
        section["hand_side"] = side
    else:
        section = _settings.SettingOverlay(section, "hand_side", side)
    if "optimizer" in config and config["optimizer"] is section:
        return config
    return _settings.SettingOverlay(config, "optimizer", section)


cdef object _metres(offset_cm):
    try:
        return np.array(offset_cm, dtype=np.float64) / 100.0
    except (ValueError, TypeError) as e:
        # NumPy's refusal quotes the whole element that failed: kept, but cut short.
        raise _files.cut_error(e) from None


cdef str _kind(value):
    if value is None:
        return "nothing"
    name = type(value).__name__
    return f"{'an' if name[0] in 'aeiou' else 'a'} {name}"


# One call at a time per instance: its optimiser's NLopt object, warm start and filter serve a
# single stream of frames, and an NLopt object re-armed by a second thread mid-run crashes. A
# second thread waits; acquiring the lock lets the interpreter run the first one meanwhile.
cdef object _instance_locks = __import__("weakref").WeakKeyDictionary()
cdef object _new_lock = __import__("threading").RLock


cdef object _lock_of(obj):
    lock = _instance_locks.get(obj)
    if lock is None:
        lock = _instance_locks.setdefault(obj, _new_lock())
    return lock


class Retargeter:
    def __init__(self, config: dict, hand_side: str = "right"):
        self.config = config
        self.hand_side = hand_side.lower()
        if not (self.hand_side == "left" or self.hand_side == "right"):
            raise ValueError(f"hand_side must be 'left' or 'right', got {hand_side}")
        _check_sections(config)
        self.optimizer = BaseOptimizer.from_config(_with_side(config, self.hand_side))
        retarget_cfg = config["retarget"] if "retarget" in config else {}
        lp_alpha = retarget_cfg.get("lp_alpha", 0.2)
        self.lp_filter = LPFilter(lp_alpha)
        if "handmark_rotation_by_hand" in retarget_cfg:
            by_hand = retarget_cfg["handmark_rotation_by_hand"]
            if not _is_mapping(by_hand):
                raise ValueError("retarget.handmark_rotation_by_hand must be a mapping of 'left' and 'right' to "
                                 f"rotations, got {_files.quoted(by_hand)}")
            self.rotation_xyz = by_hand[self.hand_side]
            _check_rotation(self.rotation_xyz, f"retarget.handmark_rotation_by_hand.{self.hand_side}")
        else:
            self.rotation_xyz = retarget_cfg.get("handmark_rotation", {})
            _check_rotation(self.rotation_xyz, "retarget.handmark_rotation")
        wrist_offset_cm = retarget_cfg.get("wrist_offset_cm", [0.0, 0.0, 0.0])
        thumb_offset_cm = retarget_cfg.get("thumb_offset_cm", [0.0, 0.0, 0.0])
        self.wrist_offset_m = _metres(wrist_offset_cm)
        self.thumb_offset_m = _metres(thumb_offset_cm)
        if self.wrist_offset_m.shape != (3,) or self.thumb_offset_m.shape != (3,):
            raise ValueError("retarget.wrist_offset_cm and retarget.thumb_offset_cm must be length-3 vectors")
        if not (np.all(np.isfinite(self.wrist_offset_m)) and np.all(np.isfinite(self.thumb_offset_m))):
            raise ValueError("retarget.wrist_offset_cm and retarget.thumb_offset_cm must be finite")
        for name, offset in (("wrist_offset_cm", wrist_offset_cm), ("thumb_offset_cm", thumb_offset_cm)):
            for v in offset:
                _settings.in_range(v, f"retarget.{name}", _settings.OFFSET_CM_RANGE)
        self._has_offset = bool(np.any(self.wrist_offset_m) or np.any(self.thumb_offset_m))

    @classmethod
    def from_yaml(cls, yaml_path: str, hand_side: str = "right") -> Retargeter:
        try:
            yaml_path = Path(yaml_path).resolve()
        except (OSError, RuntimeError) as e:
            # A symbolic link loop is reported with the whole path.
            raise _files.cut_error(e) from None
        # Read as open(yaml_path, "r") reads, from a regular file of a bounded size only.
        data = _files.read_regular_file(yaml_path, _files.MAX_CONFIG_BYTES)
        config = _files.load_yaml(_io.TextIOWrapper(_io.BytesIO(data)), yaml_path)
        if not isinstance(config, dict):
            raise ValueError(f"{_files.shown_path(yaml_path)}: a retargeting configuration must be a mapping of "
                             f"sections, got {'an empty document' if config is None else _kind(config)}")
        config["__yaml_dir"] = str(yaml_path.parent)
        return cls(config, hand_side)

    @classmethod
    def from_config(cls, config: dict, hand_side: str = "right") -> Retargeter:
        return cls(config, hand_side)

    def retarget(self, raw_keypoints: np.ndarray, apply_filter: bool = True) -> np.ndarray:
        with _lock_of(self):
            handmark_kp = apply_handmark_transformations(raw_keypoints, self.hand_side)
            if self.rotation_xyz:
                handmark_kp = self._apply_rotation(handmark_kp)
            if self._has_offset:
                handmark_kp = self._apply_offset(handmark_kp)
            qpos = self.optimizer.solve(handmark_kp)
            if apply_filter:
                qpos = self.lp_filter.next(qpos)
            return qpos

    def retarget_verbose(self, raw_keypoints: np.ndarray, apply_filter: bool = True) -> Tuple[np.ndarray, dict]:
        with _lock_of(self):
            handmark_kp = apply_handmark_transformations(raw_keypoints, self.hand_side)
            if self.rotation_xyz:
                handmark_kp = self._apply_rotation(handmark_kp)
            if self._has_offset:
                handmark_kp = self._apply_offset(handmark_kp)
            qpos = self.optimizer.solve(handmark_kp)
            if apply_filter:
                filtered_qpos = self.lp_filter.next(qpos)
            else:
                filtered_qpos = qpos
            verbose_dict = {
                "handmark_kp": handmark_kp.copy(),
                "qpos_unfiltered": qpos.copy(),
                "qpos": filtered_qpos.copy(),
            }
            verbose_dict["cost"] = self.optimizer.compute_cost(qpos, handmark_kp)
            try:
                self.optimizer._compute_pinch_alpha
                has_pinch_alpha = True
            except Exception:
                has_pinch_alpha = False
            if has_pinch_alpha:
                verbose_dict["pinch_alphas"] = self.optimizer._compute_pinch_alpha(handmark_kp)
            return filtered_qpos, verbose_dict

    def _apply_offset(self, handmark_kp: np.ndarray) -> np.ndarray:
        handmark_kp[5:21] = handmark_kp[5:21] + self.wrist_offset_m
        handmark_kp[1:5] = handmark_kp[1:5] + self.thumb_offset_m
        return handmark_kp

    def _apply_rotation(self, keypoints: np.ndarray) -> np.ndarray:
        from scipy.spatial.transform import Rotation

        x_deg = self.rotation_xyz.get("x", 0.0)
        y_deg = self.rotation_xyz.get("y", 0.0)
        z_deg = self.rotation_xyz.get("z", 0.0)
        if x_deg == 0 and y_deg == 0 and z_deg == 0:
            return keypoints
        # Same matrix as Rotation.from_euler("xyz", [x, y, z], degrees=True).as_matrix(),
        # without SciPy's per-call overhead.
        return keypoints @ _extrinsic_xyz_matrix(x_deg, y_deg, z_deg).T

    def reset_filter(self):
        with _lock_of(self):
            self.lp_filter.reset()

    def reset(self):
        with _lock_of(self):
            self.lp_filter.reset()
            self.optimizer.last_qpos = None

    @property
    def num_joints(self) -> int:
        return self.optimizer.num_joints


__all__ = ["Retargeter"]
