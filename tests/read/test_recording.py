"""Recording the simulated glove's and second-generation hand's streams through the SDK manager:
the demo path (TopicRecorder, record, start, status stream, pause and resume, stop) and the file
read back with every CRC checked."""
import json

from mcap.reader import make_reader

from read_support import glove_sim, run_ok, simulator  # noqa: F401

GLOVE_TOPICS = ["tactile", "tactile_zones", "imu_raw/palm", "imu_raw/thumb", "imu_raw/index",
                "imu_raw/middle", "imu_raw/ring", "imu_raw/pinky"]
HAND_TOPICS = ["imu", "tactile_data"]


def test_record_glove_and_hand(glove_sim, tmp_path):
    path = tmp_path / "episode.mcap"
    with simulator("hand2") as hand:
        [got] = run_ok(tmp_path, f"""
            from kova_sdk import TopicRecorder
            g = connect("{glove_sim.address}", "glove")
            h = connect("{hand.address}", "hand")

            async def main():
                rec = TopicRecorder(compression="lz4")
                for t in {GLOVE_TOPICS!r}:
                    rec.record(g.subscribe(t))
                for t in {HAND_TOPICS!r}:
                    rec.record(h.subscribe(t))
                handle = await rec.start({str(path)!r})
                states = []
                status = handle.subscribe_status()
                metrics = await handle.subscribe_metrics().__anext__()
                async for s in status:
                    states.append(s.state)
                    if len(states) == 2:
                        break
                await handle.pause()
                while (await status.__anext__()).state != "paused":
                    pass
                await handle.resume()
                while (await status.__anext__()).state != "recording":
                    pass
                summary = await handle.stop()
                return {{"total": summary.total_frames, "size": summary.file_size, "dur": summary.duration_s,
                         "quality": repr(summary.quality), "states": states, "handle": repr(handle),
                         "channels": sorted(c.channel_name for c in metrics.channels)}}

            emit(asyncio.run(main()))
            """, timeout=180)
    assert got["states"] == ["recording", "recording"]
    assert got["handle"] == "RecordingHandle(state='stopped')"
    assert got["size"] == path.stat().st_size
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        summary = reader.get_summary()
        info = {m.name: m.metadata for m in reader.iter_metadata()}["recording_info"]
        counts = {}
        for _, channel, message in reader.iter_messages(log_time_order=False):
            counts[channel.topic.lstrip("/")] = counts.get(channel.topic.lstrip("/"), 0) + 1
            json.loads(message.data)
    assert got["total"] == summary.statistics.message_count == sum(counts.values())
    by_id = summary.statistics.channel_message_counts
    assert {summary.channels[i].topic.lstrip("/"): n for i, n in by_id.items() if n} == counts
    assert info["devices"] == "KOVAGLOVE0000001,KOVAHAND20000001"
    assert info["compression"] == "Lz4"
    topics = [f"KOVAGLOVE0000001/{t}" for t in GLOVE_TOPICS] + [f"KOVAHAND20000001/{t}" for t in HAND_TOPICS]
    assert got["channels"] and set(got["channels"]) <= set(topics)  # those that had frames by then
    for t in topics:
        assert counts.get(t, 0) > 0, t
