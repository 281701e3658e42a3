"""Optimiser base of the retargeting optimisers: robot model, NLopt object, link name groups,
target builders, warm start, and the helpers they share (Huber loss, timing, low-pass filter)."""
import decimal
import importlib
import math
import numbers
import string
import time
from pathlib import Path

import nlopt
import numpy as np

from ..files import quoted
from ..robot import RobotWrapper
from .objective import Objective

M_TO_CM = 100.0

FINGERS = ("thumb", "index", "middle", "ring", "pinky")

# Optimiser type name -> (module of this package, class). Only these can be built: a
# configuration file picks a name, never a module.
OPTIMIZERS = {
    "ChainFit": ("chain_fit", "ChainFit"),
    "AdaptiveOptimizerAnalytical": ("adaptive_fit", "AdaptiveOptimizerAnalytical"),
}

DEFAULT_LINK_NAMING = {
    "origin": "base_link",
    "link1": "{finger}_link1",
    "link2": "{finger}_link2",
    "pip": "{finger}_link3",
    "dip": "{finger}_link4",
    "tip": "{finger}_tip",
}


# NLopt's own failures: the Python exceptions its binding maps result codes to, and the SWIG
# classes that carry C++ exceptions out of it (neither RuntimeError subclasses nor ever with a
# useful message: a run on keypoints scaled by 1e100 ends in an empty nlopt.runtime_error).
NLOPT_SWIG_FAILURES = tuple(c for c in (getattr(nlopt, "exception", None),) if isinstance(c, type))
NLOPT_FAILURES = (RuntimeError, nlopt.RoundoffLimited, nlopt.ForcedStop, MemoryError) + NLOPT_SWIG_FAILURES


def run_nlopt(opt, objective, start):
    """opt.optimize(start) minimising objective(x, grad). An interrupt raised in the objective (a
    Ctrl-C) ends the run as itself, not as the NLopt failure it becomes inside NLopt."""
    wrapped = Objective(objective)
    opt.set_min_objective(wrapped)
    try:
        return opt.optimize(start)
    finally:
        if wrapped.interrupt is not None:
            raise wrapped.interrupt from None


def nlopt_failure_text(exc):
    """The failure's message, or its class name when it carries none."""
    text = str(exc)
    if text:
        return text
    cls = type(exc)
    name = f"nlopt.{cls.__name__}" if cls.__module__.split(".")[0] == "nlopt" else cls.__name__
    return f"{name} with no message"


def checked_keypoints(keypoints, shape):
    """The keypoints as float64, refused with ValueError when missing, misshapen or not finite."""
    if keypoints is None:
        raise ValueError("handmark_keypoints are missing (got None)")
    kp = np.asarray(keypoints, dtype=np.float64)
    if kp.shape != shape:
        raise ValueError(f"Expected shape {shape}, got {kp.shape}")
    if not np.all(np.isfinite(kp)):
        raise ValueError("handmark_keypoints contains NaN or Inf")
    return kp


def _number(value, parse):
    # Numbers and numeric text (YAML reads 1e-6 without a point as text); never bool or None. As
    # a float, an integer beyond floats is infinite (float() of it raises).
    if isinstance(value, bool):
        return None
    if isinstance(value, str):
        try:
            value = parse(value)
        except ValueError:
            return None
    if not isinstance(value, numbers.Real):
        return None
    if parse is float:
        try:
            return float(value)
        except OverflowError:
            return math.inf if value > 0 else -math.inf
    return value


def _whole_text(text):
    # Numeric text in any spelling ("200", "2e2", "200.0"), as a float reads it too; a magnitude
    # beyond any count stays a float, never a huge int.
    try:
        return int(text)
    except ValueError:
        pass
    try:
        d = decimal.Decimal(text)
    except decimal.InvalidOperation:
        return None
    if not d.is_finite():
        return None
    if d.adjusted() > 30:
        return float(d)
    return int(d) if d == d.to_integral_value() else float(d)


def _whole(value):
    # A whole number (an integer, or a float or numeric text without a fraction), else None.
    v = _whole_text(value) if isinstance(value, str) else _number(value, int)
    if isinstance(v, numbers.Integral):
        return int(v)
    if v is None or not math.isfinite(v) or v != int(v):
        return None
    return int(v)


# NLopt takes an evaluation budget as a C int.
MAX_EVALUATIONS = 2**31 - 1


def evaluation_budget(value, name):
    """A whole number of evaluations of at least 1 (NLopt reads 0 or less as no limit at all), and
    one NLopt can take: beyond a C int every solve failed."""
    v = _whole(value)
    if v is None or v < 1:
        raise ValueError(f"{name} must be a whole number of evaluations of at least 1, got {quoted(value)}")
    if v > MAX_EVALUATIONS:
        raise ValueError(f"{name} must be a whole number of evaluations of at most {MAX_EVALUATIONS}, "
                         f"got {quoted(value)}")
    return v


def whole_number(value, name):
    """A whole-number setting (a count): 2.5 or a text that is not a number would be cut or fail later."""
    v = _whole(value)
    if v is None:
        raise ValueError(f"{name} must be a whole number, got {quoted(value)}")
    return v


def real(value, name):
    """A real setting: a number, or a text that is one, as a float."""
    v = _number(value, float)
    if v is None:
        raise ValueError(f"{name} must be a number, got {quoted(value)}")
    return v


def tolerance(value, name):
    """A real tolerance, checked at load rather than at the first frame's NLopt call."""
    v = real(value, name)
    if math.isnan(v):
        raise ValueError(f"{name} must be a number, got {quoted(value)}")
    return v


def finite(value, name):
    """A finite real setting (a weight, a scale, a distance), checked at load: a NaN or infinity
    would make every frame's solve fail or end on a constant."""
    v = _number(value, float)
    if v is None or not math.isfinite(v):
        raise ValueError(f"{name} must be a finite number, got {quoted(value)}")
    return v


def flag(value, name):
    """A yes/no setting, kept as given: true or false only. Any other value would be read by its
    truth, and the text "false" is true."""
    if isinstance(value, (bool, np.bool_)):
        return value
    raise ValueError(f"{name} must be true or false, got {quoted(value)}")


def is_sequence(value):
    """What a list-shaped setting may be: a list, a tuple or a one-dimensional array (not a text,
    whose characters would be taken as its items, nor a mapping or a set)."""
    return isinstance(value, (list, tuple)) or (isinstance(value, np.ndarray) and value.ndim == 1)


# Ranges of the real settings. Far beyond them a finite value still overflows the objective and
# every frame's solve fails, or ends on a constant; within them the optimisers converge.
WEIGHT_RANGE = (-1e4, 1e4, "[-10000, 10000]")      # weights and lambdas (a negative one still solves)
DELTA_RANGE = (0.0, 1e4, "(0, 10000]")             # Huber widths
SCALING_RANGE = (0.0, 100.0, "(0, 100]")           # target scalings
OFFSET_CM_RANGE = (-100.0, 100.0, "[-100, 100]")   # keypoint offsets: within a metre


def in_range(value, name, bounds):
    """A finite setting within bounds (low, high, text); low is excluded when it is 0 (a width or
    scale of 0 is meaningless), included otherwise."""
    v = finite(value, name)
    low, high, text = bounds
    if not ((low < v if low == 0.0 else low <= v) and v <= high):
        raise ValueError(f"{name} must be a number in {text}, got {quoted(value)}")
    return v


def is_mapping(value):
    """What a configuration or one of its sections must offer: membership tests, item reading and
    get (a dict, a UserDict, a configuration framework's own mapping)."""
    kind = type(value)
    return hasattr(kind, "__contains__") and hasattr(kind, "__getitem__") and callable(getattr(value, "get", None))


def settings_mapping(value, name):
    """A setting that holds named settings (per finger, per role): a mapping, refused clearly
    otherwise (a list or text here used to fail on indexing, or was read as pairs)."""
    if not is_mapping(value):
        raise ValueError(f"{name} must be a mapping, got {quoted(value)}")
    return value


def finger_names(value):
    """optimizer.fingers: a list of names, at most one per finger of the hand landmarks."""
    if not is_sequence(value) or not all(isinstance(f, str) for f in value):
        raise ValueError(f"optimizer.fingers must be a list of finger names, got {quoted(value)}")
    if len(value) > len(FINGERS):
        raise ValueError(f"optimizer.fingers must name at most {len(FINGERS)} fingers, got {len(value)} names")
    return [str(f) for f in value]


class SettingOverlay:
    """A mapping read through to `base`, but for `key`, which reads as `value`: how a setting
    reaches the optimiser through a configuration that takes no item assignment."""

    __slots__ = ("_base", "_key", "_value")

    def __init__(self, base, key, value):
        self._base, self._key, self._value = base, key, value

    def __contains__(self, key):
        return key == self._key or key in self._base

    def __getitem__(self, key):
        return self._value if key == self._key else self._base[key]

    def get(self, key, default=None):
        return self._value if key == self._key else self._base.get(key, default)


def huber_loss_np(distances, delta):
    """Huber loss of each distance: quadratic up to delta, linear beyond."""
    d = np.abs(distances)
    return np.where(d <= delta, 0.5 * d * d, delta * (d - 0.5 * delta))


def huber_loss_grad_np(distances, delta):
    """Derivative of huber_loss_np with respect to each distance."""
    distances = np.asarray(distances, dtype=np.float64)
    return np.where(np.abs(distances) <= delta, distances, delta * np.sign(distances))


class LPFilter:
    """First-order low-pass filter of joint vectors: y = alpha * x + (1 - alpha) * y_prev.
    The first sample after construction or reset passes through unchanged. With 0 < alpha <= 1
    every output lies between the inputs so far: within the joint limits when they do."""

    def __init__(self, alpha):
        a = _number(alpha, float)
        if a is None or not 0.0 < a <= 1.0:
            raise ValueError(f"lp_alpha must be a number in (0, 1], got {quoted(alpha)}")
        self.alpha = float(a)
        self.y = None

    def next(self, x):
        x = np.array(x, dtype=np.float64)
        if self.y is None:
            self.y = x
        else:
            self.y = self.alpha * x + (1.0 - self.alpha) * self.y
        return self.y.copy()

    def reset(self):
        self.y = None


class TimingStats:
    """Running per-frame timing sums in milliseconds."""

    _FIELDS = ("preprocess_ms", "nlopt_ms", "total_ms", "fk_ms", "jacobian_ms", "gradient_ms")
    # Objective values kept for inspection: the most recent ones only, so a long session
    # (tens of evaluations per frame at 1 kHz) does not grow without bound.
    MAX_ITER_LOSSES = 10000

    def __init__(self):
        self.reset()

    def reset(self):
        for name in self._FIELDS:
            setattr(self, name, 0.0)
        self.call_count = 0
        self.frame_count = 0
        self.evaluations = 0
        self.iter_losses = []
        self.stage_failures = {}
        self._frame_start = None

    def start_frame(self):
        self._frame_start = time.perf_counter()

    def end_frame(self, evaluations):
        self.frame_count += 1
        self.evaluations += int(evaluations)

    def record_iter_loss(self, loss):
        self.iter_losses.append(float(loss))
        if len(self.iter_losses) > self.MAX_ITER_LOSSES:
            del self.iter_losses[: len(self.iter_losses) - self.MAX_ITER_LOSSES // 2]

    def record_stage_failure(self, stage_name):
        """Counts a stage whose NLopt run failed and fell back to its start vector."""
        self.stage_failures[stage_name] = self.stage_failures.get(stage_name, 0) + 1

    def summary(self):
        frames = max(self.frame_count, 1)
        out = {name: getattr(self, name) / frames for name in self._FIELDS}
        out["frames"] = self.frame_count
        out["evaluations_per_frame"] = self.evaluations / frames
        out["calls"] = self.call_count
        out["stage_failures"] = dict(self.stage_failures)
        return out


def _float32_within(limits):
    """The joint limits (n x 2) moved inwards to the nearest float32 values: the session hands the
    angles on as float32, and an angle clipped to a limit such as 1.2 would otherwise round past it.
    A range too narrow to hold a float32 keeps its nearest one."""
    limits = np.asarray(limits, dtype=np.float64)
    with np.errstate(over="ignore"):
        lo = limits[:, 0].astype(np.float32)
        hi = limits[:, 1].astype(np.float32)
    lo = np.where(lo < limits[:, 0], np.nextafter(lo, np.float32(np.inf)), lo)
    hi = np.where(hi > limits[:, 1], np.nextafter(hi, np.float32(-np.inf)), hi)
    narrow = lo > hi
    lo[narrow] = hi[narrow] = limits[narrow, 0].astype(np.float32)
    return np.stack([lo, hi], axis=1).astype(np.float64)


def _link_names(naming, role, fingers):
    """The link names of one role, one per finger: its template with "{finger}" standing for the
    finger's name. Nothing else may be formatted: a field such as {finger:>999999999} would make one
    short setting a gigabyte of name."""
    template = naming[role]
    fields = list(string.Formatter().parse(template)) if isinstance(template, str) else None
    if fields is None or any(f is not None and (f != "finger" or spec or conv) for _, f, spec, conv in fields):
        raise ValueError(f"optimizer.link_naming.{role} must be a link name in which {{finger}} stands for the "
                         f"finger's name, got {quoted(template)}")
    return [template.format(finger=f) for f in fingers]


def _resolve_path(path, config):
    p = Path(path)
    if not p.is_absolute():
        base = config.get("__yaml_dir")
        p = (Path(base) if base else Path.cwd()) / p
    return p


class BaseOptimizer:
    """Shared state and helpers of the retargeting optimisers.

    Configuration, section "optimizer": "type" (a name of OPTIMIZERS), "hand_side",
    "urdf" or "urdf_by_hand" (paths relative to the YAML file), "link_naming" (role ->
    link name template with "{finger}"), "fingers". Section "retarget": "huber_delta" (cm),
    "norm_delta", "max_iter", "ftol_abs".
    """

    MP_TIP_INDICES = np.array([4, 8, 12, 16, 20])

    @classmethod
    def from_config(cls, config):
        section = config.get("optimizer", {})
        name = section.get("type", "ChainFit")
        try:
            module_name, class_name = OPTIMIZERS[name]
        except (KeyError, TypeError):
            raise ValueError(f"unknown optimizer type {quoted(name)}; known types: {', '.join(OPTIMIZERS)}") from None
        module = importlib.import_module(f"{__package__}.{module_name}")
        return getattr(module, class_name)(config)

    def __init__(self, config):
        section = config.get("optimizer", {})
        retarget = config.get("retarget", {})
        self.hand_side = str(section.get("hand_side", "right")).lower()
        if "urdf_by_hand" in section:
            urdf = settings_mapping(section["urdf_by_hand"], "optimizer.urdf_by_hand")[self.hand_side]
        elif "urdf" in section:
            urdf = section["urdf"]
        else:
            raise ValueError("optimizer.urdf or optimizer.urdf_by_hand is required")
        self.robot = RobotWrapper(_resolve_path(urdf, config))
        self.num_joints = self.robot.dof

        naming = dict(DEFAULT_LINK_NAMING)
        given = section.get("link_naming")
        if given is not None:
            given = settings_mapping(given, "optimizer.link_naming")
            naming.update({role: given[role] for role in DEFAULT_LINK_NAMING if role in given})
        fingers = finger_names(section.get("fingers", FINGERS))
        if not isinstance(naming["origin"], str):
            raise ValueError(f"optimizer.link_naming.origin must be a link name, got {quoted(naming['origin'])}")
        self.origin_link_name = naming["origin"]
        self.task_link_names = _link_names(naming, "tip", fingers)
        self.link1_names = _link_names(naming, "link1", fingers)
        self.link2_names = _link_names(naming, "link2", fingers)
        self.link3_names = _link_names(naming, "pip", fingers)
        self.link4_names = _link_names(naming, "dip", fingers)

        # Positions within [origin] + task + link3 + link4 + link1, repeats removed.
        computed = []
        for name in [self.origin_link_name] + self.task_link_names + self.link3_names + self.link4_names + self.link1_names:
            if name not in computed:
                computed.append(name)
        self.origin_indices = [computed.index(self.origin_link_name)] * len(fingers)
        self.task_indices = [computed.index(n) for n in self.task_link_names]
        self.link3_indices = [computed.index(n) for n in self.link3_names]
        self.link4_indices = [computed.index(n) for n in self.link4_names]

        self.huber_delta = in_range(retarget.get("huber_delta", 2.0), "huber_delta", DELTA_RANGE)
        self.norm_delta = finite(retarget.get("norm_delta", 4e-3), "norm_delta")

        # Bounded L-BFGS: on these 20-joint problems it reaches the same minima as SLSQP with
        # fewer evaluations, and SLSQP's own step costs more than one whole evaluation of ours.
        self.opt = nlopt.opt(nlopt.LD_LBFGS, self.num_joints)
        lower, upper = self.robot.joint_limits[:, 0], self.robot.joint_limits[:, 1]
        self.output_limits = _float32_within(self.robot.joint_limits)
        self.opt.set_lower_bounds(lower.tolist())
        self.opt.set_upper_bounds(upper.tolist())
        self.opt.set_ftol_abs(tolerance(retarget.get("ftol_abs", 1e-6), "ftol_abs"))
        self.opt.set_maxeval(evaluation_budget(retarget.get("max_iter", 100), "max_iter"))
        self.last_qpos = None

    # Warm start ---------------------------------------------------------------------------
    def _neutral_qpos(self):
        lower, upper = self.robot.joint_limits[:, 0], self.robot.joint_limits[:, 1]
        return np.clip(np.zeros(self.num_joints), lower, upper)

    def _get_init_qpos(self, last_qpos):
        """Start of a minimisation, within the joint limits: the given vector, else the last
        solution, else the neutral pose."""
        if last_qpos is None:
            last_qpos = self.last_qpos
        if last_qpos is None:
            return self._neutral_qpos()
        lower, upper = self.robot.joint_limits[:, 0], self.robot.joint_limits[:, 1]
        return np.clip(np.array(last_qpos, dtype=np.float64).reshape(self.num_joints), lower, upper)

    def _get_reg_qpos(self, last_qpos):
        """Reference of the step-smoothness term: the given vector, else the last solution, else None."""
        if last_qpos is None:
            last_qpos = self.last_qpos
        if last_qpos is None:
            return None
        return np.array(last_qpos, dtype=np.float64).reshape(self.num_joints)

    def _run_optimization(self, objective, init_qpos):
        """Minimises objective from init_qpos within the joint limits; keeps the result as warm start."""
        lower, upper = self.robot.joint_limits[:, 0], self.robot.joint_limits[:, 1]
        start = np.clip(np.asarray(init_qpos, dtype=np.float64), lower, upper)
        try:
            qpos = np.asarray(run_nlopt(self.opt, objective, start.tolist()), dtype=np.float64)
        except nlopt.RoundoffLimited:
            qpos = start
        except NLOPT_SWIG_FAILURES as exc:
            raise RuntimeError(f"NLopt optimisation failed: {nlopt_failure_text(exc)}") from exc
        qpos = self._clip_output(qpos)
        self.last_qpos = qpos.copy()
        return qpos

    def _clip_output(self, qpos):
        """The solution within the joint limits as float32 sees them (see _float32_within)."""
        return np.clip(qpos, self.output_limits[:, 0], self.output_limits[:, 1])

    # Targets (keypoints in metres, hand frame; results in cm) -------------------------------
    def _compute_tip_vectors(self, keypoints, scaling):
        keypoints = np.asarray(keypoints, dtype=np.float64)
        return (keypoints[self.MP_TIP_INDICES] - keypoints[0]) * (M_TO_CM * scaling)

    def _compute_tip_dirs(self, keypoints):
        keypoints = np.asarray(keypoints, dtype=np.float64)
        tips = self.MP_TIP_INDICES
        d = keypoints[tips] - keypoints[tips - 1]
        return d / (np.linalg.norm(d, axis=1, keepdims=True) + 1e-8)

    def _compute_full_hand_vectors(self, keypoints, segment_scaling):
        """Rows 0-4 PIP, 5-9 DIP, 10-14 tip vectors from the wrist, segments scaled per finger."""
        keypoints = np.asarray(keypoints, dtype=np.float64)
        scale = np.asarray(segment_scaling, dtype=np.float64).reshape(5, 3)
        base = np.arange(5) * 4 + 1
        knuckle, pip, dip, tip = (keypoints[base + k] for k in range(4))
        pip_v = (knuckle - keypoints[0]) + scale[:, 0:1] * (pip - knuckle)
        dip_v = pip_v + scale[:, 1:2] * (dip - pip)
        tip_v = dip_v + scale[:, 2:3] * (tip - dip)
        return np.concatenate([pip_v, dip_v, tip_v]) * M_TO_CM
