"""Timings of the Python write side (run by scripts/bench.d/write_side.sh) against the simulator:
callback delivery latency of four callback subscriptions on 1 kHz IMU streams competing for the
interpreter lock, the interval jitter of Publisher.send of a JointCommandFrame at 1 kHz, and the
rate of send_async.

Targets: callback latency p99 under 2 ms with no lag; send jitter p99 under 200 us; at least
20 000 send_async per second."""
import asyncio
import json
import pathlib
import statistics
import subprocess
import sys
import time

SIM = pathlib.Path(__file__).resolve().parents[2] / "tests" / "sim"


def start_sim(*args):
    p = subprocess.Popen([sys.executable, "-m", "kova_sim", "--no-serial", *args], cwd=SIM,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return p, json.loads(p.stdout.readline())


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def callbacks(m, ConnectOptions):
    proc, info = start_sim("--profile", "hand2", "--rate", "imu=1000")
    hand = m.connect(address=f"127.0.0.1:{info['udp_port']}", device_name="hand",
                     options=ConnectOptions(enable_bridge=False))
    lat = []
    subs = []
    for _ in range(4):
        def cb(v, out=lat):
            out.append(time.time() * 1e6 - v.header.timestamp_us)
        subs.append(hand.imu().subscribe_with_callback(cb))
    time.sleep(0.5)
    lat.clear()
    counts = [s.received_count for s in subs]
    t0 = time.monotonic()
    time.sleep(3.0)
    span = time.monotonic() - t0
    got = [s.received_count - c for s, c in zip(subs, counts)]
    for s in subs:
        s.close()
    hand.disconnect()
    proc.stdin.close()
    proc.wait(10)
    samples = list(lat)
    print(f"callback latency (4 subscriptions, 1 kHz each): p50 {pct(samples, 0.5) / 1000:.3f} ms, "
          f"p99 {pct(samples, 0.99) / 1000:.3f} ms (target p99 < 2 ms)")
    print(f"callback rate per subscription: {[round(g / span) for g in got]} /s (1000 expected, no lag)")


def send_jitter(dev):
    value = dev.get("m/JointCommandFrame")
    pub = dev.publish("m/JointCommandFrame")
    period = 0.001
    stamps = []
    nxt = time.perf_counter()
    for _ in range(3000):
        nxt += period
        while time.perf_counter() < nxt:
            pass
        pub.send(value)
        stamps.append(time.perf_counter())
    jitter = [abs((b - a) - period) * 1e6 for a, b in zip(stamps[500:], stamps[501:])]
    print(f"Publisher.send JointCommandFrame at 1 kHz: interval jitter p50 {pct(jitter, 0.5):.1f} us, "
          f"p99 {pct(jitter, 0.99):.1f} us (target p99 < 200 us)")
    pub.close()


def send_async_rate(dev):
    pub = dev.publish("p/u32")

    async def run(n):
        t = time.perf_counter()
        await asyncio.gather(*[pub.send_async(i) for i in range(n)])
        return n / (time.perf_counter() - t)

    asyncio.run(run(2000))
    rate = asyncio.run(run(20000))
    print(f"send_async u32: {rate:,.0f} per second (target >= 20 000)")
    pub.close()


def main():
    from kova_sdk import ConnectOptions, SdkManager

    m = SdkManager.instance()
    callbacks(m, ConnectOptions)
    proc, info = start_sim("--profile", "writes")
    dev = m.connect(address=f"127.0.0.1:{info['udp_port']}", device_name="writes",
                    options=ConnectOptions(enable_bridge=False))
    send_jitter(dev)
    send_async_rate(dev)
    dev.disconnect()
    proc.stdin.close()
    proc.wait(10)


if __name__ == "__main__":
    main()
