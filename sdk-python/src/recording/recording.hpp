// The Python recording classes: TopicRecorder, RecordingHandle, its three streams and the value
// classes of status, metrics, alerts and summaries.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/kit.hpp"
#include "kova/recording/engine.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/sync.hpp"
#include "kova/rt/watch.hpp"

namespace kova::pymod {

// What record() takes from a subscription object: its path, its device (empty: all devices) and
// the identifier of its message type.
struct RecordSource {
    std::string path;
    std::string device_sn;
    std::uint16_t schema_id = 0;
};
// Besides Subscription, other classes may be recorded (the test module's subscriptions of its
// own devices): a resolver answers nullopt for objects that are not its class.
using RecordSourceResolver = std::optional<RecordSource> (*)(PyObject* obj);
void add_record_source_resolver(RecordSourceResolver r);

struct TopicRecorder {
    std::vector<recording::ChannelSpec> channels;
    std::vector<std::string> devices;
    std::uint64_t chunk_size = 4 * 1024 * 1024;
    recording::Compression compression = recording::Compression::Lz4;
};

// The outcome of a stop(), which runs to its end whatever becomes of the awaitable that started
// it. An awaitable that is cancelled (or finds its loop gone) leaves the outcome for the next
// stop() on the handle.
struct StopOutcome {
    rt::CancellationToken done;  // fired once `result` is set
    std::mutex mu;
    std::optional<recording::Result<recording::RecordingSummary>> result;
    // Under mu: the awaitable that may deliver it, and whether it may be taken over.
    rt::CancellationToken owner;
    std::uint64_t gen = 0;
    bool free = false;
    bool delivered = false;
    rt::CancellationToken settled;  // fired when the owner of this generation delivered it or let it go
};

struct EngineState {
    std::optional<recording::RecordingEngineHandle> engine;  // until stop() takes it
    std::shared_ptr<StopOutcome> stop;                       // set by the stop() that took it
};
using EngineSlot = rt::Mutex<EngineState>;

struct AlertSenderSlot {
    std::mutex mu;
    std::optional<rt::broadcast::Sender<recording::RecordingAlert>> tx;  // dropped by stop()
};

struct RecordingHandle {
    std::shared_ptr<EngineSlot> engine;
    rt::watch::Receiver<recording::QualityMetrics> metrics;
    rt::watch::Receiver<recording::RecordingStatus> status;
    std::shared_ptr<AlertSenderSlot> alerts;
    // The channels' loss counts: stop() marks them as it is called, before its task takes the engine.
    std::vector<recording::LossCounter> losses;
};

// A stream's receiver, behind the lock one __anext__ at a time holds, from taking a value until
// its future has taken it or refused it (cancelled meanwhile): a refused value is kept here for the
// next __anext__, which no other could overtake.
template <class Rx, class V>
struct StreamSlot {
    Rx rx;
    std::optional<V> kept;
};
template <class Rx, class V>
using SharedStreamSlot = std::shared_ptr<rt::Mutex<StreamSlot<Rx, V>>>;

struct StatusStream {
    SharedStreamSlot<rt::watch::Receiver<recording::RecordingStatus>, recording::RecordingStatus> slot;
};
struct MetricsStream {
    SharedStreamSlot<rt::watch::Receiver<recording::QualityMetrics>, recording::QualityMetrics> slot;
};
struct AlertStream {
    SharedStreamSlot<rt::broadcast::Receiver<recording::RecordingAlert>, recording::RecordingAlert> slot;
};

// Never made by any operation; registered for completeness of the module's surface.
struct ChannelStatus {
    bool is_online = false;
};

// Stops the recordings still running, so their files get summary and footer; run from the exit
// path before the runtimes go. Releases the interpreter lock while waiting.
void stop_running_recordings();

// Registers stop_running_recordings with atexit and adds it to `module` as
// _stop_running_recordings, for the exits that skip atexit (throws pyk::PyErr).
void register_recording_exit_hook(PyObject* module);

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::TopicRecorder, "kova_sdk.TopicRecorder",
              "TopicRecorder(compression=\"lz4\", chunk_size=None)\n--\n\n"
              "MCAP recording session configurator\n\n"
              "Register channels via record() and start recording with start().\n"
              "Supports episode quick-switch: reuse session config, change output path.\n\n"
              "Example:\n"
              "    recorder = TopicRecorder(compression=\"lz4\")\n"
              "    recorder.record(glove.tactile().subscribe())\n"
              "    handle = await recorder.start(\"./data/episode.mcap\")",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::RecordingHandle, "kova_sdk.RecordingHandle",
              "Recording control handle\n\nProvides pause/resume/stop control and real-time quality monitoring "
              "subscriptions.",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::StatusStream, "kova_sdk.StatusStream", "Async iterator yielding RecordingStatus updates", nullptr)
KOVA_PY_SESSION_CLASS(pymod::MetricsStream, "kova_sdk.MetricsStream", "Async iterator yielding QualityMetrics updates", nullptr)
KOVA_PY_SESSION_CLASS(pymod::AlertStream, "kova_sdk.AlertStream", "Async iterator yielding RecordingAlert notifications",
              nullptr)
KOVA_PY_CLASS(pymod::ChannelStatus, "kova_sdk.ChannelStatus", "Channel data flow status", nullptr)
KOVA_PY_CLASS(recording::RecordingSummary, "kova_sdk.RecordingSummary",
              "Recording session summary returned by RecordingHandle.stop()", nullptr)
KOVA_PY_CLASS(recording::QualitySummary, "kova_sdk.QualitySummary", "Recording quality summary", nullptr)
KOVA_PY_CLASS(recording::QualityMetrics, "kova_sdk.QualityMetrics", "Real-time recording quality metrics", nullptr)
KOVA_PY_CLASS(recording::ChannelHealth, "kova_sdk.ChannelHealth", "Per-channel health details", nullptr)
KOVA_PY_CLASS(recording::RecordingStatus, "kova_sdk.RecordingStatus", "Recording runtime status", nullptr)
KOVA_PY_CLASS(recording::RecordingAlert, "kova_sdk.RecordingAlert", "Recording quality alert", nullptr)
template <> void define<pymod::TopicRecorder>(ClassDef<pymod::TopicRecorder>& c);
template <> void define<pymod::RecordingHandle>(ClassDef<pymod::RecordingHandle>& c);
template <> void define<pymod::StatusStream>(ClassDef<pymod::StatusStream>& c);
template <> void define<pymod::MetricsStream>(ClassDef<pymod::MetricsStream>& c);
template <> void define<pymod::AlertStream>(ClassDef<pymod::AlertStream>& c);
template <> void define<pymod::ChannelStatus>(ClassDef<pymod::ChannelStatus>& c);
template <> void define<recording::RecordingSummary>(ClassDef<recording::RecordingSummary>& c);
template <> void define<recording::QualitySummary>(ClassDef<recording::QualitySummary>& c);
template <> void define<recording::QualityMetrics>(ClassDef<recording::QualityMetrics>& c);
template <> void define<recording::ChannelHealth>(ClassDef<recording::ChannelHealth>& c);
template <> void define<recording::RecordingStatus>(ClassDef<recording::RecordingStatus>& c);
template <> void define<recording::RecordingAlert>(ClassDef<recording::RecordingAlert>& c);
}  // namespace kova::pyk
