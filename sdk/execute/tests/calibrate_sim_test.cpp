// "calibrate" end to end on the simulated glove: a named SDK user, the glove playing the six
// poses on command, the online joint angles picking up the fitted model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>

#include <unistd.h>

#include "kova/client/manager.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/execute/builder.hpp"
#include "kova/sdk/subscription_hub.hpp"
#include "kova/sdk/users.hpp"
#include "kova/testing/build.hpp"
#include "log_capture.hpp"
#include "sim_device.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct NamedUserHome {
    NamedUserHome() {
        home = fs::temp_directory_path() / ("kova_calibrate_sim_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        UserInfo alice{"alice", "Alice", std::nullopt, false, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", std::nullopt};
        if (!save_user_registry(UserRegistryFile{"alice", {default_user_info(), alice}})) throw std::runtime_error("registry");
        fs::create_directories(*sdk_user_dir("alice"));  // as create_user makes it
    }
    ~NamedUserHome() { fs::remove_all(home); }
    fs::path home;
};

struct Recorder {
    std::mutex mu;
    std::vector<ExecuteFeedback> records;
    std::function<void(const ExecuteFeedback&)> also;
    std::function<void()> pose_done;  // once per pose, at its first "done"
    std::optional<std::uint32_t> done_step;
    FeedbackCallback callback() {
        return std::make_shared<std::function<void(ExecuteFeedback)>>([this](ExecuteFeedback f) {
            if (also) also(f);
            const auto step = feedback_get_u32(f.fields, "step_index");
            if (pose_done && step && feedback_get_string(f.fields, "state") == "done" && done_step != step) {
                done_step = step;
                pose_done();
            }
            std::lock_guard l(mu);
            records.push_back(std::move(f));
        });
    }
};

struct SimGlove {
    explicit SimGlove(const char* side) : sim({"--profile", "glove", "--side", side}) {
        device = std::make_unique<Device>(device_new(test::connect_sim(manager, sim, "glove")));
    }
    ~SimGlove() { unregister_device(device->sn); }
    // The wearer holds each pose until the calibration has taken it, then swings into the next: a
    // wearer on the wall clock went on to the last pose while a slow build still waited for the
    // second, and held it for good.
    // after_s: the wearer reads what comes next, still, that long before swinging.
    void start_session(Recorder& rec, double move_s = 0.3, double after_s = 0) {
        sim.command({{"cmd", "calibration_session"}, {"paced", true}, {"move_s", move_s}});
        rec.done_step.reset();
        rec.pose_done = [this, after_s] { sim.command({{"cmd", "calibration_session"}, {"next", true}, {"after_s", after_s}}); };
    }
    kova::test::SimProcess sim;
    client::ClientManager manager;
    std::unique_ptr<Device> device;
};

// The pose time-out only bounds a failing run.
CalibrateTiming fast() { return CalibrateTiming{20s, 150ms, 150ms, 50ms, 30}; }

std::optional<std::int64_t> divider(const Device& d) {
    auto v = param_store_get(*d.param_store, "algorithms.emf_poses.rate_divider");
    if (!v || !v->get<std::int64_t>()) return std::nullopt;
    return *v->get<std::int64_t>();
}

TEST(CalibrateSim, SixPosesFittedPersistedAndPickedUpOnline) {
    kova_test::LogCapture logs;
    for (const char* side : {"left", "right"}) {
        NamedUserHome home;
        (void)logs.take();
        SimGlove g(side);
        ASSERT_TRUE(param_store_set(*g.device->param_store, "algorithms.emf_poses.rate_divider", ParamValue(std::int64_t{5})));
        auto angles = subscribe_typed<core::schemas::HandJointAngles>(*g.device, "hand_joint_angles");
        ASSERT_TRUE(angles) << angles.error();
        Recorder rec;
        std::optional<std::int64_t> divider_during;
        rec.also = [&](const ExecuteFeedback&) { divider_during = divider(*g.device); };

        g.start_session(rec);
        // A whole fit: a cut-short one does not explain the poses and is refused.
        auto timing = fast();
        timing.fit_max_evaluations = 0;
        auto r = rt::wait(rt::as_pollable(run_execute_operation(*g.device, "calibrate", {}, rt::CancellationToken{},
                                                                rec.callback(), timing)));
        ASSERT_TRUE(r) << side << ": " << r.error();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->operation, "calibrate");
        EXPECT_EQ(divider_during, 1) << side;
        EXPECT_EQ(divider(*g.device), 5) << side;

        // The poses in order, each ending with done; movement waits only from the second on.
        const std::vector<std::string> order{"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                                             "four_finger_bend_90", "flat_open"};
        std::vector<std::vector<std::string>> states(6);
        for (const auto& f : rec.records) {
            const auto i = *feedback_get_u32(f.fields, "step_index");
            ASSERT_LT(i, 6u);
            EXPECT_EQ(feedback_get_string(f.fields, "step_name"), order[i]);
            EXPECT_EQ(feedback_get_u32(f.fields, "step_total"), 6u);
            const auto s = *feedback_get_string(f.fields, "state");
            if (states[i].empty() || states[i].back() != s) states[i].push_back(s);
            if (s == "collecting") EXPECT_EQ(feedback_get_bool(f.fields, "constraints_ok"), true);
        }
        for (std::size_t i = 0; i < 6; ++i) {
            ASSERT_FALSE(states[i].empty()) << side << " " << i;
            EXPECT_EQ(states[i].front(), i == 0 ? "waiting_stable" : "waiting_movement") << side << " " << i;
            EXPECT_EQ(states[i].back(), "done") << side << " " << i;
        }

        auto j = nlohmann::json::parse((*r)->result_json);
        EXPECT_EQ(j["device_sn"], g.device->sn);
        EXPECT_EQ(j["poses_collected"], 6);
        EXPECT_EQ(j["active_hand_profile"], "vedozuvi");
        EXPECT_EQ(j["sdk_user"]["user_id"], "alice");
        const std::regex name(g.device->sn + "_hand_vedozuvi2?_[0-9a-f]{32}\\.urdf");
        for (const auto& p : {j["calibrated_urdfs"]["vedozuvi"], j["calibrated_urdfs"]["vedozuvi2"]}) {
            const fs::path path = p.get<std::string>();
            EXPECT_TRUE(std::regex_match(path.filename().string(), name)) << path;
            EXPECT_EQ(path.parent_path(), calibrated_hand_model_path("alice", g.device->sn)->parent_path());
            if (access("/usr/bin/check_urdf", X_OK) == 0)
                EXPECT_EQ(std::system(("/usr/bin/check_urdf '" + path.string() + "' > /dev/null 2>&1").c_str()), 0);
        }
        auto hp = param_store_get(*g.device->param_store, "calibration.hand_profile");
        ASSERT_TRUE(hp && hp->get<std::string>());
        EXPECT_EQ(*hp->get<std::string>(), "vedozuvi");

        // The running joint-angle stream reloads its model once.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (logs.count("hand_joint_angles: reloaded hand model") == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(logs.count("hand_joint_angles: reloaded hand model"), 1u) << side;
        EXPECT_EQ(logs.count("[calibrate] forcing emf_poses rate divider 5 -> 1 for collection"), 1u);
    }
}

// Every diagnostic entry of the records, parsed.
std::vector<nlohmann::json> entries_of(Recorder& rec) {
    std::lock_guard l(rec.mu);
    std::vector<nlohmann::json> out;
    for (const auto& f : rec.records) {
        if (auto text = feedback_get_string(f.fields, "diag_metrics_json"))
            for (auto& e : nlohmann::json::parse(*text)) out.push_back(std::move(e));
    }
    return out;
}

// A coil whose signal is gone (amplitudes zero or NaN in every frame) was taken as a fingertip at
// its default pose: the wearer was told to bring the tips closer, and the run waited out the 120 s
// pose deadline with a warning per frame. Now the run ends once the coil has gone unmeasured for
// the limit, naming it, with a few log lines; the feedback names it meanwhile.
TEST(CalibrateSim, DeadCoilIsNamedAndEndsTheRunWellBeforeThePoseDeadline) {
    kova_test::LogCapture logs;
    NamedUserHome home;
    SimGlove g("left");
    const std::array<const char*, 5> coils{"thumb", "index", "middle", "ring", "pinky"};
    struct Row {
        std::size_t coil;
        const char* kind;  // of its amplitudes: zero, NaN, infinite, overdriven (x1e17)
        bool skip_constraints;
    };
    std::vector<Row> rows;
    for (std::size_t coil = 0; coil < coils.size(); ++coil)
        for (const char* kind : {"zero", "nan"}) rows.push_back({coil, kind, false});
    rows.push_back({2, "inf", false});
    rows.push_back({2, "huge", false});
    rows.push_back({2, "zero", true});  // judged by stillness alone, once refused only after the collection
    // The sanitizer builds look for memory faults on the ways a run ends: every third of the zero
    // and NaN rows (each kind twice, four coils; the middle one in the rows after them), and those.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (kova::testing::kSanitized && i < 10 && i % 3 != 0) continue;
        const auto& [coil, kind, skip] = rows[i];
        SCOPED_TRACE(std::string(coils[coil]) + " " + kind + (skip ? " skip_constraints" : ""));
        g.sim.command({{"cmd", "emf_glitch"}, {"clear", true}, {"dead", {{{"channel", coil}, {"kind", kind}}}}});
        Recorder rec;
        g.start_session(rec);
        (void)logs.take();
        auto timing = fast();
        timing.pose_deadline = 120s;
        timing.coil_unmeasured_limit = 1s;  // 5 s by default
        const auto start = std::chrono::steady_clock::now();
        auto r = rt::wait(rt::as_pollable(run_execute_operation(*g.device, "calibrate",
                                                                {{"skip_constraints", typed_bool(skip)}},
                                                                rt::CancellationToken{}, rec.callback(), timing)));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  client::format("Execute error [calibrate] (0x4101): No position solved for the {} coil for 1.0s during pose "
                                 "'pinch_index'; check the glove's {} coil and its cable",
                                 coils[coil], coils[coil]));
        EXPECT_LT(took, 15s);  // the limit and the set-up, with room for a loaded machine

        // No verdict on the dead coil: every entry that names it says it is not measured.
        bool named = false;
        for (const auto& e : entries_of(rec)) {
            if (e["finger"] != coils[coil] && e["finger_b"] != coils[coil]) continue;
            EXPECT_EQ(e["label"], "Coil not measured") << e.dump();
            named = named || (e["error"].is_number() && e["error"].get<double>() > 1e-4 &&
                              e["hint"].get<std::string>().find(std::string("the ") + coils[coil] + " coil") != std::string::npos);
        }
        EXPECT_TRUE(named);
        {
            std::lock_guard l(rec.mu);
            for (const auto& f : rec.records) EXPECT_NE(feedback_get_string(f.fields, "state"), "collecting");
        }
        const auto lines = logs.take();
        const auto warnings = std::ranges::count_if(lines, [](const kova_test::LogLine& l) { return l.level >= client::LogLevel::Warn; });
        EXPECT_LE(warnings, 4) << "warnings";
        // The solver's own line for the channel, once (an overdriven coil is dropped quietly).
        EXPECT_EQ(std::ranges::count_if(lines, [](const kova_test::LogLine& l) {
                      return l.text.find("corrected amplitude matrix is near-zero") != std::string::npos;
                  }),
                  std::string_view(kind) == "huge" ? 0 : 1);
    }
    g.sim.command({{"cmd", "emf_glitch"}, {"clear", true}});
}

// A coil that comes back before the limit lets the run go on: dead for 2 s while the wearer moves
// into the last pose, the calibration still completes.
TEST(CalibrateSim, CoilDeadForTwoSecondsThenBackCompletes) {
    kova_test::LogCapture logs;
    NamedUserHome home;
    SimGlove g("right");
    Recorder rec;
    bool killed = false;
    rec.also = [&](const ExecuteFeedback& f) {
        if (!killed && feedback_get_string(f.fields, "state") == "done" && feedback_get_u32(f.fields, "step_index") == 4u) {
            killed = true;
            g.sim.command({{"cmd", "emf_glitch"}, {"dead", {{{"channel", 2}, {"kind", "zero"}, {"for_s", 2.0}}}}});
        }
    };
    g.start_session(rec);
    auto timing = fast();
    // Only the unmeasured limit may end it.
    timing.pose_deadline = 120s;
    timing.fit_max_evaluations = 0;
    auto r = rt::wait(rt::as_pollable(run_execute_operation(*g.device, "calibrate", {{"hand_profile", typed_str("vedozuvi")}},
                                                            rt::CancellationToken{}, rec.callback(), timing)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(killed);
    EXPECT_EQ(nlohmann::json::parse((*r)->result_json)["poses_collected"], 6);
    const auto entries = entries_of(rec);
    EXPECT_TRUE(std::ranges::any_of(entries, [](const nlohmann::json& e) {
        return e["label"] == "Coil not measured" && e["finger"] == "middle";
    }));
    EXPECT_EQ(logs.count("[calibrate] No position solved for the middle coil for "), 1u);
    EXPECT_EQ(logs.count("[calibrate] The middle coil is measured again after "), 1u);
}

// The middle coil zeroed on one sample in ten kept every pose from being held, named nothing and
// waited out the 120 s pose deadline, while the solver warned 60 times a second. Now the run
// completes from the frames with every coil measured, the feedback names the coil, and its log
// lines are few; a coil measured on one frame in fifty leaves too few frames to tell stillness and
// ends the run naming it.
TEST(CalibrateSim, ACoilThatComesAndGoesIsNamedAndCompletesOrEndsTheRun) {
    kova_test::LogCapture logs;
    NamedUserHome home;
    SimGlove g("left");
    struct Row {
        const char* what;
        int period, count;  // the coil reads zero in the first `count` of every `period` samples
        bool completes;
    };
    const Row rows[] = {
        {"one frame in ten", 10, 1, true},
        {"one frame in four", 4, 1, true},
        {"every other frame", 2, 1, true},
        {"measured on one frame in fifty", 50, 49, false},
    };
    // A run's pose stream ends after the run, and its solver writes its last summary then: each row
    // waits for that end (the stream's hold on the parameter store given back) before it counts.
    const auto store = hub_param_store(g.device->sn);
    ASSERT_TRUE(store);
    const auto idle = store.use_count();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        g.sim.command({{"cmd", "emf_glitch"},
                       {"clear", true},
                       {"every", {{{"channel", 2}, {"kind", "zero"}, {"period", row.period}, {"count", row.count}}}}});
        Recorder rec;
        g.start_session(rec);
        (void)logs.take();
        auto timing = fast();
        timing.pose_deadline = 120s;  // only the coil's limit (5 s) may end a run that does not complete
        timing.fit_max_evaluations = 0;  // a whole fit: a cut-short one is refused
        const auto start = std::chrono::steady_clock::now();
        auto r = rt::wait(rt::as_pollable(run_execute_operation(*g.device, "calibrate", {{"hand_profile", typed_str("vedozuvi")}},
                                                                rt::CancellationToken{}, rec.callback(), timing)));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool named = std::ranges::any_of(entries_of(rec), [](const nlohmann::json& e) {
            return e["label"] == "Coil not measured" && e["finger"] == "middle" && e["error"].is_number() &&
                   e["error"].get<double>() > 1e-4;
        });
        EXPECT_TRUE(named);
        if (row.completes) {
            EXPECT_TRUE(r) << r.error();
            if (r) EXPECT_EQ(nlohmann::json::parse((*r)->result_json)["poses_collected"], 6);
        } else if (r) {
            ADD_FAILURE() << "completed";
        } else {
            EXPECT_TRUE(r.error().to_string().starts_with(
                "Execute error [calibrate] (0x4101): The middle coil was not measured in 9"))
                << r.error();
            EXPECT_NE(r.error().to_string().find("% of the frames for 5.0s during pose 'pinch_index', too few to tell whether the "
                                                 "hand is still; check the glove's middle coil and its cable"),
                      std::string::npos)
                << r.error();
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;  // only bounds a failure
        while (store.use_count() > idle && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(store.use_count(), idle) << "the pose stream goes on after the run";
        // The coil's lines: one when it first goes, then a summary at most every 5 s and one when
        // the stream ends, from the solver and from the calibration alike. The solver's lines are
        // counted from its first, the one that opens a stream's: the stream of the row before may
        // be ending still as this one starts (the parameter store is given back before the solver
        // goes).
        auto lines = logs.take();
        if (const auto first = std::ranges::find_if(lines, [](const kova_test::LogLine& l) {
                return l.text.find("EMF channel 2 corrected amplitude matrix is near-zero") != std::string::npos;
            });
            first != lines.end())
            lines.erase(std::remove_if(lines.begin(), first,
                                       [](const kova_test::LogLine& l) { return l.text.find("EMF channel 2") != std::string::npos; }),
                        first);
        const auto count = [&](std::string_view needle) {
            return std::ranges::count_if(lines, [&](const kova_test::LogLine& l) { return l.text.find(needle) != std::string::npos; });
        };
        const auto most = 2 + std::ptrdiff_t(took / 5.0);
        EXPECT_GE(count("EMF channel 2 corrected amplitude matrix is near-zero"), 1);
        EXPECT_LE(count("EMF channel 2 corrected amplitude matrix is near-zero") +
                      count("EMF channel 2 corrected amplitude matrix was near-zero"),
                  most)
            << took << " s" << [&] {
                   std::string all;
                   for (const auto& l : lines)
                       if (l.text.find("EMF channel 2") != std::string::npos) all += "\n  " + l.text;
                   return all;
               }();
        EXPECT_LE(count("[calibrate] The middle coil"), 1 + most) << took << " s";
    }
    g.sim.command({{"cmd", "emf_glitch"}, {"clear", true}});
}

// The wearer swinging into each pose over 0.8 s with the middle coil zeroed on one sample in ten:
// the movement of the swing was never seen (it varies little from one frame to the next, and the
// coil that moved most was left out of nearly every window), and the second pose waited out its
// 120 s deadline, unnamed; a clean swing of a second or more waited as well. Now every swing is seen
// from where the coils held the last pose, whatever its speed and whatever the coil misses, and
// while the wearer is asked to move a coil missing from over 5% of the frames is named. Verdicts
// only: the wearer waits for the calibration, so a slow machine changes no row.
struct Swing {
    double move_s;
    int period;      // the middle coil reads zero on one sample in `period` (0: never)
    double after_s;  // the wearer waits that long before each swing
};

// The row in the case's name.
void PrintTo(const Swing& r, std::ostream* os) {
    *os << r.move_s << "s_swing_after_" << r.after_s << "s_middle_coil_missing_" << (r.period ? "1_in_" + std::to_string(r.period) : "never");
}

// One case per row: each is a whole calibration at the wearer's own hold and collect times, which
// mostly waits on the glove's stream, and the rows run beside each other.
class CalibrateSwing : public ::testing::TestWithParam<Swing> {};

TEST_P(CalibrateSwing, SwingsOfEverySpeedAreSeenWhateverACoilMisses) {
    NamedUserHome home;
    SimGlove g("left");
    const Swing& row = GetParam();
    g.sim.command({{"cmd", "emf_glitch"}, {"clear", true}});
    if (row.period)
        g.sim.command({{"cmd", "emf_glitch"}, {"every", {{{"channel", 2}, {"kind", "zero"}, {"period", row.period}}}}});
    Recorder rec;
    g.start_session(rec, row.move_s, row.after_s);
    // The hold and collect times the wearer gets: a slow swing is still going on 150 ms after
    // the hand left the last pose, and frames taken then fit no hand.
    CalibrateTiming timing;
    auto r = rt::wait(rt::as_pollable(run_execute_operation(*g.device, "calibrate", {{"hand_profile", typed_str("vedozuvi")}},
                                                            rt::CancellationToken{}, rec.callback(), timing)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(nlohmann::json::parse((*r)->result_json)["poses_collected"], 6);
    // Where the middle coil is named with a hint: while moving, while holding.
    bool named_moving = false, named = false;
    {
        std::lock_guard l(rec.mu);
        for (const auto& f : rec.records) {
            const auto text = feedback_get_string(f.fields, "diag_metrics_json");
            if (!text) continue;
            for (const auto& e : nlohmann::json::parse(*text)) {
                if (e["label"] != "Coil not measured" || e["finger"] != "middle" || !(e["error"].get<double>() > 1e-4)) continue;
                named = true;
                named_moving = named_moving || feedback_get_string(f.fields, "state") == "waiting_movement";
            }
        }
    }
    EXPECT_EQ(named, row.period != 0);
    // A wait for movement that lasts a feedback interval (0.3 s) names it.
    if (row.period == 0 || row.after_s > 0) EXPECT_EQ(named_moving, row.period != 0);
    g.sim.command({{"cmd", "emf_glitch"}, {"clear", true}});
}

INSTANTIATE_TEST_SUITE_P(CalibrateSim, CalibrateSwing,
                         ::testing::Values(Swing{0.3, 2, 0.5}, Swing{0.8, 10, 0}, Swing{1.5, 0, 0.5}, Swing{1.5, 2, 0},
                                           Swing{2.5, 10, 0.5}));

TEST(CalibrateSim, CancelAndDropRestoreTheDividerAndLeaveNoFiles) {
    NamedUserHome home;
    SimGlove g("right");
    ASSERT_TRUE(param_store_set(*g.device->param_store, "algorithms.emf_poses.rate_divider", ParamValue(std::int64_t{5})));
    const auto models = calibrated_hand_model_path("alice", g.device->sn)->parent_path();

    // Cancelled once the first pose is done.
    rt::CancellationToken token;
    Recorder rec;
    g.start_session(rec);
    rec.also = [&](const ExecuteFeedback& f) {
        if (feedback_get_string(f.fields, "state") == "done") token.cancel();
    };
    auto r = rt::wait(rt::as_pollable(run_execute_operation(*g.device, "calibrate", {{"skip_constraints", typed_bool(true)}},
                                                            token, rec.callback(), fast())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Execute error [calibrate] (0x4103): Calibration cancelled by user");
    EXPECT_EQ(divider(*g.device), 5);
    EXPECT_FALSE(fs::exists(models) && !fs::is_empty(models));

    // Dropped while collecting.
    {
        auto task = rt::as_pollable(run_execute_operation(*g.device, "calibrate", {}, rt::CancellationToken{}, nullptr, fast()));
        EXPECT_FALSE(rt::wait_until(task, std::chrono::steady_clock::now() + 300ms));
        EXPECT_EQ(divider(*g.device), 1);
    }
    EXPECT_EQ(divider(*g.device), 5);

    // Profile checks come before any collection.
    auto bad = rt::wait(rt::as_pollable(run_execute_operation(*g.device, "calibrate", {{"hand_profile", typed_str("VedoZuvi")}},
                                                              rt::CancellationToken{}, nullptr, fast())));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Execute error [calibrate] (0x4106): Invalid hand_profile \"VedoZuvi\"; expected vedozuvi or vedozuvi2");
    auto typed = rt::wait(rt::as_pollable(run_execute_operation(*g.device, "calibrate", {{"hand_profile", typed_u32(1)}},
                                                                rt::CancellationToken{}, nullptr, fast())));
    ASSERT_FALSE(typed);
    EXPECT_NE(typed.error().to_string().find("(0x4107)"), std::string::npos);
    EXPECT_EQ(divider(*g.device), 5);
}

}  // namespace
}  // namespace kova::sdk
