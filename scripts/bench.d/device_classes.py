"""Timings of the Python device classes (run by scripts/bench.d/device_classes.sh):
RetargetSession.step against the package's Retargeter.retarget on the same landmarks (the session's
own overhead), the second-generation hand's whole-hand action against the simulated hand, and its
joint command stream paced at 1 kHz, and the first-generation hand's realtime controller on the
device library's simulated USB bus (needs the test-only bus module of the package build tree).

Targets: step overhead over retarget under 30 us; joint command send interval jitter p99 under 200 us;
RealtimeController.set_target_position plus get_actual_position under 10 us."""
import json
import pathlib
import subprocess
import sys
import timeit

import numpy as np

SIM = pathlib.Path(__file__).resolve().parents[2] / "tests" / "sim"


def per_call_us(fn, n):
    return min(timeit.repeat(fn, number=n, repeat=5)) / n * 1e6


def retarget_overhead():
    import kova_sdk._retargeting as pkg
    from kova_sdk import Handedness, HandModel, RetargetSession

    kp = np.random.default_rng(1).normal(size=(21, 3)) * 0.03
    kp[0] = 0
    session = RetargetSession.for_hand(HandModel.VedoZuvi2, Handedness.Right)
    plain = pkg.Retargeter.from_yaml(pkg.__path__[0] + "/configs/topo/topo_kova_hand_2.yaml", hand_side="right")
    n = 200
    for _ in range(20):  # past the first frames' warm start
        session.step(kp)
        plain.retarget(kp)
    step_us = per_call_us(lambda: session.step(kp), n)
    plain_us = per_call_us(lambda: plain.retarget(kp), n)
    print(f"RetargetSession.step            {step_us:9.1f} us")
    print(f"Retargeter.retarget             {plain_us:9.1f} us")
    print(f"step overhead                   {step_us - plain_us:9.1f} us  (target < 30 us)")


def hand2_actions():
    from kova_sdk import ConnectOptions, SdkManager

    p = subprocess.Popen([sys.executable, "-m", "kova_sim", "--profile", "hand2", "--no-serial"], cwd=SIM,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(p.stdout.readline())
        h = SdkManager.instance().connect(address=f"127.0.0.1:{info['udp_port']}", device_name="bench",
                                          options=ConnectOptions(enable_bridge=False))
        print(f"VedoZuvi2.enable() (loopback)   {per_call_us(h.enable, 50):9.1f} us")
        one = [0] * 19 + [1]
        print(f"VedoZuvi2.set_origin(mask of 1) {per_call_us(lambda: h.set_origin(one), 50):9.1f} us")
        print(f"VedoZuvi2.describe_error        {per_call_us(lambda: h.describe_error(0x2102), 20000):9.2f} us")
        joint_command_at_1khz(h)
        h.disconnect()
    finally:
        p.stdin.close()
        p.wait(10)


def joint_command_at_1khz(h, frames=2000):
    """Sends paced by a busy-wait on 1 ms ticks; the jitter is each interval's distance from 1 ms."""
    import time

    from kova_sdk import JointCommand

    pub = h.joint_command().publish()
    joints = [JointCommand(0.1, 0.0, 0.0) for _ in range(20)]
    send_us, stamps = [], []
    t0 = time.perf_counter_ns()
    for k in range(frames):
        tick = t0 + k * 1_000_000
        while time.perf_counter_ns() < tick:
            pass
        a = time.perf_counter_ns()
        pub.send(joints)
        stamps.append(a)
        send_us.append((time.perf_counter_ns() - a) / 1e3)
    pub.close()
    jitter = sorted(abs((b - a) / 1e3 - 1000.0) for a, b in zip(stamps, stamps[1:]))
    send_us.sort()
    p99 = jitter[int(len(jitter) * 0.99)]
    print(f"JointCommandPublisher.send      {send_us[len(send_us) // 2]:9.1f} us median, "
          f"{send_us[int(len(send_us) * 0.99)]:.1f} us p99")
    print(f"1 kHz send interval jitter p99  {p99:9.1f} us  (target < 200 us)")


def hand1_controller():
    import importlib.machinery
    import importlib.util
    import sysconfig

    import kova_sdk._kova_sdk
    from kova_sdk import ConnectOptions, LowPass, SdkManager, VedoZuvi

    root = pathlib.Path(__file__).resolve().parents[2]
    found = sorted(root.glob(f"build/py-*/sdk-python/_kova_bus_sim{sysconfig.get_config_var('EXT_SUFFIX')}"))
    if not found:
        print("RealtimeController               skipped (no _kova_bus_sim: run scripts/build)")
        return
    loader = importlib.machinery.ExtensionFileLoader("_kova_bus_sim", str(found[-1]))
    bus = importlib.util.module_from_spec(importlib.util.spec_from_file_location("_kova_bus_sim", found[-1],
                                                                                 loader=loader))
    loader.exec_module(bus)
    bus.route_usb_scan(kova_sdk._kova_sdk.__file__)
    bus.reset()
    bus.add_hand()
    d = SdkManager.instance().connect(address="usb:0483:2000:KH-SIM-0001", device_name="bench1",
                                      options=ConnectOptions(enable_bridge=False))
    h = d if isinstance(d, VedoZuvi) else VedoZuvi(d)
    targets = [0.1] * 20
    with h.realtime_controller(LowPass(5.0)) as ctrl:
        def pair():
            ctrl.set_target_position(targets)
            ctrl.get_actual_position()
        us = per_call_us(pair, 20000)
    print(f"set_target_position + get_actual_position {us:7.2f} us  (target < 10 us)")
    h.disconnect()


if __name__ == "__main__":
    retarget_overhead()
    hand2_actions()
    hand1_controller()
