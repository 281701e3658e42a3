"""A newcomer's first session with kova_sdk, on the project's own simulated glove and hand.

Started by scripts/demo; see `scripts/demo --help`.
"""
import argparse
import asyncio
import json
import math
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SIM_DIR = ROOT / "tests" / "sim"
FILE_NAME = "kova-demo.mcap"

GLOVE_TOPICS = [
    "tactile", "tactile_zones",
    "imu_raw/palm", "imu_raw/thumb", "imu_raw/index", "imu_raw/middle", "imu_raw/ring", "imu_raw/pinky",
    "imu_data/palm", "imu_data/thumb", "imu_data/index", "imu_data/middle", "imu_data/ring", "imu_data/pinky",
    "emf_poses", "hand_joint_angles", "hand_skeleton", "tip_poses",
    "tactile_residual", "tactile_binary", "tactile_point_cloud",
]
HAND_TOPICS = ["joint_states"]

DESCRIPTION = f"""\
Shows kova_sdk doing its main job on simulated devices, without any hardware.

It starts the project's simulated data glove and second-generation hand (tests/sim, UDP on
127.0.0.1 only), connects to both through SdkManager with bridging off, reads a few parameters,
prints live samples of three glove streams (palm IMU orientation, EMF fingertip positions, hand
joint angles), records every glove topic, the global tf and tf_static and the hand's joint_states
for about ten seconds into an MCAP file, re-reads the file with the independent `mcap` reader
(CRC validation) and checks its counts and metadata, then disconnects and stops the simulators.

The file is OUTPUT_DIR/{FILE_NAME} (OUTPUT_DIR defaults to demo-output/ in the clone).
Nothing leaves loopback: no scan, no Zenoh session, telemetry off.
"""


class DemoFailed(Exception):
    pass


def say(line=""):
    print(line, flush=True)


class Simulators:
    """The simulator processes this demo started, and only those."""

    def __init__(self):
        self.procs = []

    def start(self, profile):
        env = dict(os.environ)
        env["PYTHONPATH"] = str(SIM_DIR) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        # Own process group: a Ctrl+C in the terminal reaches us, and we end them in order.
        p = subprocess.Popen([sys.executable, "-m", "kova_sim", "--profile", profile, "--no-serial"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, start_new_session=True)
        self.procs.append(p)
        line = p.stdout.readline()
        if not line:
            raise DemoFailed(f"the simulated {profile} did not start (exit status {p.wait()})")
        port = json.loads(line)["udp_port"]
        return port

    def stop(self):
        for p in self.procs:
            try:
                p.stdin.close()  # closing its standard input ends a simulator
            except OSError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs.clear()


def short(v, digits=3):
    return "(" + ", ".join(f"{x:.{digits}f}" for x in v) + ")"


async def within(awaitable, seconds):
    """The awaitable's result, or TimeoutError after `seconds`. Unlike asyncio.wait_for before
    Python 3.12, a Ctrl+C that lands as the result arrives is never swallowed."""
    task = asyncio.ensure_future(awaitable)
    try:
        done, _ = await asyncio.wait({task}, timeout=seconds)
    finally:
        if not task.done():
            task.cancel()
    if not done:
        raise asyncio.TimeoutError
    return task.result()


async def show(sub, count, fmt):
    for _ in range(count):
        say("  " + fmt(await within(sub.recv_async(), 10)))


def fmt_imu(m):
    q = m.orientation
    return f"palm orientation (x, y, z, w) = {short((q.x, q.y, q.z, q.w))}"


def fmt_emf(m):
    # Positions are in metres; a user reads millimetres more easily.
    tips = [short([c * 1000.0 for c in p.pose.position], 1) for p in m.poses]
    return "fingertips (mm): " + " ".join(tips)


def fmt_angles(m):
    # The thumb moves five joints, the other fingers four: their fifth slot is always 0.
    degrees = [math.degrees(a) for i, f in enumerate(m.fingers) for a in list(f.angles)[: 5 if i == 0 else 4]]
    return f"{len(degrees)} joint angles (deg): " + " ".join(f"{d:.0f}" for d in degrees)


async def session(glove_port, hand_port, out_path):
    from kova_sdk import ConnectOptions, SdkManager, TopicRecorder

    mgr = SdkManager.instance()
    options = ConnectOptions(enable_bridge=False)
    glove = mgr.connect(address=f"127.0.0.1:{glove_port}", device_name="glove", options=options)
    hand = mgr.connect(address=f"127.0.0.1:{hand_port}", device_name="hand", options=options)
    try:
        say(f"connected: {glove!r}")
        say(f"connected: {hand!r}")
        say(f"glove: sn {glove.sn().get()}, firmware {glove.version().get()}, side {glove.hand_side().get()}")
        say(f"hand: hardware {hand.hw_version().get()}, ip {hand.ip().get()}")

        say("live samples:")
        await show(glove.imu_data_palm().subscribe(), 3, fmt_imu)
        await show(glove.emf_poses().subscribe(), 3, fmt_emf)
        await show(glove.hand_joint_angles().subscribe(), 3, fmt_angles)

        rec = TopicRecorder(compression="lz4")
        for topic in GLOVE_TOPICS:
            rec.record(glove.subscribe(topic))
        rec.record(mgr.tf().subscribe())
        rec.record(mgr.tf_static().subscribe())
        for topic in HAND_TOPICS:
            rec.record(hand.subscribe(topic))
        channel_count = len(GLOVE_TOPICS) + 2 + len(HAND_TOPICS)

        say(f"recording {channel_count} channels to {out_path} for about 10 s:")
        handle = await rec.start(str(out_path))
        try:
            await watch_status(handle, 10.0)
        finally:
            # Also on Ctrl+C: the file gets its summary and footer.
            summary = await asyncio.shield(handle.stop())
        say(f"stopped: total_frames {summary.total_frames}, file_size {summary.file_size} B, "
            f"duration_s {summary.duration_s:.1f}")
        say(f"quality: {summary.quality!r}")
        return summary, channel_count
    finally:
        for d in (glove, hand):
            d.disconnect()
        say("disconnected both devices")


async def show_alerts(handle, limit=3):
    """Quality alerts (jitter, sync offset, drops) as they fire; the first few are enough to show."""
    shown = 0
    async for alert in handle.subscribe_alerts():
        if shown < limit:
            say(f"  alert: {alert.message}")
        elif shown == limit:
            say("  (further alerts not shown)")
        shown += 1


async def watch_status(handle, seconds):
    alerts = asyncio.ensure_future(show_alerts(handle))
    try:
        await watch_status_only(handle, seconds)
    finally:
        alerts.cancel()


async def watch_status_only(handle, seconds):
    stream = handle.subscribe_status()
    end = time.monotonic() + seconds
    last = 0.0
    while (left := end - time.monotonic()) > 0:
        try:
            status = await within(stream.__anext__(), left)
        except (asyncio.TimeoutError, StopAsyncIteration):
            break
        if time.monotonic() - last >= 1.0:
            last = time.monotonic()
            say(f"  {status!r}")


def check_file(path, summary, channel_count):
    """Re-reads the file with the independent reader; raises DemoFailed with one line on a fault."""
    from mcap.reader import make_reader

    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        per_channel = {}
        for _schema, channel, _message in reader.iter_messages():
            per_channel[channel.topic] = per_channel.get(channel.topic, 0) + 1
        info = None
        for meta in reader.iter_metadata():
            if meta.name == "recording_info":
                info = dict(meta.metadata)
        stats = reader.get_summary().statistics
        channels = reader.get_summary().channels

    say(f"{path}: {sum(per_channel.values())} messages in {len(channels)} channels")
    for topic in sorted(per_channel):
        say(f"  {topic}: {per_channel[topic]}")
    say(f"recording_info: {info}")

    if stats is None:
        raise DemoFailed("the file has no Statistics record")
    if stats.message_count != summary.total_frames:
        raise DemoFailed(f"Statistics says {stats.message_count} messages, the summary {summary.total_frames}")
    if sum(per_channel.values()) != stats.message_count:
        raise DemoFailed(f"the channels hold {sum(per_channel.values())} messages, Statistics {stats.message_count}")
    if len(channels) != channel_count:
        raise DemoFailed(f"{len(channels)} channels in the file, {channel_count} recorded")
    empty = sorted(c.topic for c in channels.values() if per_channel.get(c.topic, 0) == 0)
    if empty:
        raise DemoFailed("channels without messages: " + ", ".join(empty))
    if info is None or set(info) != {"start_time", "channel_count", "compression", "devices"}:
        raise DemoFailed(f"recording_info has the wrong keys: {None if info is None else sorted(info)}")
    if info["channel_count"] != str(channel_count):
        raise DemoFailed(f"recording_info channel_count is {info['channel_count']}, not {channel_count}")
    if info["compression"] != "Lz4":
        raise DemoFailed(f"recording_info compression is {info['compression']!r}, not 'Lz4'")


def main(argv):
    ap = argparse.ArgumentParser(prog="scripts/demo", description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("output_dir", nargs="?", default=str(ROOT / "demo-output"),
                    help="where the recording goes (default: demo-output/ in the clone)")
    args = ap.parse_args(argv)
    os.environ["KOVA_TELEMETRY_DISABLE"] = "1"
    os.environ.setdefault("KOVA_LOG", "warn")
    out_dir = Path(args.output_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    out_path = out_dir / FILE_NAME

    sims = Simulators()
    # SIGTERM takes the same way out as Ctrl+C.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        say("starting the simulated glove and hand (UDP on 127.0.0.1)")
        glove_port = sims.start("glove")
        hand_port = sims.start("hand2")
        summary, channel_count = asyncio.run(session(glove_port, hand_port, out_path))
        check_file(out_path, summary, channel_count)
    except KeyboardInterrupt:
        say("interrupted")
        return 130
    except DemoFailed as e:
        say(f"demo failed: {e}")
        return 1
    except Exception as e:  # a newcomer gets the reason in one line
        say(f"demo failed: {type(e).__name__}: {e}")
        return 1
    finally:
        sims.stop()
    say("all checks passed")
    say(f"the recording: {out_path}")
    say("open it in any MCAP viewer, or read it in Python: "
        "mcap.reader.make_reader(open(path, 'rb'), validate_crcs=True)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
