#include <chrono>
#include <span>

#include "kova/recording/engine.hpp"
#include "kova/rt/select.hpp"
#include "log.hpp"

namespace kova::recording {

namespace {

// Reads taken from one source per wake-up, at most.
constexpr std::size_t kBatch = 64;

// How long the first recorder task finds reads ready at every wake-up (its sources outrun it)
// before it hands channels to the others. A recording that keeps up waits between bursts.
constexpr auto kBusyFor = std::chrono::milliseconds(50);

using Intake = rt::mpsc::Receiver<RecordedChannel>;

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
// Channels handed over through `intake` join the polled ones at once, so that their sources wake
// this task from then on; the intake's end is ready too.
class AnyReady : public rt::Awaitable {
public:
    using Output = rt::Unit;
    AnyReady(std::vector<Channel>& channels, std::optional<Intake>& intake, bool& waited)
        : channels_(&channels), intake_(&intake), waited_(&waited) {}

    std::optional<Output> poll(rt::Context& cx) {
        bool any = false;
        if (*intake_) {
            std::vector<RecordedChannel> given;
            if (auto n = (*intake_)->poll_recv_many(cx, given, SIZE_MAX)) {
                if (*n == 0) {
                    intake_->reset();
                    any = true;
                }
                for (RecordedChannel& r : given) {
                    channels_->push_back(Channel{std::move(r.source), r.id, std::move(r.lost), 0, false, {}});
                    channels_->back().reads.reserve(kBatch);
                }
            }
        }
        for (Channel& c : *channels_)
            if (c.reads.empty() && c.source.take_ready(cx, c.reads, kBatch)) any = true;
        if (!any) *waited_ = true;
        return any ? std::optional<Output>(rt::Unit{}) : std::nullopt;
    }

private:
    std::vector<Channel>* channels_;
    std::optional<Intake>* intake_;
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

namespace {

// One recorder task: records its channels and those handed to it through `intake` until the intake
// ends; with `helpers`, hands them its channels in turn once its sources keep it busy.
rt::Task<Result<void>> run_recorders(std::vector<RecordedChannel> recorded,
                                     std::vector<rt::mpsc::Sender<RecordedChannel>> helpers,
                                     std::optional<Intake> intake, rt::mpsc::Sender<RecordingFrame> tx,
                                     PausedFlag paused, rt::CancellationToken token, Clocks clocks) {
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
                        if (c.id == id && c.lost) c.lost->add(1);
                    log(LogLevel::Warn, log_target::kRecorder, "FrameBuffer full, frame dropped channel_id={}", id);
                }
            }
        }
        frames.clear();
        return open;
    };
    std::optional<rt::Instant> busy_since;  // of the wake-ups in a row that found reads ready
    while (!channels.empty() || intake) {
        // Cancellation first; reads in flight are dropped with their sources.
        bool waited = false;
        auto ev = co_await rt::select_biased(token.cancelled(), AnyReady(channels, intake, waited));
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
        // Sources that outrun this task: the other tasks take over channels in turn, so that
        // their samples are converted on other workers. Until then (a recording that keeps up)
        // one wake-up serves a burst on every channel.
        bool busy = false;
        if (waited) {
            busy_since.reset();
        } else if (!helpers.empty()) {
            const rt::Instant t = clocks.mono();
            if (!busy_since) busy_since = t;
            busy = t - *busy_since >= kBusyFor;
        }
        if (busy && channels.size() > 1) {
            const std::size_t n = helpers.size() + 1;
            std::vector<Channel> kept;
            for (std::size_t i = 0; i < channels.size(); ++i) {
                Channel& c = channels[i];
                if (i % n != 0) {
                    auto r = helpers[i % n - 1].try_send(RecordedChannel{std::move(c.source), c.id, c.lost});
                    if (r) continue;
                    c.source = std::move(r.error().value.source);  // that task has ended: kept here
                }
                kept.push_back(std::move(c));
            }
            channels = std::move(kept);
            log(LogLevel::Debug, log_target::kRecorder, "Channels handed to other recorder tasks tasks={}", n);
        }
        if (busy || channels.empty()) helpers.clear();  // their intakes end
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

}  // namespace

rt::Task<Result<void>> run_channel_recorders(std::vector<RecordedChannel> recorded,
                                             rt::mpsc::Sender<RecordingFrame> tx, PausedFlag paused,
                                             rt::CancellationToken token, Clocks clocks) {
    return run_recorders(std::move(recorded), {}, std::nullopt, std::move(tx), std::move(paused), std::move(token),
                         std::move(clocks));
}

std::vector<rt::Task<Result<void>>> channel_recorder_tasks(std::vector<RecordedChannel> channels, std::size_t tasks,
                                                           const rt::mpsc::Sender<RecordingFrame>& tx,
                                                           const PausedFlag& paused, const rt::CancellationToken& token,
                                                           const Clocks& clocks) {
    std::vector<rt::mpsc::Sender<RecordedChannel>> helpers;
    std::vector<rt::Task<Result<void>>> out;
    out.reserve(tasks);
    out.emplace_back();  // the first task's, made once the helpers' intakes exist
    for (std::size_t i = 1; i < std::max<std::size_t>(tasks, 1); ++i) {
        auto [give, intake] = rt::mpsc::unbounded_channel<RecordedChannel>();
        helpers.push_back(std::move(give));
        out.push_back(run_recorders({}, {}, std::move(intake), tx, paused, token.child_token(), clocks));
    }
    out[0] = run_recorders(std::move(channels), std::move(helpers), std::nullopt, tx, paused, token.child_token(), clocks);
    return out;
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
