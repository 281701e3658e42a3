#include "kova/recording/engine.hpp"
#include "log.hpp"

namespace kova::recording {

void mark_stop(const std::vector<LossCounter>& losses) {
    for (const LossCounter& l : losses)
        if (l) l->stop();
}

namespace {

rt::Task<Result<RecordingSummary>> finish_recording(RecordingEngineHandle h) {
    h.cancel.cancel();
    // The channel recorders end first: what they have handed over is written, and what their
    // subscriptions still held of what reached them before the mark is counted, before the
    // encoder sums up the recording.
    std::optional<RecordingError> channel_failure;
    for (std::size_t i = 0; i < h.channel_tasks.size(); ++i) {
        auto j = co_await h.channel_tasks[i].join();
        if (j && *j) continue;
        if (j) {
            log(LogLevel::Error, log_target::kHandle,
                "Channel recorder task reported a permanent failure task_index={} error={}", i, j->error().text());
            if (!channel_failure) channel_failure = j->error();
        } else {
            log(LogLevel::Warn, log_target::kHandle, "Channel recorder task terminated with panic task_index={} error={}",
                i, j.error().message());
            if (!channel_failure)
                channel_failure = RecordingError::channel_recorder(
                    client::format("channel task {} panicked: {}", i, j.error().message()));
        }
    }
    // No structured bindings here: g++ 12 loses them across a suspension in a coroutine.
    auto reply = rt::oneshot::channel<Result<RecordingSummary>>();
    EncoderCommand stop{EncoderCommand::Kind::Stop, std::move(reply.first)};
    auto sent = co_await h.control.send(std::move(stop));
    std::optional<Result<RecordingSummary>> outcome;
    if (!sent) {
        log(LogLevel::Error, log_target::kHandle,
            "Failed to send Stop command \u2014 encoder already exited, channel tasks may still be running");
        auto j = co_await h.encoder.join();
        if (!j) {
            log(LogLevel::Error, log_target::kHandle, "Encoder task panicked before stop command could be sent error={}",
                j.error().message());
            outcome = std::unexpected(RecordingError::encoder_task_panicked(j.error().message()));
        } else {
            outcome = std::unexpected(RecordingError::not_recording());
        }
    } else {
        auto j = co_await h.encoder.join();
        // The encoder has ended: its reply is there now or never.
        auto r = reply.second.try_recv();
        if (!j) {
            log(LogLevel::Error, log_target::kHandle, "Encoder task panicked during stop error={}", j.error().message());
            outcome = std::unexpected(RecordingError::encoder_task_panicked(j.error().message()));
        } else if (!r) {
            log(LogLevel::Error, log_target::kHandle, "Encoder task exited without sending stop reply");
            outcome = std::unexpected(RecordingError::not_recording());
        } else {
            outcome = std::move(*r);
        }
    }
    if (channel_failure && *outcome) outcome = std::unexpected(std::move(*channel_failure));
    co_return std::move(*outcome);
}

}  // namespace

// Not a coroutine: the mark is taken when the stop is asked, not when its task first runs.
rt::Task<Result<RecordingSummary>> stop_recording(RecordingEngineHandle h) {
    mark_stop(h.losses);
    return finish_recording(std::move(h));
}

}  // namespace kova::recording
