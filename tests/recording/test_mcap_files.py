"""Recordings written by the C++ engine, read back with the independent Python MCAP reader, with
every CRC checked: the indexed reader (summary, statistics, metadata, messages) and the stream
reader over every record in file order."""
import json
import os
import pathlib
import re
import subprocess
import uuid

import pytest
from mcap.reader import make_reader
from mcap.records import Channel, Footer, Message, Metadata, Schema
from mcap.stream_reader import StreamReader


def _write(dev_tool, tmp_path_factory, *args):
    out = tmp_path_factory.mktemp("recordings")
    subprocess.run([dev_tool("kova_recording_files"), str(out), *args], check=True, timeout=600)
    return out, json.loads((out / "manifest.json").read_text())


@pytest.fixture(scope="module")
def recordings(dev_tool_fn, tmp_path_factory):
    return _write(dev_tool_fn, tmp_path_factory)


def _stream_records(path):
    with open(path, "rb") as f:
        return list(StreamReader(f, validate_crcs=True).records)


def _indexed(path):
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        header = reader.get_header()
        summary = reader.get_summary()
        metadata = list(reader.iter_metadata())
        messages = list(reader.iter_messages(log_time_order=False))
    return header, summary, metadata, messages


def check_file(path, entry):
    """Everything a finished recording promises, whatever the run did to it."""
    header, summary, metadata, messages = _indexed(path)
    records = _stream_records(path)
    assert header.profile == ""
    assert summary is not None and summary.statistics is not None
    stream_msgs = [r for r in records if isinstance(r, Message)]
    # Sequences run over all channels in file order; log times never decrease.
    assert [m.sequence for m in stream_msgs] == list(range(len(stream_msgs)))
    logs = [m.log_time for m in stream_msgs]
    assert logs == sorted(logs)
    assert all(m.publish_time <= m.log_time for m in stream_msgs)
    assert summary.statistics.message_count == len(stream_msgs) == len(messages)
    if "summary" in entry:
        assert entry["summary"]["total_frames"] == len(stream_msgs)
        if "file_size" in entry["summary"]:
            assert entry["summary"]["file_size"] == os.path.getsize(path)
    return header, summary, metadata, records, stream_msgs


def test_complete_recordings(recordings):
    out, manifest = recordings
    complete = [e for e in manifest if e["kind"] == "complete"]
    assert len(complete) == 11  # 3 compressions x 3 chunk sizes, truncated, dropped handle
    reordered = 0
    for entry in complete:
        path = out / entry["file"]
        header, summary, metadata, records, msgs = check_file(path, entry)
        chans = entry["channels"]
        # One Schema and one Channel per configured channel, nothing else.
        assert len(summary.schemas) == len(chans) and len(summary.channels) == len(chans)
        by_topic = {c.topic: c for c in summary.channels.values()}
        for ch in chans:
            c = by_topic[ch["topic"]]
            s = summary.schemas[c.schema_id]
            assert (s.name, s.encoding, s.data.decode()) == (ch["topic"], "jsonschema", ch["schema"])
            assert c.message_encoding == "json" and c.metadata == {}
            # What was fed, in the order fed, with the counts the statistics give.
            assert summary.statistics.channel_message_counts[c.id] == ch["fed"]
            got = [json.loads(m.data)["i"] for m in msgs if m.channel_id == c.id]
            assert got == list(range(ch["fed"]))
        assert summary.statistics.message_count == sum(ch["fed"] for ch in chans)
        # Stream order: schemas and channels first, then recording_info, then messages.
        kinds = [type(r) for r in records if isinstance(r, (Schema, Channel, Metadata, Message))]
        first_msg = kinds.index(Message)
        assert kinds[:first_msg].count(Metadata) == 1 and kinds[first_msg - 1] is Metadata
        assert [m.name for m in metadata] == ["recording_info"]
        info = metadata[0].metadata
        assert set(info) == {"start_time", "channel_count", "compression", "devices"}
        assert info["channel_count"] == str(len(chans))
        assert info["compression"] == entry["compression"]
        assert info["devices"] == entry["devices"]
        assert int(info["start_time"]) > 1_600_000_000
        reordered += sum(m.publish_time < m.log_time for m in msgs)
    # The sources' receive times were jittered: some frames must have had their log time raised.
    assert reordered > 0


def test_truncated_file_holds_only_the_new_recording(recordings):
    out, _ = recordings
    assert os.path.getsize(out / "truncated.mcap") < 1 << 20
    with open(out / "truncated.mcap", "rb") as f:
        assert f.read(8) == b"\x89MCAP0\r\n"


def test_start_failure_leaves_a_finished_file(recordings):
    out, manifest = recordings
    entry = next(e for e in manifest if e["kind"] == "start_failed")
    header, summary, metadata, records, msgs = check_file(out / entry["file"], entry)
    assert metadata == [] and msgs == []
    assert sorted(c.topic for c in summary.channels.values()) == [c["topic"] for c in entry["channels"]]
    assert len(summary.schemas) == 3


def test_stress_recordings(dev_tool_fn, tmp_path_factory):
    rounds = os.environ.get("KOVA_RECORDING_STRESS_ROUNDS", "4")
    out, manifest = _write(dev_tool_fn, tmp_path_factory, "stress", rounds)
    assert len(manifest) == int(rounds)
    for entry in manifest:
        _, summary, metadata, _, msgs = check_file(out / entry["file"], entry)
        assert len(summary.channels) == 8
        assert [m.name for m in metadata] == ["recording_info"]


def test_full_disk_files_hold_what_was_reported(recordings):
    """The disk filled mid-recording (in some files space came back afterwards): the stream reader
    reads every record to the footer, CRCs checked, and finds exactly the frames reported."""
    out, manifest = recordings
    entries = [e for e in manifest if e["kind"] == "disk_full"]
    assert len(entries) == 5
    for entry in entries:
        path = out / entry["file"]
        assert entry["error"] == f"disk full: {path}"
        records = _stream_records(path)  # raises on a partial, spliced or unreadable record
        msgs = [r for r in records if isinstance(r, Message)]
        assert len(msgs) == entry["summary"]["total_frames"] < entry["fed"], entry
        assert entry["status_frames"] <= len(msgs)
        assert [m.sequence for m in msgs] == list(range(len(msgs)))
        frames = [json.loads(m.data)["i"] for m in msgs]
        assert frames == sorted(set(frames))
        assert entry["summary"]["file_size"] == os.path.getsize(path)
        # The indexed reader agrees (the file ends with a footer, its summary section empty).
        with open(path, "rb") as f:
            assert sum(1 for _ in make_reader(f, validate_crcs=True).iter_messages()) == len(msgs)


# Every writer call of a recording, from the engine's code (the start in recorder.cpp, the encoder
# in encoder.cpp): the places where the writer can fail with a chunk open and leave it unended.
# Each names how a failure there is reached; a call added later fails the test below until it joins
# the table. Whatever failed, the writer's failed finish cuts the file back to its whole records.
_ENGINE = pathlib.Path(__file__).resolve().parents[2] / "recording" / "src"
WRITER_CALLS = {
    # The start. The first record of the first chunk is where Zstandard starts its workers.
    "add_schema": "thread_limit",
    # Later records of that chunk: the workers run by then, and the records stay in the writer's
    # buffer until the flush ends the chunk.
    "add_channel": "not_reached",
    "write_metadata": "not_reached",
    # Ends the chunk: the output's first write; a failing output is the full-disk case.
    "flush": "full_disk",
    # The encoder. Every later chunk reuses the start's compressor and its workers.
    "write_message": "full_disk",
    "finish": "full_disk",
}
# Calls that write nothing (reset drops a writer already moved out).
_WRITER_READS = {"output_error", "messages_in_output", "output_size", "reset"}


def test_writer_calls_are_all_listed():
    calls = set()
    for name in ("recorder.cpp", "encoder.cpp"):
        calls |= set(re.findall(r"\b(?:w|writer)(?:\.|->)(\w+)\(", (_ENGINE / name).read_text()))
    assert calls - _WRITER_READS == set(WRITER_CALLS)


def _pids_cgroup_root():
    for root in (pathlib.Path("/sys/fs/cgroup/pids"), pathlib.Path("/sys/fs/cgroup")):
        if (root / "cgroup.procs").exists() and (
            root.name == "pids" or "pids" in (root / "cgroup.subtree_control").read_text().split()
        ):
            return root
    return None


@pytest.fixture
def pids_cgroup():
    root = _pids_cgroup_root()
    if root is None:
        pytest.skip("no pids cgroup controller on this machine")
    group = root / f"kova_rec_threads_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    try:
        group.mkdir()
    except OSError as e:
        pytest.skip(f"cannot make a pids cgroup: {e}")
    try:
        yield group
    finally:
        group.rmdir()  # the tool has exited: the group is empty


def test_thread_limit_start_leaves_a_whole_file(dev_tool_fn, tmp_path_factory, pids_cgroup):
    """A Zstandard start in a process that may start no more threads fails, says why, and leaves a
    file the independent reader reads whole (Header, the schemas and channels registered so far, no
    recording_info, no messages). Beside it the starts that must keep their outcome: LZ4 and no
    compression under the same limit, Zstandard once the limit is lifted."""
    out, manifest = _write(dev_tool_fn, tmp_path_factory, "thread_limit", str(pids_cgroup))
    for e in manifest:
        e["compression"] = e["compression"].lower()
    rows = [(e["compression"], e["limited"]) for e in manifest if e["kind"] == "thread_limit"]
    assert rows == [("zstd", True), ("lz4", True), ("none", True), ("zstd", False)]
    topics = {"/lim/a", "/lim/b"}
    for entry in (e for e in manifest if e["kind"] == "thread_limit"):
        path = out / entry["file"]
        header, summary, metadata, messages = _indexed(path)  # raises on a partial record
        records = _stream_records(path)  # every record to the footer, CRCs checked
        assert header.profile == "" and isinstance(records[-1], Footer)
        assert not any(isinstance(r, Message) for r in records) and messages == []
        channels = {r.topic for r in records if isinstance(r, Channel)}
        if entry["compression"] == "zstd" and entry["limited"]:
            # The writer's error with its cause, not the bare "I/O error ... compression stream".
            assert re.fullmatch(r"MCAP write error: .*compression stream: \S.*", entry["error"]), entry
            assert metadata == [] and not any(isinstance(r, Metadata) for r in records)
            assert channels <= topics
            assert sum(isinstance(r, Schema) for r in records) == len(channels)
        else:
            assert summary is not None and {c.topic for c in summary.channels.values()} == channels
            assert entry["error"] is None and entry["stopped"], entry
            assert channels == topics and [m.name for m in metadata] == ["recording_info"]
    runs = [e for e in manifest if e["kind"] == "thread_limit_run"]
    assert [(e["compression"], e["limited"]) for e in runs] == [("lz4", True), ("none", True), ("zstd", False)]
    for entry in runs:
        _, summary, metadata, _, msgs = check_file(out / entry["file"], entry)
        assert len(msgs) == 50 and [m.name for m in metadata] == ["recording_info"]
