// The recording engine: start (file, channels, tasks), channel recorders, the encoder task and
// stop. One recording = one encoder task + channel recorder tasks (one per worker of the runtime
// but one): the first records every channel until its sources outrun it, then shares them out.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/mcap/writer.hpp"
#include "kova/recording/quality.hpp"
#include "kova/recording/types.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/mpsc.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/sync.hpp"
#include "kova/rt/watch.hpp"

namespace kova::recording {

// Schema text of a message type: compact JSON Schema, built once per process on first use.
std::optional<std::string> schema_text(std::uint16_t schema_id);

using PausedFlag = std::shared_ptr<std::atomic<bool>>;

struct EncoderCommand {
    enum class Kind : std::uint8_t { Pause, Resume, Stop } kind;
    std::optional<rt::oneshot::Sender<Result<RecordingSummary>>> reply;  // Stop only
};

// Where frame sources come from. `lost` is the channel's loss counter, for sources that can lose
// samples themselves (a lagging subscription).
// A factory may return a NextFrameFn (one read per call) in place of a FrameSource.
struct SubscriptionFactories {
    std::function<Result<FrameSource>(std::uint16_t schema_id, std::string_view path, const LossCounter& lost)> global;
    std::function<Result<FrameSource>(std::string_view device_sn, std::uint16_t schema_id, std::string_view path,
                                      const LossCounter& lost)>
        device;
};

// A frame source fed through a queue: the reads queued, then the end once every sender is gone.
FrameSource queue_source(rt::mpsc::Receiver<FrameResult> rx);

// One message write, for measurements: the frame's receive time and the wall clock around the
// writer call (which includes compressing and flushing a full chunk).
struct WriteTiming {
    std::uint16_t channel_id;
    std::uint64_t receive_ns;
    std::uint64_t write_start_ns;
    std::uint64_t write_end_ns;
};

struct StartOptions {
    Clocks clocks = Clocks::system();
    // Wraps the opened output file (e.g. in one that fails); the file itself is always opened and
    // checked by the engine.
    std::function<std::unique_ptr<mcap::Output>(std::unique_ptr<mcap::Output>)> wrap_output;
    std::size_t frame_buffer_capacity = kFrameBufferCapacity;
    // Called by the encoder task after every successful write; keep it cheap.
    std::function<void(const WriteTiming&)> write_observer;
};

struct RecordingEngineHandle {
    std::vector<rt::JoinHandle<Result<void>>> channel_tasks;  // the channel recorder tasks
    rt::mpsc::Sender<EncoderCommand> control;
    rt::watch::Receiver<RecordingStatus> status;
    rt::watch::Receiver<QualityMetrics> metrics;
    rt::broadcast::Sender<RecordingAlert> alerts;
    rt::CancellationToken cancel;
    rt::JoinHandle<void> encoder;
    // Fired once the encoder has finished the file and closed it, whatever ended the recording
    // (stop, or the handle dropped): what an exit waits for.
    rt::CancellationToken finished;
    // The channels' loss counts, in registration order, for the stop's mark (mark_stop).
    std::vector<LossCounter> losses;
};

// The stop is asked: what reaches the channels from now on is neither written nor counted as lost.
// Called by stop_recording as it is called; a caller that starts the stop later (on another task)
// calls it first itself. Any thread; later calls change nothing.
void mark_stop(const std::vector<LossCounter>& losses);

// Opens `path` (truncating it), registers the channels, writes `recording_info` and starts the
// tasks on `runtime`. `devices`: serial numbers of the connected devices, in map order.
Result<RecordingEngineHandle> start_recording(const rt::Handle& runtime, const std::filesystem::path& path,
                                              const RecordingConfig& config, const std::vector<std::string>& devices,
                                              const SubscriptionFactories& factories, StartOptions options = {});

// Marks the stop (mark_stop) at once, then, as a task: cancels the channel recorders, stops the
// encoder (which drains and finishes the file) and collects every task; the first failure wins.
rt::Task<Result<RecordingSummary>> stop_recording(RecordingEngineHandle handle);

struct RecordedChannel {
    FrameSource source;
    std::uint16_t id = 0;
    LossCounter lost;  // counts the frames the full frame buffer refuses
};

// Body of a channel recorder task: one task serves several channels, taking what all their
// sources have ready in one wake-up with one clock reading and handing it to the encoder with one
// lock.
// Ends when every channel has ended, at cancellation, or once the frame channel is closed; a
// channel failing (ten consecutive read errors) ends alone, and the task reports the first such
// failure when it ends.
rt::Task<Result<void>> run_channel_recorders(std::vector<RecordedChannel> channels,
                                             rt::mpsc::Sender<RecordingFrame> tx, PausedFlag paused,
                                             rt::CancellationToken token, Clocks clocks);

// The recorder tasks of a recording, `tasks` of them (at least one): the first records every
// channel, taking a burst on all of them in one wake-up; once its sources have kept it busy (reads
// ready at every wake-up for 50 ms), it hands the channels in turn to the others, which wait for
// them until then and end unused once it has handed over or ended.
std::vector<rt::Task<Result<void>>> channel_recorder_tasks(std::vector<RecordedChannel> channels, std::size_t tasks,
                                                           const rt::mpsc::Sender<RecordingFrame>& tx,
                                                           const PausedFlag& paused, const rt::CancellationToken& token,
                                                           const Clocks& clocks);

// The same for a single channel.
rt::Task<Result<void>> run_channel_recorder(NextFrameFn next, rt::mpsc::Sender<RecordingFrame> tx, PausedFlag paused,
                                            rt::CancellationToken token, std::uint16_t channel_id, LossCounter lost,
                                            Clocks clocks);

// Physical processor cores (distinct packages of /proc/cpuinfo), else the logical count.
std::uint32_t physical_core_count();

}  // namespace kova::recording
