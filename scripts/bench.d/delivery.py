"""Samples into Python (run by scripts/bench.d/delivery.sh): CPU per sample of the whole consumer
process and samples delivered, for our recv_async(), callbacks and recv() on the simulated
second-generation hand's joint_states, against anchors measured in the same run, interleaved:
eclipse-zenoh's Python subscriber (FIFO handler and callback) fed by a zenoh publisher on loopback
with the same payload size, and a bare UDP recvfrom loop.

Rates: 1 kHz, 10 kHz and as fast as each producer goes. Three runs; the load is printed with each.
KOVA_BENCH_RUNS sets the number of runs and KOVA_BENCH_RATES the rows (e.g. "1k" or "1k,10k"; the
default "1k,10k,max" is the full run, with the strace check at the end).

Goals: at 1 kHz recv_async <= 1.0x zenoh FIFO and callbacks <= 0.75x zenoh callback (CPU per
sample, medians over the runs); at 10 kHz recv_async delivers every sample; a consumer doing nothing else takes at least
200k/s through recv() and callbacks and 50k/s through recv_async, without a lag drop.

Each consumer runs in a process of its own and prints one JSON line. At the end the callback and
recv_async consumers run once more under strace: their mmap/munmap counts over the whole process
show whether a Python thread state is still made per sample (one 16 KiB pair each).

Our device streams come from kova_stream_peer (built with the benchmarks, -DKOVA_BUILD_BENCH=ON;
$KOVA_STREAM_PEER or $KOVA_DEV_BUILD/kova_stream_peer or build/dev/kova_stream_peer): it stands in
front of the simulated hand, which keeps serving the session, and produces the subscribed stream
itself, evenly paced (at most a millisecond's worth of samples at once) or as fast as it goes.
Without it the Python simulator produces, which bursts when late and tops out far below "max".

The 10 kHz and max rows also read the hand's IMU device stream, which reaches Python without a
host-computed handler: drops on joint_states and not on the IMU stream are lost in the virtual
resource's hand-offs ("joint_states: lagged" in the log), not in the delivery into Python. "max"
streams as fast as the producer goes: drops there include datagrams the consumer's socket had no
room for, which the SDK logs as "datagrams dropped" (counted with the lag reports); "session" is the
CPU of our device session's threads per sample the producer sent in the window (socket reads,
decoding, forwarding, the hand's joint-state handler, fan-out), apart from Python: datagrams the
socket dropped count there too, so it reads low where the socket drops. The "goal rate" rows stream
evenly at the goals' rates (200k/s recv() and callbacks, 50k/s recv_async) and show whether they are
taken without a drop; zenoh's subscribers are fed at 200k/s beside them (their publisher is a Python
process with zenoh's default congestion control, which drops rather than blocks, so a zenoh drop
there may be the publisher's).

After the goal-rate rows, "freezes" shows how long this machine stops a running thread outright:
one process per CPU this benchmark may use spins alone for 2 s reading the clock, and the longest
gaps between two readings are printed, with how many were longer than what a channel of 1,024
samples holds at 200k/s (5.1 ms). A hub task or consumer stopped that long must lose samples,
whatever the SDK does; on a virtual machine whose host takes its CPUs away, such gaps come
from outside the guest (they stay under SCHED_FIFO)."""
import json
import os
import pathlib
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM = ROOT / "tests" / "sim"
MAX_RATE = 1_000_000  # "as fast as the producer goes"
sys.path.insert(0, str(ROOT / "tests" / "read"))
from read_support import simulator  # noqa: E402


def payload_size():
    sys.path.insert(0, str(SIM))
    from kova_sim.profiles import enc_realtime_stream
    return len(enc_realtime_stream(0, 0))


def stream_peer():
    """Path of kova_stream_peer, or None when it is not built."""
    for p in (os.environ.get("KOVA_STREAM_PEER"),
              os.environ.get("KOVA_DEV_BUILD") and os.path.join(os.environ["KOVA_DEV_BUILD"], "kova_stream_peer"),
              str(ROOT / "build" / "dev" / "kova_stream_peer")):
        if p and os.access(p, os.X_OK):
            return p
    return None


# The hand's streams the peer can produce: resource path -> (node, resource id, frame id, sample body
# after the header). The body is sample 0's; the peer numbers and stamps each sample.
def peer_streams():
    sys.path.insert(0, str(SIM))
    from kova_sim.profiles import enc_imu, enc_realtime_stream, p_header
    return {"realtime_stream": (0, 0x12, "hand", enc_realtime_stream(0, 0)[len(p_header(0, 0, "hand")):]),
            "imu": (0, 0x10, "imu", enc_imu(0, 0, "imu")[len(p_header(0, 0, "imu")):])}


def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


SESSION_THREAD = "kova-session"  # the device session's runtime (reads the socket, decodes, fans out)


def session_cpu_s():
    """CPU of this process's device-session threads so far (0 where there are none)."""
    total = 0.0
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/stat") as f:
                st = f.read()
        except OSError:
            continue
        if st[st.index("(") + 1:st.rindex(")")].startswith(SESSION_THREAD):
            fields = st[st.rindex(")") + 2:].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


class Window:
    """Counts samples over a measured window that starts after the first sample (warm-up) and
    tracks gaps in the producer's sequence numbers (drops)."""

    def __init__(self, seconds, warmup=0.3):
        self.seconds, self.warmup = seconds, warmup
        self.n = self.gaps = 0
        self.last = None
        self.start = self.cpu0 = None
        self.first = None
        self.done = threading.Event()

    def add(self, seq):
        now = time.monotonic()
        if self.first is None:
            self.first = now
        if self.start is None:
            if now - self.first < self.warmup:
                self.last = seq
                return
            self.start, self.cpu0, self.session0 = now, cpu_s(), session_cpu_s()
            self.last = seq
            return
        if self.done.is_set():
            return
        if self.last is not None and seq > self.last + 1:
            self.gaps += seq - self.last - 1
        self.last = seq
        self.n += 1
        if now - self.start >= self.seconds:
            self.result = {"n": self.n, "gaps": self.gaps, "wall": now - self.start, "cpu": cpu_s() - self.cpu0,
                           "session_cpu": session_cpu_s() - self.session0}
            self.done.set()


def emit(w):
    out = dict(getattr(w, "result", {"n": w.n, "gaps": w.gaps, "wall": float("nan"), "cpu": float("nan")}))
    print(json.dumps(out), flush=True)


# --- producers ----------------------------------------------------------------------------------

def paced(rate, seconds, send):
    """Calls send(k) at `rate` (a late loop catches up in bursts), or as fast as it goes."""
    start = time.monotonic()
    k = 0
    while time.monotonic() - start < seconds:
        if rate >= MAX_RATE:
            for _ in range(256):
                send(k)
                k += 1
            continue
        due = int((time.monotonic() - start) * rate) + 1
        while k < due:
            send(k)
            k += 1
        time.sleep(max(0.0, start + k / rate - time.monotonic()))


def zenoh_config(endpoint, listen):
    import zenoh
    c = zenoh.Config()
    c.insert_json5("listen/endpoints" if listen else "connect/endpoints", json.dumps([endpoint]))
    if not listen:
        c.insert_json5("listen/endpoints", "[]")
    c.insert_json5("scouting/multicast/enabled", "false")
    return c


def zenoh_pub(endpoint, rate, seconds, size):
    import zenoh
    s = zenoh.open(zenoh_config(endpoint, True))
    pub = s.declare_publisher("bench/joint_states")
    buf = bytearray(size)
    print("ready", flush=True)
    sys.stdin.readline()  # the subscriber is up

    def send(k):
        struct.pack_into("<Q", buf, 0, k)
        pub.put(bytes(buf))
    paced(rate, seconds, send)
    s.close()


def udp_pub(port, rate, seconds, size):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    buf = bytearray(size)

    def send(k):
        struct.pack_into("<Q", buf, 0, k)
        try:
            sock.sendto(buf, ("127.0.0.1", port))
        except OSError:
            pass
    paced(rate, seconds, send)


# --- consumers ----------------------------------------------------------------------------------

def zenoh_sub(endpoint, kind, seconds):
    import zenoh
    w = Window(seconds)
    s = zenoh.open(zenoh_config(endpoint, False))
    seq = lambda sample: struct.unpack_from("<Q", sample.payload.to_bytes())[0]  # noqa: E731
    if kind == "callback":
        sub = s.declare_subscriber("bench/joint_states", lambda sample: w.add(seq(sample)))
        print("ready", flush=True)
        w.done.wait(seconds + 30)
    else:
        sub = s.declare_subscriber("bench/joint_states")  # the default handler: a FIFO
        print("ready", flush=True)
        deadline = time.monotonic() + seconds + 30
        while not w.done.is_set() and time.monotonic() < deadline:
            w.add(seq(sub.recv()))
    emit(w)
    os._exit(0)  # leave without waiting for the session's threads


def udp_sub(seconds):
    w = Window(seconds)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(30)
    print(json.dumps({"port": sock.getsockname()[1]}), flush=True)
    while not w.done.is_set():
        data, _ = sock.recvfrom(2048)
        w.add(struct.unpack_from("<Q", data)[0])
    emit(w)


def ours_sub(address, kind, seconds, source):
    import asyncio
    from kova_sdk import ConnectOptions, SdkManager
    w = Window(seconds)
    d = SdkManager.instance().connect(address=address, device_name="hand",
                                      options=ConnectOptions(enable_bridge=False))
    subscribe = d.joint_states().subscribe if source == "joint_states" else lambda: d.subscribe(source)
    if kind == "callback":
        sub = (d.joint_states() if source == "joint_states" else d.imu()).subscribe_with_callback(
            lambda v: w.add(v.header.seq))
        w.done.wait(seconds + 30)
        sub.close()
    elif kind == "recv_async":
        sub = subscribe()

        async def main():
            deadline = time.monotonic() + seconds + 30
            while not w.done.is_set() and time.monotonic() < deadline:
                w.add((await sub.recv_async()).header.seq)
        asyncio.run(main())
    else:
        sub = subscribe()
        deadline = time.monotonic() + seconds + 30
        while not w.done.is_set() and time.monotonic() < deadline:
            v = sub.recv()
            if v is not None:
                w.add(v.header.seq)
    emit(w)
    os._exit(0)


# --- the driver ---------------------------------------------------------------------------------

def child(*args, **kw):
    return subprocess.Popen([sys.executable, __file__, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, **kw)


def result_of(p, timeout=90):
    """The consumer's figures; with its log captured, "lag_reports" counts its lag warnings."""
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    lines = [l for l in out.splitlines() if l.startswith("{")]
    r = json.loads(lines[-1]) if lines else None
    if r is not None and err is not None:
        r["lag_reports"] = sum("lagged" in l or "datagrams dropped" in l for l in err.splitlines())
    return r


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_zenoh(kind, rate, seconds, size):
    endpoint = f"tcp/127.0.0.1:{free_port()}"
    pub = child("zpub", endpoint, rate, seconds + 40, size)
    pub.stdout.readline()
    sub = child("zsub", endpoint, kind, seconds)
    sub.stdout.readline()
    pub.stdin.write("go\n")
    pub.stdin.flush()
    r = result_of(sub)
    pub.kill()
    pub.wait()
    return r


def run_udp(rate, seconds, size):
    sub = child("usub", seconds)
    port = json.loads(sub.stdout.readline())["port"]
    pub = child("upub", port, rate, seconds + 40, size)
    r = result_of(sub)
    pub.kill()
    pub.wait()
    return r


def run_ours(kind, rate, seconds, source="joint_states"):
    """joint_states: the hand's virtual resource over its 1 kHz device stream; imu: the hand's
    IMU device stream as the device sends it (the virtual resource's hand-offs left out)."""
    stream = "realtime_stream" if source == "joint_states" else source
    peer = stream_peer()
    if peer is None:
        with simulator("hand2", "--rate", f"{stream}={rate}") as sim:
            return result_of(child("ours", sim.address, kind, seconds, source, stderr=subprocess.PIPE))
    node, rid, frame_id, body = peer_streams()[stream]
    # The simulator's own producer of the stream is slowed to a sample every few seconds; the peer
    # keeps those from the host.
    with simulator("hand2", "--rate", f"{stream}=0.2") as sim:
        p = subprocess.Popen([peer, "--device", sim.address, "--node", str(node), "--resource", str(rid),
                              "--frame-id", frame_id, "--body", body.hex(),
                              "--rate", str(0 if rate >= MAX_RATE else rate)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = json.loads(p.stdout.readline())["udp_port"]
            return result_of(child("ours", f"127.0.0.1:{port}", kind, seconds, source, stderr=subprocess.PIPE))
        finally:
            p.stdin.close()
            p.wait(10)


def thread_state_maps(kind):
    """mmap/munmap calls of a 1 kHz consumer over its whole life, under strace (a thread state made
    per sample shows as one 16 KiB pair per sample)."""
    import shutil
    if not shutil.which("strace"):
        return None
    with simulator("hand2", "--rate", "realtime_stream=1000") as sim:
        p = subprocess.run(["strace", "-f", "-c", "-e", "trace=mmap,munmap", sys.executable, __file__, "ours",
                            sim.address, kind, "2", "joint_states"], capture_output=True, text=True, timeout=120)
    r = [json.loads(l) for l in p.stdout.splitlines() if l.startswith("{")]
    calls = {}
    for line in p.stderr.splitlines():
        f = line.split()
        if len(f) >= 5 and f[-1] in ("mmap", "munmap"):
            calls[f[-1]] = int(f[3])
    return (r[0]["n"] if r else 0), calls


CHANNEL_MS = 1024 / 200_000 * 1000  # what a 1,024-sample channel holds at 200k/s


def spin(cpu, seconds):
    """Reads the clock in a tight loop on one CPU and prints the longest gaps (ms)."""
    os.sched_setaffinity(0, {cpu})
    clock = time.perf_counter
    end = clock() + seconds
    last, gaps = clock(), []
    while last < end:
        t = clock()
        if t - last > 0.001:
            gaps.append((t - last) * 1000)
        last = t
    print(json.dumps({"cpu": cpu, "gaps_ms": gaps}), flush=True)


def freezes(seconds=2.0):
    """Each usable CPU spun alone at the same time: (longest gap ms, gaps over CHANNEL_MS, CPUs)."""
    cpus = sorted(os.sched_getaffinity(0))
    ps = [child("spin", c, seconds) for c in cpus]
    gaps = []
    for p in ps:
        out, _ = p.communicate(timeout=seconds + 30)
        for line in out.splitlines():
            if line.startswith("{"):
                gaps += json.loads(line)["gaps_ms"]
    return max(gaps, default=0.0), sum(g > CHANNEL_MS for g in gaps), cpus


def fmt(r):
    if not r or not r.get("n"):
        return "no samples"
    us = r["cpu"] / r["n"] * 1e6
    lag = f" ({r['lag_reports']} lag reports)" if r.get("lag_reports") else ""
    # The session's threads over every sample the producer sent in the window, delivered or not.
    session = (f", session {r['session_cpu'] / (r['n'] + r['gaps']) * 1e6:.1f} us" if r.get("session_cpu") else "")
    return f"{r['n'] / r['wall']:9.0f}/s  {us:7.1f} us CPU/sample{session}  drops {r['gaps']}{lag}"


def per_sample(r):
    return r["cpu"] / r["n"] if r and r.get("n") else float("nan")


def main():
    size = payload_size()
    runs = int(os.environ.get("KOVA_BENCH_RUNS", "3"))
    peer = stream_peer()
    print(f"payload {size} bytes (joint_states); consumer CPU = whole process (getrusage), "
          f"{runs} runs, anchors interleaved; our producer: "
          + (f"kova_stream_peer ({peer})" if peer else "the Python simulator (kova_stream_peer not built)"))
    rates = os.environ.get("KOVA_BENCH_RATES", "1k,10k,max").split(",")
    cases = [
        # (label, rate, seconds)
        c for key, c in (("1k", ("1 kHz", 1000, 3.0)),
                         ("10k", ("10 kHz", 10000, 2.0)),
                         ("max", ("max", MAX_RATE, 2.0))) if key in rates
    ]
    if not cases:
        sys.exit(f"KOVA_BENCH_RATES: none of 1k, 10k, max in {rates}")
    ratios = {"async_1k": [], "cb_1k": []}
    goals = {}
    for run in range(1, runs + 1):
        for label, rate, secs in cases:
            load = open("/proc/loadavg").read().split()[:3]
            print(f"\nrun {run}, {label}, load {' '.join(load)}")
            rs = {}
            order = [("zenoh FIFO", lambda: run_zenoh("fifo", rate, secs, size)),
                     ("ours recv_async", lambda: run_ours("recv_async", rate, secs)),
                     ("zenoh callback", lambda: run_zenoh("callback", rate, secs, size)),
                     ("ours callback", lambda: run_ours("callback", rate, secs)),
                     ("bare UDP recvfrom", lambda: run_udp(rate, secs, size))]
            if rate == MAX_RATE:
                order.append(("ours recv()", lambda: run_ours("recv", rate, secs)))
                if peer:
                    order += [("zenoh FIFO 200k/s", lambda: run_zenoh("fifo", 200_000, secs, size)),
                              ("ours recv() 200k/s", lambda: run_ours("recv", 200_000, secs)),
                              ("zenoh callback 200k/s", lambda: run_zenoh("callback", 200_000, secs, size)),
                              ("ours callback 200k/s", lambda: run_ours("callback", 200_000, secs)),
                              ("ours recv_async 50k/s", lambda: run_ours("recv_async", 50_000, secs))]
            if rate >= 10000:
                order += [("ours recv_async imu", lambda: run_ours("recv_async", rate, secs, "imu")),
                          ("ours callback imu", lambda: run_ours("callback", rate, secs, "imu"))]
            for name, fn in order:
                rs[name] = fn()
                print(f"  {name:20s} {fmt(rs[name])}", flush=True)
            if rate == MAX_RATE:
                longest, over, cpus = freezes()
                print(f"  freezes: a process spinning alone on each of CPUs {','.join(map(str, cpus))} for 2 s "
                      f"was stopped for up to {longest:.1f} ms; {over} stops over {CHANNEL_MS:.1f} ms", flush=True)
                goals.setdefault("freezes", []).append(f"up to {longest:.1f} ms, {over} over {CHANNEL_MS:.1f} ms")
            if rate == 1000:
                a = per_sample(rs["ours recv_async"]) / per_sample(rs["zenoh FIFO"])
                c = per_sample(rs["ours callback"]) / per_sample(rs["zenoh callback"])
                u = per_sample(rs["ours recv_async"]) / per_sample(rs["bare UDP recvfrom"])
                ratios["async_1k"].append(a)
                ratios["cb_1k"].append(c)
                print(f"  ratio recv_async / zenoh FIFO {a:.2f}x (goal <= 1.0), callback / zenoh callback "
                      f"{c:.2f}x (goal <= 0.75), recv_async / bare UDP {u:.1f}x")
            if rate == 10000:
                r = rs["ours recv_async"]
                print(f"  10 kHz recv_async delivered {r and r['n']} with {r and r['gaps']} drops "
                      "(goal: every sample)")
            for name in ("zenoh FIFO 200k/s", "ours recv() 200k/s", "zenoh callback 200k/s", "ours callback 200k/s",
                         "ours recv_async 50k/s"):
                if name in rs:
                    goals.setdefault(name, []).append(fmt(rs[name]))
    for kind in ("callback", "recv_async") if "max" in rates else ():
        got = thread_state_maps(kind)
        if got:
            n, calls = got
            print(f"\n{kind} under strace, 1 kHz: {n} samples in the 2 s window; whole process "
                  f"mmap {calls.get('mmap', 0)}, munmap {calls.get('munmap', 0)} (start-up included)")
    if ratios["async_1k"]:
        print("\n1 kHz ratios over the runs: recv_async/zenoh FIFO "
          + ", ".join(f"{x:.2f}" for x in ratios["async_1k"])
          + f" (median {statistics.median(ratios['async_1k']):.2f}); callback/zenoh callback "
          + ", ".join(f"{x:.2f}" for x in ratios["cb_1k"])
          + f" (median {statistics.median(ratios['cb_1k']):.2f})")
    for name, figs in goals.items():
        print(f"{name} over the runs: " + "; ".join(" ".join(f.split()) for f in figs))
    if not peer:
        print("max rate: the simulated device is a Python process and may be the limit; the figure is what "
              "the consumer took without a drop when drops is 0")


if __name__ == "__main__":
    role = sys.argv[1] if len(sys.argv) > 1 else "main"
    a = sys.argv[2:]
    if role == "zpub":
        zenoh_pub(a[0], int(a[1]), float(a[2]), int(a[3]))
    elif role == "zsub":
        zenoh_sub(a[0], a[1], float(a[2]))
    elif role == "upub":
        udp_pub(int(a[0]), int(a[1]), float(a[2]), int(a[3]))
    elif role == "usub":
        udp_sub(float(a[0]))
    elif role == "spin":
        spin(int(a[0]), float(a[1]))
    elif role == "ours":
        ours_sub(a[0], a[1], float(a[2]), a[3])
    else:
        main()
