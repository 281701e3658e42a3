// The collection loop on frames a test thread plays through a subscription channel: the feedback
// sequence of each pose, restarts on a bad frame, deadline and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "kova/core/postcard.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/sdk/execute/calibrate.hpp"
#include "log_capture.hpp"

namespace kova::sdk::calibrate {
namespace {

using namespace std::chrono_literals;

EmfPoseArray frame(float offset, float nan_at = 0) {
    EmfPoseArray a;
    for (int i = 0; i < 5; ++i) {
        core::schemas::EmfPose p;
        p.pose.position = {0.01f * float(i) + offset, 0.05f, 0.1f};
        p.pose.orientation = {0, 0, 0, 1};
        p.confidence = 1;
        a.poses.push_back(p);
    }
    if (nan_at != 0) a.poses[1].pose.position[2] = NAN;
    return a;
}

client::EncodedSample encode(const EmfPoseArray& a) {
    std::vector<std::uint8_t> out;
    core::postcard_write(out, a);
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
}

struct Channel {
    Channel() {
        auto [t, r] = rt::broadcast::channel<client::EncodedSample>(4096);
        tx.emplace(std::move(t));
        sub.emplace("emf_poses", "COLLECTOR-TEST", std::move(r), 0,
                    static_cast<std::uint8_t>(client::PayloadEncoding::Postcard), HubReference{});
    }
    std::optional<rt::broadcast::Sender<client::EncodedSample>> tx;
    std::optional<Subscription<EmfPoseArray>> sub;
};

CalibrateTiming fast() { return CalibrateTiming{2s, 30ms, 30ms, 10ms}; }

struct Recorder {
    std::mutex mu;
    std::vector<ExecuteFeedback> records;
    FeedbackCallback callback() {
        return std::make_shared<std::function<void(ExecuteFeedback)>>([this](ExecuteFeedback f) {
            std::lock_guard l(mu);
            records.push_back(std::move(f));
        });
    }
};

std::vector<const CalibrationPose*> first_poses(std::size_t n) {
    std::vector<const CalibrationPose*> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(&calibration_poses()[2 + i]);
    return out;
}

// Plays a wearer who follows the feedback: still frames of a pose until its done record (once its
// first collection has begun, a NaN frame, which is not judged, and a frame 10 cm off, which
// breaks the collection), then a quick swing into the next pose.
void play(Channel& ch, Recorder& rec, std::size_t poses, std::atomic<bool>& stop) {
    auto seen = [&](std::uint32_t index, std::string_view state) {
        std::lock_guard l(rec.mu);
        return std::ranges::any_of(rec.records, [&](const ExecuteFeedback& f) {
            return feedback_get_u32(f.fields, "step_index") == index && feedback_get_string(f.fields, "state") == state;
        });
    };
    for (std::uint32_t p = 0; p < poses && !stop; ++p) {
        const float base = 0.05f * float(p);
        bool nan_sent = p != 0;
        while (!stop && !seen(p, "done")) {
            const bool nan = !nan_sent && seen(p, "collecting");
            nan_sent = nan_sent || nan;
            (void)ch.tx->send(encode(frame(base, nan ? 1 : 0)));
            if (nan) (void)ch.tx->send(encode(frame(base + 0.1f)));
            std::this_thread::sleep_for(1ms);
        }
        for (int k = 0; k < 15 && !stop; ++k) {
            (void)ch.tx->send(encode(frame(base + 0.05f * float(k % 2))));
            std::this_thread::sleep_for(1ms);
        }
    }
}

TEST(Collector, WalksPosesWithTheFeedbackSequenceAndNeverKeepsANaNFrame) {
    kova_test::LogCapture logs;
    Channel ch;
    Recorder rec;
    std::atomic<bool> stop{false};
    std::thread player([&] { play(ch, rec, 3, stop); });
    // The player's 1 ms frames come further apart on loaded cores (5 in 30 ms once under ASan on
    // two): a longer collection still holds more than five.
    auto timing = fast();
    timing.collect = 120ms;
    CollectOptions o{first_poses(3), false, false, timing};
    auto r = rt::wait(rt::as_pollable(collect_calibration_poses(*ch.sub, o, rt::CancellationToken{}, rec.callback())));
    stop = true;
    player.join();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 3u);
    for (const auto& [name, frames] : *r) {
        EXPECT_GT(frames.size(), 5u) << name;
        for (const auto& f : frames) EXPECT_TRUE(frame_is_finite(f.poses)) << name;
    }

    // Per pose: [waiting_movement] then waiting_stable and collecting (again after the frame off
    // the pose broke the first collection), then done.
    std::vector<std::vector<std::string>> states(3);
    std::uint32_t last_index = 0;
    for (const auto& f : rec.records) {
        EXPECT_EQ(f.operation, "calibrate");
        EXPECT_EQ(feedback_get_u32(f.fields, "step_total"), 3u);
        const auto index = *feedback_get_u32(f.fields, "step_index");
        EXPECT_GE(index, last_index);
        last_index = index;
        const auto state = *feedback_get_string(f.fields, "state");
        auto& s = states[index];
        if (s.empty() || s.back() != state) s.push_back(state);
        if (state == "done") {
            EXPECT_EQ(feedback_get_u32(f.fields, "frames_collected"),
                      (*r)[*feedback_get_string(f.fields, "step_name")].size());
        }
        if (state == "collecting") EXPECT_EQ(feedback_get_bool(f.fields, "variance_ok"), true);
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(states[0], (V{"waiting_stable", "collecting", "waiting_stable", "collecting", "done"}));
    EXPECT_EQ(states[1], (V{"waiting_movement", "waiting_stable", "collecting", "done"}));
    EXPECT_EQ(states[2], (V{"waiting_movement", "waiting_stable", "collecting", "done"}));
    EXPECT_EQ(logs.count("[calibrate] Pose 'pinch_index' moved during collection, discarding"), 1u);
    EXPECT_EQ(logs.count("[calibrate] Pose 2/3: 'pinch_middle' movement detected"), 1u);
}

TEST(Collector, StillHandAfterAPoseTimesOutTheNextOne) {
    kova_test::LogCapture logs;
    Channel ch;
    std::atomic<bool> stop{false};
    std::thread player([&] {
        while (!stop) {
            (void)ch.tx->send(encode(frame(0)));
            std::this_thread::sleep_for(1ms);
        }
    });
    CollectOptions o{first_poses(2), false, false, CalibrateTiming{1s, 20ms, 20ms, 10ms}};
    auto r = rt::wait(rt::as_pollable(collect_calibration_poses(*ch.sub, o, rt::CancellationToken{}, nullptr)));
    stop = true;
    player.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Execute error [calibrate] (0x4101): Pose 'pinch_middle' timed out after 1s");
    EXPECT_EQ(logs.count("[calibrate] Pose 'pinch_middle' timed out after 1s"), 1u);
}

// A coil that goes dead after a pose, the hand still: the next pose waits for movement that the
// frames cannot show, and the coil's limit ends it there rather than the pose deadline.
TEST(Collector, CoilUnmeasuredForTheLimitEndsTheCollectionInAnyPhase) {
    kova_test::LogCapture logs;
    Channel ch;
    Recorder rec;
    std::atomic<bool> stop{false};
    std::thread player([&] {
        auto done = [&] {
            std::lock_guard l(rec.mu);
            return std::ranges::any_of(rec.records, [](const ExecuteFeedback& f) { return feedback_get_string(f.fields, "state") == "done"; });
        };
        while (!stop && !done()) {
            (void)ch.tx->send(encode(frame(0)));
            std::this_thread::sleep_for(1ms);
        }
        // Confidence 0 where the coil sat: the position does not jump, so frames still queued from
        // the first pose cannot make the wait for movement end, however slowly the player runs.
        auto dead = frame(0);
        dead.poses[2].confidence = 0;
        while (!stop) {
            (void)ch.tx->send(encode(dead));
            std::this_thread::sleep_for(1ms);
        }
    });
    auto timing = CalibrateTiming{20s, 20ms, 20ms, 10ms};
    timing.coil_unmeasured_limit = 300ms;
    CollectOptions o{first_poses(2), true, false, timing};
    const auto start = std::chrono::steady_clock::now();
    auto r = rt::wait(rt::as_pollable(collect_calibration_poses(*ch.sub, o, rt::CancellationToken{}, rec.callback())));
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    player.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Execute error [calibrate] (0x4101): No position solved for the middle coil for 0.3s during pose 'pinch_middle'; "
              "check the glove's middle coil and its cable");
    EXPECT_LT(took, 10s);
    EXPECT_EQ(logs.count("[calibrate] No position solved for the middle coil"), 2u);  // once at a fifth of the limit, once at the end
    std::lock_guard l(rec.mu);
    EXPECT_EQ(feedback_get_string(rec.records.back().fields, "state"), "waiting_movement");
}

// ---- a coil that comes and goes, on a clock the frames drive ----

// The frames of a wearer who holds each pose for `hold` frames and swings into the next between
// them, with the middle coil unsolved (its default pose, confidence 0) in the first `bad` frames of
// every `period`: a loose cable, a coil near the edge of its range.
std::vector<EmfPoseArray> flickering_wearer(std::size_t poses, int hold, int period, int bad) {
    std::vector<EmfPoseArray> out;
    for (std::size_t p = 0; p < poses; ++p) {
        const float base = 0.05f * float(p);
        for (int k = 0; k < hold; ++k) out.push_back(frame(base));
        if (p + 1 < poses)
            for (int k = 0; k < 15; ++k) out.push_back(frame(base + 0.05f * float(k % 2)));
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (int(k % std::size_t(period)) >= bad) continue;
        out[k].poses[2] = core::schemas::EmfPose{};
        out[k].poses[2].pose.orientation.w = 1;
    }
    return out;
}

// All frames wait in the channel before the collection starts; its clock reads 1/120 s per frame
// taken: every verdict is the frames', whatever the machine's speed.
struct FrameClock {
    explicit FrameClock(Channel& ch, std::size_t sent) : ch(&ch), sent(sent) {}
    std::size_t taken() const { return sent - std::size_t(ch->sub->pending()); }
    std::chrono::steady_clock::time_point operator()() const {
        return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + std::chrono::microseconds(8333) * taken();
    }
    Channel* ch;
    std::size_t sent;
};

// Does a record name the middle coil as not measured, with a hint the wearer is shown (an error
// past 1e-4)? And does a record that names it have another entry about it (a check's verdict)?
struct Named {
    bool hinted = false, other = false;
};
Named middle_coil_named(Recorder& rec) {
    Named n;
    std::lock_guard l(rec.mu);
    for (const auto& f : rec.records) {
        auto text = feedback_get_string(f.fields, "diag_metrics_json");
        if (!text) continue;
        bool named = false, other = false;
        for (const auto& e : nlohmann::json::parse(*text)) {
            if (e["finger"] != "middle" && e["finger_b"] != "middle") continue;
            if (e["label"] != "Coil not measured") {
                other = true;
                continue;
            }
            named = true;
            n.hinted = n.hinted || (e["error"].is_number() && e["error"].get<double>() > 1e-4 &&
                                    e["hint"].get<std::string>().starts_with("the middle coil is not measured"));
        }
        n.other = n.other || (named && other);
    }
    return n;
}

// A coil unmeasured on one frame in ten kept every pose from being held (each such frame broke the
// hold and its default pose broke the stillness), named nothing, and waited out the pose deadline.
// Now only the frames with every coil measured are judged: a coil that drops out now and then lets
// the poses complete from the others, nearly as fast as without it, is named in the feedback when
// it misses more than a small share, and the checks that need it give no hint meanwhile. A coil
// missing from so many frames that too few are left to tell stillness ends the run naming it, as a
// dead one does.
TEST(Collector, ACoilThatComesAndGoesIsNamedAndCompletesOrEndsTheRun) {
    struct Case {
        const char* what;
        int period, bad;
        bool completes, named;
        int at_most;  // frames taken for the first pose, or to the error
    };
    // Clean, a pose takes 20 frames to fill the window, 120 to hold and 120 to collect.
    const Case cases[] = {
        {"clean", 1, 0, true, false, 262},
        {"one frame in fifty", 50, 1, true, false, 270},
        {"one frame in ten", 10, 1, true, true, 270},
        {"one frame in four", 4, 1, true, true, 280},
        {"every other frame", 2, 1, true, true, 290},
        {"four frames in five", 5, 4, true, true, 360},
        {"measured on one frame in twenty", 20, 19, true, true, 700},
        {"measured on one frame in fifty", 50, 49, false, true, 650},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kova_test::LogCapture logs;
        Channel ch;
        Recorder rec;
        const auto frames = flickering_wearer(2, 1000, c.period, c.bad);
        for (const auto& f : frames) ASSERT_TRUE(ch.tx->send(encode(f)));
        ch.tx.reset();  // taken all: the stream closes
        FrameClock clock(ch, frames.size());
        std::size_t first_done = 0;
        auto cb = std::make_shared<std::function<void(ExecuteFeedback)>>([&](ExecuteFeedback f) {
            if (!first_done && feedback_get_string(f.fields, "state") == "done") first_done = clock.taken();
            std::lock_guard l(rec.mu);
            rec.records.push_back(std::move(f));
        });
        CollectOptions o{first_poses(2), true, false, CalibrateTiming{60s, 1s, 1s, 300ms}, std::ref(clock)};
        auto r = rt::wait(rt::as_pollable(collect_calibration_poses(*ch.sub, o, rt::CancellationToken{}, cb)));
        const auto named = middle_coil_named(rec);
        EXPECT_EQ(named.hinted, c.named);
        EXPECT_FALSE(named.other) << "a check on the middle coil gave its own entry";
        if (c.completes) {
            if (!r || r->size() != 2u) {
                ADD_FAILURE() << "not completed: " << (r ? std::to_string(r->size()) + " poses" : r.error().to_string());
                continue;
            }
            for (const auto& [pose, kept] : *r) {
                EXPECT_GE(kept.size(), 120u * std::size_t(c.period - c.bad) / std::size_t(c.period) - 2) << pose;
                for (const auto& f : kept) EXPECT_TRUE(all_coils_measured(f.poses)) << pose;
            }
            EXPECT_GT(first_done, 0u);
            EXPECT_LE(first_done, std::size_t(c.at_most));
            EXPECT_EQ(logs.count("moved during collection"), 0u);
            continue;
        }
        if (r) {
            ADD_FAILURE() << "completed";
            continue;
        }
        EXPECT_EQ(r.error().to_string(),
                  "Execute error [calibrate] (0x4101): The middle coil was not measured in 98% of the frames for 5.0s during pose "
                  "'pinch_index', too few to tell whether the hand is still; check the glove's middle coil and its cable");
        EXPECT_LE(clock.taken(), std::size_t(c.at_most));
    }
}

TEST(Collector, CancellationWinsOverAWaitingFrameAndAClosedStreamEndsThePose) {
    Channel ch;
    (void)ch.tx->send(encode(frame(0)));
    rt::CancellationToken token;
    token.cancel();
    CollectOptions o{first_poses(1), true, false, fast()};
    auto r = rt::wait(rt::as_pollable(collect_calibration_poses(*ch.sub, o, token, nullptr)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Execute error [calibrate] (0x4103): Calibration cancelled by user");

    Channel closed;
    closed.tx.reset();
    auto c = rt::wait(rt::as_pollable(collect_calibration_poses(*closed.sub, o, rt::CancellationToken{}, nullptr)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "Execute error [calibrate] (0x4102): EMF data stream closed during pose 'pinch_index'");
}

}  // namespace
}  // namespace kova::sdk::calibrate
