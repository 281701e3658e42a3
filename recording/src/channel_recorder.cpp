#include "kova/recording/engine.hpp"
#include "kova/rt/select.hpp"
#include "log.hpp"

namespace kova::recording {

rt::Task<Result<void>> run_channel_recorder(NextFrameFn next, rt::mpsc::Sender<RecordingFrame> tx, PausedFlag paused,
                                            rt::CancellationToken token, std::uint16_t channel_id, LossCounter lost,
                                            Clocks clocks) {
    std::uint32_t errors = 0;
    for (;;) {
        // Cancellation first; a read in flight is dropped with the select.
        auto ev = co_await rt::select_biased(token.cancelled(), next());
        if (ev.index() == 0) {
            log(LogLevel::Debug, log_target::kRecorder, "Stop requested, canceling channel recorder channel_id={}",
                channel_id);
            break;
        }
        FrameResult r = std::move(std::get<1>(ev));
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
                co_return std::unexpected(RecordingError::channel_recorder(client::format(
                    "channel {} exceeded recv error threshold after {} consecutive failures: {}", channel_id, errors,
                    text)));
            }
            continue;
        }
        if (!*r) break;  // end of the source
        errors = 0;
        if (paused->load(std::memory_order_acquire)) continue;
        const std::uint64_t now = clocks.wall_ns();
        auto sent = tx.try_send(RecordingFrame{std::move(**r), now, now, channel_id});
        if (sent) continue;
        if (sent.error().kind == rt::mpsc::TrySendError<RecordingFrame>::Full) {
            lost->fetch_add(1, std::memory_order_relaxed);
            log(LogLevel::Warn, log_target::kRecorder, "FrameBuffer full, frame dropped channel_id={}", channel_id);
            continue;
        }
        log(LogLevel::Debug, log_target::kRecorder, "Frame channel closed, stopping channel recorder channel_id={}",
            channel_id);
        break;
    }
    log(LogLevel::Debug, log_target::kRecorder, "Channel subscription ended channel_id={}", channel_id);
    co_return Result<void>{};
}

}  // namespace kova::recording
