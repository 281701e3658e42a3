"""Connect and disconnect times of the SDK manager against the simulator (UDP on 127.0.0.1), with
the process Zenoh session on loopback. Prints percentiles in milliseconds and the targets."""
import pathlib
import statistics
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "manager"))

from manager_support import Tool, free_port, start_sim, zenoh_peer  # noqa: E402

ROUNDS = 40


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p / 100 * len(xs)))]


def main():
    tool_path = sys.argv[1]
    port = free_port()
    hub = zenoh_peer(port, mode="router")
    tool = Tool(tool_path)
    assert tool.call(cmd="process_open", connect=[f"tcp/127.0.0.1:{port}"]) == {"ok": True}
    sim = start_sim("KOVA0000BENCH001")
    addr = f"127.0.0.1:{sim.udp_port}"
    rows = []
    for bridge in (False, True):
        conn, disc = [], []
        for _ in range(ROUNDS):
            r = tool.call(cmd="connect", name="bench", address=addr, timed=True,
                          options={"enable_bridge": bridge, "auto_time_sync_interval_ms": None})
            assert r.get("ok"), r
            conn.append(r["us"] / 1000)
            d = tool.call(cmd="disconnect", name="bench", timed=True)
            assert d.get("ok"), d
            disc.append(d["us"] / 1000)
        rows.append((f"connect by address, bridge {'on ' if bridge else 'off'}", conn, 60 if bridge else 30))
        rows.append((f"disconnect, bridge {'on ' if bridge else 'off'}", disc, 50 if bridge else None))
    print(f"{'sdk manager (ms)':32} {'p50':>8} {'p90':>8} {'max':>8}  target p50")
    for name, xs, target in rows:
        print(f"{name:32} {statistics.median(xs):8.2f} {pct(xs, 90):8.2f} {max(xs):8.2f}  "
              + (f"< {target}" if target else "-"))
    tool.close()
    sim.stop()
    hub.close()


if __name__ == "__main__":
    main()
