"""CPU per message of the recording engine against its anchors, measured in the same run, three
runs interleaved (run by scripts/bench.d/recording_cpu.sh):

  engine    six IMU JSON channels fed at a paced rate through the engine into an lz4 MCAP file
            (the CPU of the feeding threads left out);
  hub       the same samples from an in-process device through the subscription hub and the typed
            subscriptions, as a real recording reads them (decode + JSON included; the feeding
            threads and the hub's own stream forwarders left out); beside it, the CPU of one thread
            decoding and writing the same samples' JSON back to back (conv), and the recording's
            sync offsets and sync rate (quality metrics that depend on the frames' times);
  writer    the engine's own MCAP writer alone, same options, the same messages back to back;
  paced     the same writer alone, writing the messages as they fall due at the engine's rate from
            one thread woken once a millisecond: not an anchor of the goal, but what being woken
            that often costs on this machine, so the engine's own part shows as eng/paced; then,
            one run each, the engine and the paced writer fed in bursts every 1, 5 and 20 ms;
  mcap-py   the PyPI `mcap` writer, lz4, the same chunk size and messages;
  json+lz4  a single-threaded Python loop: orjson encode + lz4.frame stream compression per
            message, one frame per chunk of the same size (json stands in if orjson is missing).

Every file written is read back with the PyPI `mcap` reader (CRCs checked): its message count must
be what the writer reported. The engine's context switches per message (its threads only) are
printed beside its CPU. Usage: recording_cpu.py [--cpus LIST] <kova_recording_cpu_bench> [rate/s]
[seconds]; --cpus confines this process and every run to those CPUs (as taskset -c LIST).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import lz4.frame
from mcap.reader import make_reader
from mcap.writer import CompressionType, Writer

try:
    import orjson

    dumps, ENCODER = orjson.dumps, "orjson"
except ImportError:  # pragma: no cover - depends on the machine
    dumps, ENCODER = (lambda v: json.dumps(v, separators=(",", ":")).encode()), "json"

CHUNK = 4 * 1024 * 1024
GOAL = 1.5


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def read_back(path):
    """(messages, [(topic, data)] of the first 1536) of an MCAP file, CRCs checked."""
    n, sample = 0, []
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        for _schema, channel, message in reader.iter_messages(log_time_order=False):
            if len(sample) < 1536:
                sample.append((channel.topic, message.data))
            n += 1
    return n, sample


def native(binary, mode, path, rate, seconds, period_ms=1):
    out = subprocess.run([binary, mode, path, str(rate), str(seconds), str(period_ms)], check=True,
                         capture_output=True, text=True)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    got, _ = read_back(path)
    if got != r["written"]:
        raise SystemExit(f"{mode}: the reader finds {got} messages, the {mode} reports {r['written']}")
    return r


def mcap_py(path, sample, n):
    topics = sorted({t for t, _ in sample})
    start = time.process_time()
    with open(path, "wb") as f:
        w = Writer(f, chunk_size=CHUNK, compression=CompressionType.LZ4)
        w.start(profile="", library="bench")
        ids = {}
        for t in topics:
            sid = w.register_schema(name=t, encoding="jsonschema", data=b'{"type":"object"}')
            ids[t] = w.register_channel(topic=t, message_encoding="json", schema_id=sid)
        stamp = 1_765_000_000_000_000_000
        for i in range(n):
            topic, data = sample[i % len(sample)]
            stamp += 1000
            w.add_message(channel_id=ids[topic], log_time=stamp, data=data, publish_time=stamp, sequence=i)
        w.finish()
    cpu = time.process_time() - start
    got, _ = read_back(path)
    if got != n:
        raise SystemExit(f"mcap-py: the reader finds {got} messages of {n}")
    return cpu / n * 1e6


def json_lz4(sample, n):
    values = [json.loads(d) for _, d in sample]
    sink = bytearray()
    start = time.process_time()
    comp = lz4.frame.LZ4FrameCompressor()
    sink += comp.begin()
    size = 0
    for i in range(n):
        data = dumps(values[i % len(values)])
        size += len(data)
        sink += comp.compress(data)
        if size >= CHUNK:
            sink += comp.flush()
            sink.clear()
            sink += comp.begin()
            size = 0
    sink += comp.flush()
    return (time.process_time() - start) / n * 1e6


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def main():
    args = sys.argv[1:]
    where = "unconfined"
    if args[:1] == ["--cpus"]:
        os.sched_setaffinity(0, cpu_list(args[1]))  # the runs inherit it
        where = f"confined to CPUs {args[1]}"
        args = args[2:]
    binary = args[0]
    rate = int(args[1]) if len(args) > 1 else 20000
    seconds = float(args[2]) if len(args) > 2 else 3.0
    print(f"recording CPU per message: IMU JSON, lz4, 4 MiB chunks, engine paced at {rate}/s for {seconds} s, "
          f"{where}; anchors in the same run; Python loop encodes with {ENCODER}")
    hdr = (f"{'run':>3} {'engine us':>9} {'writer us':>9} {'mcap-py us':>10} {'json+lz4 us':>11} "
           f"{'eng/writer':>10} {'eng/mcap-py':>11} {'eng/json+lz4':>12} {'lost':>5} {'new/msg e,w':>11} "
           f"{'switch/msg':>10} {'paced us':>8} {'eng/paced':>9}  load (1/5/15 min)")
    ratios, hub_ratios, hub_rows, paced_ratios, writers = [], [], [], [], []
    with tempfile.TemporaryDirectory(prefix="kova_recording_cpu_") as d:
        rows = []
        for run in range(1, 4):
            load = loadavg()
            # Anchor and ours alternate in order from run to run.
            order = ["writer", "engine", "writer-paced", "hub"] if run % 2 else ["hub", "writer-paced", "engine", "writer"]
            res = {m: native(binary, m, os.path.join(d, f"{m}.mcap"), rate, seconds) for m in order}
            eng, wr, hub, paced = res["engine"], res["writer"], res["hub"], res["writer-paced"]
            writers.append(wr)
            paced_ratios.append(eng["us_per_msg"] / paced["us_per_msg"])
            _, sample = read_back(os.path.join(d, "engine.mcap"))
            py = mcap_py(os.path.join(d, "py.mcap"), sample, eng["written"])
            loop = json_lz4(sample, eng["written"])
            for m in res:
                os.remove(os.path.join(d, f"{m}.mcap"))
            os.remove(os.path.join(d, "py.mcap"))
            r = eng["us_per_msg"] / wr["us_per_msg"]
            ratios.append(r)
            h = hub["us_per_msg"] / wr["us_per_msg"]
            hub_ratios.append(h)
            hub_rows.append(f"{run:>3} {hub['us_per_msg']:>6.2f} {hub['convert_us_per_msg']:>7.2f} {h:>9.2f}x "
                            f"{hub['us_per_msg'] / (wr['us_per_msg'] + hub['convert_us_per_msg']):>13.2f}x "
                            f"{hub['lost']:>5} {hub['news_per_msg']:>7.2f} {hub['switches_per_msg']:>10.3f} "
                            f"{hub['other_us_per_msg']:>7.2f} {hub['sync_offset_ms'][0]:>8.3f},{hub['sync_offset_ms'][1]:<7.3f} "
                            f"{hub['sync_rate']:>9.3f}")
            rows.append(f"{run:>3} {eng['us_per_msg']:>9.2f} {wr['us_per_msg']:>9.2f} {py:>10.2f} {loop:>11.2f} "
                        f"{r:>9.2f}x {eng['us_per_msg'] / py:>10.2f}x {eng['us_per_msg'] / loop:>11.2f}x "
                        f"{eng['lost']:>5} {eng['news_per_msg']:>5.2f},{wr['news_per_msg']:<5.2f} "
                        f"{eng['switches_per_msg']:>10.3f} {paced['us_per_msg']:>8.2f} {paced_ratios[-1]:>8.2f}x  "
                        f"{load} -> {loadavg()}")
        print(f"messages: {eng['msg_bytes']} bytes each, {eng['written']} per run, every file read back "
              f"with CRCs checked")
        print(hdr)
        for row in rows:
            print(row)
        print(f"{'run':>3} {'hub us':>6} {'conv us':>7} {'hub/writer':>10} {'hub/(wr+conv)':>14} {'lost':>5} "
              f"{'new/msg':>7} {'switch/msg':>10} {'hub-own':>7} {'sync ms avg,max':>16} {'sync rate':>9}")
        for row in hub_rows:
            print(row)
    print(f"through the hub / its writer alone, {where}: {min(hub_ratios):.2f}-{max(hub_ratios):.2f}x")
    print(f"engine / the same writer paced at its rate (waking once a millisecond), {where}: "
          f"{min(paced_ratios):.2f}-{max(paced_ratios):.2f}x")
    worst = max(ratios)
    print(f"engine / its writer alone, {where}: {min(ratios):.2f}-{worst:.2f}x (goal <= {GOAL}x: "
          f"{'met' if worst <= GOAL else 'MISSED'})")
    rhythm(binary, rate, seconds, where, sorted(r["us_per_msg"] for r in writers)[len(writers) // 2])


def rhythm(binary, rate, seconds, where, writer_us):
    """The same messages fed in bursts of 1, 5 and 20 ms: what waking at the engine's pace costs,
    the writer's own share of it, and the engine's part beyond its writer."""
    print(f"by feeding period, {where} (one run each; writer back to back: median {writer_us:.2f} us):")
    print(f"{'period ms':>9} {'frames/wake':>11} {'engine us':>9} {'paced us':>8} {'eng/paced':>9} "
          f"{'eng-paced us':>12} {'paced/writer':>12} {'eng/writer':>10}")
    with tempfile.TemporaryDirectory(prefix="kova_recording_rhythm_") as d:
        for period in (1, 5, 20):
            eng = native(binary, "engine", os.path.join(d, "e.mcap"), rate, seconds, period)
            paced = native(binary, "writer-paced", os.path.join(d, "p.mcap"), rate, seconds, period)
            e, p = eng["us_per_msg"], paced["us_per_msg"]
            print(f"{period:>9} {rate * period // 1000:>11} {e:>9.2f} {p:>8.2f} {e / p:>8.2f}x {e - p:>12.2f} "
                  f"{p / writer_us:>11.2f}x {e / writer_us:>9.2f}x")


if __name__ == "__main__":
    main()
