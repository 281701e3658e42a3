"""Device bridge: a 3 KB device stream at 1 kHz forwarded to a remote Zenoh subscriber on loopback.

Added latency = arrival at the remote Python subscriber minus arrival at a local subscription of
the same device stream in the bridging process (both on the monotonic clock of this machine);
samples are paired by their content (the simulator's sample k starts with k mod 251).
Bridge loss = samples the local subscription saw that the remote one did not; device loss (the
simulated device and its UDP link, not the bridge) = samples sent that the local one did not see."""
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "client_zenoh"))
os.environ.setdefault("KOVA_DEV_BUILD", str(ROOT / "build" / "bench"))

import test_bridge as tb  # noqa: E402

SIZE, RATE, COUNT = 3072, 1000, 5000


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def main():
    b = tb.Bridge()
    try:
        remote = []
        def on_sample(s):
            if len(s.payload) == SIZE:
                remote.append((s.payload.to_bytes()[0], time.monotonic_ns()))
        sub = b.py.declare_subscriber(f"kova/{b.key}/imu", on_sample)
        tb.wait_until(lambda: any(v["active"] for v in b.sim.command(cmd="streams")["streams"].values()), "no stream")
        b.tool.call(cmd="local_sub", path="imu", size=SIZE)
        sid = next(int(k) for k, v in b.sim.command(cmd="streams")["streams"].items() if v["active"])
        time.sleep(0.5)
        b.sim.command(cmd="stream", transport="udp", stream_id=sid, count=COUNT, rate_hz=RATE, size=SIZE,
                      fragmented=True)
        time.sleep(1.0)
        flat = b.tool.call(cmd="local_times")["times"]
        local = list(zip(flat[::2], flat[1::2]))
        sub.undeclare()
        lag = [t for lv, tg, t in b.tool.logs if lv in ("WARN", "ERROR")]
        if lag:
            print("  receiver lag:", lag[:5], f"({len(lag)} lines)")
    finally:
        b.close()
    gaps = [(local[i + 1][1] - local[i][1]) / 1000.0 for i in range(len(local) - 1)]
    lat, j = [], 0
    for k, t in remote:
        while j < len(local) and local[j][0] != k:
            j += 1
        if j == len(local):
            break
        lat.append((t - local[j][1]) / 1000.0)
        j += 1
    print(f"bridge forwarding {SIZE} B at {RATE} Hz: sent {COUNT}, seen by the bridging process {len(local)} "
          f"(device loss {COUNT - len(local)}), remote {len(remote)} (bridge loss {len(local) - len(remote)})")
    if gaps:
        print(f"  device inter-arrival p50 {pct(gaps, 50):.0f} us, p99 {pct(gaps, 99):.0f} us")
    if lat:
        print(f"  added latency p50 {pct(lat, 50):.1f} us  p99 {pct(lat, 99):.1f} us  max {max(lat):.1f} us "
              f"over {len(lat)} paired samples (target p99 < 1000 us, no loss)")

if __name__ == "__main__":
    main()
