"""Prints ChainFit per-frame timings over a smooth synthetic sequence, and its C++ loss
kernels against their NumPy bodies (not a test).

Run: scripts/bench.d/retargeting.sh, or python tests/retargeting/bench_chain_fit.py with the
package importable."""
import pathlib
import sys
import time
import timeit

import numpy as np
import yaml

import kova_sdk._retargeting as package
from kova_sdk._retargeting.opt.adaptive_fit import AdaptiveOptimizerAnalytical
from kova_sdk._retargeting.opt.base import M_TO_CM
from kova_sdk._retargeting.opt.chain_fit import ChainFit
from kova_sdk._retargeting.opt.topo import losses, thumb

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import topo_oracle as oracle  # noqa: E402

CONFIG = pathlib.Path(package.__path__[0]) / "configs" / "topo" / "topo_kova_hand.yaml"
FRAMES = 1000


def make(**retarget):
    cfg = yaml.safe_load(CONFIG.read_text())
    cfg["__yaml_dir"] = str(CONFIG.parent)
    cfg["optimizer"]["hand_side"] = "right"
    cfg["retarget"].update(retarget)
    return ChainFit(cfg)


def sequence(opt, rng):
    lim = opt.robot.joint_limits
    mid, half = lim.mean(axis=1), 0.4 * (lim[:, 1] - lim[:, 0])
    phase = rng.uniform(0, 2 * np.pi, opt.num_joints)
    t = np.arange(FRAMES)[:, None] / 120.0  # 120 Hz capture
    qs = mid + half * np.sin(2 * np.pi * 0.5 * t + phase)
    frames = []
    for q in qs:
        opt.robot.compute_forward_kinematics(q)
        kp = opt._raw_robot_points_after_fk()
        sigma = rng.uniform(0.002, 0.005) / np.sqrt(3)  # 2-5 mm noise per point
        frames.append(kp + rng.normal(scale=sigma, size=kp.shape))
    return qs, frames


def run(label, opt, frames):
    opt.set_timing_enabled(True)
    opt.reset_timing_stats()
    stats = opt.get_timing_stats()
    times, evals = [], []
    for kp in frames:
        before = stats.evaluations
        t0 = time.perf_counter()
        opt.solve(kp)
        times.append((time.perf_counter() - t0) * 1e3)
        evals.append(stats.evaluations - before)
    later = np.array(times[1:])
    print(f"{label}: first frame {times[0]:.2f} ms ({evals[0]} evals); later frames median "
          f"{np.median(later):.2f} ms, p99 {np.percentile(later, 99):.2f} ms, "
          f"mean evals {np.mean(evals[1:]):.1f}; stage failures {stats.stage_failures or 'none'}")


def kernels(opt, rng):
    q = rng.uniform(*opt.robot.joint_limits.T)
    opt.robot.compute_forward_kinematics(q)
    raw = opt._raw_robot_points_after_fk()
    rjac = opt.robot.compute_all_jacobians_batch(q, opt.topo_link_indices)
    pts, jac = opt._apply_robot_keypoint_backoff(raw, rjac)
    src = raw + rng.normal(scale=0.003, size=raw.shape)
    tg = opt._build_frame_targets(src)
    cfg, n = opt.topo_config, opt.num_joints
    cases = [
        ("direction", lambda: losses.direction_loss_and_grad(pts, jac, tg, cfg, 1.0, n),
         lambda: oracle.direction(pts, jac, tg.valid_direction_edges, tg.source_directions, cfg.edge_eps, 1.0, n)),
        ("laplacian", lambda: losses.laplacian_loss_and_grad(pts, jac, tg, 1.0),
         lambda: oracle.laplacian(pts, jac, tg.laplacian, tg.source_laplacian, tg.lap_row_weights, 1.0)),
        ("backoff", lambda: opt._apply_robot_keypoint_backoff(raw, rjac),
         lambda: oracle.backoff(raw, rjac, opt.topo_parent_indices, cfg.robot_keypoint_backoff_m, cfg.edge_eps)),
        ("thumb relation", lambda: thumb.thumb_rel_loss_and_grad(pts, jac, src, opt.thumb_rel_triples, cfg, n),
         lambda: oracle.thumb_rel(pts, jac, src, opt.thumb_rel_triples, cfg.lambda_thumb_rel, cfg.edge_eps,
                                  cfg.thumb_rel_full_rad, cfg.thumb_rel_off_rad, n)),
    ]
    for name, cpp, ref in cases:
        a = min(timeit.repeat(cpp, number=2000, repeat=3)) / 2000 * 1e6
        b = min(timeit.repeat(ref, number=200, repeat=3)) / 200 * 1e6
        print(f"  {name:15s} C++ {a:7.1f} us   NumPy {b:8.1f} us")


def make_adaptive():
    cfg = yaml.safe_load(CONFIG.read_text())
    cfg["__yaml_dir"] = str(CONFIG.parent)
    cfg["optimizer"].update(hand_side="right", type="AdaptiveOptimizerAnalytical")
    cfg["retarget"] = {}
    return AdaptiveOptimizerAnalytical(cfg)


def adaptive_kernel(opt, rng):
    q = rng.uniform(*opt.robot.joint_limits.T)
    kp = np.zeros((21, 3))
    opt.robot.compute_forward_kinematics(q)
    P = opt.robot.get_link_positions(opt.computed_link_indices) * M_TO_CM
    J = opt.robot.compute_all_jacobians_batch(q, opt.computed_link_indices) * M_TO_CM
    kp = rng.normal(scale=0.05, size=(21, 3))
    args = (opt._compute_tip_vectors(kp, 1.0), opt._compute_tip_dirs(kp),
            opt._compute_full_hand_vectors(kp, opt.segment_scaling), opt._compute_pinch_alpha(kp))
    opt.set_timing_enabled(False)
    a = min(timeit.repeat(lambda: opt._loss_and_grad_analytical(q, *args, None), number=2000, repeat=3)) / 2000 * 1e6
    b = min(timeit.repeat(lambda: oracle.adaptive_hand(
        P, J, opt.origin_indices, opt.task_indices, opt.link3_indices, opt.link4_indices, *args,
        opt.huber_delta, opt.huber_delta_dir, opt.w_pos, opt.w_dir, opt.w_full_hand, False),
        number=200, repeat=3)) / 200 * 1e6
    print(f"  {'adaptive loss':15s} C++ {a:7.1f} us (whole evaluation incl. FK)   NumPy {b:8.1f} us (loss only)")


def main():
    rng = np.random.default_rng(7)
    opt = make()
    _, frames = sequence(opt, rng)
    print(f"ChainFit, {FRAMES} frames at 120 Hz, 2-5 mm noise")
    run("  default settings", opt, frames)
    run("  thumb free + backoff", make(thumb_free=True, lambda_thumb_rel=0.5,
                                       robot_keypoint_backoff_m=0.004), frames)
    print(f"AdaptiveOptimizerAnalytical, same frames")
    run("  default settings", make_adaptive(), frames)
    print("Loss kernels (thumb free + backoff settings):")
    kernels(make(thumb_free=True, lambda_thumb_rel=0.5, thumb_rel_skip_proximal=0,
                 robot_keypoint_backoff_m=0.004), rng)
    adaptive_kernel(make_adaptive(), rng)


if __name__ == "__main__":
    main()
