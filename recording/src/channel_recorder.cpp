#include <span>

#include "kova/recording/engine.hpp"
#include "kova/rt/select.hpp"
#include "log.hpp"

namespace kova::recording {

namespace {

// Reads taken from one source per wake-up, at most.
constexpr std::size_t kBatch = 64;

struct Channel {
    FrameSource source;
    std::uint16_t id;
    LossCounter lost;
    std::uint32_t errors = 0;
    bool gone = false;               // ended or failed
    std::vector<FrameResult> reads;  // of this wake-up; keeps its capacity
};

// Ready once any source has reads: every source is polled with the one task's waker, so a burst
// on several channels costs one wake-up, and each source hands over all it holds in one call.
// `waited` is set when a poll found nothing, that is when the task is about to suspend.
class AnyReady : public rt::Awaitable {
public:
    using Output = rt::Unit;
    AnyReady(std::vector<Channel>& channels, bool& waited) : channels_(&channels), waited_(&waited) {}

    std::optional<Output> poll(rt::Context& cx) {
        bool any = false;
        for (Channel& c : *channels_)
            if (c.reads.empty() && c.source.take_ready(cx, c.reads, kBatch)) any = true;
        if (!any) *waited_ = true;
        return any ? std::optional<Output>(rt::Unit{}) : std::nullopt;
    }

private:
    std::vector<Channel>* channels_;
    bool* waited_;
};

class QueueSource final : public FrameSource::Impl {
public:
    explicit QueueSource(rt::mpsc::Receiver<FrameResult> rx) : rx_(std::move(rx)) {}
    bool take_ready(rt::Context& cx, std::vector<FrameResult>& out, std::size_t max) override {
        auto n = rx_.poll_recv_many(cx, out, max);
        if (!n) return false;
        if (*n == 0) out.emplace_back(std::nullopt);  // every sender gone and the queue drained
        return true;
    }

private:
    rt::mpsc::Receiver<FrameResult> rx_;
};

}  // namespace

FrameSource queue_source(rt::mpsc::Receiver<FrameResult> rx) {
    return FrameSource(std::make_unique<QueueSource>(std::move(rx)));
}

rt::Task<Result<void>> run_channel_recorders(std::vector<RecordedChannel> recorded,
                                             rt::mpsc::Sender<RecordingFrame> tx, PausedFlag paused,
                                             rt::CancellationToken token, Clocks clocks) {
    std::vector<Channel> channels;
    channels.reserve(recorded.size());
    for (RecordedChannel& r : recorded) {
        channels.push_back(Channel{std::move(r.source), r.id, std::move(r.lost), 0, false, {}});
        channels.back().reads.reserve(kBatch);
    }
    recorded.clear();
    std::optional<RecordingError> failure;  // the first channel that failed
    std::vector<RecordingFrame> frames;
    frames.reserve(kBatch * channels.size());
    // Hands the wake-up's frames to the encoder with one lock and one wake-up; false once the
    // frame channel is closed.
    auto send = [&]() {
        const std::size_t n = tx.try_send_many(std::span(frames));
        bool open = true;
        if (n < frames.size()) {
            if (tx.is_closed()) {
                open = false;
            } else {
                for (std::size_t i = n; i < frames.size(); ++i) {
                    const std::uint16_t id = frames[i].channel_id;
                    for (const Channel& c : channels)
                        if (c.id == id && c.lost) c.lost->fetch_add(1, std::memory_order_relaxed);
                    log(LogLevel::Warn, log_target::kRecorder, "FrameBuffer full, frame dropped channel_id={}", id);
                }
            }
        }
        frames.clear();
        return open;
    };
    while (!channels.empty()) {
        // Cancellation first; reads in flight are dropped with their sources.
        bool waited = false;
        auto ev = co_await rt::select_biased(token.cancelled(), AnyReady(channels, waited));
        if (ev.index() == 0) {
            for (const Channel& c : channels) {
                log(LogLevel::Debug, log_target::kRecorder,
                    "Stop requested, canceling channel recorder channel_id={}", c.id);
                log(LogLevel::Debug, log_target::kRecorder, "Channel subscription ended channel_id={}", c.id);
            }
            break;
        }
        // One clock reading for the frames of one wake-up: they were received together.
        const bool is_paused = paused->load(std::memory_order_acquire);
        const std::uint64_t now = is_paused ? 0 : clocks.wall_ns();
        for (Channel& c : channels) {
            for (FrameResult& r : c.reads) {
                if (!r) {
                    ++c.errors;
                    const std::string text = r.error().text();
                    log(LogLevel::Error, log_target::kRecorder,
                        "Subscription recv error channel_id={} error={} consecutive_errors={}", c.id, text, c.errors);
                    if (c.errors > 9) {
                        log(LogLevel::Error, log_target::kRecorder,
                            "Stopping channel recorder after too many consecutive recv errors channel_id={} error={} "
                            "consecutive_errors={}",
                            c.id, text, c.errors);
                        if (!failure)
                            failure = RecordingError::channel_recorder(client::format(
                                "channel {} exceeded recv error threshold after {} consecutive failures: {}", c.id,
                                c.errors, text));
                        c.gone = true;
                        break;
                    }
                    continue;
                }
                if (!*r) {  // end of the source
                    log(LogLevel::Debug, log_target::kRecorder, "Channel subscription ended channel_id={}", c.id);
                    c.gone = true;
                    break;
                }
                c.errors = 0;
                if (is_paused) continue;
                frames.push_back(RecordingFrame{std::move(**r), now, now, c.id});
            }
            c.reads.clear();
        }
        if (!send()) {
            for (const Channel& c : channels) {
                log(LogLevel::Debug, log_target::kRecorder,
                    "Frame channel closed, stopping channel recorder channel_id={}", c.id);
                log(LogLevel::Debug, log_target::kRecorder, "Channel subscription ended channel_id={}", c.id);
            }
            break;
        }
        // An ended or failed channel's source is released now.
        std::erase_if(channels, [](const Channel& c) { return c.gone; });
        // Sources that always have reads ready never let this task suspend: without a yield the
        // encoder it has just woken (waiting on this thread) would never run, and the frame
        // buffer would stay full until stop. Yielding apart, the encoder runs on an idle worker
        // while this task goes on here: conversion and encoding get a core each.
        if (!waited) co_await rt::yield_apart();
    }
    channels.clear();  // the sources go before the task reports its end
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return Result<void>{};
}

rt::Task<Result<void>> run_channel_recorder(NextFrameFn next, rt::mpsc::Sender<RecordingFrame> tx, PausedFlag paused,
                                            rt::CancellationToken token, std::uint16_t channel_id, LossCounter lost,
                                            Clocks clocks) {
    std::vector<RecordedChannel> one;
    one.push_back(RecordedChannel{FrameSource(std::move(next)), channel_id, std::move(lost)});
    return run_channel_recorders(std::move(one), std::move(tx), std::move(paused), std::move(token),
                                 std::move(clocks));
}

}  // namespace kova::recording
