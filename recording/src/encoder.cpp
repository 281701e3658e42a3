#include "encoder.hpp"

#include <cerrno>
#include <chrono>
#include <span>

#include "kova/rt/select.hpp"
#include "kova/rt/time.hpp"
#include "log.hpp"

namespace kova::recording {

namespace {

using namespace std::chrono_literals;

RecordingError output_failure(int err, const std::filesystem::path& path) {
    if (err == ENOSPC || err == EDQUOT) return RecordingError::disk_full(path.string());
    return RecordingError::io(std::error_code(err, std::generic_category()));
}

double seconds_since(const Clocks& c, rt::Instant start) {
    return std::chrono::duration<double>(c.mono() - start).count();
}

class Encoder {
public:
    explicit Encoder(std::unique_ptr<EncoderState> s) : s_(std::move(s)), start_(s_->clocks.mono()) {
        batch_.reserve(kBatch);
    }

    rt::Task<void> run() {
        auto tick = rt::interval(100ms, rt::MissedTick::Skip);
        bool buffer_ended = false;  // seen while paused; recording mode meets it again at once
        for (;;) {
            if (frames_ended_) {
                auto cmd = co_await s_->control.recv();
                if (!cmd) co_return unexpected_close("control channel also closed, finalizing MCAP");
                if (cmd->kind == EncoderCommand::Kind::Stop) co_return finalize(std::move(cmd->reply));
                continue;
            }
            if (paused_ && buffer_ended) {
                auto ev = co_await rt::select_biased(s_->control.recv(), tick.tick());
                if (ev.index() == 0) {
                    if (on_command(std::move(std::get<0>(ev)))) co_return;
                    if (!paused_) buffer_ended = false;
                } else {
                    on_tick();
                }
                continue;
            }
            // The tick is looked at before the frames: under a steady backlog frames are always
            // ready, and status and metrics must still go out on time.
            auto ev = co_await rt::select_biased(s_->control.recv(), tick.tick(), s_->frames.recv());
            switch (ev.index()) {
            case 0:
                if (on_command(std::move(std::get<0>(ev)))) co_return;
                break;
            case 2: {
                auto& f = std::get<2>(ev);
                if (!f) {
                    if (paused_) {
                        buffer_ended = true;
                    } else {
                        log(LogLevel::Info, log_target::kEncoder,
                            "frame channel closed, waiting for Stop command to finalize");
                        frames_ended_ = true;
                    }
                } else if (paused_) {
                    on_paused_frame(*f);
                } else {
                    since_yield_ += on_frames(std::move(*f));
                    // A backlog keeps every receive ready: let the tasks this one woke (a status
                    // reader, the channel recorders) run on this thread now and then.
                    if (since_yield_ >= kBatch) {
                        since_yield_ = 0;
                        co_await rt::yield_now();
                    }
                }
                break;
            }
            default:
                on_tick();
            }
        }
    }

private:
    // True when the task ends.
    bool on_command(std::optional<EncoderCommand> cmd) {
        if (!cmd) {
            unexpected_close(paused_ ? "control channel closed unexpectedly while paused"
                                     : "control channel closed unexpectedly");
            return true;
        }
        switch (cmd->kind) {
        case EncoderCommand::Kind::Pause:
            if (!paused_) pause();
            return false;
        case EncoderCommand::Kind::Resume:
            if (paused_) resume();
            return false;
        case EncoderCommand::Kind::Stop:
            finalize(std::move(cmd->reply));
            return true;
        }
        return false;
    }

    std::size_t discard_queued() {
        std::size_t n = 0;
        while (s_->frames.try_recv()) ++n;
        return n;
    }

    void pause() {
        paused_ = true;
        s_->paused->store(true, std::memory_order_release);
        if (std::size_t n = discard_queued())
            log(LogLevel::Debug, log_target::kEncoder, "paused: discarded {} buffered frames", n);
        log(LogLevel::Info, log_target::kEncoder, "recording paused");
        publish_status();
    }

    void resume() {
        if (std::size_t n = discard_queued())
            log(LogLevel::Debug, log_target::kEncoder, "resume: discarded {} frames buffered during pause", n);
        paused_ = false;
        s_->paused->store(false, std::memory_order_release);
        log(LogLevel::Info, log_target::kEncoder, "recording resumed");
        publish_status();
    }

    void publish_status() {
        // Live: the messages written into the writer, so the count moves with every frame, not
        // with whole chunks. Once writing failed: what the file holds, as the summary gives.
        const std::uint64_t count =
            failure_ ? (s_->writer ? s_->writer->messages_in_output() : 0) : s_->messages_written;
        RecordingStatus st{paused_ ? RecordingState::Paused : RecordingState::Recording, count,
                           seconds_since(s_->clocks, start_), failure_};
        (void)s_->status.send(st);  // not stored without receivers
    }

    // The first failed write to the file (a full disk): from here on no frame is taken, so no
    // record is written after a gap or spliced into a partial one; the user hears of it at once.
    void on_output_failure(int err) {
        if (failure_) return;
        failure_ = output_failure(err, s_->path);
        log(LogLevel::Error, log_target::kEncoder, "writing failed, the recording takes no more frames: {}",
            failure_->text());
        s_->cancel.cancel();  // the channel recorders let go of their sources
        while (s_->frames.try_recv()) {
        }
        publish_status();
        const std::uint64_t held = s_->writer ? s_->writer->messages_in_output() : 0;
        s_->quality.alert(RecordingAlert{failure_->kind() == RecordingError::Kind::DiskFull ? "disk_full" : "write_error",
                                         static_cast<double>(held), 0.0, failure_->text()});
    }

    void on_tick() {
        if (s_->quality.tick()) publish_status();
    }

    std::uint64_t adjust(const RecordingFrame& f) {
        s_->last_log_time = std::max(f.log_time, s_->last_log_time);
        return s_->last_log_time;
    }

    void on_paused_frame(const RecordingFrame& f) {
        const std::uint64_t t = adjust(f);
        s_->quality.on_frame(f.channel_id, t);
        if (s_->quality.on_health(f.channel_id, t)) s_->quality.publish_metrics();
    }

    Result<void> write_frame(const RecordingFrame& f, std::uint64_t log_time) {
        const std::uint64_t begin = s_->write_observer ? s_->clocks.wall_ns() : 0;
        auto r = s_->writer->write_message(f.channel_id, static_cast<std::uint32_t>(s_->messages_written), log_time,
                                           f.publish_time, std::as_bytes(std::span(f.data)));
        if (!r) {
            log(LogLevel::Error, log_target::kEncoder, "failed to write message to channel {} at log_time={}: {}",
                f.channel_id, log_time, r.error());
            if (int err = s_->writer->output_error()) on_output_failure(err);
            return std::unexpected(RecordingError::mcap_write(r.error()));
        }
        ++s_->messages_written;
        if (s_->write_observer) s_->write_observer(WriteTiming{f.channel_id, f.publish_time, begin, s_->clocks.wall_ns()});
        return {};
    }

    // The frame that woke the task and those queued behind it, taken under one lock: one
    // wake-up, one clock reading and no allocation for the lot once the batch has its capacity.
    // Commands wait for the end of the batch.
    std::size_t on_frames(RecordingFrame first) {
        batch_.clear();
        batch_.push_back(std::move(first));
        s_->frames.try_recv_many(batch_, kBatch - 1);
        const std::uint64_t now = s_->clocks.wall_ns();
        for (RecordingFrame& f : batch_) on_frame(f, now);
        const std::size_t n = batch_.size();
        batch_.clear();  // the frames' bytes go now, not at the next wake-up
        return n;
    }

    void on_frame(const RecordingFrame& f, std::uint64_t now) {
        if (failure_) return;
        const std::uint64_t t = adjust(f);
        if (auto r = write_frame(f, t)) {
            s_->quality.on_frame(f.channel_id, t);
            s_->quality.on_sync(f.channel_id, t);
            if (s_->quality.on_health(f.channel_id, t)) s_->quality.publish_metrics();
        } else {
            log(LogLevel::Error, log_target::kEncoder, "MCAP write error: {}", r.error().text());
        }
        s_->quality.check_sync_timeout(now);
    }

    Result<std::pair<std::uint64_t, std::uint64_t>> finish_writer() {
        auto w = std::move(*s_->writer);
        s_->writer.reset();
        if (auto r = w.finish(); !r) {
            log(LogLevel::Error, log_target::kEncoder, "failed to finish MCAP writer: {}", r.error());
            // A failed output leaves a file cut back to its whole records: report what it holds.
            if (int err = w.output_error()) {
                if (!failure_) failure_ = output_failure(err, s_->path);
            } else {
                return std::unexpected(RecordingError::mcap_write(r.error()));
            }
        }
        const std::uint64_t frames = w.messages_in_output();
        // From the open file: the path may have been renamed, or may name another file by now.
        const auto size = w.output_size();
        if (!size) {
            const std::error_code ec(size.error(), std::generic_category());
            log(LogLevel::Error, log_target::kEncoder, "failed to read file size for {}: {}", s_->path.string(),
                ec.message());
            return std::unexpected(RecordingError::io(ec));
        }
        log(LogLevel::Info, log_target::kEncoder, "MCAP recording finished: {} frames, {} bytes at {}", frames, *size,
            s_->path.string());
        return std::pair<std::uint64_t, std::uint64_t>{*size, frames};
    }

    void finalize(std::optional<rt::oneshot::Sender<Result<RecordingSummary>>> reply) {
        const bool discard = s_->paused->load(std::memory_order_acquire);
        for (;;) {
            auto f = s_->frames.try_recv();
            if (!f) break;
            if (discard || failure_) continue;
            const std::uint64_t t = adjust(*f);
            if (auto r = write_frame(*f, t)) {
                s_->quality.on_frame(f->channel_id, t);
                s_->quality.on_sync(f->channel_id, t);
            } else {
                log(LogLevel::Error, log_target::kEncoder, "MCAP write error during drain: {}", r.error().text());
            }
        }
        const double duration = seconds_since(s_->clocks, start_);
        QualitySummary quality = s_->quality.summary(duration);
        auto fin = finish_writer();
        Result<RecordingSummary> result;
        if (fin) {
            result = RecordingSummary{fin->second, fin->first, duration, quality, failure_};
        } else {
            const std::string text = fin.error().text();
            log(LogLevel::Error, log_target::kEncoder, "MCAP finish error: {}", text);
            result = std::unexpected(RecordingError::mcap_finish(text));
        }
        if (reply) (void)reply->send(std::move(result));  // a gone receiver drops it
        s_.reset();
    }

    void unexpected_close(const char* why) {
        log(LogLevel::Warn, log_target::kEncoder, why);
        // Nobody can stop the channel recorders any more: end them so their sources are released.
        s_->cancel.cancel();
        if (auto r = finish_writer(); !r)
            log(LogLevel::Error, log_target::kEncoder, "MCAP finish error on unexpected close: {}", r.error().text());
        s_.reset();
    }

    static constexpr std::size_t kBatch = 256;

    std::unique_ptr<EncoderState> s_;
    std::vector<RecordingFrame> batch_;
    rt::Instant start_;
    bool paused_ = false;
    bool frames_ended_ = false;
    std::size_t since_yield_ = 0;  // frames written since the task last yielded
    std::optional<RecordingError> failure_;
};

}  // namespace

rt::Task<void> run_encoder(std::unique_ptr<EncoderState> s) {
    // Fired once the state is gone (the file finished and closed, its claim let go), however the
    // task ends.
    struct Finished {
        rt::CancellationToken token;
        ~Finished() { token.cancel(); }
    } finished{s->finished};
    Encoder e(std::move(s));
    co_await e.run();
}

}  // namespace kova::recording
