// Quality metrics, channel status, synchronisation window and alerts, driven with explicit times.
#include <gtest/gtest.h>

#include "fake_source.hpp"
#include "kova/recording/quality.hpp"

namespace kova::recording {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kT0 = 1'700'000'000'000'000'000ull;

TEST(ChannelQuality, GapIsCountedAboveOneAndAHalfIntervalsAfterWarmup) {
    struct Case {
        std::uint64_t start_ms;  // when the late frame's predecessor arrives, after the first frame
        std::uint64_t late_ms;
        std::uint64_t gaps;
    } cases[] = {{1100, 16, 1}, {1100, 15, 0}, {100, 16, 0}, {990, 16, 1}, {980, 16, 0}};
    for (const Case& c : cases) {
        ChannelQuality q;
        q.expected_interval_us = 10'000;  // 100 Hz
        for (std::uint64_t t = 0; t <= c.start_ms; t += 10) q.on_frame(kT0 + t * kMs);
        q.on_frame(kT0 + (c.start_ms + c.late_ms) * kMs);
        EXPECT_EQ(q.gaps, c.gaps) << c.start_ms << " +" << c.late_ms;
    }
}

TEST(ChannelQuality, RateAndJitterOverTheWindow) {
    ChannelQuality q;
    for (std::uint64_t t = 0; t <= 900; t += 10) q.on_frame(kT0 + t * kMs);
    EXPECT_EQ(q.actual_hz(), 0.0);  // still in the first second
    for (std::uint64_t t = 910; t <= 7000; t += 10) q.on_frame(kT0 + t * kMs);
    EXPECT_NEAR(q.actual_hz(), 100.0, 1e-9);
    EXPECT_NEAR(q.jitter_us(), 0.0, 1e-9);
    EXPECT_LE(q.timestamps.size(), 501u);  // five seconds kept
    q.on_frame(kT0 + 7020 * kMs);          // one interval of 20 ms among 10 ms ones
    EXPECT_GT(q.jitter_us(), 0.0);
}

struct Rig {
    std::uint64_t wall = kT0;
    rt::Instant mono = rt::Clock::now();
    rt::watch::Receiver<QualityMetrics> metrics_rx;
    rt::broadcast::Receiver<RecordingAlert> alerts_rx;
    std::unique_ptr<QualityState> q;

    explicit Rig(std::vector<std::pair<std::uint16_t, std::uint32_t>> channels, std::vector<LossCounter> lost = {})
        : metrics_rx(rt::watch::channel<QualityMetrics>({}).second),
          alerts_rx(rt::broadcast::channel<RecordingAlert>(1).second) {
        ChannelTables t;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            auto [id, rate] = channels[i];
            t.order.push_back(id);
            t.rate[id] = rate;
            t.topic[id] = "ch" + std::to_string(id);
            t.lost[id] = i < lost.size() ? lost[i] : std::make_shared<ChannelLoss>();
        }
        auto [mtx, mrx] = rt::watch::channel<QualityMetrics>({});
        auto [atx, arx] = rt::broadcast::channel<RecordingAlert>(64);
        metrics_rx = std::move(mrx);
        alerts_rx = std::move(arx);
        Clocks c{[this] { return wall; }, [this] { return mono; }};
        q = std::make_unique<QualityState>(std::move(t), std::move(mtx), std::move(atx), c);
    }
    // A frame handled as the encoder handles a written one.
    bool frame(std::uint16_t id, std::uint64_t t) {
        q->on_frame(id, t);
        q->on_sync(id, t);
        return q->on_health(id, t);
    }
};

TEST(ChannelStatus, OfflineAfterTheRateDependentTimeoutAndDowntimeFromTheMark) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t limit_ms;
    } cases[] = {{100, 480}, {1000, 300}, {1, 5000}};
    for (const Case& c : cases) {
        Rig rig({{7, c.rate}});
        const std::uint64_t step = 1'000'000'000ull / c.rate;
        std::uint64_t last = kT0;
        EXPECT_TRUE(rig.frame(7, last));  // first frame is a change
        for (int i = 0; i < 3 * static_cast<int>(c.rate); ++i) {
            last += step;
            EXPECT_FALSE(rig.frame(7, last));
        }
        rig.wall = last + c.limit_ms * kMs + kMs - 1;  // age == limit: still online
        rig.q->tick();
        EXPECT_FALSE(rig.q->tracker().state(7)->offline) << c.rate;
        rig.wall = last + (c.limit_ms + 1) * kMs;
        EXPECT_TRUE(rig.q->tick()) << "going offline publishes at once";
        EXPECT_TRUE(rig.q->tracker().state(7)->offline) << c.rate;
        auto m = rig.metrics_rx.borrow_and_update();
        ASSERT_EQ(m.channels.size(), 1u);
        EXPECT_FALSE(m.channels[0].is_online);
        const std::uint64_t mark = rig.wall;
        EXPECT_TRUE(rig.frame(7, mark + 1234 * kMs));
        EXPECT_EQ(rig.q->tracker().state(7)->last_downtime_ms, 1234u);
        EXPECT_FALSE(rig.q->tracker().state(7)->offline);
    }
}

TEST(QualityState, NoMetricsBeforeTheFirstFrameThenAboutOnceASecond) {
    Rig rig({{1, 0}});
    rig.mono += std::chrono::seconds(5);
    EXPECT_TRUE(rig.q->tick());  // the status goes out once a second from the start
    EXPECT_FALSE(*rig.metrics_rx.has_changed());
    rig.frame(1, kT0);
    rig.mono += std::chrono::milliseconds(999);
    EXPECT_FALSE(rig.q->tick());
    rig.mono += std::chrono::milliseconds(1);
    EXPECT_TRUE(rig.q->tick());
    EXPECT_TRUE(*rig.metrics_rx.has_changed());
}

TEST(QualityState, AChannelBackOnlineBetweenTicksDoesNotHoldTheStatusBack) {
    // 100 Hz: offline once its last frame is older than the rate's timeout.
    Rig rig({{1, 100}});
    auto publish_if_changed = [&](std::uint64_t t) {
        if (rig.frame(1, t)) rig.q->publish_metrics();  // as the encoder does on a change
    };
    publish_if_changed(kT0);
    rig.mono += std::chrono::seconds(1);
    EXPECT_TRUE(rig.q->tick());  // status and metrics at 1 s
    rig.wall = kT0 + 5000 * kMs;
    rig.mono += std::chrono::milliseconds(100);
    ASSERT_TRUE(rig.q->tick());  // the channel went offline: status and metrics at once
    ASSERT_TRUE(rig.q->tracker().state(1)->offline);
    rig.mono += std::chrono::milliseconds(800);
    publish_if_changed(kT0 + 5100 * kMs);  // back online at 1.9 s: metrics only, between ticks
    ASSERT_FALSE(rig.q->tracker().state(1)->offline);
    EXPECT_TRUE(*rig.metrics_rx.has_changed());
    (void)rig.metrics_rx.borrow_and_update();
    rig.mono += std::chrono::milliseconds(200);
    EXPECT_TRUE(rig.q->tick());  // 2.1 s: a second after the last status, although metrics were just sent
    EXPECT_FALSE(*rig.metrics_rx.has_changed());  // their own second has not passed
    rig.mono += std::chrono::milliseconds(800);
    EXPECT_TRUE(rig.q->tick());  // 2.9 s: the metrics' second
    EXPECT_TRUE(*rig.metrics_rx.has_changed());
}

TEST(SyncWindow, SingleChannelIsAlwaysInSync) {
    Rig rig({{1, 0}});
    for (int i = 0; i < 5; ++i) rig.frame(1, kT0 + i * 10 * kMs);
    EXPECT_EQ(rig.q->sync().evaluations, 5u);
    EXPECT_EQ(rig.q->sync().in_sync, 5u);
    EXPECT_EQ(rig.q->summary(1.0).sync_rate, 1.0);
}

TEST(SyncWindow, SilentChannelKeepsTheWindowOpen) {
    Rig rig({{1, 0}, {2, 0}});
    rig.frame(1, kT0);
    rig.frame(2, kT0 + 3 * kMs);
    ASSERT_EQ(rig.q->sync().evaluations, 1u);
    EXPECT_EQ(rig.q->sync().last_offset_ns, 3 * kMs);
    // Only channel 2 delivers now: its entry keeps being replaced, so the window never closes.
    for (std::uint64_t t = 10; t < 2000; t += 10) {
        rig.frame(2, kT0 + t * kMs);
        rig.wall = kT0 + t * kMs;
        rig.q->check_sync_timeout();
    }
    EXPECT_EQ(rig.q->sync().evaluations, 1u);
    EXPECT_EQ(rig.q->sync().last_offset_ns, 3 * kMs);
}

TEST(SyncWindow, ThreeChannelsTimeOutWithTwoPresent) {
    Rig rig({{1, 0}, {2, 0}, {3, 0}});
    rig.frame(1, kT0);  // A once, then silent; C never
    std::uint64_t closed_at = 0;
    for (std::uint64_t t = 50; t <= 400 && !closed_at; t += 50) {
        rig.frame(2, kT0 + t * kMs);
        rig.wall = kT0 + t * kMs;
        rig.q->check_sync_timeout();
        if (rig.q->sync().evaluations) closed_at = t;
    }
    EXPECT_EQ(closed_at, 250u);  // the first B frame more than 200 ms after A's entry
    EXPECT_EQ(rig.q->sync().last_offset_ns, 250 * kMs);
    EXPECT_EQ(rig.q->sync().in_sync, 0u);
}

TEST(Alerts, FireAfterASecondOfBreachThenEveryThirtySeconds) {
    EXPECT_EQ(alert_message("sync_offset_ms", 12.34567, 10.0), "sync_offset_ms = 12.3457 exceeded threshold 10.0000");
    auto [tx, rx] = rt::broadcast::channel<RecordingAlert>(64);
    AlertEvaluator ev(AlertEvaluator::default_rules(), tx);
    QualityMetrics m;
    auto at = [&](double offset, std::uint64_t ms) {
        m.sync_offset_ms = offset;
        ev.evaluate(m, kT0 + ms * kMs);
        return ev.alert_count();
    };
    EXPECT_EQ(at(12.34567, 0), 0u);
    EXPECT_EQ(at(12.34567, 999), 0u);
    EXPECT_EQ(at(12.34567, 1000), 1u);
    EXPECT_EQ(at(12.34567, 2000), 1u);
    EXPECT_EQ(at(12.34567, 30999), 1u);
    EXPECT_EQ(at(12.34567, 31000), 2u);
    EXPECT_EQ(at(10.0, 32000), 2u);  // at the threshold: the breach ends
    EXPECT_EQ(at(12.0, 32500), 2u);
    EXPECT_EQ(at(12.0, 33500), 2u);  // sustained again, but the cooldown runs on
    EXPECT_EQ(at(12.0, 61000), 3u);
    auto a = rx.try_recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->metric, "sync_offset_ms");
    EXPECT_EQ(a->message, "sync_offset_ms = 12.3457 exceeded threshold 10.0000");
    EXPECT_DOUBLE_EQ(a->threshold, 10.0);
}

TEST(Alerts, WithoutReceiversTheAlertStillCounts) {
    testing::LogCapture logs;
    auto tx = rt::broadcast::channel<RecordingAlert>(64).first;  // receiver dropped
    AlertEvaluator ev(AlertEvaluator::default_rules(), tx);
    QualityMetrics m;
    m.frame_jitter_us = 6000.0;
    ev.evaluate(m, kT0);
    ev.evaluate(m, kT0 + 1000 * kMs);
    EXPECT_EQ(ev.alert_count(), 1u);
    EXPECT_TRUE(testing::LogCapture::contains(
        "Failed to send recording alert: no active receivers (channel closed) metric=frame_jitter_us"));
}

// Frames lost before the encoder (full buffer, lagging source) count as dropped.
TEST(QualityState, LostFramesCountAsDropped) {
    auto lost = std::make_shared<ChannelLoss>();
    lost->add(3);
    Rig rig({{1, 0}, {2, 0}}, {lost});
    for (int i = 0; i < 7; ++i) rig.frame(1, kT0 + i * 10 * kMs);
    for (int i = 0; i < 10; ++i) rig.frame(2, kT0 + i * 10 * kMs);
    QualitySummary s = rig.q->summary(2.0);
    EXPECT_EQ(s.total_frames, 17u);
    EXPECT_EQ(s.dropped_frames, 3u);
    EXPECT_DOUBLE_EQ(s.frame_drop_rate, (0.3 + 0.0) / 2);
    rig.q->publish_metrics();
    auto m = rig.metrics_rx.borrow_and_update();
    EXPECT_DOUBLE_EQ(m.frame_drop_rate, 0.15);
    for (const auto& h : m.channels) EXPECT_DOUBLE_EQ(h.drop_rate, h.channel_id == 1 ? 0.3 : 0.0);
    // Sustained above 0.05 for a second: the frame_drop_rate rule fires.
    rig.wall += 1000 * kMs;
    rig.q->publish_metrics();
    auto a = rig.alerts_rx.try_recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->metric, "frame_drop_rate");
}

}  // namespace
}  // namespace kova::recording
