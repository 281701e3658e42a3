"""The Python surface of the recording classes in kova_sdk: names, docstrings, properties, text
signatures, and that only TopicRecorder can be constructed."""
import inspect

import pytest

sdk = pytest.importorskip("kova_sdk._kova_sdk")

CLASSES = {
    # name: (first docstring line, properties, methods)
    "TopicRecorder": ("MCAP recording session configurator", [], ["record", "start"]),
    "RecordingHandle": ("Recording control handle", [],
                        ["pause", "resume", "stop", "subscribe_metrics", "subscribe_status", "subscribe_alerts"]),
    "RecordingSummary": ("Recording session summary returned by RecordingHandle.stop()",
                         ["total_frames", "file_size", "duration_s", "quality"], []),
    "QualitySummary": ("Recording quality summary",
                       ["total_frames", "dropped_frames", "frame_drop_rate", "avg_sync_offset_ms",
                        "max_sync_offset_ms", "sync_rate", "spc_alert_count", "duration_s"], []),
    "QualityMetrics": ("Real-time recording quality metrics",
                       ["frame_drop_rate", "frame_jitter_us", "sync_offset_ms", "sync_rate", "timestamp_ns",
                        "channels"], []),
    "ChannelHealth": ("Per-channel health details",
                      ["channel_name", "channel_id", "actual_hz", "drop_rate", "last_frame_age_ms", "jitter_us",
                       "is_online", "last_downtime_ms"], []),
    "ChannelStatus": ("Channel data flow status", ["is_online"], []),
    "RecordingAlert": ("Recording quality alert", ["metric", "current_value", "threshold", "message"], []),
    "RecordingStatus": ("Recording runtime status", ["state", "frame_count", "duration_s", "error"], []),
    "MetricsStream": ("Async iterator yielding QualityMetrics updates", [], []),
    "StatusStream": ("Async iterator yielding RecordingStatus updates", [], []),
    "AlertStream": ("Async iterator yielding RecordingAlert notifications", [], []),
}

SIGNATURES = {
    ("TopicRecorder", "record"): "(self, /, sub)",
    ("TopicRecorder", "start"): "(self, /, output_path)",
    ("RecordingHandle", "stop"): "(self, /)",
    ("RecordingHandle", "subscribe_status"): "(self, /)",
}


@pytest.mark.parametrize("name", list(CLASSES))
def test_class_surface(name):
    cls = getattr(sdk, name)
    assert name in sdk.__all__
    assert cls.__module__ == "kova_sdk"
    doc_head, props, methods = CLASSES[name]
    assert cls.__doc__.split("\n")[0] == doc_head
    for p in props:
        assert isinstance(inspect.getattr_static(cls, p), type(sdk.RecordingStatus.state)), p
    for m in methods:
        assert callable(getattr(cls, m)), m
    if name.endswith("Stream"):
        assert hasattr(cls, "__aiter__") and hasattr(cls, "__anext__")
    if name != "TopicRecorder":
        with pytest.raises(TypeError):
            cls()


def test_text_signatures_and_docs():
    assert sdk.TopicRecorder.__text_signature__ == '(compression="lz4", chunk_size=None)'
    assert "Supports episode quick-switch" in sdk.TopicRecorder.__doc__
    for (cls, meth), sig in SIGNATURES.items():
        assert str(inspect.signature(getattr(getattr(sdk, cls), meth))) == sig
    assert sdk.RecordingHandle.stop.__doc__ == "Stop recording and return the recording summary"
    assert sdk.TopicRecorder.start.__doc__.startswith("Start recording to an MCAP file")


def test_registration_order():
    names = [n for n in sdk.__all__ if n in CLASSES]
    assert names == list(CLASSES)
