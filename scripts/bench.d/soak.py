"""A long mixed session (run by scripts/bench.d/soak.sh): two gloves and two second-generation
hands on the simulator, every topic of each subscribed and drained, a recording of all of them that
rotates to a new file every ROTATE s, one device disconnected and connected again every RECONNECT
s, and one simulator killed and started again every KILL s. Prints, every REPORT s: resident
memory, the C library's heap (in use, free but held, mapped), threads and descriptors.

Target: over a 60 min run, resident memory of the last 30 min grows by no more than 10 MB; the heap
in use says whether a growth is held memory (a leak or a cache) or the allocator's free pages.

    python3 scripts/bench.d/soak.py [minutes]"""
import asyncio
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

SIM = pathlib.Path(__file__).resolve().parents[2] / "tests" / "sim"
MINUTES = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
ROTATE, RECONNECT, KILL, REPORT = 30.0, 45.0, 300.0, float(os.environ.get("SOAK_REPORT_S", 60))
DEVICES = [("glove", "KOVAGLOVEL0000S1", "glove1", ["--side", "left"]),
           ("glove", "KOVAGLOVER0000S2", "glove2", ["--side", "right"]),
           ("hand2", "KOVAHAND20000S03", "hand1", []),
           ("hand2", "KOVAHAND20000S04", "hand2", [])]


class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                "fsmblks", "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2


def sample():
    with open("/proc/self/statm") as f:
        rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    m = libc.mallinfo2()
    return {"rss_mb": rss / 2**20, "heap_used_mb": m.uordblks / 2**20, "heap_free_mb": m.fordblks / 2**20,
            "mapped_mb": m.hblkhd / 2**20, "threads": len(os.listdir("/proc/self/task")),
            "fds": len(os.listdir("/proc/self/fd"))}


def start_sim(profile, sn, port, extra):
    p = subprocess.Popen([sys.executable, "-m", "kova_sim", "--no-serial", "--profile", profile, "--serial-number", sn,
                          "--udp-port", str(port), *extra], cwd=SIM, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    json.loads(p.stdout.readline())
    return p


async def main():
    from kova_sdk import ConnectOptions, KovaException, SdkManager, TopicRecorder

    m = SdkManager.instance()
    ports = [47610 + i for i in range(len(DEVICES))]
    sims = [start_sim(p, sn, port, extra) for (p, sn, _, extra), port in zip(DEVICES, ports)]
    devices, subs = {}, {}

    def connect(i):
        name = DEVICES[i][2]
        try:
            d = m.connect(address=f"127.0.0.1:{ports[i]}", device_name=name,
                          options=ConnectOptions(timeout_ms=3000, enable_bridge=False))
        except KovaException as e:
            print(f"# connect {name}: {e}", flush=True)
            return
        devices[name] = d
        subs[name] = []
        for t in d.topics():
            if t.can_sub:
                try:
                    subs[name].append(d.subscribe(t.path))
                except KovaException:  # a topic of a type that is not subscribed as a value
                    pass

    def disconnect(i):
        name = DEVICES[i][2]
        for s in subs.pop(name, []):
            s.close()
        if devices.pop(name, None) is not None:
            try:
                m.disconnect(name)
            except KovaException as e:
                print(f"# disconnect {name}: {e}", flush=True)

    for i in range(len(DEVICES)):
        connect(i)
    out = tempfile.mkdtemp(prefix="kova-soak-")
    start = last_rotate = last_reconnect = last_kill = last_report = time.monotonic()
    handle, files, turn, rows = None, 0, 0, []

    async def rotate():
        nonlocal handle, files
        if handle is not None:
            await handle.stop()
            for f in os.listdir(out):
                os.unlink(os.path.join(out, f))
        rec = TopicRecorder()
        for ss in subs.values():
            for s in ss:
                rec.record(s)
        handle = await rec.start(os.path.join(out, f"episode{files}.mcap"))
        files += 1

    await rotate()
    print(json.dumps({"t_min": 0.0, **sample()}), flush=True)
    while (now := time.monotonic()) - start < MINUTES * 60:
        for ss in subs.values():
            for s in ss:
                for _ in range(1000):  # recv() gives None when nothing is queued
                    if s.recv() is None:
                        break
        if now - last_rotate >= ROTATE:
            await rotate()
            last_rotate = now
        if now - last_reconnect >= RECONNECT:
            i = turn % len(DEVICES)
            turn += 1
            disconnect(i)
            connect(i)
            await rotate()  # the recording follows the new subscriptions
            last_reconnect = now
        if now - last_kill >= KILL:
            i = turn % len(DEVICES)
            sims[i].kill()
            sims[i].wait()
            await asyncio.sleep(2)
            disconnect(i)
            sims[i] = start_sim(DEVICES[i][0], DEVICES[i][1], ports[i], DEVICES[i][3])
            connect(i)
            await rotate()
            last_kill = now
        if now - last_report >= REPORT:
            row = {"t_min": round((now - start) / 60, 1), **sample()}
            rows.append(row)
            print(json.dumps({k: round(v, 1) if isinstance(v, float) else v for k, v in row.items()}), flush=True)
            last_report = now
        await asyncio.sleep(0.01)
    if handle is not None:
        await handle.stop()
    half = [r for r in rows if r["t_min"] >= MINUTES / 2]
    if len(half) >= 2:
        print(json.dumps({"second_half_rss_growth_mb": round(half[-1]["rss_mb"] - half[0]["rss_mb"], 1),
                          "second_half_heap_used_growth_mb": round(half[-1]["heap_used_mb"] - half[0]["heap_used_mb"], 1),
                          "target_mb": 10}), flush=True)
    for i in range(len(DEVICES)):
        disconnect(i)
    for p in sims:
        p.stdin.close()
        p.wait(10)


asyncio.run(main())
