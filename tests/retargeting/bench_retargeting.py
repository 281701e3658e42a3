"""Prints per-call times of the retargeting front end and the robot model (not a test).

Run: scripts/bench.d/retargeting.sh, or python tests/retargeting/bench_retargeting.py with the
package importable."""
import pathlib
import sys
import timeit

import numpy as np

import kova_sdk._retargeting as package
from kova_sdk._retargeting import retarget
from kova_sdk._retargeting.handmark import apply_handmark_transformations
from kova_sdk._retargeting.robot import RobotWrapper

ROBOT = pathlib.Path(package.__path__[0]) / "assets" / "robots" / "kova_hand_right.urdf"


def per_call_us(fn, number):
    best = min(timeit.repeat(fn, number=number, repeat=5))
    return best / number * 1e6


class TrivialOptimizer:
    num_joints = 20

    def __init__(self, config):
        self.last_qpos = None
        self.q = np.zeros(20)

    def solve(self, keypoints):
        self.last_qpos = self.q
        return self.q

    def compute_cost(self, qpos, keypoints):
        return 0.0


class Factory:
    @staticmethod
    def from_config(config):
        return TrivialOptimizer(config)


def main():
    rows = []
    rng = np.random.default_rng(0)
    kp = rng.normal(size=(21, 3)) * 0.05

    robot = RobotWrapper(ROBOT)
    names = ["base_link"] + [f"{f}_{s}" for f in ("thumb", "index", "middle", "ring", "pinky")
                             for s in ("link2", "link3", "link4", "tip")]
    idx = [robot.get_link_index(n) for n in names]
    q = rng.uniform(robot.joint_limits[:, 0], robot.joint_limits[:, 1])
    rows.append(("robot FK (compute_forward_kinematics)", per_call_us(lambda: robot.compute_forward_kinematics(q), 20000)))
    rows.append(("robot FK + Jacobians, 21 links (target < 10 us)",
                 per_call_us(lambda: robot.compute_all_jacobians_batch(q, idx), 20000)))
    rows.append(("robot link pose (get_link_pose)", per_call_us(lambda: robot.get_link_pose(idx[4]), 20000)))

    rows.append(("apply_handmark_transformations", per_call_us(lambda: apply_handmark_transformations(kp, "right"), 20000)))

    retarget.BaseOptimizer = Factory
    plain = retarget.Retargeter({})
    rotated = retarget.Retargeter({"retarget": {"handmark_rotation": {"x": 10, "z": -5},
                                                "wrist_offset_cm": [0.5, 0, 0]}})
    rows.append(("Retargeter.retarget, trivial optimiser, filter on", per_call_us(lambda: plain.retarget(kp), 20000)))
    rows.append(("Retargeter.retarget, trivial optimiser, filter off", per_call_us(lambda: plain.retarget(kp, False), 20000)))
    rows.append(("Retargeter.retarget, + rotation and offset", per_call_us(lambda: rotated.retarget(kp), 20000)))
    rows.append(("Retargeter.retarget_verbose, trivial optimiser", per_call_us(lambda: plain.retarget_verbose(kp), 20000)))

    print(f"retargeting benchmarks (Python {sys.version.split()[0]}), best of 5, per call:")
    for name, us in rows:
        print(f"  {name:<62s} {us:8.2f} us")


if __name__ == "__main__":
    main()
