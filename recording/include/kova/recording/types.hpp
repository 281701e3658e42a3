// Values of the recording engine: configuration, errors, frames, status, metrics and summaries.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "kova/rt/core.hpp"

namespace kova::recording {

enum class Compression : std::uint8_t { Lz4 = 0, Zstd = 1, None = 2 };
std::string_view compression_text(Compression c) noexcept;

enum class ChannelScope : std::uint8_t { Device = 0, Global = 1 };

struct ChannelSpec {
    std::string topic;
    std::optional<std::string> path;
    std::optional<std::string> device_sn;
    std::uint32_t expected_rate = 0;  // Hz, 0 = not given
    std::uint16_t schema_id = 0;
    ChannelScope scope = ChannelScope::Global;
};

struct RecordingConfig {
    std::vector<ChannelSpec> channels;
    std::uint64_t chunk_size = 4 * 1024 * 1024;
    Compression compression = Compression::Lz4;
};

// The error of every engine operation; text() gives its one fixed text.
class RecordingError {
public:
    enum class Kind : std::uint8_t {
        InvalidConfig,
        ChannelNotFound,
        DuplicateChannel,
        UnsupportedSchema,
        AlreadyRecording,
        NotRecording,
        DiskFull,
        Io,
        McapWrite,
        McapFinish,
        Encode,
        ChannelRecorder,
        EncoderTaskPanicked,
    };

    static RecordingError invalid_config(std::string t) { return {Kind::InvalidConfig, std::move(t)}; }
    static RecordingError channel_not_found(std::string t) { return {Kind::ChannelNotFound, std::move(t)}; }
    static RecordingError duplicate_channel(std::string topic) { return {Kind::DuplicateChannel, std::move(topic)}; }
    static RecordingError unsupported_schema(std::uint16_t id);
    static RecordingError already_recording() { return {Kind::AlreadyRecording, {}}; }
    static RecordingError not_recording() { return {Kind::NotRecording, {}}; }
    static RecordingError disk_full(std::string path) { return {Kind::DiskFull, std::move(path)}; }
    static RecordingError io(std::error_code ec);
    static RecordingError mcap_write(std::string t) { return {Kind::McapWrite, std::move(t)}; }
    static RecordingError mcap_finish(std::string t) { return {Kind::McapFinish, std::move(t)}; }
    static RecordingError encode(std::string t) { return {Kind::Encode, std::move(t)}; }
    static RecordingError channel_recorder(std::string t) { return {Kind::ChannelRecorder, std::move(t)}; }
    static RecordingError encoder_task_panicked(std::string t) { return {Kind::EncoderTaskPanicked, std::move(t)}; }

    Kind kind() const noexcept { return kind_; }
    // The payload: the text, the topic, the path or the I/O error's text; empty when none.
    const std::string& payload() const noexcept { return payload_; }
    std::uint16_t schema_id() const noexcept { return schema_id_; }
    std::error_code io_error() const noexcept { return io_; }
    std::string text() const;
    bool operator==(const RecordingError&) const = default;

private:
    RecordingError(Kind k, std::string p) : kind_(k), payload_(std::move(p)) {}
    Kind kind_;
    std::string payload_;
    std::uint16_t schema_id_ = 0;
    std::error_code io_;
};

template <class T>
using Result = std::expected<T, RecordingError>;

using FrameBytes = std::vector<std::uint8_t>;

// One read of a frame source: a frame, the end of the source (nullopt), or an error.
using FrameResult = Result<std::optional<FrameBytes>>;

// The frame source of one channel: move-only; each call starts one read. The caller finishes or
// drops a read before the next call and before dropping the function.
using NextFrameFn = std::move_only_function<rt::Task<FrameResult>()>;

// The frame source of one channel, read in batches: every read it has ready is handed over in one
// call, so that one wake-up of the recorder serves a burst. Move-only; polled by one task at a
// time. Nothing follows the end of the source (a nullopt read).
class FrameSource {
public:
    class Impl {
    public:
        virtual ~Impl() = default;
        // Moves the reads ready now, at least one and at most `max` (at least 1), to the end of
        // `out` and returns true; with none ready, arranges for cx.waker() to be woken when one
        // may be and returns false. A read left pending is kept for the next call.
        virtual bool take_ready(rt::Context& cx, std::vector<FrameResult>& out, std::size_t max) = 0;
    };

    FrameSource() = default;
    explicit FrameSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
    // A source of one read per call: the reads behind the first that complete at once are taken
    // with it.
    FrameSource(NextFrameFn next);  // NOLINT: factories may hand out a NextFrameFn

    explicit operator bool() const noexcept { return static_cast<bool>(impl_); }
    bool take_ready(rt::Context& cx, std::vector<FrameResult>& out, std::size_t max) {
        return impl_->take_ready(cx, out, max);
    }

    // The next read, waited for (one at a time, for callers that want single frames).
    class Next : public rt::Awaitable {
    public:
        using Output = FrameResult;
        explicit Next(FrameSource& s) : s_(&s) {}
        std::optional<FrameResult> poll(rt::Context& cx) {
            if (!s_->take_ready(cx, one_, 1)) return std::nullopt;
            FrameResult r = std::move(one_.front());
            one_.clear();
            return r;
        }

    private:
        FrameSource* s_;
        std::vector<FrameResult> one_;
    };
    Next next() { return Next(*this); }

private:
    std::unique_ptr<Impl> impl_;
};

struct RecordingFrame {
    FrameBytes data;
    std::uint64_t log_time = 0;  // host receive time, ns since the epoch
    std::uint64_t publish_time = 0;
    std::uint16_t channel_id = 0;
};

inline constexpr std::size_t kFrameBufferCapacity = 4096;

enum class RecordingState : std::uint8_t { Recording = 0, Paused = 1 };

struct RecordingStatus {
    RecordingState state = RecordingState::Recording;
    std::uint64_t frame_count = 0;  // messages written into the writer (with an error: what the file holds)
    double duration_s = 0.0;
    std::optional<RecordingError> error;  // the write failure that stopped the recording taking frames
};

struct ChannelHealth {
    std::string channel_name;
    std::uint16_t channel_id = 0;
    double actual_hz = 0.0;
    double drop_rate = 0.0;
    std::optional<std::uint64_t> last_frame_age_ms;
    double jitter_us = 0.0;
    bool is_online = false;
    std::optional<std::uint64_t> last_downtime_ms;
};

struct QualityMetrics {
    double frame_drop_rate = 0.0;
    double frame_jitter_us = 0.0;
    double sync_offset_ms = 0.0;
    double sync_rate = 1.0;
    std::uint64_t timestamp_ns = 0;
    std::vector<ChannelHealth> channels;
};

struct QualitySummary {
    std::uint64_t total_frames = 0;
    std::uint64_t dropped_frames = 0;
    double frame_drop_rate = 0.0;
    double avg_sync_offset_ms = 0.0;
    double max_sync_offset_ms = 0.0;
    double sync_rate = 0.0;
    std::uint32_t spc_alert_count = 0;
    double duration_s = 0.0;
};

struct RecordingSummary {
    std::uint64_t total_frames = 0;  // frames the file holds
    std::uint64_t file_size = 0;
    double duration_s = 0.0;
    QualitySummary quality;
    // Set when writing failed (a full disk): the recording ended there, and the file holds
    // total_frames whole messages and no partial record.
    std::optional<RecordingError> ended_by;
};

struct RecordingAlert {
    std::string metric;
    double current_value = 0.0;
    double threshold = 0.0;
    std::string message;
};

// Clocks of the engine, replaceable in tests. wall_ns: ns since the epoch (0 before it).
struct Clocks {
    std::function<std::uint64_t()> wall_ns;
    std::function<rt::Instant()> mono;
    static Clocks system();
};

}  // namespace kova::recording
