"""Resident memory of a process that subscribes to a device topic and closes the subscription in a
loop (run by scripts/bench.d/read_side.sh), at the default log level, against the simulated
device, which hands out a new stream id for every subscription.

Target: 6,000 cycles grow resident memory by less than 2 MB."""
import json
import pathlib
import subprocess
import sys
import time

SIM = pathlib.Path(__file__).resolve().parents[2] / "tests" / "sim"
CYCLES = int(sys.argv[1]) if len(sys.argv) > 1 else 6000
WARMUP = 500
SETTLE = 3.0  # s for the posted cancels to be answered


def settled_rss():
    time.sleep(SETTLE)
    return rss_bytes()


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def main():
    from kova_sdk import ConnectOptions, SdkManager

    proc = subprocess.Popen([sys.executable, "-m", "kova_sim", "--no-serial", "--profile", "rows"], cwd=SIM,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(proc.stdout.readline())
    try:
        d = SdkManager.instance().connect(address=f"127.0.0.1:{info['udp_port']}", device_name="mem",
                                          options=ConnectOptions(enable_bridge=False))

        def cycles(n):
            for _ in range(n):
                d.subscribe("imu_stream").close()

        cycles(WARMUP)  # caches, pools and the first page-ins settle
        before = settled_rss()
        cycles(CYCLES)
        grown = settled_rss() - before
        print(f"subscribe/close of a device topic: {grown / CYCLES:.0f} bytes per cycle, "
              f"{grown / 1e6:+.2f} MB over {CYCLES} cycles (target < 2 MB)")
        d.disconnect()
    finally:
        proc.stdin.close()
        proc.wait(10)


if __name__ == "__main__":
    main()
