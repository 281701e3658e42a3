/*
 * Turns recording errors and compression settings into text, adapts a function that gives one read
 * at a time to the batch interface of FrameSource, and supplies the system clocks. An error
 * carries its kind and a payload, which text() joins; the adapter carries an unfinished read over
 * from one batch to the next.
 */
#include "kova/recording/types.hpp"

#include <chrono>
#include <cstdio>

namespace kova::recording {

std::string_view compression_text(Compression c) noexcept {
    switch (c) {
    case Compression::Lz4: return "Lz4";
    case Compression::Zstd: return "Zstd";
    case Compression::None: return "None";
    }
    // Reached when c matches none of the cases, such as an integer cast to the enum.
    return "Lz4";
}

RecordingError RecordingError::unsupported_schema(std::uint16_t id) {
    RecordingError e(Kind::UnsupportedSchema, {});
    e.schema_id_ = id;
    return e;
}

RecordingError RecordingError::io(std::error_code ec) {
    RecordingError e(Kind::Io, ec.message());
    e.io_ = ec;
    return e;
}

std::string RecordingError::text() const {
    switch (kind_) {
    case Kind::InvalidConfig: return "invalid config: " + payload_;
    case Kind::ChannelNotFound: return "channel not found: " + payload_;
    case Kind::DuplicateChannel: return "duplicate channel: " + payload_;
    case Kind::UnsupportedSchema: {
        char b[16];
        // Zero-padded to four upper-case digits, so 0xAB prints as 0x00AB; a 16-bit id needs seven
        // bytes with the terminator.
        std::snprintf(b, sizeof b, "0x%04X", static_cast<unsigned>(schema_id_));
        return std::string("unsupported schema: ") + b;
    }
    case Kind::AlreadyRecording: return "already recording";
    case Kind::NotRecording: return "not recording";
    case Kind::DiskFull: return "disk full: " + payload_;
    case Kind::Io: return "IO error: " + payload_;
    case Kind::McapWrite: return "MCAP write error: " + payload_;
    case Kind::McapFinish: return "MCAP finish error: " + payload_;
    case Kind::Encode: return "encode error: " + payload_;
    case Kind::ChannelRecorder: return "channel recorder error: " + payload_;
    case Kind::EncoderTaskPanicked: return "encoder task panicked: " + payload_;
    }
    return payload_;
}

namespace {

// One read per call of the function; a batch ends at a read that would wait (kept pending for the
// next batch), at the end of the source or an error, or when full.
class OneByOne final : public FrameSource::Impl {
public:
    explicit OneByOne(NextFrameFn next) : next_(std::move(next)) {}
    bool take_ready(rt::Context& cx, std::vector<FrameResult>& out, std::size_t max) override {
        for (std::size_t n = 0;;) {
            // Starts a read only when none is in flight; one left waiting by the previous call is
            // polled again, so its frame is not lost.
            if (!pending_) pending_.emplace(rt::as_pollable(next_()));
            auto r = pending_->poll(cx);
            if (!r) return n > 0;
            pending_.reset();
            // Either an error or an empty result, the end of the source, closes the batch. It is
            // still pushed, so the caller sees it as the last element.
            const bool last = !*r || !**r;
            out.push_back(std::move(*r));
            // The count is checked after the push, so a ready result is handed over even when max
            // is 0.
            if (last || ++n >= max) return true;
        }
    }

private:
    NextFrameFn next_;
    // Declared after `next_`, so a read in flight ends before the source does.
    std::optional<rt::TaskPollable<FrameResult>> pending_;
};

}  // namespace

FrameSource::FrameSource(NextFrameFn next) : impl_(std::make_unique<OneByOne>(std::move(next))) {}

Clocks Clocks::system() {
    return Clocks{
        [] {
            auto d = std::chrono::system_clock::now().time_since_epoch();
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
            // A wall clock set before the epoch gives a negative count, which becomes 0 instead of
            // wrapping to a huge unsigned time.
            return ns > 0 ? static_cast<std::uint64_t>(ns) : std::uint64_t{0};
        },
        [] { return rt::Clock::now(); },
    };
}

}  // namespace kova::recording
