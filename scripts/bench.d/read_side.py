"""Timings of the Python read side (run by scripts/bench.d/read_side.sh): recv() empty and with one
sample, the recv_async() wake-up, GET through the path API and an accessor, and how long another
Python thread stalls while a GET waits for a device that does not answer.

Targets: empty recv() under 1 us; recv() of an ImuData under 20 us and of a 744-value TactileFrame
under 40 us; recv_async() wake-up p50 under 100 us; accessor creation under 1 us."""
import asyncio
import json
import pathlib
import statistics
import subprocess
import sys
import threading
import time
import timeit

SIM = pathlib.Path(__file__).resolve().parents[2] / "tests" / "sim"


def start_sim(*args):
    p = subprocess.Popen([sys.executable, "-m", "kova_sim", "--no-serial", *args], cwd=SIM,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return p, json.loads(p.stdout.readline())


def per_call_us(fn, n):
    return timeit.timeit(fn, number=n) / n * 1e6


def drain(sub, want, timeout=5.0):
    """Time of recv() for each of `want` samples already queued (us)."""
    time.sleep(0.05)
    out = []
    deadline = time.monotonic() + timeout
    while len(out) < want and time.monotonic() < deadline:
        t = time.perf_counter()
        v = sub.recv()
        dt = time.perf_counter() - t
        if v is None:
            time.sleep(0.02)
            continue
        out.append(dt * 1e6)
    return statistics.median(out) if out else float("nan")


def main():
    from kova_sdk import ConnectOptions, SdkManager

    proc, info = start_sim("--profile", "rows", "--rate", "imu_stream=1000", "--rate", "tactile_stream=1000")
    m = SdkManager.instance()
    d = m.connect(address=f"127.0.0.1:{info['udp_port']}", device_name="rows",
                  options=ConnectOptions(enable_bridge=False))
    empty = d.subscribe("count")
    while empty.recv() is not None:
        pass
    print(f"recv() empty: {per_call_us(empty.recv, 200000):.3f} us (target < 1 us)")
    empty.close()
    for path, target in (("imu_stream", 20), ("tactile_stream", 40)):
        sub = d.subscribe(path)
        print(f"recv() one {sub.dtype}: {drain(sub, 200):.2f} us median (target < {target} us)")
        sub.close()

    # Wake-up: one awaitable pending, a stream of 1 kHz; measure the awaited gap against the
    # sample's own arrival by timing many consecutive awaits (each one resolves right after a sample).
    async def wake_p50():
        sub = d.subscribe("imu_stream")
        gaps = []
        for _ in range(300):
            while sub.recv() is not None:
                pass
            t = time.perf_counter()
            await sub.recv_async()
            gaps.append((time.perf_counter() - t) * 1e6)
        sub.close()
        return statistics.median(gaps)
    print(f"recv_async() await on a 1 kHz stream: p50 {asyncio.run(wake_p50()):.1f} us "
          "(includes waiting up to 1 ms for the next sample; target wake-up p50 < 100 us)")

    print(f"get('u32') through the path API: {per_call_us(lambda: d.get('u32'), 500):.1f} us")
    print(f"get('calibration.hand_model_path') from the parameter store: "
          f"{per_call_us(lambda: d.get('calibration.hand_model_path'), 5000):.2f} us")
    proc.stdin.close()
    proc.wait()

    proc, info = start_sim("--profile", "glove")
    g = m.connect(address=f"127.0.0.1:{info['udp_port']}", device_name="glove",
                  options=ConnectOptions(enable_bridge=False))
    print(f"accessor creation glove.sn(): {per_call_us(g.sn, 200000):.3f} us (target < 1 us)")
    print(f"accessor creation manager.tf(): {per_call_us(m.tf, 200000):.3f} us (target < 1 us)")
    sn = g.sn()
    print(f"accessor get() sn: {per_call_us(sn.get, 500):.1f} us; generic get('serial_number'): "
          f"{per_call_us(lambda: m.get('glove.serial_number'), 500):.1f} us")
    # Stall: stop the simulator, then one GET waits for its time-out while a ticker thread counts.
    proc.send_signal(19)  # SIGSTOP: the device stops answering
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    th = threading.Thread(target=ticker)
    th.start()
    time.sleep(0.05)
    t0 = time.perf_counter()
    try:
        g.sn().get()
    except Exception as e:  # the time-out
        err = type(e).__name__
    else:
        err = "none"
    t1 = time.perf_counter()
    stop.set()
    th.join()
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    print(f"GET time-out took {(t1 - t0) * 1e3:.0f} ms ({err}); longest stall of another thread: "
          f"{max(gaps) * 1e3:.0f} ms")
    proc.send_signal(18)  # SIGCONT
    m.disconnect_all()
    proc.stdin.close()
    proc.wait()


if __name__ == "__main__":
    main()
