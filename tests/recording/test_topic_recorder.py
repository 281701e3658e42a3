"""TopicRecorder, RecordingHandle and its streams over in-process native devices (the test module's
own copy of the recording classes), with every file read back by the MCAP reader, CRCs checked."""
import asyncio
import itertools
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import textwrap
import time

import pytest
from mcap.reader import make_reader
from mcap.records import Footer, Header, Message
from mcap.stream_reader import StreamReader

JOINT_STATE = 0x0116
TACTILE = 0x0100
F32 = 0x0009
JOINTS = json.dumps({"cycle_id": 1, "num_joints": 2, "joints": []})
TACTILE_FRAME = json.dumps({"header": {"seq": 1, "timestamp_us": 5, "frame_id": "left"}, "data": [0.5] * 744})

_serial = itertools.count(1)


@pytest.fixture
def dev(kt):
    devices = []

    def make(topics=(("joint_states", JOINT_STATE), ("tactile", TACTILE), ("temp", F32))):
        sn = f"RECSN{next(_serial):04d}"
        kt.native_device(sn, list(topics))
        devices.append(sn)
        return sn

    yield make
    kt.stop_streams()
    for sn in devices:
        kt.disconnect(sn)


def read_file(path):
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        summary = reader.get_summary()
        metadata = {m.name: m.metadata for m in reader.iter_metadata()}
        counts = {}
        for _, channel, message in reader.iter_messages(log_time_order=False):
            assert channel.topic.startswith("/")  # the file's topics are rooted
            counts[channel.topic[1:]] = counts.get(channel.topic[1:], 0) + 1
            json.loads(message.data)
    return summary, metadata, counts


async def wait_for(pred, timeout=10.0):
    end = asyncio.get_running_loop().time() + timeout
    while not pred():
        assert asyncio.get_running_loop().time() < end, "condition not met in time"
        await asyncio.sleep(0.02)


def test_record_stream_pause_resume_stop(kt, dev, tmp_path):
    glove, hand = dev(), dev()
    kt.start_stream(glove, "tactile", TACTILE, TACTILE_FRAME, 500)
    kt.start_stream(hand, "joint_states", JOINT_STATE, JOINTS, 200)
    path = tmp_path / "episode.mcap"

    async def main():
        rec = kt.TopicRecorder(compression="lz4")
        rec.record(kt.subscription(glove, "tactile", TACTILE))
        rec.record(kt.subscription(glove, "temp", F32))
        rec.record(kt.subscription(hand, "joint_states", JOINT_STATE))
        assert repr(rec) == "TopicRecorder(channels=3, compression=Lz4)"
        handle = await rec.start(str(path))
        assert isinstance(handle, kt.RecordingHandle)
        assert repr(handle) == "RecordingHandle(state='active')"
        statuses = []
        async for status in handle.subscribe_status():
            statuses.append(status)
            # The live count is the messages written, whether or not their chunk is out yet.
            if len(statuses) >= 2 and status.frame_count > 0:
                break
            assert len(statuses) < 60
        assert statuses[-1].state == "recording"
        assert statuses[-1].frame_count > 0
        assert repr(statuses[-1]).startswith("RecordingStatus(state='recording', frames=")
        metrics = await handle.subscribe_metrics().__anext__()
        assert isinstance(metrics.channels, list)
        assert metrics.channels is not metrics.channels
        assert {f"{glove}/tactile", f"{hand}/joint_states"} <= {c.channel_name for c in metrics.channels}
        assert await handle.pause() is None
        status_stream = handle.subscribe_status()
        while (await status_stream.__anext__()).state != "paused":
            pass
        assert await handle.resume() is None
        while (await status_stream.__anext__()).state != "recording":
            pass
        summary = await handle.stop()
        assert repr(handle) == "RecordingHandle(state='stopped')"
        return summary, status_stream

    summary, status_stream = asyncio.run(main())
    assert isinstance(summary, kt.RecordingSummary)
    assert summary.file_size == path.stat().st_size
    assert summary.duration_s > 1.0
    assert isinstance(summary.quality, kt.QualitySummary)
    file_summary, metadata, counts = read_file(path)
    assert summary.total_frames == file_summary.statistics.message_count
    assert counts[f"{glove}/tactile"] > 100
    assert counts[f"{hand}/joint_states"] > 50
    assert f"{glove}/temp" not in counts  # registered, never fed
    by_id = file_summary.statistics.channel_message_counts
    topics = {c.id: c.topic[1:] for c in file_summary.channels.values()}
    assert {topics[i]: n for i, n in by_id.items() if n} == counts
    info = metadata["recording_info"]
    assert info["devices"] == f"{glove},{hand}"
    assert info["compression"] == "Lz4"

    async def after():
        # The stream of a stopped recording yields what is left, then ends.
        with pytest.raises(StopAsyncIteration, match="status stream closed"):
            while True:
                await status_stream.__anext__()

    asyncio.run(after())


def test_constructor_and_record_rules(kt, dev):
    assert repr(kt.TopicRecorder("ZSTD")) == "TopicRecorder(channels=0, compression=Zstd)"
    assert repr(kt.TopicRecorder()) == "TopicRecorder(channels=0, compression=Lz4)"
    assert repr(kt.TopicRecorder(compression="None", chunk_size=None)) == "TopicRecorder(channels=0, compression=None)"
    with pytest.raises(ValueError, match=r"^Invalid compression: 'gzip'. Allowed: lz4, zstd, none$"):
        kt.TopicRecorder("gzip")
    # A NUL inside the argument does not cut the text short.
    with pytest.raises(ValueError) as e:
        kt.TopicRecorder("a\0b")
    assert str(e.value) == "Invalid compression: 'a\0b'. Allowed: lz4, zstd, none"
    with pytest.raises(TypeError, match="compression"):
        kt.TopicRecorder(4)
    with pytest.raises(OverflowError):
        kt.TopicRecorder("lz4", -1)
    kt.TopicRecorder("lz4", 0)
    with pytest.raises(TypeError):
        kt.RecordingHandle()
    sn = dev()
    rec = kt.TopicRecorder()
    rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
    with pytest.raises(kt.kova_exception_type(), match=f"^duplicate channel: {sn}/joint_states$"):
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
    with pytest.raises(TypeError, match="sub"):
        rec.record("joint_states")
    rec.record(kt.subscription("", "tf", 0x8004))  # across all devices: the bare path
    with pytest.raises(kt.kova_exception_type(), match="^duplicate channel: tf$"):
        rec.record(kt.subscription("", "tf", 0x8004))
    rec.record(kt.subscription("a\0b", "tf", 0x8004))
    with pytest.raises(kt.kova_exception_type()) as e:
        rec.record(kt.subscription("a\0b", "tf", 0x8004))
    assert str(e.value) == "duplicate channel: a\0b/tf"
    assert repr(rec) == "TopicRecorder(channels=3, compression=Lz4)"


def test_start_refusals(kt, dev, tmp_path):
    sn = dev()

    async def main():
        with pytest.raises(kt.kova_exception_type(), match=r"^no channels registered. Call record\(\) first.$"):
            kt.TopicRecorder().start(str(tmp_path / "none.mcap"))  # raised by the call itself
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        kt.disconnect(sn)
        with pytest.raises(kt.kova_exception_type(), match=f"^device with SN '{sn}' is not connected$"):
            await rec.start(str(tmp_path / "gone.mcap"))
        assert not (tmp_path / "gone.mcap").exists()
        glob = kt.TopicRecorder()
        glob.record(kt.subscription("", "tf", 0x8004))
        with pytest.raises(kt.kova_exception_type(), match="^encode error: Path not found: tf$"):
            await glob.start(str(tmp_path / "tf.mcap"))

    asyncio.run(main())
    with pytest.raises(RuntimeError):  # no running event loop
        rec = kt.TopicRecorder()
        rec.record(kt.subscription("", "tf", 0x8004))
        rec.start(str(tmp_path / "x.mcap"))


def test_two_starts_two_files_and_stop_twice(kt, dev, tmp_path):
    sn = dev()
    kt.start_stream(sn, "joint_states", JOINT_STATE, JOINTS, 200)

    async def main():
        rec = kt.TopicRecorder(compression="zstd")
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        a = await rec.start(str(tmp_path / "a.mcap"))
        b = await rec.start(str(tmp_path / "b.mcap"))
        await asyncio.sleep(0.3)
        sa = await a.stop()
        with pytest.raises(kt.kova_exception_type(), match="^recording already stopped$"):
            await a.stop()
        with pytest.raises(kt.kova_exception_type(), match="^recording already stopped$"):
            await a.pause()
        sb = await b.stop()
        return sa, sb

    sa, sb = asyncio.run(main())
    for name, s in (("a", sa), ("b", sb)):
        file_summary, _, counts = read_file(tmp_path / f"{name}.mcap")
        assert s.total_frames == file_summary.statistics.message_count == counts[f"{sn}/joint_states"] > 0


def test_alert_stream_ends_after_stop(kt, dev, tmp_path):
    sn = dev()

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "temp", F32))
        handle = await rec.start(str(tmp_path / "alerts.mcap"))
        alerts = handle.subscribe_alerts()
        assert repr(alerts) == "AlertStream()"
        await handle.stop()
        got = [a async for a in alerts]
        assert all(isinstance(a, kt.RecordingAlert) for a in got)
        with pytest.raises(StopAsyncIteration, match="alert stream closed"):
            await handle.subscribe_alerts().__anext__()

    asyncio.run(asyncio.wait_for(main(), 30))


def stand_still_until_queued(loop, callbacks):
    """Holds the loop until `callbacks` callbacks wait on it (hand-overs come from other threads)."""
    deadline = time.monotonic() + 30
    while len(loop._ready) < callbacks and time.monotonic() < deadline:
        time.sleep(0.01)


def test_stream_values_handed_over_while_the_loop_stands_still_are_not_lost(kt, dev, tmp_path):
    # Two senders at different rates make the only channel irregular: a jitter alert about 2 s in.
    # The loop stands still until each stream has handed its next value over: the time-out around
    # one __anext__ of each stream has expired by then, and one more alert stream's reader is
    # cancelled before its alert arrives. A value set before its time-out fired is returned; the
    # cancelled reader's alert is that stream's next.
    sn = dev([("temp", F32)])
    kt.start_stream(sn, "temp", F32, "1.5", 10)
    kt.start_stream(sn, "temp", F32, "1.5", 3)

    async def next_or_none(stream):
        try:
            async with asyncio.timeout(0.05):
                return await stream.__anext__()
        except TimeoutError:
            return None

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "temp", F32))
        handle = await rec.start(str(tmp_path / "still.mcap"))
        streams = {"status": handle.subscribe_status(), "metrics": handle.subscribe_metrics(),
                   "alerts": handle.subscribe_alerts()}
        later = handle.subscribe_alerts()
        timed_out = {row: asyncio.ensure_future(next_or_none(s)) for row, s in streams.items()}
        cancelled = asyncio.ensure_future(next_or_none(later))
        await asyncio.sleep(0)  # every reader waits for its value
        loop = asyncio.get_running_loop()
        loop.call_soon(cancelled.cancel)
        stand_still_until_queued(loop, 1 + len(streams) + 1)
        got = {row: await t for row, t in timed_out.items()}
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        kept = await next_within(later, 10)
        await handle.stop()
        return got, kept

    async def next_within(stream, seconds):
        try:
            return await asyncio.wait_for(stream.__anext__(), seconds)
        except TimeoutError:
            return None

    got, kept = asyncio.run(main())
    types = {"status": kt.RecordingStatus, "metrics": kt.QualityMetrics, "alerts": kt.RecordingAlert}
    assert {row: type(v) for row, v in got.items()} == types
    assert got["alerts"].metric == "frame_jitter_us"
    assert kept is not None and (kept.metric, kept.message) == (got["alerts"].metric, got["alerts"].message)


def test_streams_dropped_before_their_values_are_handed_over(kt, dev, tmp_path):
    # Each stream is dropped as soon as its __anext__ is made, and the loop stands still until every
    # hand-over is queued: each reaches its future after its stream and its reader are gone. One
    # future is cancelled first, so its alert is refused and goes back to a stream nobody holds.
    sn = dev([("temp", F32)])
    kt.start_stream(sn, "temp", F32, "1.5", 10)
    kt.start_stream(sn, "temp", F32, "1.5", 3)  # irregular: a jitter alert about 2 s in

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "temp", F32))
        handle = await rec.start(str(tmp_path / "dropped.mcap"))
        pending = {"status": handle.subscribe_status().__anext__(),
                   "metrics": handle.subscribe_metrics().__anext__(),
                   "alerts": handle.subscribe_alerts().__anext__()}
        refused = handle.subscribe_alerts().__anext__()
        await asyncio.sleep(0)
        loop = asyncio.get_running_loop()
        loop.call_soon(refused.cancel)
        stand_still_until_queued(loop, 1 + len(pending) + 1)
        got = {row: await f for row, f in pending.items()}
        with pytest.raises(asyncio.CancelledError):
            await refused
        again = await asyncio.wait_for(handle.subscribe_status().__anext__(), 10)
        summary = await handle.stop()
        return got, again, summary

    got, again, summary = asyncio.run(main())
    types = {"status": kt.RecordingStatus, "metrics": kt.QualityMetrics, "alerts": kt.RecordingAlert}
    assert {row: type(v) for row, v in got.items()} == types
    assert got["alerts"].metric == "frame_jitter_us"
    assert isinstance(again, kt.RecordingStatus)
    assert isinstance(summary, kt.RecordingSummary)


def test_failing_channel_makes_stop_raise(kt, dev, tmp_path):
    sn = dev()

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        handle = await rec.start(str(tmp_path / "bad.mcap"))
        for _ in range(10):
            kt.send_raw(sn, "joint_states", b"\x01")
        await asyncio.sleep(0.5)
        with pytest.raises(kt.kova_exception_type(), match=(
                r"^channel recorder error: channel 1 exceeded recv error threshold after 10 consecutive failures: "
                r"encode error: Deserialization error: Failed to deserialize "
                r"kova_core::schemas::generated::joint_state::JointState")):
            await handle.stop()

    asyncio.run(main())
    read_file(tmp_path / "bad.mcap")  # still finished and readable


def child_script(kit_module_path, sn, body):
    """A script for a fresh interpreter: the test module loaded, device `sn` streaming joint states
    at 200 Hz, then `body`."""
    return textwrap.dedent(f"""
        import asyncio, importlib.machinery, importlib.util
        loader = importlib.machinery.ExtensionFileLoader("_kova_kit_test", {str(kit_module_path)!r})
        spec = importlib.util.spec_from_file_location("_kova_kit_test", {str(kit_module_path)!r}, loader=loader)
        kt = importlib.util.module_from_spec(spec)
        loader.exec_module(kt)
        kt.native_device({sn!r}, [("joint_states", {JOINT_STATE})])
        kt.start_stream({sn!r}, "joint_states", {JOINT_STATE}, {JOINTS!r}, 200)
    """) + textwrap.dedent(body)


def test_exit_mid_recording_leaves_a_readable_file(kt, kit_module_path, tmp_path):
    path = tmp_path / "exit.mcap"
    script = child_script(kit_module_path, "EXITSN", f"""
        async def main():
            rec = kt.TopicRecorder()
            rec.record(kt.subscription("EXITSN", "joint_states", {JOINT_STATE}))
            global handle
            handle = await rec.start({str(path)!r})
            await asyncio.sleep(0.5)

        asyncio.run(main())
        kt.stop_streams()
        print("exiting", flush=True)
    """)
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    summary, _, counts = read_file(path)
    assert summary.statistics.message_count == counts["EXITSN/joint_states"] > 0


EXIT_COMPRESSIONS = ["none", "lz4", "zstd"]
EXIT_CHUNK_SIZES = [4 << 20, 16 << 20, 64 << 20]


@pytest.mark.parametrize("seconds", [0.5, 2.0])
def test_exit_without_stop_finishes_every_recording(kt, kit_module_path, tmp_path, seconds):
    # main() returns without stop(): the handles go with the end of asyncio.run and the interpreter
    # ends while the encoders are still finishing the files (compressing chunks of noisy tactile
    # frames). The exit waits for each of them, with daemon threads still feeding samples.
    names = [f"{c}-{s >> 20}.mcap" for c in EXIT_COMPRESSIONS for s in EXIT_CHUNK_SIZES]
    script = child_script(kit_module_path, "DROPSN", f"""
        import itertools, json, random, threading, time
        kt.native_device("TACTSN", [("tactile", {TACTILE})])
        rng = random.Random(5)
        frames = [json.dumps({{"header": {{"seq": i, "timestamp_us": 5, "frame_id": "left"}},
                               "data": [rng.random() for _ in range(744)]}}) for i in range(1000)]

        def feed():
            for i in itertools.count():
                kt.send("TACTSN", "tactile", {TACTILE}, frames[i % len(frames)])
                time.sleep(0.0005)
        for _ in range(2):
            threading.Thread(target=feed, daemon=True).start()

        async def main():
            handles = []
            for compression in {EXIT_COMPRESSIONS!r}:
                for chunk_size in {EXIT_CHUNK_SIZES!r}:
                    rec = kt.TopicRecorder(compression=compression, chunk_size=chunk_size)
                    rec.record(kt.subscription("TACTSN", "tactile", {TACTILE}))
                    rec.record(kt.subscription("DROPSN", "joint_states", {JOINT_STATE}))
                    handles.append(await rec.start(f"{{compression}}-{{chunk_size >> 20}}.mcap"))

            async def first_frame(handle):
                statuses = handle.subscribe_status()
                # A failed write (a full disk) publishes nothing more: say so, not a time-out.
                while (status := await asyncio.wait_for(statuses.__anext__(), 30)).frame_count == 0:
                    assert status.error is None, status.error
            # Every recording has written a frame before the clock starts: on busy cores the last
            # started could otherwise still be waiting for its first one when the interpreter ends.
            await asyncio.gather(*map(first_frame, handles))
            await asyncio.sleep({seconds})
            kt.stop_streams()

        asyncio.run(main())
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert r.returncode == 0, r.stderr[-4000:]
    counts = {}
    for name in names:
        try:
            counts[name] = len(read_back(tmp_path / name))
        except Exception as e:  # noqa: BLE001 (every file is reported)
            counts[name] = f"{type(e).__name__}: {str(e)[:80]}"
    print(f"messages per file after exit at {seconds} s: {counts}")
    assert all(isinstance(n, int) and n > 0 for n in counts.values()), counts


def _finished(path):
    with open(path, "rb") as f:
        data = f.read()
    return len(data) > 16 and data.endswith(b"\x89MCAP0\r\n")


@pytest.mark.parametrize("cancel", ["before_its_task_runs", "while_stopping", "once_finished"])
def test_cancelled_stop_keeps_its_outcome_for_the_next_stop(kt, dev, tmp_path, cancel):
    # Whenever the cancel comes, the recording is finished and its name free for a new one; the
    # next stop() delivers the outcome. A stop cancelled before its task ran (a machine too busy to
    # run it: the module's runtime held meanwhile) used to leave the recording with its channels
    # closed to new samples, its file without a footer and its name claimed, until a next stop()
    # that might never come.
    sn = dev()
    kt.start_stream(sn, "joint_states", JOINT_STATE, JOINTS, 200)
    path = tmp_path / "cancelled.mcap"

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        handle = await rec.start(str(path))
        statuses = handle.subscribe_status()
        while (await asyncio.wait_for(statuses.__anext__(), 10)).frame_count == 0:
            pass
        if cancel == "before_its_task_runs":
            hold = kt.hold_module_runtime()
            try:
                fut = handle.stop()
                assert fut.cancel()
                for _ in range(3):
                    await asyncio.sleep(0)  # the awaitable's callbacks run: the stop's task is told
            finally:
                hold.release()
        else:
            # The awaitable is cancelled (as asyncio.wait_for or Ctrl-C would) once the stop has
            # taken the recording, or once the file is finished; the loop is held meanwhile, so the
            # outcome cannot have been delivered.
            fut = handle.stop()
            end = time.monotonic() + 30
            while repr(handle) != "RecordingHandle(state='stopped')" or (cancel == "once_finished" and not _finished(path)):
                assert time.monotonic() < end
                time.sleep(0.001)
            assert fut.cancel()
        await wait_for(lambda: _finished(path), timeout=30)
        size = path.stat().st_size
        file_summary, _, counts = read_file(path)
        second = await rec.start(str(path))
        await second.stop()
        summary = await handle.stop()
        with pytest.raises(kt.kova_exception_type(), match="^recording already stopped$"):
            await handle.stop()
        return summary, size, file_summary, counts

    summary, size, file_summary, counts = asyncio.run(main())
    assert isinstance(summary, kt.RecordingSummary)
    assert summary.file_size == size
    assert summary.total_frames == file_summary.statistics.message_count == counts.get(f"{sn}/joint_states", 0) > 0


def mount_own(mnt, mount_args, umount_flag, what):
    """Mounts a file system of the test's own on the new directory `mnt` (root only; skips where
    it cannot), yields `mnt` and unmounts it."""
    if os.geteuid() != 0:
        pytest.skip(f"mounting {what} needs root")
    mount, umount = shutil.which("mount"), shutil.which("umount")
    if not mount or not umount:
        pytest.skip("mount/umount not found")
    mnt.mkdir()
    r = subprocess.run([mount, *mount_args, str(mnt)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount {what} here: {r.stderr.strip()}")
    try:
        yield mnt
    finally:
        subprocess.run([umount, umount_flag, str(mnt)], check=True)


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 512 KiB tmpfs of the test's own, unmounted afterwards."""
    yield from mount_own(tmp_path / "small", ["-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs"], "-l",
                         "a small tmpfs")


@pytest.mark.parametrize("compression,chunk_size", [("none", None), ("none", 16384), ("lz4", None), ("lz4", 16384)])
def test_full_disk_is_reported_at_once_and_the_file_holds_what_was_counted(kt, dev, small_tmpfs, compression,
                                                                              chunk_size):
    filler = small_tmpfs / "filler"
    st = os.statvfs(small_tmpfs)
    filler.write_bytes(b"\0" * (st.f_bavail * st.f_frsize - 48 * 1024))  # 48 KiB left
    sn = dev()
    path = small_tmpfs / "full.mcap"

    async def main():
        rec = kt.TopicRecorder(compression=compression, chunk_size=chunk_size)
        rec.record(kt.subscription(sn, "tactile", TACTILE))
        handle = await rec.start(str(path))
        # An alert stream receives only what is sent after it is made: the frames that fill the disk
        # come after it.
        alerts = handle.subscribe_alerts()
        kt.start_stream(sn, "tactile", TACTILE, TACTILE_FRAME, 1000)
        alert = await asyncio.wait_for(alerts.__anext__(), 120)
        status = await asyncio.wait_for(handle.subscribe_status().__anext__(), 10)
        filler.unlink()  # space comes back: still nothing more may reach the file
        await asyncio.sleep(0.3)
        with pytest.raises(kt.kova_exception_type(), match=f"^disk full: {path}$") as e:
            await handle.stop()
        return alert, status, e.value.summary

    alert, status, summary = asyncio.run(main())
    assert (alert.metric, alert.message) == ("disk_full", f"disk full: {path}")
    assert status.error == f"disk full: {path}"
    assert isinstance(summary, kt.RecordingSummary)
    assert summary.file_size == path.stat().st_size
    with open(path, "rb") as f:
        records = list(StreamReader(f, validate_crcs=True).records)  # no partial or spliced record
    msgs = [r for r in records if isinstance(r, Message)]
    assert len(msgs) == summary.total_frames >= status.frame_count
    assert [m.sequence for m in msgs] == list(range(len(msgs)))
    for m in msgs:
        json.loads(m.data)


def test_concurrent_stops_give_one_summary(kt, dev, tmp_path):
    sn = dev()
    kt.start_stream(sn, "joint_states", JOINT_STATE, JOINTS, 200)

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        handle = await rec.start(str(tmp_path / "both.mcap"))
        return await asyncio.gather(handle.stop(), handle.stop(), return_exceptions=True)

    results = asyncio.run(main())
    assert sum(isinstance(r, kt.RecordingSummary) for r in results) == 1
    errors = [r for r in results if not isinstance(r, kt.RecordingSummary)]
    assert len(errors) == 1 and str(errors[0]) == "recording already stopped"


def read_back(path):
    """Messages of a finished file by the stream reader (every record in file order, CRCs checked)
    and the count the summary reader gives; both must agree."""
    with open(path, "rb") as f:
        msgs = [r for r in StreamReader(f, validate_crcs=True).records if isinstance(r, Message)]
    with open(path, "rb") as f:
        summary = make_reader(f, validate_crcs=True).get_summary()
    assert summary.statistics.message_count == len(msgs)
    assert [m.sequence for m in msgs] == list(range(len(msgs)))
    return msgs


@pytest.mark.parametrize("compression", ["none", "lz4", "zstd"])
def test_burst_is_written_or_counted_as_dropped(kt, dev, tmp_path, compression):
    # The device stream holds 64 samples: the hub's forwarder falls behind the burst, the
    # recording's subscription and its frame buffer too; every sample lost on the way is counted.
    sn = f"RECSN{next(_serial):04d}"
    kt.native_device(sn, [("tactile", TACTILE)], stream_capacity=64)
    sent_total = 20_000

    async def one_run(path):
        rec = kt.TopicRecorder(compression=compression)
        rec.record(kt.subscription(sn, "tactile", TACTILE))
        handle = await rec.start(str(path))
        sent = await asyncio.to_thread(kt.send_burst, sn, "tactile", TACTILE, TACTILE_FRAME, sent_total)
        await asyncio.sleep(1.0)  # let the stages drain
        return sent, await handle.stop()

    try:
        for run in range(3):
            path = tmp_path / f"burst{run}.mcap"
            sent, summary = asyncio.run(one_run(path))
            assert sent == sent_total
            msgs = read_back(path)
            assert len(msgs) == summary.total_frames
            assert len(msgs) + summary.quality.dropped_frames == sent, (run, len(msgs), summary.quality)
    finally:
        kt.disconnect(sn)


@pytest.mark.parametrize("held, paused", [(0, False), (30, False), (30, True)],
                         ids=["nothing-unread", "unread-at-the-call", "paused"])
def test_what_arrives_after_stop_is_called_is_neither_written_nor_counted(kt, dev, tmp_path, held, paused):
    # A machine too busy to run the recording's tasks when stop() is called (the module's runtime
    # held): samples go on reaching its two channels, `held` of them before the call and 300 after,
    # before the stop gets to close the channels. Those that came before the call are in the file or
    # counted as dropped (not when paused: they would have been discarded); none that came after is
    # either. The summary used to count all of them.
    sn = dev((("joint_states", JOINT_STATE), ("tactile", TACTILE)))
    path = tmp_path / "busy.mcap"
    written, after = 20, 300
    sent = itertools.count()

    def send(n):
        for _ in range(n):
            i = next(sent)
            kt.send(sn, "joint_states", JOINT_STATE, json.dumps({"cycle_id": i, "num_joints": 0, "joints": []}))
            kt.send(sn, "tactile", TACTILE, json.dumps({"header": {"seq": i, "timestamp_us": 5, "frame_id": "left"},
                                                         "data": [0.5] * 16}))

    async def main():
        rec = kt.TopicRecorder(compression="zstd")
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        rec.record(kt.subscription(sn, "tactile", TACTILE))
        handle = await rec.start(str(path))
        probes = [kt.topic_probe(sn, p) for p in ("joint_states", "tactile")]

        def forwarded(n):  # by the hub, to every receiver of the topics (the recording's too)
            end = time.monotonic() + 30
            while min(p.count() for p in probes) < n:
                assert time.monotonic() < end, [p.count() for p in probes]
                time.sleep(0.001)

        send(written)
        forwarded(written)
        statuses = handle.subscribe_status()

        async def until(pred):
            while not pred(await asyncio.wait_for(statuses.__anext__(), 10)):
                pass

        await until(lambda status: status.frame_count == 2 * written)
        if paused:
            await handle.pause()
            await until(lambda status: status.state == "paused")  # the encoder has taken it
        hold = kt.hold_module_runtime()
        try:
            send(held)
            forwarded(written + held)
            stopping = handle.stop()
            send(after)
            forwarded(written + held + after)
        finally:
            hold.release()
            for p in probes:
                p.close()
        return await asyncio.wait_for(stopping, 60)

    summary = asyncio.run(main())
    msgs = read_back(path)
    assert len(msgs) == summary.total_frames
    # Only samples sent before the call are in the file: the first `written`, and of the held ones
    # those the recording took after all, once its tasks ran again.
    seqs = []
    for m in msgs:
        value = json.loads(m.data)
        seqs.append(value["cycle_id"] if "cycle_id" in value else value["header"]["seq"])
    assert max(seqs) < written + held, seqs
    if paused:
        assert summary.total_frames == 2 * written and summary.quality.dropped_frames == 0
    else:
        assert summary.total_frames + summary.quality.dropped_frames == 2 * (written + held), summary.quality
    assert summary.quality.total_frames == summary.total_frames
    assert (summary.quality.frame_drop_rate == 0.0) == (summary.quality.dropped_frames == 0)


def test_live_frame_count_moves_with_every_message(kt, dev, tmp_path):
    # 200 Hz of small samples fill the default 4 MiB chunk only after minutes; the live count must
    # not wait for it.
    sn = dev()
    kt.start_stream(sn, "joint_states", JOINT_STATE, JOINTS, 200)

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        handle = await rec.start(str(tmp_path / "live.mcap"))
        stream = handle.subscribe_status()
        counts = [(await asyncio.wait_for(stream.__anext__(), 5)).frame_count for _ in range(3)]
        summary = await handle.stop()
        return counts, summary

    counts, summary = asyncio.run(main())
    # A status about every second: the second and third have counted a second's samples more.
    assert counts[1] > 0 and counts[2] > counts[1], counts
    assert summary.total_frames >= counts[2]


def test_path_arguments_that_name_another_file_or_none(kt, dev, tmp_path):
    sn = dev()
    kt.start_stream(sn, "joint_states", JOINT_STATE, JOINTS, 200)
    running = tmp_path / "run.mcap"
    notes = tmp_path / "notes.txt"
    notes.write_text("keep")
    (tmp_path / "sub").mkdir()
    kova_error = kt.kova_exception_type()
    cases = [
        ("nul", str(notes) + "\0.mcap", ValueError, "^embedded null byte$"),
        ("hard link", tmp_path / "link.mcap", kova_error, "^already recording$"),
        ("symbolic link", tmp_path / "sym.mcap", kova_error, "^already recording$"),
        ("directory", tmp_path / "sub", kova_error, "^IO error: Is a directory$"),
        ("missing parent", tmp_path / "missing" / "x.mcap", kova_error, "^IO error: No such file or directory$"),
        ("fifo", tmp_path / "fifo.mcap", kova_error, "^IO error: not a regular file$"),
        ("socket", tmp_path / "sock.mcap", kova_error, "^IO error: not a regular file$"),
        ("device", "/dev/null", kova_error, "^IO error: not a regular file$"),
    ]
    os.mkfifo(tmp_path / "fifo.mcap")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "sock.mcap"))

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        handle = await rec.start(str(running))
        await wait_for(lambda: running.stat().st_size > 0)
        os.link(running, tmp_path / "link.mcap")
        os.symlink(running, tmp_path / "sym.mcap")
        before = {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in (notes, tmp_path / "sub")}
        for name, path, exc, text in cases:
            with pytest.raises(exc, match=text):
                await asyncio.wait_for(rec.start(str(path)), 10)
        await asyncio.sleep(0.3)
        assert {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in before} == before
        assert notes.read_text() == "keep"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo.mcap", "link.mcap", "notes.txt", "run.mcap",
                                                               "sock.mcap", "sub", "sym.mcap"]
        assert list((tmp_path / "sub").iterdir()) == []
        summary = await handle.stop()
        assert len(read_back(running)) == summary.total_frames > 0
        # Once finished, the file may be recorded again under another of its names.
        again = await (await rec.start(str(tmp_path / "link.mcap"))).stop()
        return again

    try:
        again = asyncio.run(main())
    finally:
        sock.close()
    assert len(read_back(running)) == again.total_frames


def test_stop_reports_the_file_it_wrote_whatever_its_path_names_now(kt, dev, tmp_path):
    # The summary's size is the finished file's, read from the open file: a rename or removal of the
    # path is no failure, and an empty file made under the old name is not the recording's.
    sn = dev()
    kt.start_stream(sn, "tactile", TACTILE, TACTILE_FRAME, 500)
    (tmp_path / "other").mkdir()

    def renamed(p):
        os.rename(p, p.with_suffix(".moved"))
        return p.with_suffix(".moved")

    def recreated(p):
        moved = renamed(p)
        p.write_bytes(b"")
        return moved

    def elsewhere(p):
        os.rename(p, tmp_path / "other" / p.name)
        return tmp_path / "other" / p.name

    def removed(p):
        fd = os.open(p, os.O_RDONLY)
        os.unlink(p)
        return fd  # the file, still open, read through its descriptor

    rows = {"kept": lambda p: p, "renamed": renamed, "renamed, an empty file made under the old name": recreated,
            "moved to another directory": elsewhere, "removed": removed}

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "tactile", TACTILE))
        out = {}
        for i, (row, change) in enumerate(rows.items()):
            path = tmp_path / f"run{i}.mcap"
            handle = await rec.start(str(path))
            await asyncio.sleep(0.3)
            now = change(path)
            out[row] = (path, now, await asyncio.wait_for(handle.stop(), 30))
        return out

    for row, (path, now, summary) in asyncio.run(main()).items():
        fd = now if isinstance(now, int) else None
        if fd is not None:
            now = f"/proc/self/fd/{fd}"
        try:
            assert summary.file_size == os.stat(now).st_size > 0, row
            assert len(read_back(now)) == summary.total_frames > 0, row
        finally:
            if fd is not None:
                os.close(fd)
        if row.startswith("renamed, an empty"):
            assert path.stat().st_size == 0


def test_a_name_renamed_or_removed_away_from_a_running_recording_takes_a_new_one(kt, dev, tmp_path):
    # The running recording claims its file, not its name: a start on the freed name used to be
    # refused "already recording" until the first recording stopped. The file itself, under the
    # name it has now or a link to it, is still refused, and neither recording loses a frame.
    sn = dev()
    kt.start_stream(sn, "joint_states", JOINT_STATE, JOINTS, 200)
    kova_error = kt.kova_exception_type()

    def renamed(p):
        os.rename(p, p.with_suffix(".moved"))
        return p.with_suffix(".moved")

    def removed(p):
        fd = os.open(p, os.O_RDONLY)
        os.unlink(p)
        return fd

    async def main():
        rec = kt.TopicRecorder()
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        out = {}
        for row, change in {"renamed": renamed, "removed": removed}.items():
            path = tmp_path / f"{row}.mcap"
            first = await rec.start(str(path))
            await wait_for(lambda: path.stat().st_size > 0)
            now = change(path)
            if isinstance(now, pathlib.Path):
                os.link(now, tmp_path / f"{row}.link")
                for name in (now, tmp_path / f"{row}.link"):
                    with pytest.raises(kova_error, match="^already recording$"):
                        await rec.start(str(name))
            second = await rec.start(str(path))
            await asyncio.sleep(0.3)
            out[row] = (path, now, await first.stop(), await second.stop())
        return out

    for row, (path, now, first, second) in asyncio.run(main()).items():
        fd = now if isinstance(now, int) else None
        first_file = f"/proc/self/fd/{fd}" if fd is not None else now
        try:
            assert os.stat(first_file).st_size == first.file_size, row
            assert len(read_back(first_file)) == first.total_frames > 0, row
        finally:
            if fd is not None:
                os.close(fd)
        assert path.stat().st_size == second.file_size, row
        assert len(read_back(path)) == second.total_frames > 0, row


def test_a_fifo_output_holds_up_no_other_recording(kit_module_path, tmp_path):
    # A FIFO without a reader: an open that waited for one would hold every other start, the stop
    # of a running recording and the exit. Run in a child, whose exit is part of the test. No reader
    # ever comes, so an open that waited would never return: the refusal itself shows it did not
    # wait, and the start is given ample time to give it.
    fifo, before, after = tmp_path / "fifo.mcap", tmp_path / "before.mcap", tmp_path / "after.mcap"
    os.mkfifo(fifo)
    script = child_script(kit_module_path, "FIFOSN", f"""
        import json, time

        async def main():
            rec = kt.TopicRecorder()
            rec.record(kt.subscription("FIFOSN", "joint_states", {JOINT_STATE}))
            running = await asyncio.wait_for(rec.start({str(before)!r}), 10)
            t0 = time.monotonic()
            try:
                await asyncio.wait_for(rec.start({str(fifo)!r}), 20)
                outcome = "started"
            except asyncio.TimeoutError:
                outcome = "blocked"
            except Exception as e:
                outcome = str(e)
            took = time.monotonic() - t0
            later = await asyncio.wait_for(rec.start({str(after)!r}), 10)
            await asyncio.sleep(0.3)
            stops = [(await asyncio.wait_for(h.stop(), 10)).total_frames for h in (later, running)]
            print(json.dumps({{"outcome": outcome, "took": took, "stops": stops}}), flush=True)

        asyncio.run(main())
        kt.stop_streams()
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["outcome"] == "IO error: not a regular file" and out["took"] < 20, out
    frames_after, frames_before = out["stops"]
    assert len(read_back(after)) == frames_after > 0
    assert len(read_back(before)) == frames_before > 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["after.mcap", "before.mcap", "fifo.mcap"]


def test_a_file_another_process_records_into_is_refused(kt, dev, kit_module_path, tmp_path):
    # The path table is per process: without a lock on the file, the second start would empty the
    # file under the first, and both stops would report frames the file no longer holds.
    path = tmp_path / "shared.mcap"
    script = child_script(kit_module_path, "HOLDSN", f"""
        import sys

        async def main():
            rec = kt.TopicRecorder()
            rec.record(kt.subscription("HOLDSN", "joint_states", {JOINT_STATE}))
            handle = await rec.start({str(path)!r})
            print("started", flush=True)
            sys.stdin.readline()
            print((await handle.stop()).total_frames, flush=True)

        asyncio.run(main())
        kt.stop_streams()
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started", child.stderr.read()
        sn = dev()
        kt.start_stream(sn, "joint_states", JOINT_STATE, JOINTS, 200)

        async def second():
            rec = kt.TopicRecorder()
            rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
            with pytest.raises(kt.kova_exception_type(), match="^already recording$"):
                await rec.start(str(path))
            return rec

        rec = asyncio.run(second())
        time.sleep(0.3)
        out, err = child.communicate("\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert len(read_back(path)) == int(out.split()[-1]) > 0

    async def after():  # the file is free once its recording has ended
        handle = await rec.start(str(path))
        await asyncio.sleep(0.2)
        return await handle.stop()

    summary = asyncio.run(after())
    assert len(read_back(path)) == summary.total_frames > 0


@pytest.fixture
def small_disk(tmp_path):
    """A 4 MiB ext2 file system of 1 KiB blocks on a loop device of the test's own, so that the room
    left can be set a KiB at a time; unmounted afterwards."""
    mkfs = shutil.which("mkfs.ext2")
    if not mkfs:
        pytest.skip("mkfs.ext2 not found")
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(4 << 20)
    r = subprocess.run([mkfs, "-q", "-F", "-b", "1024", "-m", "0", "-N", "64", str(image)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot make an ext2 file system: {r.stderr.strip()}")
    try:
        yield from mount_own(tmp_path / "disk", ["-o", "loop", str(image)], "-d", "a loop device")
    finally:
        image.unlink()


def leave_free(mnt, free):
    """Fills the file system until exactly `free` bytes are left. The big filler comes within a few
    KiB; a small one (direct blocks only, no indirect block to appear) takes the rest exactly."""
    big, small = os.open(mnt / "filler", os.O_WRONLY | os.O_CREAT), os.open(mnt / "filler2", os.O_WRONLY | os.O_CREAT)
    try:
        for _ in range(100):
            st = os.statvfs(mnt)
            left = st.f_bavail * st.f_frsize
            if left == free:
                return
            if left > free + 12 * 1024:
                os.pwrite(big, b"\0" * (left - free - 8 * 1024), os.fstat(big).st_size)
            elif left > free:
                os.pwrite(small, b"\0" * (left - free), os.fstat(small).st_size)
            else:
                os.ftruncate(small, 0)
                os.ftruncate(big, max(0, os.fstat(big).st_size - 64 * 1024))
        raise AssertionError(f"could not leave {free} bytes free")
    finally:
        os.close(big)
        os.close(small)


def read_whole(path):
    """Messages of a file that may have been cut short: every record whole to the footer by the
    stream reader, CRCs checked, and the same messages by the indexed reader."""
    with open(path, "rb") as f:
        records = list(StreamReader(f, validate_crcs=True).records)
    assert isinstance(records[0], Header) and isinstance(records[-1], Footer)
    msgs = [r for r in records if isinstance(r, Message)]
    with open(path, "rb") as f:
        assert sum(1 for _ in make_reader(f, validate_crcs=True).iter_messages()) == len(msgs)
    return msgs


@pytest.mark.parametrize("channels", [1, 1024])
@pytest.mark.parametrize("compression,chunk_size", [("none", None), ("none", 1024), ("lz4", None), ("lz4", 16384),
                                                    ("zstd", 4096)])
def test_start_on_a_nearly_full_disk(kt, dev, small_disk, compression, chunk_size, channels):
    # From no room to 8 KiB, a KiB at a time: a start that fails leaves no file, or one that holds
    # whole records only and ends with a footer.
    topics = [(f"t{i:04d}", JOINT_STATE) for i in range(channels)]
    sn = dev(topics)
    path = small_disk / "full.mcap"
    kova_error = kt.kova_exception_type()

    async def start():
        rec = kt.TopicRecorder(compression=compression, chunk_size=chunk_size)
        for topic, schema in topics:
            rec.record(kt.subscription(sn, topic, schema))
        try:
            handle = await rec.start(str(path))
        except kova_error as e:
            assert str(e) == f"disk full: {path}"
            return "failed"
        try:
            await handle.stop()
        except kova_error as e:
            assert str(e) == f"disk full: {path}"
        return "started"

    outcomes = []
    for free in range(0, 8 * 1024 + 1, 1024):
        leave_free(small_disk, free)
        outcome = asyncio.run(start())
        kept = path.exists()
        if kept:
            msgs = read_whole(path)
            assert outcome == "started" or msgs == []
            path.unlink()
        assert sorted(p.name for p in small_disk.iterdir()) == ["filler", "filler2", "lost+found"]
        outcomes.append((free, outcome, kept))
    assert outcomes[0] == (0, "failed", False), outcomes  # nothing fitted: no file
    if channels == 1024:  # their schemas fill more than 8 KiB: every start fails
        assert all(o == "failed" for _, o, _ in outcomes), outcomes
        assert any(k for _, _, k in outcomes), outcomes  # the Header fitted and is kept


@pytest.mark.parametrize("compression", ["none", "lz4", "zstd"])
def test_start_on_a_full_disk(kt, dev, small_tmpfs, compression):
    filler = small_tmpfs / "filler"
    with open(filler, "wb", buffering=0) as f:
        with pytest.raises(OSError):
            while True:
                f.write(b"\0" * 4096)
    sn = dev()
    path = small_tmpfs / "full.mcap"

    async def main():
        rec = kt.TopicRecorder(compression=compression)
        rec.record(kt.subscription(sn, "joint_states", JOINT_STATE))
        with pytest.raises(kt.kova_exception_type(), match=f"^disk full: {path}$"):
            await rec.start(str(path))

    asyncio.run(main())
    assert not path.exists()  # it held nothing
    assert sorted(p.name for p in small_tmpfs.iterdir()) == ["filler"]
