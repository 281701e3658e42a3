// The collection loop on frames a test thread plays through a subscription channel: the feedback
// sequence of each pose, restarts on a bad frame, deadline and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kova/core/postcard.hpp"
#include "kova/rt/broadcast.hpp"
#include "emf_test_model.hpp"
#include "kova/algorithms/emf_solver.hpp"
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
// Coil `coil` unsolved in the first `bad` frames of every `period`, counted from `phase` frames in.
struct Dropout {
    std::size_t coil;
    int period, bad, phase = 0;
};
std::vector<EmfPoseArray> flickering_wearer(std::size_t poses, int hold, const std::vector<Dropout>& drops) {
    std::vector<EmfPoseArray> out;
    for (std::size_t p = 0; p < poses; ++p) {
        const float base = 0.05f * float(p);
        for (int k = 0; k < hold; ++k) out.push_back(frame(base));
        if (p + 1 < poses)
            for (int k = 0; k < 15; ++k) out.push_back(frame(base + 0.05f * float(k % 2)));
    }
    for (const Dropout& d : drops)
        for (std::size_t k = 0; k < out.size(); ++k) {
            if (int((k + std::size_t(d.phase)) % std::size_t(d.period)) >= d.bad) continue;
            out[k].poses[d.coil] = core::schemas::EmfPose{};
            out[k].poses[d.coil].pose.orientation.w = 1;
        }
    return out;
}
std::vector<EmfPoseArray> flickering_wearer(std::size_t poses, int hold, int period, int bad) {
    return flickering_wearer(poses, hold, {{2, period, bad}});
}

// All frames wait in the channel before the collection starts; its clock reads 1/120 s per frame
// taken: every verdict is the frames', whatever the machine's speed.
struct FrameClock {
    explicit FrameClock(Channel& ch, std::size_t sent) : ch(&ch), sent(sent) {}
    std::size_t taken() const { return sent - std::size_t(ch->sub->unread()); }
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

// Two coils that come and go in turn (the index coil gone for ten frames, then the ring coil for
// ten): each is measured in half the frames, yet no frame has both, so the hand is never judged
// still. The run ended naming the index coil alone, as missing from too many frames, which one
// coil gone from half of them is not. Now the error names every coil missing from more than a
// small share and says they are seldom measured together; beside it, coils that drop out now and
// then, even in turn, still let the run complete.
TEST(Collector, CoilsNeverMeasuredTogetherAreAllNamed) {
    struct Case {
        const char* what;
        std::vector<Dropout> drops;
        const char* error;  // none: completes
    };
    const Case cases[] = {
        {"index and ring in turn, ten frames each",
         {{1, 20, 10, 0}, {3, 20, 10, 10}},
         "Execute error [calibrate] (0x4101): The index and ring coils were not measured in 50% and 50% of the frames for 5.0s "
         "during pose 'pinch_index' and were measured together in only 0% of them, too few to tell whether the hand is still; "
         "check the glove's index and ring coils and their cables"},
        {"thumb, index and ring in turn",
         {{0, 30, 10, 0}, {1, 30, 10, 20}, {3, 30, 10, 10}},
         "Execute error [calibrate] (0x4101): The thumb, index and ring coils were not measured in 33%, 33% and 33% of the "
         "frames for 5.0s during pose 'pinch_index' and were measured together in only 0% of them, too few to tell whether the "
         "hand is still; check the glove's thumb, index and ring coils and their cables"},
        {"index and ring in turn, middle on one frame in fifty",
         {{1, 20, 10, 0}, {3, 20, 10, 10}, {2, 50, 1, 7}},
         "Execute error [calibrate] (0x4101): The index and ring coils were not measured in 50% and 50% of the frames for 5.0s "
         "during pose 'pinch_index' and were measured together in only 0% of them, too few to tell whether the hand is still; "
         "check the glove's index and ring coils and their cables"},
        {"index and ring one frame in ten each, never together", {{1, 10, 1, 0}, {3, 10, 1, 5}}, nullptr},
        {"index and ring every other frame, in turn with a measured one between", {{1, 4, 1, 0}, {3, 4, 1, 2}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kova_test::LogCapture logs;
        Channel ch;
        const auto frames = flickering_wearer(2, 1000, c.drops);
        for (const auto& f : frames) ASSERT_TRUE(ch.tx->send(encode(f)));
        ch.tx.reset();
        FrameClock clock(ch, frames.size());
        CollectOptions o{first_poses(2), true, false, CalibrateTiming{60s, 1s, 1s, 300ms}, std::ref(clock)};
        auto r = rt::wait(rt::as_pollable(collect_calibration_poses(*ch.sub, o, rt::CancellationToken{}, nullptr)));
        if (!c.error) {
            EXPECT_TRUE(r && r->size() == 2u) << (r ? std::to_string(r->size()) + " poses" : r.error().to_string());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_EQ(logs.count(std::string("[calibrate] ") + (c.error + std::string_view(c.error).find("The "))), 1u);
    }
}

// ---- the wait for movement, whatever the swing's speed ----

// How a coil the glove cannot place reads in a frame: the solver's default pose (confidence 0), or
// a solve that is no measurement (not finite, far out of range).
enum class Unsolved { Default, NaN, Huge };
void unsolve(core::schemas::EmfPose& p, Unsolved how) {
    if (how == Unsolved::Default) {
        p = core::schemas::EmfPose{};
        p.pose.orientation.w = 1;
    } else {
        p.pose.position = how == Unsolved::NaN ? std::array<float, 3>{NAN, NAN, NAN} : std::array<float, 3>{1e6f, 1e6f, 1e6f};
    }
}

// A wearer who holds pinch_index for `hold` frames (it is collected, then the wearer reads what
// comes next), swings `out` metres away and into pinch_middle `next` metres from where the coils
// held the first pose, over `swing` frames, and holds that. `next` under MovementWatch::kLeftBy:
// only the swing shows the hand left. The middle coil is unsolved in the first `bad` frames of
// every `period` (none: period 0), still or moving.
std::vector<EmfPoseArray> swinging_wearer(int swing, int period, int bad, Unsolved how = Unsolved::Default, int hold = 700,
                                          float out = 0.04f, float next = 0.015f, std::size_t from = 0) {
    std::vector<EmfPoseArray> frames;
    auto at = [](float dy) {
        auto f = frame(0);
        for (auto& p : f.poses) p.pose.position[1] += dy;
        return f;
    };
    for (int k = 0; k < hold; ++k) frames.push_back(at(0));
    for (int k = 1; k <= swing; ++k) {
        const float u = float(k) / float(swing);
        frames.push_back(at(u < 0.5f ? out * 2 * u : out + (next - out) * (2 * u - 1)));
    }
    for (int k = 0; k < hold; ++k) frames.push_back(at(next));
    if (period > 0)
        for (std::size_t k = from; k < frames.size(); ++k)
            if (int(k % std::size_t(period)) < bad) unsolve(frames[k].poses[2], how);
    return frames;
}

struct SwingRun {
    SdkResult<PoseRecordings> result;
    std::vector<ExecuteFeedback> records;
    std::size_t taken;
};
SwingRun run_swing(const std::vector<EmfPoseArray>& frames, bool close, std::chrono::seconds deadline = 60s) {
    Channel ch;
    Recorder rec;
    for (const auto& f : frames) EXPECT_TRUE(ch.tx->send(encode(f)));
    if (close) ch.tx.reset();  // taken all: the stream closes
    FrameClock clock(ch, frames.size());
    CollectOptions o{first_poses(2), true, false, CalibrateTiming{deadline, 1s, 1s, 300ms}, std::ref(clock)};
    auto r = rt::wait(rt::as_pollable(collect_calibration_poses(*ch.sub, o, rt::CancellationToken{}, rec.callback())));
    return {std::move(r), std::move(rec.records), clock.taken()};
}

// The waiting_movement records after the first: does one name the middle coil with a hint?
bool movement_wait_names_middle(const std::vector<ExecuteFeedback>& records) {
    for (const auto& f : records) {
        if (feedback_get_string(f.fields, "state") != "waiting_movement") continue;
        const auto text = feedback_get_string(f.fields, "diag_metrics_json");
        if (!text) continue;
        for (const auto& e : nlohmann::json::parse(*text))
            if (e["label"] == "Coil not measured" && e["finger"] == "middle" && e["error"].get<double>() > 1e-4 &&
                e["hint"].get<std::string>().starts_with("the middle coil is not measured"))
                return true;
    }
    return false;
}

// The wait for movement took a swing for one only when the positions of ten consecutive frames
// varied by more than 2e-5 m², every coil in every frame: a swing of 0.8 s or slower varies less
// than that, and a coil missing from one frame in ten left its coordinates out of nearly every
// window. The wearer swung and the pose waited out its deadline, unnamed. Now each coil is judged
// over the frames where it was measured, by that variance (a quick swing) or by its positions
// staying more than 2 cm from where it held the last pose (a slow one); while the wearer is asked
// to move, a coil missing from more than 5% of the frames is named.
TEST(Collector, TheWaitForMovementSeesSwingsOfEverySpeedWhateverACoilMisses) {
    kova_test::LogCapture logs;
    struct Dropout {
        const char* what;
        int period, bad;
        bool named;
    };
    const Dropout dropouts[] = {
        {"every frame measured", 0, 0, false},    {"missing from one frame in fifty", 50, 1, false},
        {"missing from one frame in ten", 10, 1, true}, {"missing from one frame in four", 4, 1, true},
        {"missing from every other frame", 2, 1, true},
    };
    // Frames at 120 Hz: 0.1 s to 3 s.
    const int swings[] = {12, 36, 60, 96, 120, 180, 360};
    for (const Dropout& d : dropouts) {
        for (const int swing : swings) {
            SCOPED_TRACE(std::string(d.what) + ", swing of " + std::to_string(swing) + " frames");
            (void)logs.take();
            auto run = run_swing(swinging_wearer(swing, d.period, d.bad), true);
            if (!run.result) {
                ADD_FAILURE() << run.result.error();
                continue;
            }
            EXPECT_EQ(run.result->size(), 2u);
            EXPECT_EQ(logs.count("[calibrate] Pose 2/2: 'pinch_middle' movement detected"), 1u);
            EXPECT_EQ(movement_wait_names_middle(run.records), d.named);
        }
    }
}

// Valid use beside it: a hand that stays in the pose it held is never taken for one that left,
// whatever the coil that comes and goes reads as when it is gone, and a slow drift short of 2 cm
// is no swing either. The wait goes on until the frames run out (the stream closes).
TEST(Collector, AHandThatStaysIsNotTakenForASwingWhenACoilComesAndGoes) {
    kova_test::LogCapture logs;
    struct Case {
        const char* what;
        int period, bad;
        Unsolved how;
        float next;  // where the hand drifts to over 3 s, metres
    };
    const Case cases[] = {
        {"every frame measured", 0, 0, Unsolved::Default, 0},
        {"default pose on one frame in ten", 10, 1, Unsolved::Default, 0},
        {"default pose on every other frame", 2, 1, Unsolved::Default, 0},
        {"default pose on four frames in five", 5, 4, Unsolved::Default, 0},
        {"not finite on one frame in three", 3, 1, Unsolved::NaN, 0},
        {"out of range on one frame in three", 3, 1, Unsolved::Huge, 0},
        {"drifting 1.5 cm", 0, 0, Unsolved::Default, 0.015f},
        {"drifting 1.5 cm, default pose on one frame in four", 4, 1, Unsolved::Default, 0.015f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)logs.take();
        // The swing is the drift: 360 frames that never reach farther than `next`.
        auto run = run_swing(swinging_wearer(360, c.period, c.bad, c.how, 1500, c.next, c.next), true);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().to_string(), "Execute error [calibrate] (0x4102): EMF data stream closed during pose 'pinch_middle'");
        EXPECT_EQ(logs.count("movement detected"), 0u);
    }
}

// A wearer who never leaves the pose, with a coil that comes and goes: the pose deadline passed
// with "timed out" alone, though the feedback had named the coil. Now its error names the coil too;
// without such a coil it is as ever. A coil measured so rarely that the wait cannot tell the hand
// still ends it before the deadline, named, as before.
TEST(Collector, ThePoseDeadlineNamesACoilMissingFromManyFrames) {
    {
        SCOPED_TRACE("measured on one frame in fifty once the first pose is taken");
        auto run = run_swing(swinging_wearer(0, 50, 49, Unsolved::Default, 700, 0, 0, 300), false, 60s);
        ASSERT_FALSE(run.result);
        const auto text = run.result.error().to_string();
        EXPECT_TRUE(text.starts_with("Execute error [calibrate] (0x4101): The middle coil was not measured in 9")) << text;
        EXPECT_TRUE(text.ends_with("% of the frames for 5.0s during pose 'pinch_middle', too few to tell whether the hand is still; "
                                   "check the glove's middle coil and its cable"))
            << text;
    }
    struct Case {
        const char* what;
        int period, bad;
        const char* error;
    };
    const Case cases[] = {
        {"missing from one frame in ten", 10, 1,
         "Execute error [calibrate] (0x4101): Pose 'pinch_middle' timed out after 1s; the middle coil was not measured in 10% of "
         "the recent frames: check the glove's middle coil and its cable"},
        {"missing from every other frame", 2, 1,
         "Execute error [calibrate] (0x4101): Pose 'pinch_middle' timed out after 1s; the middle coil was not measured in 50% of "
         "the recent frames: check the glove's middle coil and its cable"},
        {"missing from one frame in fifty", 50, 1, "Execute error [calibrate] (0x4101): Pose 'pinch_middle' timed out after 1s"},
        {"every frame measured", 0, 0, "Execute error [calibrate] (0x4101): Pose 'pinch_middle' timed out after 1s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No swing: the hand stays; the stream stays open until the pose deadline.
        auto run = run_swing(swinging_wearer(0, c.period, c.bad, Unsolved::Default, 700, 0, 0), false, 1s);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().to_string(), c.error);
    }
}

// A coil that goes for over a second three times within the warnings' 5 s: one line, and the other
// two counted for a summary that never came when the calibration ended first. Now its end writes
// what is counted: the lines add up to the three gaps, whether the run completes or its stream
// closes.
TEST(Collector, TheCoilLinesAddUpWhenTheCalibrationEnds) {
    for (const bool completes : {true, false}) {
        SCOPED_TRACE(completes ? "completes" : "stream closes");
        kova_test::LogCapture logs;
        std::vector<EmfPoseArray> frames;
        for (int gap = 0; gap < 3; ++gap) {
            for (int k = 0; k < 125; ++k) {
                frames.push_back(frame(0));
                unsolve(frames.back().poses[2], Unsolved::Default);
            }
            for (int k = 0; k < 12; ++k) frames.push_back(frame(0));
        }
        if (completes)
            for (int k = 0; k < 300; ++k) frames.push_back(frame(0));
        Channel ch;
        for (const auto& f : frames) ASSERT_TRUE(ch.tx->send(encode(f)));
        ch.tx.reset();
        FrameClock clock(ch, frames.size());
        CollectOptions o{first_poses(1), true, false, CalibrateTiming{60s, 1s, 1s, 300ms}, std::ref(clock)};
        {
            auto r = rt::wait(rt::as_pollable(collect_calibration_poses(*ch.sub, o, rt::CancellationToken{}, nullptr)));
            EXPECT_EQ(bool(r), completes);
        }
        const std::string first = "[calibrate] No position solved for the middle coil for 1.0s during pose 'pinch_index'";
        const std::string summary = "[calibrate] No position solved for the middle coil for over 1.0s ";
        EXPECT_EQ(logs.told(first, summary), 3u);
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

// ---- a coil whose readings the screen rejects ----

// A left hand holding four_finger_bend_90 (fingers rolled -90 degrees) still, at 120 frames a
// second. The coils of `flipped` read as turned half a turn about their z axis (a sign flipped in
// their channel) on the first of every `period` frames, from `phase` frames in; `turning` rolls
// the index coil back and forth by `turn_deg` a frame (a finger that moves within the pose).
struct BendCase {
    const char* what;
    std::vector<std::size_t> flipped;
    int period = 1, phase = 0;
    double turn_deg = 0;
    bool whole_hand = false;  // every coil turns together
    double noise = 0;         // every coil's misfit (1 - confidence) wanders with this scale, as a device's noise does
};
std::vector<EmfPoseArray> bend_wearer(const BendCase& c, int frames) {
    constexpr double kDeg = 3.14159265358979323846 / 180;
    std::vector<EmfPoseArray> out;
    for (int n = 0; n < frames; ++n) {
        EmfPoseArray a;
        // A triangle wave of the roll within the pose's range (-135..-45).
        const int steps = c.turn_deg > 0 ? int(40 / c.turn_deg) : 1;
        const double swing = c.turn_deg > 0 ? c.turn_deg * double(std::abs(n % (2 * steps) - steps)) - 20 : 0;
        for (std::size_t i = 0; i < 5; ++i) {
            core::schemas::EmfPose p;
            p.pose.position = {0.02f * float(i), 0.05f, 0.1f};
            double roll = i == 0 ? 0.0 : -90.0;
            if (i != 0 && (c.whole_hand || i == 1)) roll += swing;
            const double h = roll * kDeg / 2;
            p.pose.orientation = {float(std::sin(h)), 0, 0, float(std::cos(h))};
            p.confidence = 1;
            if (c.noise > 0) {  // Rayleigh-distributed misfit from a fixed sequence
                const double u = (double((std::uint64_t(n) * 5 + i) * 2654435761u % 1000003u) + 0.5) / 1000003.0;
                p.confidence = float(1 - c.noise * std::sqrt(-2 * std::log(u)));
            }
            const bool flip = std::ranges::find(c.flipped, i) != c.flipped.end() && (n + c.phase) % c.period == 0;
            if (flip) {  // q * (0, 0, 1, 0): half a turn about the coil's z axis
                const auto q = p.pose.orientation;
                p.pose.orientation = {q.y, -q.x, q.w, -q.z};
            }
            a.poses.push_back(p);
        }
        out.push_back(std::move(a));
    }
    return out;
}

// A coil whose reading flips sign on one frame in three kept four_finger_bend_90 from ever
// holding (each flipped frame failed the yaw check and broke the hold), and named nothing but
// "rotate to decrease yaw"; flipped on every other frame the fit failed naming no coil. A reading
// that no finger can give is now rejected as the coil not measured: the pose completes from the
// other frames in about the frames a clean one takes, and the coil is named as not measured in
// its share of the frames. A finger or the whole hand that turns within the pose is no such
// reading.
TEST(Collector, ACoilWhoseReadingFlipsIsNamedAndThePoseCompletes) {
    const BendCase cases[] = {
        {"clean", {}},
        {"index coil flipped on one frame in three", {1}, 3},
        {"index coil flipped on every other frame", {1}, 2, 1},
        {"index coil flipped on every other frame, from the first", {1}, 2, 0},
        {"thumb coil flipped on one frame in three, from the first", {0}, 3, 0},
        {"pinky coil flipped on every other frame, from the first", {4}, 2, 0},
        {"index and ring coils flipped on one frame in three", {1, 3}, 3},
        {"index coil turning 5 degrees a frame", {}, 1, 0, 5.0},
        {"whole hand turning 10 degrees a frame", {}, 1, 0, 10.0, true},
        {"every coil's confidence wandering", {}, 1, 0, 0, false, 0.01},
        {"every coil's confidence wandering, index coil flipped on one frame in three", {1}, 3, 0, 0, false, 0.01},
    };
    for (const BendCase& c : cases) {
        SCOPED_TRACE(c.what);
        kova_test::LogCapture logs;
        Channel ch;
        std::vector<ExecuteFeedback> records;
        const auto frames = bend_wearer(c, 1200);
        for (const auto& f : frames) ASSERT_TRUE(ch.tx->send(encode(f)));
        ch.tx.reset();
        FrameClock clock(ch, frames.size());
        std::size_t done_at = 0;
        auto cb = std::make_shared<std::function<void(ExecuteFeedback)>>([&](ExecuteFeedback f) {
            if (!done_at && feedback_get_string(f.fields, "state") == "done") done_at = clock.taken();
            records.push_back(std::move(f));
        });
        const std::vector<const CalibrationPose*> bend{&calibration_poses()[6]};
        ASSERT_EQ(bend[0]->name, "four_finger_bend_90");
        CollectOptions o{bend, true, false, CalibrateTiming{60s, 1s, 1s, 300ms}, std::ref(clock)};
        auto r = rt::wait(rt::as_pollable(collect_calibration_poses(*ch.sub, o, rt::CancellationToken{}, cb)));
        ASSERT_TRUE(r) << r.error().to_string();
        std::printf("%s: done after %zu frames\n", c.what, done_at);
        // Clean: 20 frames fill the window, 120 hold, 120 collect.
        const std::size_t share_kept = c.flipped.empty() ? 1 : std::size_t(c.period);
        EXPECT_GT(done_at, 0u);
        EXPECT_LE(done_at, 270u * share_kept / std::max<std::size_t>(1, share_kept - 1) + 10);
        for (const auto& [pose, kept] : *r)
            for (const auto& f : kept) {
                ASSERT_TRUE(all_coils_measured(f.poses));
                EXPECT_TRUE(check_pose_constraints(bend[0]->constraints, f.poses, false));
            }
        // Named as not measured, and no yaw hint for it.
        std::set<std::string> named;
        bool yaw_hint = false;
        for (const auto& f : records) {
            auto text = feedback_get_string(f.fields, "diag_metrics_json");
            if (!text) continue;
            for (const auto& e : nlohmann::json::parse(*text)) {
                if (e["label"] == "Coil not measured" && e["error"].is_number() && e["error"].get<double>() > 1e-4)
                    named.insert(e["finger"].get<std::string>());
                if (e["label"] == "Yaw" && e["error"].is_number() && e["error"].get<double>() > 1e-4) yaw_hint = true;
            }
        }
        std::set<std::string> want;
        for (std::size_t k : c.flipped) want.insert(std::string(finger_name(k)));
        EXPECT_EQ(named, want);
        EXPECT_FALSE(yaw_hint);
        EXPECT_EQ(logs.count("moved during collection"), 0u);
    }
}


// The solver's own reading of a channel gone bad as the simulated glove's glitches send it: its
// amplitudes with their sign flipped (the solved coil turns half a turn), or one coupling's phase
// off by half a turn or its amplitude zero (the solved pose may barely move, but the dipole
// pattern no longer fits), on one frame in three, two or ten and on two frames in three: the screen
// rejects the coil on every bad frame after its first reading, and on no other.
TEST(Collector, TheSolversReadingOfAFlippedChannelIsScreened) {
    using kova_test::ChannelCalib;
    using kova_test::PublishedPose;
    enum class Glitch { Flip, PhasePi, ZeroOne };
    const std::pair<Glitch, const char*> glitches[] = {{Glitch::Flip, "flip"}, {Glitch::PhasePi, "phase_pi"}, {Glitch::ZeroOne, "zero_one"}};
    struct Pattern { int period, bad; };  // bad on the first `bad` frames of every `period`
    const Pattern patterns[] = {{3, 1}, {2, 1}, {10, 1}, {3, 2}};
    constexpr std::size_t kValues = algorithms::EmfSolver::kValuesPerChannel;
    for (bool right : {false, true})
        for (const auto& [glitch, what] : glitches)
            for (const Pattern pat : patterns) {
                SCOPED_TRACE(std::string(right ? "right, " : "left, ") + what + " on " + std::to_string(pat.bad) + " frame(s) in " +
                             std::to_string(pat.period));
                std::vector<PublishedPose> poses;
                for (std::size_t k = 0; k < 5; ++k) {
                    const Eigen::Vector3d reach = Eigen::Vector3d(0.02 * double(k) - 0.04, right ? -1.0 : 1.0, 0.3).normalized();
                    poses.push_back({0.1 * reach, Eigen::Quaterniond(Eigen::AngleAxisd(0.2 + 0.1 * double(k), Eigen::Vector3d(1, 2, 3).normalized()))});
                }
                std::vector<Eigen::Matrix3d> c;
                for (const auto& p : poses) c.push_back(kova_test::dipole_coupling(p, right));
                const std::vector<ChannelCalib> chans(5);
                const auto clean = kova_test::frame(c, chans, {});
                auto bad = clean;
                if (glitch == Glitch::Flip)
                    for (std::size_t i = 0; i < 9; ++i) bad[kValues * 1 + i] *= -1.0f;
                else if (glitch == Glitch::PhasePi) bad[kValues * 1 + 9] += float(std::numbers::pi);
                else bad[kValues * 1] = 0.0f;
                algorithms::EmfSolver solver(kova_test::calibration(chans), right);
                CoilScreen screen;
                auto at = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
                int rejected = 0, flips = 0, solved_flips = 0;
                for (int n = 0; n < 90; ++n, at += std::chrono::microseconds(8333)) {
                    const bool flip = n >= 10 && n % pat.period < pat.bad;
                    const FramePoses raw = solver.solve(flip ? bad : clean);
                    if (n < 10) continue;  // the solver settles on each channel's side
                    const FramePoses out = screen.screen(raw, at);
                    if (n == 10) continue;  // a coil's first reading has nothing to be judged against
                    flips += flip;
                    solved_flips += flip && !coil_unsolved(raw[1]);
                    for (std::size_t k = 0; k < 5; ++k) {
                        if (k == 1 && flip) {
                            EXPECT_TRUE(coil_unsolved(out[1])) << "frame " << n;
                            rejected += coil_unsolved(out[1]);
                            continue;
                        }
                        EXPECT_FALSE(coil_unsolved(out[k])) << "frame " << n << ", coil " << k;
                    }
                }
                EXPECT_EQ(rejected, flips);
                std::printf("%s %s %d/%d: %d of %d bad readings solved by the solver, %d rejected by the screen\n",
                            right ? "right" : "left", what, pat.bad, pat.period, solved_flips, flips, rejected);
            }
}

}  // namespace
