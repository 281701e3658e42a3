#include <span>

#include "kova/recording/engine.hpp"
#include "kova/rt/select.hpp"
#include "log.hpp"

namespace kova::recording {

namespace {

constexpr std::size_t kBatch = 64;

// The reads the source has ready: the first may wait, those behind it are taken in the same
// wake-up. A batch ends at a read that would wait (kept in `pending` for the next batch), at the
// end of the source or an error, or when full.
class ReadReady : public rt::Awaitable {
public:
    using Output = rt::Unit;
    ReadReady(NextFrameFn& next, std::optional<rt::TaskPollable<FrameResult>>& pending,
              std::vector<FrameResult>& out)
        : next_(&next), pending_(&pending), out_(&out) {}

    std::optional<Output> poll(rt::Context& cx) {
        for (;;) {
            if (!*pending_) pending_->emplace(rt::as_pollable((*next_)()));
            auto r = (*pending_)->poll(cx);
            if (!r) return out_->empty() ? std::nullopt : std::optional<Output>(rt::Unit{});
            pending_->reset();
            const bool last = !*r || !**r;
            out_->push_back(std::move(*r));
            if (last || out_->size() >= kBatch) return rt::Unit{};
        }
    }

private:
    NextFrameFn* next_;
    std::optional<rt::TaskPollable<FrameResult>>* pending_;
    std::vector<FrameResult>* out_;
};

}  // namespace

rt::Task<Result<void>> run_channel_recorder(NextFrameFn next, rt::mpsc::Sender<RecordingFrame> tx, PausedFlag paused,
                                            rt::CancellationToken token, std::uint16_t channel_id, LossCounter lost,
                                            Clocks clocks) {
    std::uint32_t errors = 0;
    std::vector<FrameResult> reads;
    std::vector<RecordingFrame> frames;
    reads.reserve(kBatch);
    frames.reserve(kBatch);
    // Declared after `next`, so a read in flight ends before the source does.
    std::optional<rt::TaskPollable<FrameResult>> pending;
    // Hands the batch's frames to the encoder with one lock and one wake-up; false once the
    // frame channel is closed.
    auto send = [&]() {
        const std::size_t n = tx.try_send_many(std::span(frames));
        bool open = true;
        if (n < frames.size()) {
            if (tx.is_closed()) {
                open = false;
            } else {
                for (std::size_t i = n; i < frames.size(); ++i) {
                    lost->fetch_add(1, std::memory_order_relaxed);
                    log(LogLevel::Warn, log_target::kRecorder, "FrameBuffer full, frame dropped channel_id={}",
                        channel_id);
                }
            }
        }
        frames.clear();
        return open;
    };
    for (;;) {
        // Cancellation first; a read in flight is dropped with the task.
        auto ev = co_await rt::select_biased(token.cancelled(), ReadReady(next, pending, reads));
        if (ev.index() == 0) {
            log(LogLevel::Debug, log_target::kRecorder, "Stop requested, canceling channel recorder channel_id={}",
                channel_id);
            break;
        }
        // One clock reading for the frames of one wake-up: they were received together.
        const bool is_paused = paused->load(std::memory_order_acquire);
        const std::uint64_t now = is_paused ? 0 : clocks.wall_ns();
        bool ended = false;
        for (FrameResult& r : reads) {
            if (!r) {
                ++errors;
                const std::string text = r.error().text();
                log(LogLevel::Error, log_target::kRecorder,
                    "Subscription recv error channel_id={} error={} consecutive_errors={}", channel_id, text, errors);
                if (errors > 9) {
                    log(LogLevel::Error, log_target::kRecorder,
                        "Stopping channel recorder after too many consecutive recv errors channel_id={} error={} "
                        "consecutive_errors={}",
                        channel_id, text, errors);
                    (void)send();
                    co_return std::unexpected(RecordingError::channel_recorder(client::format(
                        "channel {} exceeded recv error threshold after {} consecutive failures: {}", channel_id,
                        errors, text)));
                }
                continue;
            }
            if (!*r) {  // end of the source
                ended = true;
                break;
            }
            errors = 0;
            if (is_paused) continue;
            frames.push_back(RecordingFrame{std::move(**r), now, now, channel_id});
        }
        reads.clear();
        if (!send()) {
            log(LogLevel::Debug, log_target::kRecorder,
                "Frame channel closed, stopping channel recorder channel_id={}", channel_id);
            break;
        }
        if (ended) break;
    }
    log(LogLevel::Debug, log_target::kRecorder, "Channel subscription ended channel_id={}", channel_id);
    co_return Result<void>{};
}

}  // namespace kova::recording
