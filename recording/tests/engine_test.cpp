// Start failures, the channel recorder task, the encoder task's control paths and stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "../src/encoder.hpp"
#include "fake_source.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/time.hpp"
#include "kova/testing/build.hpp"
#include "kova/testing/scratch_dir.hpp"

namespace kova::recording {
namespace {

namespace fs = std::filesystem;
using testing::Feed;
using testing::FeedKind;
using testing::FullDisk;
using testing::LogCapture;
using testing::make_feed;
using testing::noisy_frame;

// The file ends with the footer's magic: the writer finished it.
bool finished(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return s.size() > 16 && s.compare(0, 8, "\x89MCAP0\r\n") == 0 && s.compare(s.size() - 8, 8, "\x89MCAP0\r\n") == 0;
}

ChannelSpec spec(std::string topic, ChannelScope scope = ChannelScope::Global, std::optional<std::string> sn = {}) {
    ChannelSpec s;
    s.topic = std::move(topic);
    s.schema_id = 0x0105;
    s.scope = scope;
    s.device_sn = std::move(sn);
    return s;
}

// Factories handing out the given feeds in order.
struct Sources {
    std::vector<Feed> feeds;
    SubscriptionFactories factories() {
        SubscriptionFactories f;
        f.global = [this](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
            feeds.push_back(make_feed());
            return std::move(feeds.back().fn);
        };
        f.device = [this](std::string_view, std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
            feeds.push_back(make_feed());
            return std::move(feeds.back().fn);
        };
        return f;
    }
};

TEST(RecordingError, Texts) {
    const std::pair<RecordingError, const char*> cases[] = {
        {RecordingError::invalid_config("x"), "invalid config: x"},
        {RecordingError::channel_not_found("t"), "channel not found: t"},
        {RecordingError::duplicate_channel("t"), "duplicate channel: t"},
        {RecordingError::unsupported_schema(0x00AB), "unsupported schema: 0x00AB"},
        {RecordingError::already_recording(), "already recording"},
        {RecordingError::not_recording(), "not recording"},
        {RecordingError::disk_full("/d/f.mcap"), "disk full: /d/f.mcap"},
        {RecordingError::io(std::make_error_code(std::errc::permission_denied)), "IO error: Permission denied"},
        {RecordingError::mcap_write("w"), "MCAP write error: w"},
        {RecordingError::mcap_finish("f"), "MCAP finish error: f"},
        {RecordingError::encode("e"), "encode error: e"},
        {RecordingError::channel_recorder("c"), "channel recorder error: c"},
        {RecordingError::encoder_task_panicked("p"), "encoder task panicked: p"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
}

class Engine : public ::testing::Test {
protected:
    kova::testing::ScratchDir scratch;  // first, so it goes last: after the runtime has let go of the files
    rt::Runtime runtime = rt::Runtime::multi_thread("rec-test", 2);
    fs::path dir = scratch.path;
    LogCapture logs;
};

TEST_F(Engine, StartFailures) {
    struct Case {
        const char* name;
        std::vector<ChannelSpec> channels;
        fs::path path;
        const char* text;  // empty: only the kind is checked
        RecordingError::Kind kind;
        bool file_left;
    } cases[] = {
        {"no channels", {}, dir / "none.mcap", "invalid config: no channels configured",
         RecordingError::Kind::InvalidConfig, false},
        {"uncreatable", {spec("a")}, dir / "missing" / "x.mcap", "", RecordingError::Kind::Io, false},
        {"duplicate topic", {spec("a"), spec("/a")}, dir / "dup.mcap", "duplicate channel: /a",
         RecordingError::Kind::DuplicateChannel, false},
        {"device without sn", {spec("a"), spec("b", ChannelScope::Device)}, dir / "nosn.mcap",
         "invalid config: channel 'b' has Device scope but no device_sn", RecordingError::Kind::InvalidConfig, true},
        {"unknown device", {spec("a", ChannelScope::Device, "SN9")}, dir / "nodev.mcap",
         "invalid config: device 'SN9' not found", RecordingError::Kind::InvalidConfig, true},
    };
    for (const Case& c : cases) {
        Sources src;
        RecordingConfig cfg;
        cfg.channels = c.channels;
        auto h = start_recording(runtime.handle(), c.path, cfg, {"SN1"}, src.factories());
        ASSERT_FALSE(h) << c.name;
        EXPECT_EQ(h.error().kind(), c.kind) << c.name;
        if (*c.text) EXPECT_EQ(h.error().text(), c.text) << c.name;
        EXPECT_EQ(fs::exists(c.path), c.file_left) << c.name;
        if (c.file_left) EXPECT_TRUE(finished(c.path)) << c.name;
    }
    EXPECT_TRUE(LogCapture::contains("failed to create MCAP file at"));
    EXPECT_TRUE(LogCapture::contains("Device not found for channel subscription"));
}

// A second start on the output path of a running recording must not truncate its file.
TEST_F(Engine, RunningRecordingsPathIsRefused) {
    Sources src;
    RecordingConfig cfg;
    cfg.channels = {spec("a")};
    const fs::path p = dir / "busy.mcap";
    auto h = start_recording(runtime.handle(), p, cfg, {}, src.factories());
    ASSERT_TRUE(h);
    src.feeds[0].frame(R"({"x":1})");
    Sources other;
    for (fs::path again : {p, dir / "." / "busy.mcap"}) {
        auto h2 = start_recording(runtime.handle(), again, cfg, {}, other.factories());
        ASSERT_FALSE(h2);
        EXPECT_EQ(h2.error().text(), "already recording");
    }
    EXPECT_TRUE(other.feeds.empty());
    EXPECT_TRUE(LogCapture::contains("Recording started path=" + p.string() + " channels=1"));
    auto s = runtime.block_on(stop_recording(std::move(*h)));
    ASSERT_TRUE(s && *s);
    EXPECT_TRUE(finished(p));
    // Free again once finished.
    auto h3 = start_recording(runtime.handle(), p, cfg, {}, other.factories());
    ASSERT_TRUE(h3);
    ASSERT_TRUE(*runtime.block_on(stop_recording(std::move(*h3))));
}

// The channel recorders' task over `n` feeds (channel ids 3, 4, ...) and a frame buffer of
// `capacity`. A single one-by-one feed goes through run_channel_recorder, as a NextFrameFn.
struct RecorderRig {
    rt::Runtime& runtime;
    const FeedKind kind;
    std::vector<Feed> feeds;
    std::vector<LossCounter> losses;
    Feed& feed;  // the first channel's
    LossCounter& lost;
    std::optional<NextFrameFn> one;  // the single one-by-one source
    PausedFlag paused = std::make_shared<std::atomic<bool>>(false);
    rt::CancellationToken token;
    std::optional<rt::mpsc::Sender<RecordingFrame>> tx;
    std::optional<rt::mpsc::Receiver<RecordingFrame>> rx;
    rt::JoinHandle<Result<void>> task;

    static std::vector<Feed> make_feeds(std::size_t n, FeedKind kind) {
        std::vector<Feed> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(make_feed(kind));
        return v;
    }
    static std::vector<LossCounter> make_losses(std::size_t n) {
        std::vector<LossCounter> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(std::make_shared<ChannelLoss>());
        return v;
    }

    RecorderRig(rt::Runtime& r, std::size_t capacity, FeedKind k = FeedKind::Batch, std::size_t n = 1,
                bool start_now = true)
        : runtime(r), kind(k), feeds(make_feeds(n, k)), losses(make_losses(n)), feed(feeds[0]), lost(losses[0]) {
        if (kind == FeedKind::OneByOne && n == 1) {
            auto [ftx, fn] = testing::one_by_one_feed();
            feed.tx = std::move(ftx);
            one.emplace(std::move(fn));
        }
        auto [tx_, rx_] = rt::mpsc::channel<RecordingFrame>(capacity);
        tx.emplace(std::move(tx_));
        rx.emplace(std::move(rx_));
        if (start_now) start();
    }
    void start(Clocks clocks = Clocks::system()) {
        if (one) {
            task = runtime.spawn(run_channel_recorder(std::move(*one), std::move(*tx), paused, token.child_token(), 3,
                                                      lost, std::move(clocks)));
            return;
        }
        std::vector<RecordedChannel> channels;
        for (std::size_t i = 0; i < feeds.size(); ++i)
            channels.push_back(RecordedChannel{std::move(feeds[i].fn), static_cast<std::uint16_t>(3 + i), losses[i]});
        task = runtime.spawn(
            run_channel_recorders(std::move(channels), std::move(*tx), paused, token.child_token(), std::move(clocks)));
    }
    Result<void> result() { return **runtime.block_on(task.join()); }
    std::size_t queued() { return rx->len(); }
    std::vector<RecordingFrame> take_all() {
        std::vector<RecordingFrame> out;
        rx->try_recv_many(out, SIZE_MAX);
        return out;
    }
};

std::string text_of(const RecordingFrame& f) { return std::string(f.data.begin(), f.data.end()); }

// Every single-channel behaviour holds for a batch source and for a factory's NextFrameFn.
class Recorder : public Engine, public ::testing::WithParamInterface<FeedKind> {};

INSTANTIATE_TEST_SUITE_P(Sources, Recorder, ::testing::Values(FeedKind::Batch, FeedKind::OneByOne),
                         [](const auto& i) { return i.param == FeedKind::Batch ? "Batch" : "OneByOne"; });

TEST_P(Recorder, TenConsecutiveErrorsEndTheChannel) {
    RecorderRig rig(runtime, 16, GetParam());
    for (int i = 0; i < 9; ++i) rig.feed.error("x");
    rig.feed.frame("{}");  // resets the count
    for (int i = 0; i < 10; ++i) rig.feed.error("x");
    rig.feed.frame("{}");  // never reached
    auto r = rig.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecordingError::Kind::ChannelRecorder);
    EXPECT_EQ(r.error().payload(), "channel 3 exceeded recv error threshold after 10 consecutive failures: encode error: x");
    EXPECT_EQ(rig.queued(), 1u);
    EXPECT_EQ(LogCapture::count("Subscription recv error"), 19u);
    // Fields follow the message as " name=value".
    EXPECT_TRUE(LogCapture::contains("Subscription recv error channel_id=3 error=encode error: x consecutive_errors=1"));
    EXPECT_FALSE(LogCapture::contains("Channel subscription ended"));
}

TEST_P(Recorder, FullBufferDropsCountsAndWarnsPerFrame) {
    RecorderRig rig(runtime, 2, GetParam());
    for (int i = 0; i < 5; ++i) rig.feed.frame("{\"i\":" + std::to_string(i) + "}");
    rig.feed.end();
    ASSERT_TRUE(rig.result());
    EXPECT_EQ(rig.queued(), 2u);
    EXPECT_EQ(rig.lost->count(), 3u);
    EXPECT_EQ(LogCapture::count("FrameBuffer full, frame dropped channel_id=3"), 3u);
    auto first = rig.rx->try_recv();  // the oldest are kept
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "{\"i\":0}");
    EXPECT_EQ(first->log_time, first->publish_time);
}

TEST_P(Recorder, PausedSamplesAreDiscardedAndStillResetErrors) {
    RecorderRig rig(runtime, 16, GetParam());
    rig.paused->store(true);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 9; ++i) rig.feed.error("x");
        rig.feed.frame("{}");
    }
    rig.feed.end();
    ASSERT_TRUE(rig.result());
    EXPECT_EQ(rig.queued(), 0u);
    EXPECT_EQ(rig.lost->count(), 0u);
}

TEST_P(Recorder, CancelEndsAnIdleChannel) {
    RecorderRig rig(runtime, 16, GetParam());
    rig.token.cancel();
    ASSERT_TRUE(rig.result());
    EXPECT_TRUE(LogCapture::contains("Stop requested, canceling channel recorder channel_id=3"));
    EXPECT_TRUE(LogCapture::contains("Channel subscription ended channel_id=3"));
}

TEST_P(Recorder, ClosedQueueEndsTheChannel) {
    RecorderRig rig(runtime, 16, GetParam());
    rig.rx.reset();
    rig.feed.frame("{}");
    ASSERT_TRUE(rig.result());
    EXPECT_TRUE(LogCapture::contains("Frame channel closed, stopping channel recorder"));
}

// A wall clock that counts its readings: each reading gives the next value.
Clocks counting_clock(std::shared_ptr<std::atomic<std::uint64_t>> readings) {
    Clocks c = Clocks::system();
    c.wall_ns = [readings] { return 1'000'000 + readings->fetch_add(1); };
    return c;
}

// A burst queued on several channels is taken in one wake-up, with one clock reading, every frame
// kept and each channel's in order.
TEST_P(Recorder, BurstOnSeveralChannelsIsOneWakeUp) {
    constexpr int kChannels = 3, kFrames = 40;  // within one batch per source
    RecorderRig rig(runtime, kFrameBufferCapacity, GetParam(), kChannels, false);
    for (int c = 0; c < kChannels; ++c)
        for (int i = 0; i < kFrames; ++i) rig.feeds[c].frame(std::to_string(c) + ":" + std::to_string(i));
    auto readings = std::make_shared<std::atomic<std::uint64_t>>(0);
    rig.start(counting_clock(readings));
    for (int i = 0; i < 10000 && rig.queued() < kChannels * kFrames; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto frames = rig.take_all();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kChannels * kFrames));
    // A one-by-one source hands over the reads that complete at once behind its first.
    EXPECT_EQ(readings->load(), 1u);
    int next[kChannels] = {};
    for (const RecordingFrame& f : frames) {
        const int c = f.channel_id - 3;
        ASSERT_TRUE(c >= 0 && c < kChannels);
        EXPECT_EQ(text_of(f), std::to_string(c) + ":" + std::to_string(next[c]++));
        EXPECT_EQ(f.log_time, 1'000'000u);
    }
    rig.token.cancel();
    ASSERT_TRUE(rig.result());
    for (const auto& l : rig.losses) EXPECT_EQ(l->count(), 0u);
}

// A full frame buffer refuses the end of a burst over several channels: each refused frame is
// counted on its own channel and warned about with its channel's id; the oldest are kept.
TEST_F(Engine, FullBufferCountsEachChannelsDrops) {
    RecorderRig rig(runtime, 4, FeedKind::Batch, 3, false);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i) rig.feeds[c].frame(std::to_string(c) + ":" + std::to_string(i));
    for (auto& f : rig.feeds) f.end();
    rig.start();
    ASSERT_TRUE(rig.result());
    auto kept = rig.take_all();
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(text_of(kept[0]), "0:0");
    EXPECT_EQ(text_of(kept[3]), "1:0");
    EXPECT_EQ(rig.losses[0]->count(), 0u);
    EXPECT_EQ(rig.losses[1]->count(), 2u);
    EXPECT_EQ(rig.losses[2]->count(), 3u);
    EXPECT_EQ(LogCapture::count("FrameBuffer full, frame dropped channel_id=4"), 2u);
    EXPECT_EQ(LogCapture::count("FrameBuffer full, frame dropped channel_id=5"), 3u);
}

// One channel failing or ending leaves the others recording; the ended one's source is released
// at once, and the task reports the failure when the last channel ends.
TEST_F(Engine, ChannelsEndApart) {
    RecorderRig rig(runtime, 256, FeedKind::Batch, 3);
    for (int i = 0; i < 10; ++i) rig.feeds[0].error("x");
    rig.feeds[1].end();
    ASSERT_TRUE(LogCapture::wait_for("Stopping channel recorder after too many consecutive recv errors channel_id=3"));
    ASSERT_TRUE(LogCapture::wait_for("Channel subscription ended channel_id=4"));
    // Their sources are gone: nothing reads their queues any more.
    for (int i = 0; i < 10000 && !(rig.feeds[0].tx.is_closed() && rig.feeds[1].tx.is_closed()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(rig.feeds[0].tx.is_closed());
    EXPECT_TRUE(rig.feeds[1].tx.is_closed());
    EXPECT_FALSE(rig.feeds[2].tx.is_closed());
    for (int i = 0; i < 100; ++i) rig.feeds[2].frame(std::to_string(i));
    rig.feeds[2].end();
    auto r = rig.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().payload(), "channel 3 exceeded recv error threshold after 10 consecutive failures: encode error: x");
    auto frames = rig.take_all();
    ASSERT_EQ(frames.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(text_of(frames[i]), std::to_string(i));
}

// The encoder alone, with its inputs in the test's hands.
struct EncoderRig {
    rt::Runtime& runtime;
    fs::path path;
    std::optional<rt::mpsc::Sender<RecordingFrame>> frames;
    std::optional<rt::mpsc::Sender<EncoderCommand>> control;
    rt::watch::Receiver<RecordingStatus> status;
    rt::CancellationToken token;
    std::uint16_t channel = 0;
    std::unique_ptr<EncoderState> state;

    EncoderRig(rt::Runtime& r, fs::path p)
        : runtime(r), path(std::move(p)), status(rt::watch::channel<RecordingStatus>({}).second) {
        auto w = mcap::Writer::create(path, {});
        auto sid = w->add_schema("/a", "jsonschema", "{}");
        channel = *w->add_channel(*sid, "/a", "json");
        auto [ftx, frx] = rt::mpsc::channel<RecordingFrame>(kFrameBufferCapacity);
        auto [ctx, crx] = rt::mpsc::channel<EncoderCommand>(8);
        auto [stx, srx] = rt::watch::channel<RecordingStatus>({});
        frames.emplace(std::move(ftx));
        control.emplace(std::move(ctx));
        status = std::move(srx);
        ChannelTables t;
        t.order = {channel};
        t.rate[channel] = 0;
        t.topic[channel] = "a";
        QualityState q(std::move(t), rt::watch::channel<QualityMetrics>({}).first,
                       rt::broadcast::channel<RecordingAlert>(64).first, Clocks::system());
        state = std::make_unique<EncoderState>(std::move(*w), path, std::move(frx), std::move(crx), std::move(stx),
                                               std::make_shared<std::atomic<bool>>(false), std::move(q),
                                               Clocks::system(), token, nullptr);
    }
    void push(int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(frames->try_send(RecordingFrame{{'{', '}'}, 1, 1, channel}));
    }
    void command(EncoderCommand::Kind k) { ASSERT_TRUE(control->try_send(EncoderCommand{k, std::nullopt})); }
    rt::JoinHandle<void> start() { return runtime.spawn(run_encoder(std::move(state))); }
    Result<RecordingSummary> stop() {
        auto reply = rt::oneshot::channel<Result<RecordingSummary>>();
        EXPECT_TRUE(control->send_blocking(EncoderCommand{EncoderCommand::Kind::Stop, std::move(reply.first)}));
        auto r = reply.second.recv_blocking();
        if (!r) return std::unexpected(RecordingError::not_recording());
        return std::move(*r);
    }
    void wait_paused() {
        for (int i = 0; i < 5000 && status.borrow().state != RecordingState::Paused; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(status.borrow().state, RecordingState::Paused);
    }
};

TEST_F(Engine, PauseDiscardsQueuedFramesAndStopWhilePausedWritesNone) {
    EncoderRig rig(runtime, dir / "pause.mcap");
    rig.push(5);
    rig.command(EncoderCommand::Kind::Pause);  // looked at before the frames
    auto task = rig.start();
    rig.wait_paused();
    EXPECT_TRUE(LogCapture::contains("paused: discarded 5 buffered frames"));
    EXPECT_EQ(rig.status.borrow().frame_count, 0u);
    rig.push(3);  // met while paused, or drained by stop: never written
    auto s = rig.stop();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_frames, 0u);
    EXPECT_EQ(s->file_size, fs::file_size(rig.path));
    EXPECT_TRUE(finished(rig.path));
}

// Frames that queue up while the encoder is away are taken in batches when it wakes: every one
// is written, in order, before any stop, and counted by the quality metrics as well.
TEST_F(Engine, QueuedFramesAreAllWrittenInOrder) {
    EncoderRig rig(runtime, dir / "queued.mcap");
    std::mutex mu;
    std::vector<std::uint64_t> seen;
    rig.state->write_observer = [&](const WriteTiming& t) {
        std::lock_guard l(mu);
        seen.push_back(t.receive_ns);
    };
    constexpr std::uint64_t kFrames = 600;  // more than one batch
    for (std::uint64_t i = 0; i < kFrames; ++i)
        ASSERT_TRUE(rig.frames->try_send(RecordingFrame{{'{', '}'}, 1000 + i, 1000 + i, rig.channel}));
    auto task = rig.start();
    auto written = [&] {
        std::lock_guard l(mu);
        return seen.size();
    };
    for (int i = 0; i < 10000 && written() < kFrames; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(written(), kFrames);  // all written while recording, not only by stop's drain
    auto s = rig.stop();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_frames, kFrames);
    EXPECT_EQ(s->quality.total_frames, kFrames);
    for (std::uint64_t i = 0; i < kFrames; ++i) ASSERT_EQ(seen[i], 1000 + i) << "at " << i;
}

TEST_F(Engine, ResumeWritesAgain) {
    EncoderRig rig(runtime, dir / "resume.mcap");
    rig.command(EncoderCommand::Kind::Pause);
    rig.command(EncoderCommand::Kind::Pause);  // ignored
    rig.command(EncoderCommand::Kind::Resume);
    auto task = rig.start();
    ASSERT_TRUE(LogCapture::wait_for("recording resumed"));
    rig.push(4);
    auto s = rig.stop();  // taken before the frames, which its drain then writes
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_frames, 4u);
    EXPECT_EQ(LogCapture::count("recording paused"), 1u);
}

TEST_F(Engine, StopWithoutAReplyReceiverStillFinishes) {
    EncoderRig rig(runtime, dir / "noreply.mcap");
    rig.push(2);
    auto task = rig.start();
    auto reply = rt::oneshot::channel<Result<RecordingSummary>>();
    { auto gone = std::move(reply.second); }
    ASSERT_TRUE(rig.control->send_blocking(EncoderCommand{EncoderCommand::Kind::Stop, std::move(reply.first)}));
    ASSERT_TRUE(task.join_blocking());
    EXPECT_TRUE(LogCapture::contains("MCAP recording finished: 2 frames"));
    EXPECT_TRUE(finished(rig.path));
}

TEST_F(Engine, DroppedHandleFinishesTheFileAndEndsTheChannels) {
    Sources src;
    RecordingConfig cfg;
    cfg.channels = {spec("a"), spec("b")};
    const fs::path p = dir / "dropped.mcap";
    std::optional<rt::CancellationToken> done;
    {
        auto h = start_recording(runtime.handle(), p, cfg, {}, src.factories());
        ASSERT_TRUE(h);
        done = h->finished;
        src.feeds[0].frame("{}");
        src.feeds[1].frame("{}");
    }
    // What an exit waits for: fired once the file is finished.
    auto fired = runtime.block_on(rt::timeout(std::chrono::seconds(10), done->cancelled()));
    ASSERT_TRUE(fired && *fired);
    EXPECT_TRUE(LogCapture::contains("MCAP recording finished"));
    EXPECT_TRUE(LogCapture::contains("control channel closed unexpectedly"));
    EXPECT_TRUE(finished(p));
    // The silent sources are released rather than left running forever: cancelled, or stopped by
    // the closed frame channel when their frames came after the file was finished.
    ASSERT_TRUE(LogCapture::wait_for("Channel subscription ended channel_id=2"));
}

TEST_F(Engine, StopReportsTheFirstFailingChannelAfterFinishing) {
    Sources src;
    RecordingConfig cfg;
    cfg.channels = {spec("a"), spec("b"), spec("c")};
    const fs::path p = dir / "failing.mcap";
    auto h = start_recording(runtime.handle(), p, cfg, {}, src.factories());
    ASSERT_TRUE(h);
    src.feeds[0].frame("{}");
    for (int i = 0; i < 10; ++i) src.feeds[2].error("x");
    ASSERT_TRUE(LogCapture::wait_for("Stopping channel recorder after too many consecutive recv errors"));
    auto s = runtime.block_on(stop_recording(std::move(*h)));
    ASSERT_TRUE(s);
    ASSERT_FALSE(*s);
    EXPECT_EQ(s->error().text(),
              "channel recorder error: channel 3 exceeded recv error threshold after 10 consecutive failures: encode "
              "error: x");
    EXPECT_TRUE(finished(p));
    EXPECT_TRUE(LogCapture::contains(
        "Channel recorder task reported a permanent failure task_index=0 error=channel recorder error: channel 3 "));
}

// The disk fills while recording: status and an alert say so at once, nothing more is taken,
// not even when space comes back, and stop says how the recording ended and what the file holds
// (the independent reader's checks of such files: tests/recording/test_mcap_files.py).
TEST_F(Engine, FullDiskIsReportedAtOnceAndEndsTheRecording) {
    struct Case {
        Compression compression;
        std::uint64_t chunk;
    } cases[] = {{Compression::None, 16384}, {Compression::Lz4, 16384}, {Compression::None, 4 << 20},
                 {Compression::Lz4, 4 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(compression_text(c.compression)) + " " + std::to_string(c.chunk));
        Sources src;
        RecordingConfig cfg;
        cfg.channels = {spec("a")};
        cfg.compression = c.compression;
        cfg.chunk_size = c.chunk;
        const fs::path p = dir / "full.mcap";
        auto room = std::make_shared<std::atomic<std::int64_t>>(60000);
        auto h = start_recording(runtime.handle(), p, cfg, {}, src.factories(), FullDisk::options(room));
        ASSERT_TRUE(h);
        auto alerts = h->alerts.subscribe();
        auto status = h->status;
        int fed = 0;
        auto failed = [&] { return status.borrow().error.has_value(); };
        for (int round = 0; round < 2000 && !failed(); ++round) {
            for (int k = 0; k < 50; ++k) src.feeds[0].frame(noisy_frame(fed++));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(failed()) << "the disk never filled";
        EXPECT_EQ(status.borrow().error->kind(), RecordingError::Kind::DiskFull);
        EXPECT_EQ(status.borrow().error->text(), "disk full: " + p.string());
        // The alert goes out just after the status (a busy machine can hold the encoder between).
        auto alert = alerts.try_recv();
        for (int i = 0; i < 10000 && !alert && alert.error().kind == rt::broadcast::TryRecvError::Empty; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            alert = alerts.try_recv();
        }
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->metric, "disk_full");
        EXPECT_EQ(alert->message, "disk full: " + p.string());
        const std::uint64_t held = status.borrow().frame_count;
        // Space comes back: still nothing is written, so no record follows a partial one.
        room->store(1 << 30);
        for (int k = 0; k < 200; ++k) src.feeds[0].frame(noisy_frame(fed++));
        auto s = runtime.block_on(stop_recording(std::move(*h)));
        ASSERT_TRUE(s && *s);
        const RecordingSummary& sum = **s;
        ASSERT_TRUE(sum.ended_by);
        EXPECT_EQ(sum.ended_by->text(), "disk full: " + p.string());
        EXPECT_EQ(sum.total_frames, held);
        EXPECT_LT(sum.total_frames, static_cast<std::uint64_t>(fed));
        EXPECT_EQ(sum.file_size, fs::file_size(p));
        EXPECT_TRUE(finished(p));  // cut back to whole records and ended with an empty summary
        EXPECT_TRUE(LogCapture::contains("writing failed, the recording takes no more frames: disk full: "));
    }
}


// A source that always has reads ready (a device faster than the encoder) until the test says
// `enough`, then ends; `given` counts its frames.
struct Endless {
    std::atomic<bool> enough{false};
    std::atomic<std::uint64_t> given{0};
};

class EndlessSource final : public FrameSource::Impl {
public:
    explicit EndlessSource(std::shared_ptr<Endless> e) : e_(std::move(e)) {}
    bool take_ready(rt::Context&, std::vector<FrameResult>& out, std::size_t max) override {
        if (e_->enough.load()) {
            out.emplace_back(std::nullopt);
            return true;
        }
        for (std::size_t n = 0; n < max; ++n) {
            const std::string j = noisy_frame(static_cast<int>(e_->given.fetch_add(1)));
            out.emplace_back(FrameBytes(j.begin(), j.end()));
        }
        return true;
    }

private:
    std::shared_ptr<Endless> e_;
};

// Sources that never let the channel recorders wait, on four channels, which the first of three
// recorder tasks shares out once they outrun it: the encoder still gets its turn and keeps
// writing, status goes out while they run, no channel is shut out of the file, and every frame is
// either written or counted as dropped, whether the sources end before the stop or the stop ends
// them while they still hand over frames.
TEST_F(Engine, OverloadKeepsTheEncoderWriting) {
    rt::Runtime four = rt::Runtime::multi_thread("rec-overload", 4);
    for (const bool stop_while_running : {false, true}) {
        SCOPED_TRACE(stop_while_running ? "stopped while the sources run" : "sources ended, then stopped");
        auto endless = std::make_shared<Endless>();
        // The sources end however the test ends, or a failing run would never finish its recording.
        struct EndSources {
            Endless& e;
            ~EndSources() { e.enough = true; }
        } end_sources{*endless};
        SubscriptionFactories f;
        f.global = [endless](std::uint16_t, std::string_view, const LossCounter&) -> Result<FrameSource> {
            return FrameSource(std::make_unique<EndlessSource>(endless));
        };
        RecordingConfig cfg;
        cfg.channels = {spec("a"), spec("b"), spec("c"), spec("d")};
        auto mu = std::make_shared<std::mutex>();
        auto written = std::make_shared<std::map<std::uint16_t, std::uint64_t>>();  // by channel id
        StartOptions o;
        o.write_observer = [mu, written](const WriteTiming& t) {
            std::lock_guard l(*mu);
            ++(*written)[t.channel_id];
        };
        const fs::path p = dir / (stop_while_running ? "overload-stop.mcap" : "overload.mcap");
        // Tens of megabytes: gone however the test ends.
        struct Remove {
            fs::path p;
            ~Remove() { fs::remove(p); }
        } remove{p};
        auto h = start_recording(four.handle(), p, cfg, {}, f, std::move(o));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->channel_tasks.size(), 3u);  // one per worker but one, the first sharing its channels out
        auto status = h->status;
        // Before the mend no status came at all, and the file kept the ~4,100 frames that went in
        // before the encoder was shut out.
        constexpr std::uint64_t kWanted = 3 * kFrameBufferCapacity;
        for (std::uint64_t seen = 0; seen < kWanted;) {
            auto changed = four.block_on(rt::timeout(std::chrono::seconds(3), status.changed()));
            ASSERT_TRUE(changed && *changed) << "no status for 3 s; " << seen << " frames counted";
            seen = status.borrow_and_update().frame_count;
        }
        EXPECT_TRUE(LogCapture::contains("Channels handed to other recorder tasks tasks=3"));
        if (!stop_while_running) endless->enough = true;
        auto s = four.block_on(stop_recording(std::move(*h)));
        ASSERT_TRUE(s && *s);
        const auto& sum = **s;
        EXPECT_GE(sum.total_frames, kWanted);
        // At full speed the sources outrun the encoder; a sanitizer build slows both alike.
        if (!kova::testing::kSanitized) EXPECT_GT(sum.quality.dropped_frames, 0u);
        EXPECT_EQ(sum.total_frames + sum.quality.dropped_frames, endless->given.load());
        // Each channel has its part of the file (a sixth or a third when the tasks are served
        // alike): none loses every race for the buffer's free room.
        std::lock_guard l(*mu);
        ASSERT_EQ(written->size(), 4u);
        for (const auto& [id, n] : *written) EXPECT_GE(n * 24, sum.total_frames) << "channel " << id << " wrote " << n;
    }
}

// The live count is what went into the writer: with the default 4 MiB chunk, a few frames stay in
// the open chunk for long, and the next status (about once a second) still counts them.
TEST_F(Engine, LiveStatusCountsMessagesWritten) {
    Sources src;
    RecordingConfig cfg;
    cfg.channels = {spec("a")};
    auto h = start_recording(runtime.handle(), dir / "live.mcap", cfg, {}, src.factories());
    ASSERT_TRUE(h);
    auto status = h->status;
    for (int i = 0; i < 10; ++i) src.feeds[0].frame(noisy_frame(i));
    // A status may already be on its way with fewer; the one after it was published once all 10
    // were written.
    std::uint64_t seen = 0;
    for (int n = 0; n < 3 && seen < 10; ++n) {
        auto changed = runtime.block_on(rt::timeout(std::chrono::seconds(3), status.changed()));
        ASSERT_TRUE(changed && *changed) << "no status for 3 s";
        seen = status.borrow_and_update().frame_count;
    }
    EXPECT_EQ(seen, 10u);
    auto s = runtime.block_on(stop_recording(std::move(*h)));
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((**s).total_frames, 10u);
}

// Another name of a running recording's file (a hard link, a symbolic link) is the same file; a
// directory, a missing parent and a NUL fail with clear errors; no other file is touched.
TEST_F(Engine, PathsNamingAnotherFileOrNone) {
    Sources src;
    RecordingConfig cfg;
    cfg.channels = {spec("a")};
    const fs::path p = dir / "run.mcap";
    auto h = start_recording(runtime.handle(), p, cfg, {}, src.factories());
    ASSERT_TRUE(h);
    fs::create_hard_link(p, dir / "link.mcap");
    fs::create_symlink(p, dir / "sym.mcap");
    fs::create_directory(dir / "sub");
    { std::ofstream(dir / "notes.txt") << "keep"; }
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "link.mcap", "already recording"},
        {dir / "sym.mcap", "already recording"},
        {dir / "sub", "IO error: Is a directory"},
        {dir / "missing" / "x.mcap", "IO error: No such file or directory"},
        {fs::path((dir / "notes.txt").string() + std::string("\0.mcap", 6)), "invalid config: embedded null byte"},
    };
    Sources other;
    for (const auto& [path, error] : cases) {
        auto r = start_recording(runtime.handle(), path, cfg, {}, other.factories());
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().text(), error) << path;
    }
    EXPECT_TRUE(other.feeds.empty());
    std::ifstream notes(dir / "notes.txt");
    std::string kept((std::istreambuf_iterator<char>(notes)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    auto s = runtime.block_on(stop_recording(std::move(*h)));
    ASSERT_TRUE(s && *s);
    // Once finished, the file may be recorded again under any of its names.
    Sources again;
    auto h2 = start_recording(runtime.handle(), dir / "link.mcap", cfg, {}, again.factories());
    ASSERT_TRUE(h2);
    ASSERT_TRUE(runtime.block_on(stop_recording(std::move(*h2))));
}

// Whether the recording's live status counted n messages written within 10 s.
bool written(rt::watch::Receiver<RecordingStatus> status, std::uint64_t n) {
    for (int i = 0; i < 1000; ++i) {
        if (status.borrow().frame_count >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A running recording claims its file, not its name: once the name leads elsewhere (renamed away,
// removed, another file moved onto it) a new recording starts there, while every name that still
// leads to the running file is refused, and that file is neither emptied nor cut short.
TEST_F(Engine, RenamedOrRemovedFileFreesItsName) {
    struct Row {
        const char* name;
        std::function<fs::path(const fs::path&)> change;  // gives the running file's name afterwards (or none)
    };
    const Row rows[] = {
        {"kept", [](const fs::path& p) { return p; }},
        {"renamed", [](const fs::path& p) {
             fs::rename(p, fs::path(p).replace_extension(".moved"));
             return fs::path(p).replace_extension(".moved");
         }},
        {"moved to another directory", [&](const fs::path& p) {
             fs::create_directories(dir / "elsewhere");
             fs::rename(p, dir / "elsewhere" / p.filename());
             return dir / "elsewhere" / p.filename();
         }},
        {"removed", [](const fs::path& p) {
             fs::remove(p);
             return fs::path();
         }},
        {"renamed, another file moved onto its name", [&](const fs::path& p) {
             fs::rename(p, fs::path(p).replace_extension(".moved"));
             { std::ofstream(dir / "other.txt") << "other"; }
             fs::rename(dir / "other.txt", p);
             return fs::path(p).replace_extension(".moved");
         }},
    };
    RecordingConfig cfg;
    cfg.channels = {spec("a")};
    int i = 0;
    for (const Row& row : rows) {
        const fs::path p = dir / ("run" + std::to_string(i++) + ".mcap");
        Sources src;
        auto h = start_recording(runtime.handle(), p, cfg, {}, src.factories());
        ASSERT_TRUE(h) << row.name;
        for (int k = 0; k < 5; ++k) src.feeds[0].frame(noisy_frame(k));
        ASSERT_TRUE(written(h->status, 5)) << row.name;
        const fs::path now = row.change(p);
        // Every name of the running file is refused: the one it has now, a hard link and a
        // symbolic link made to it after the change.
        std::vector<fs::path> names;
        if (!now.empty()) {
            fs::create_hard_link(now, fs::path(p).replace_extension(".link"));
            fs::create_symlink(now, fs::path(p).replace_extension(".sym"));
            names = {now, fs::path(p).replace_extension(".link"), fs::path(p).replace_extension(".sym")};
        }
        Sources refused;
        for (const fs::path& name : names) {
            auto r = start_recording(runtime.handle(), name, cfg, {}, refused.factories());
            ASSERT_FALSE(r) << row.name << ": " << name;
            EXPECT_EQ(r.error().text(), "already recording") << row.name << ": " << name;
        }
        EXPECT_TRUE(refused.feeds.empty()) << row.name;
        // The old name, unless it still leads to the running file, takes a new recording.
        std::optional<Result<RecordingEngineHandle>> second;
        Sources next;
        if (now != p) {
            second.emplace(start_recording(runtime.handle(), p, cfg, {}, next.factories()));
            ASSERT_TRUE(*second) << row.name << ": " << second->error().text();
            for (int k = 0; k < 3; ++k) next.feeds[0].frame(noisy_frame(k));
        }
        auto s = runtime.block_on(stop_recording(std::move(*h)));
        ASSERT_TRUE(s && *s) << row.name;
        EXPECT_EQ((**s).total_frames, 5u) << row.name;
        if (!now.empty()) {
            EXPECT_TRUE(finished(now)) << row.name;
            EXPECT_EQ(fs::file_size(now), (**s).file_size) << row.name;
        }
        if (second) {
            auto s2 = runtime.block_on(stop_recording(std::move(**second)));
            ASSERT_TRUE(s2 && *s2) << row.name;
            EXPECT_TRUE(finished(p)) << row.name;
            EXPECT_EQ(fs::file_size(p), (**s2).file_size) << row.name;
        }
    }
}

// A child that runs no fork handler, as one made by vfork or posix_spawn (Python's subprocess,
// std::system, popen) until its exec: it holds copies of all the parent's descriptors, O_CLOEXEC
// or not, until released. Made by the bare system call, so that it holds them as long as the test
// needs whatever the speed.
struct HeldChild {
    pid_t pid = -1;
    int release_fd = -1;
    HeldChild() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
        if (pid == 0) {
            char c;
            while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(p[0]);
        release_fd = p[1];
    }
    // By a byte, not the pipe's end: another child may hold a copy of this end.
    void release() {
        if (release_fd >= 0) (void)!::write(release_fd, "x", 1), ::close(release_fd), release_fd = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0), pid = -1;
    }
    ~HeldChild() { release(); }
};

// Another process recording into a file holds its lock until its recording ends.
struct LockingChild {
    pid_t pid = -1;
    int release_fd = -1;
    explicit LockingChild(const fs::path& p) {
        int ready[2], rel[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(rel, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char c;
            while (::read(rel[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]), ::close(rel[0]);
        release_fd = rel[1];
        char ok = 0;
        if (::read(ready[0], &ok, 1) != 1 || ok != '1') pid = -pid;  // not locked: the test fails below
        ::close(ready[0]);
    }
    bool locked() const { return pid > 0; }
    ~LockingChild() {
        if (release_fd >= 0) (void)!::write(release_fd, "x", 1), ::close(release_fd);
        if (pid != -1) ::waitpid(pid < 0 ? -pid : pid, nullptr, 0);
    }
};

// A start is refused "already recording" only while a recording of that file runs, in this process
// or another. A child that holds copies of this process's descriptors (between its fork or spawn
// and its exec) records nothing: the file of a recording stopped meanwhile is free at once. Beside
// it, every other start keeps its outcome.
TEST_F(Engine, AChildHoldingCopiesOfTheDescriptorsRecordsNothing) {
    RecordingConfig cfg;
    cfg.channels = {spec("a")};
    struct Row {
        const char* name;
        bool stop_first;  // the running recording stops before the start
        // Prepares the start beside the running recording of `running`; gives the path to start.
        std::function<fs::path(const fs::path& running, const fs::path& rowdir)> path;
        const char* error;  // empty: the start succeeds
    };
    std::optional<LockingChild> other;
    const Row rows[] = {
        {"its recording stopped", true, [](const fs::path& r, const fs::path&) { return r; }, ""},
        {"its recording runs", false, [](const fs::path& r, const fs::path&) { return r; }, "already recording"},
        {"another process records into it", true,
         [&](const fs::path&, const fs::path& d) {
             other.emplace(d / "other.mcap");
             return d / "other.mcap";
         },
         "already recording"},
        {"renamed away, its recording runs", false,
         [](const fs::path& r, const fs::path& d) {
             fs::rename(r, d / "moved.mcap");
             return r;
         },
         ""},
        {"removed, its recording runs", false,
         [](const fs::path& r, const fs::path&) {
             fs::remove(r);
             return r;
         },
         ""},
        {"a fresh file", false, [](const fs::path&, const fs::path& d) { return d / "fresh.mcap"; }, ""},
        {"a FIFO", false,
         [](const fs::path&, const fs::path& d) {
             ::mkfifo((d / "fifo.mcap").c_str(), 0666);
             return d / "fifo.mcap";
         },
         "IO error: not a regular file"},
        {"a directory", false,
         [](const fs::path&, const fs::path& d) {
             fs::create_directory(d / "sub");
             return d / "sub";
         },
         "IO error: Is a directory"},
    };
    int i = 0;
    for (const Row& row : rows) {
        const fs::path rowdir = dir / ("row" + std::to_string(i++));
        fs::create_directory(rowdir);
        const fs::path running = rowdir / "run.mcap";
        Sources src;
        auto h = start_recording(runtime.handle(), running, cfg, {}, src.factories());
        ASSERT_TRUE(h) << row.name;
        src.feeds[0].frame(noisy_frame(0));
        // The running file, whatever becomes of its name.
        const int running_fd = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(running_fd, 0) << row.name;
        const fs::path running_file = "/proc/self/fd/" + std::to_string(running_fd);
        HeldChild child;
        ASSERT_GT(child.pid, 0) << row.name;
        // Neither emptied nor cut short by the other start, or before it once stopped.
        auto stop_first_recording = [&] {
            auto first = runtime.block_on(stop_recording(std::move(*h)));
            ASSERT_TRUE(first && *first) << row.name;
            EXPECT_TRUE(finished(running_file)) << row.name;
            EXPECT_EQ(fs::file_size(running_file), (**first).file_size) << row.name;
        };
        if (row.stop_first) stop_first_recording();
        const fs::path p = row.path(running, rowdir);
        if (other) ASSERT_TRUE(other->locked()) << row.name;
        Sources next;
        auto r = start_recording(runtime.handle(), p, cfg, {}, next.factories());
        if (*row.error) {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().text(), row.error) << row.name;
            EXPECT_TRUE(next.feeds.empty()) << row.name;
        } else {
            ASSERT_TRUE(r) << row.name << ": " << r.error().text();
            auto s = runtime.block_on(stop_recording(std::move(*r)));
            ASSERT_TRUE(s && *s) << row.name;
            EXPECT_TRUE(finished(p)) << row.name;
            EXPECT_EQ(fs::file_size(p), (**s).file_size) << row.name;
        }
        if (!row.stop_first) stop_first_recording();
        ::close(running_fd);
        child.release();
        other.reset();
    }
}

// Children made beside stop-then-start rounds of one file, by every road a program takes (fork,
// posix_spawn): no start is refused, however the children and the rounds interleave.
TEST_F(Engine, ChildrenSpawnedBesideRestartsRefuseNoStart) {
    RecordingConfig cfg;
    cfg.channels = {spec("a")};
    const fs::path p = dir / "again.mcap";
    std::atomic<bool> done{false};
    std::thread spawner([&] {
        char arg0[] = "true";
        char* argv[] = {arg0, nullptr};
        char* envp[] = {nullptr};
        for (int k = 0; !done.load(); ++k) {
            pid_t pid = -1;
            if (k % 2 == 0) {
                pid = ::fork();
                if (pid == 0) ::_exit(0);
            } else if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0) {
                pid = -1;
            }
            if (pid > 0) ::waitpid(pid, nullptr, 0);
        }
    });
    int refused = 0;
    std::string other_error;
    for (int round = 0; round < 100; ++round) {
        Sources src;
        auto h = start_recording(runtime.handle(), p, cfg, {}, src.factories());
        if (!h) {
            if (h.error().text() == "already recording") ++refused;
            else other_error = h.error().text();
            continue;
        }
        auto s = runtime.block_on(stop_recording(std::move(*h)));
        if (!s || !*s) other_error = "stop failed";
    }
    done = true;
    spawner.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(other_error, "");
}

// A start that finds the disk full says so and leaves no empty file behind.
TEST_F(Engine, StartOnAFullDisk) {
    for (std::int64_t room : {0, 20}) {
        Sources src;
        RecordingConfig cfg;
        cfg.channels = {spec("a")};
        const fs::path p = dir / ("start_full_" + std::to_string(room) + ".mcap");
        auto r = start_recording(runtime.handle(), p, cfg, {}, src.factories(),
                                 FullDisk::options(std::make_shared<std::atomic<std::int64_t>>(room)));
        ASSERT_FALSE(r) << room;
        EXPECT_EQ(r.error().text(), "disk full: " + p.string());
        EXPECT_FALSE(fs::exists(p) && fs::file_size(p) == 0) << room;
    }
}

}  // namespace
}  // namespace kova::recording
