#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <thread>

#include "emf_test_model.hpp"
#include "kova/algorithms/emf_solver.hpp"
#include "kova/algorithms/fk_snapshot_share.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "kova/algorithms/hand_solver.hpp"
#include "kova/algorithms/offline_hand_stage.hpp"
#include "hand_test_frames.hpp"
#include "kova/testing/build.hpp"
#include "log_capture.hpp"
#include "tarsel/qp_ik.hpp"
#include "tarsel/urdf.hpp"

namespace {

using namespace kova::algorithms;
using kova::core::schemas::EmfPose;
using kova::core::schemas::EmfPoseArray;
using kova::sdk::Handedness;
using Clock = std::chrono::steady_clock;

// 21 angles in solver order (thumb 5, then 4 per finger); the right hand's values.
std::array<double, 21> hand_angles(double index_pip = 0.8) {
    std::array<double, 21> a = {0.0, 0.1, -0.1, 0.2, 0.15};
    for (int k = 0; k < 4; ++k) {
        a[5 + 4 * k] = 0.5;
        a[6 + 4 * k] = 0.0;
        a[7 + 4 * k] = 0.7;
        a[8 + 4 * k] = 0.4;
    }
    a[7] = index_pip;
    return a;
}

using kova_test::on_side;

EmfPoseArray coil_frame(bool right, const std::array<double, 21>& a, std::uint32_t seq = 7) {
    return kova_test::coil_frame(right, a, {seq, 1000u + seq, "emf"});
}

std::string with_index_pip_upper(double upper) {
    std::string text(builtin_hand_urdf(true));
    const auto j = text.find("<joint name=\"index_finger_pip\"");
    const std::string old = "upper=\"3.1415926536\"";
    const auto u = text.find(old, j);
    char buf[64];
    std::snprintf(buf, sizeof buf, "upper=\"%.17g\"", upper);
    text.replace(u, old.size(), buf);
    return text;
}

HandSolver build(std::string_view text, Handedness side = Handedness::Right) {
    auto s = hand_solver_build(text, side);
    if (!s) ADD_FAILURE() << s.error();
    return std::move(*s);
}

TEST(HandSolver, WrongPoseCountIsAnInternalError) {
    auto solver = build(builtin_hand_urdf(true));
    auto frame = coil_frame(true, hand_angles());
    for (std::size_t n : {4u, 3u, 0u, 6u}) {
        auto f = frame;
        f.poses.resize(n, f.poses[0]);
        auto r = hand_ik_solve(solver, f);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), kova::sdk::SdkError::Kind::Internal);
        EXPECT_EQ(r.error().to_string(), "Internal error: hand_solver(Right): expected 5 EMF poses, got " + std::to_string(n));
    }
    auto left = build(builtin_hand_urdf(false), Handedness::Left);
    frame.poses.resize(3);
    EXPECT_EQ(hand_ik_solve(left, frame).error().to_string(), "Internal error: hand_solver(Left): expected 5 EMF poses, got 3");
}

TEST(HandSolver, ConstructionErrors) {
    EXPECT_TRUE(hand_solver_build("not xml", Handedness::Right).error().to_string().starts_with(
        "Internal error: Failed to parse URDF string: "));
    std::string text(builtin_hand_urdf(true));
    const std::string from = "name=\"pinky_tip_fixed\"";
    text.replace(text.find(from), from.size(), "name=\"pinky_end\"");
    const auto e = hand_solver_build(text, Handedness::Right).error().to_string();
    EXPECT_TRUE(e.starts_with("Internal error: URDF missing expected joint 'pinky_tip_fixed'; available: [\"")) << e;
    EXPECT_NE(e.find("\"pinky_end\""), std::string::npos);
    EXPECT_TRUE(e.ends_with("\"]")) << e;
    // A wrist-rooted model is expected; the transmitter-rooted base hand is refused by the IK.
    const auto tx = hand_solver_build(tarsel::base_hand_urdf(), Handedness::Right);
    ASSERT_FALSE(tx);
    EXPECT_TRUE(tx.error().to_string().starts_with("Internal error: hand_solver: IK construction failed: URDF format error: "))
        << tx.error();
}

TEST(HandSolver, OutputLayoutKeepsTheHeader) {
    for (bool right : {true, false}) {
        auto solver = build(builtin_hand_urdf(right), right ? Handedness::Right : Handedness::Left);
        auto frame = coil_frame(right, on_side(right, hand_angles()), 42);
        frame.header.frame_id = "some_frame";
        frame.poses[2].confidence = 0.5f;
        auto r = hand_ik_solve(solver, frame);
        ASSERT_TRUE(r) << r.error();
        auto twin = build(builtin_hand_urdf(right), right ? Handedness::Right : Handedness::Left);
        auto sure = frame;
        sure.poses[2].confidence = 1.0f;
        const auto r1 = hand_ik_solve(twin, sure);
        // Finger confidence: the mean of the pose's and the IK's.
        EXPECT_DOUBLE_EQ(r1->confidences[2] - r->confidences[2], 0.25);
        EXPECT_EQ(r1->confidences[1], r->confidences[1]);
        EXPECT_EQ(r->angles.header, frame.header);
        ASSERT_EQ(r->angles.fingers.size(), 5u);
        for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(r->angles.fingers[f].angles[4], 0.0);
        EXPECT_NE(r->angles.fingers[0].angles[4], 0.0);
        for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(r->angles.fingers[f].confidence, r->confidences[f]);
        EXPECT_EQ(r->joint_poses[0], (kova::core::schemas::Pose{{0, 0, 0}, {0, 0, 0, 1}}));
        for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(r->joint_poses[4 + 4 * f], r->tip_poses[f]);
    }
}

double distance(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return std::hypot(double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]);
}

// What emf_poses publishes for a channel it could not read in a frame (a right glove mirrors it).
EmfPose unread_channel(bool right) {
    EmfPose p;
    p.pose.position = {right ? -0.0f : 0.0f, right ? -0.0f : 0.0f, 0.0f};
    p.pose.orientation = {right ? -0.0f : 0.0f, right ? -0.0f : 0.0f, 0.0f, 1.0f};
    p.confidence = 0.0f;
    return p;
}

// A hand closing a little more every frame.
std::array<double, 21> closing_hand(bool right, int k) {
    auto a = hand_angles(0.8 + 0.03 * k);
    for (std::size_t i : {1, 3, 5, 9, 13, 17}) a[i] += 0.02 * k;
    return on_side(right, a);
}

// A finger whose channel a frame could not read carries no measurement in it: it stays where it
// was for that frame rather than reaching for the transmitter, and the frames after it go on as
// in the same stream without the gap.
TEST(HandSolver, AFingerTheFrameDidNotMeasureHoldsItsPose) {
    constexpr int kGap = 4, kFrames = 9;
    for (bool right : {true, false}) {
        const Handedness side = right ? Handedness::Right : Handedness::Left;
        for (std::size_t f = 0; f < 5; ++f) {
            SCOPED_TRACE(std::string(right ? "right" : "left") + " finger " + std::to_string(f));
            auto gapped = build(builtin_hand_urdf(right), side);
            auto clean = build(builtin_hand_urdf(right), side);
            HandIkOutput last;
            double worst_after = 0;
            for (int k = 0; k < kFrames; ++k) {
                const auto frame = coil_frame(right, closing_hand(right, k), k);
                auto with_gap = frame;
                if (k == kGap) with_gap.poses[f] = unread_channel(right);
                const auto got = hand_ik_solve(gapped, with_gap);
                const auto want = hand_ik_solve(clean, frame);
                ASSERT_TRUE(got && want);
                if (k == kGap) {
                    EXPECT_EQ(got->angles.fingers[f].angles, last.angles.fingers[f].angles);
                    EXPECT_EQ(got->tip_poses[f], last.tip_poses[f]);
                    for (std::size_t g = 0; g < 5; ++g)
                        if (g != f) EXPECT_EQ(got->angles.fingers[g], want->angles.fingers[g]) << g;
                } else if (k > kGap) {
                    for (std::size_t j = 0; j < kHandJointCount; ++j)
                        worst_after = std::max(worst_after, distance(got->joint_poses[j].position, want->joint_poses[j].position));
                }
                last = *got;
            }
            EXPECT_LT(worst_after, 1e-3);
        }
    }
}

// A pose nothing could have measured (non-finite, or metres from the wrist) is no target even with
// a full confidence, in a stream's first frame as mid-stream: the finger goes on as if the frame
// had not read it. A confidence out of range counts as what it can mean: none for non-finite, the
// nearest of 0 and 1 otherwise. Nothing non-finite or out of [0, 1] is published.
TEST(HandSolver, AnUnusablePoseOrConfidenceCountsAsUnmeasured) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        std::optional<std::array<float, 3>> position;  // none: keep the frame's
        float qw;                       // orientation (0, 0, 0, qw); NaN: keep the frame's
        float confidence;               // NaN here means NaN in; the expected one follows
        bool unread;                    // answers like an unread channel
        float counts_as;                // the confidence it counts as when read
    };
    const Row rows[] = {
        {"position NaN", std::array{kNan, 0.0f, 0.0f}, kNan, 1.0f, true, 0.0f},
        {"position 1e30", std::array{1e30f, 1e30f, 1e30f}, kNan, 1.0f, true, 0.0f},
        {"position -inf", std::array{0.0f, -kInf, 0.0f}, kNan, 1.0f, true, 0.0f},
        {"position 2 m away", std::array{2.0f, 0.0f, 0.0f}, kNan, 1.0f, true, 0.0f},
        {"orientation inf", std::nullopt, kInf, 1.0f, true, 0.0f},
        {"orientation zero", std::nullopt, 0.0f, 1.0f, true, 0.0f},
        {"orientation 1e30", std::nullopt, 1e30f, 1.0f, true, 0.0f},
        {"confidence NaN", std::nullopt, kNan, kNan, false, 0.0f},
        {"confidence inf", std::nullopt, kNan, kInf, false, 0.0f},
        {"confidence 1e30", std::nullopt, kNan, 1e30f, false, 1.0f},
        {"confidence -1", std::nullopt, kNan, -1.0f, false, 0.0f},
    };
    constexpr int kFrames = 5;
    for (bool right : {true, false}) {
        const Handedness side = right ? Handedness::Right : Handedness::Left;
        for (const auto& row : rows)
            for (int at : {0, 2})
                for (std::size_t f : {std::size_t{0}, std::size_t{3}}) {
                    SCOPED_TRACE(std::string(right ? "right " : "left ") + row.name + " at frame " + std::to_string(at) + " finger " +
                                 std::to_string(f));
                    auto bad = build(builtin_hand_urdf(right), side);
                    auto like = build(builtin_hand_urdf(right), side);
                    for (int k = 0; k < kFrames; ++k) {
                        const auto frame = coil_frame(right, closing_hand(right, k), k);
                        auto hostile = frame, expected = frame;
                        if (k == at) {
                            auto& p = hostile.poses[f];
                            if (row.position) p.pose.position = *row.position;
                            if (!std::isnan(row.qw)) p.pose.orientation = {0.0f, 0.0f, 0.0f, row.qw};
                            p.confidence = row.confidence;
                            if (row.unread) expected.poses[f] = unread_channel(right);
                            else expected.poses[f].confidence = row.counts_as;
                        }
                        const auto got = hand_ik_solve(bad, hostile);
                        const auto want = hand_ik_solve(like, expected);
                        ASSERT_TRUE(got && want);
                        for (std::size_t g = 0; g < 5; ++g) {
                            EXPECT_EQ(got->angles.fingers[g], want->angles.fingers[g]) << k << " " << g;
                            EXPECT_EQ(got->tip_poses[g], want->tip_poses[g]) << k << " " << g;
                            EXPECT_TRUE(got->confidences[g] >= 0.0 && got->confidences[g] <= 1.0) << k << " " << g;
                        }
                        for (const auto& j : got->joint_poses)
                            for (float v : j.position) EXPECT_TRUE(std::isfinite(v)) << k;
                        if (k == at && row.unread) EXPECT_EQ(got->confidences[f], 0.0);
                    }
                }
    }
}

// Raw EMF frames of a hand held still at angles a (unit gains, no phase offsets): the couplings
// the glove's coils see there, on the side's built-in hand or on the given one.
std::vector<float> held_raw_frame(bool right, const std::array<double, 21>& a, const tarsel::UrdfIkModel* hand = nullptr) {
    std::vector<Eigen::Matrix3d> couplings;
    for (const auto& p : kova_test::published_poses(hand ? kova_test::coil_frame(*hand, a, {}) : coil_frame(right, a)))
        couplings.push_back(kova_test::dipole_coupling(p, right));
    return kova_test::frame(couplings, std::vector<kova_test::ChannelCalib>(5), {});
}

// A hand held still that gets a few bad frames on one coil (a coupling's phase off by pi, a zeroed
// amplitude) or on the transmitter feedback (every coil), then good ones again: the EMF poses are
// right again from the first good frame, and 0.5 s (60 frames) after it every joint angle is within
// 0.05 rad of the clean run of the same pose. Each solve starts from the last solution and stops
// once the position fits: a finger the bad targets turned used to keep their angles (the thumb
// 0.3 to 0.6 rad off) for as long as the hand stayed still. The built-in hand in three poses; the
// other hands of worn_hands (a calibrated wearer's, hands 0.8 and 1.2 times its size, each with
// its own model or the built-in one, which the IK then cannot fit exactly) in the grip, with the
// thumb held fully opposed.
TEST(HandSolver, AStillHandComesBackToTheCleanAnglesAfterBadFrames) {
    struct Pose {
        const char* name;
        std::array<double, 21> angles;  // right hand
    };
    const std::array<double, 4> curled = {1.1, 0.05, 1.0, 0.6}, open = {0.15, -0.1, 0.2, 0.1};
    using kova_test::hand_at;
    const Pose poses[] = {{"relaxed", hand_angles()},
                          {"grip", hand_at({0.2, 0.4, -0.2, 0.6, 0.5}, curled)},
                          {"open", hand_at({-0.2, 0.0, 0.3, 0.1, 0.1}, open)},
                          {"thumb opposed", hand_at({0.9, 0.7, 0.5, 0.3, 0.2}, {0.2, 0.0, 0.2, 0.1})}};
    struct Bad {
        const char* kind;
        std::size_t channel;  // coil, or transmitter coil for the feedback
        int frames;
    };
    // 1 to 5 frames on the thumb, 1 and 5 on each other coil and on the feedback.
    std::vector<Bad> bads;
    for (int n : {1, 2, 3, 4, 5}) bads.push_back({"phase_pi", 0, n});
    for (int n : {1, 5}) {
        for (std::size_t ch = 1; ch < 5; ++ch) bads.push_back({"phase_pi", ch, n});
        bads.push_back({"feedback_phase_pi", 1, n});
    }
    bads.push_back({"zero_one", 0, 3});
    // The other hands: the thumb, one finger, the feedback.
    const std::vector<Bad> few = {{"phase_pi", 0, 1}, {"phase_pi", 0, 5}, {"phase_pi", 3, 5}, {"feedback_phase_pi", 1, 5}};
    constexpr int kWarm = 6, kSettle = 60, kChecked = 3;
    constexpr float kPi = std::numbers::pi_v<float>;
    // Each side and pose on a thread of its own: most of a solve's time is its pool's hand-offs.
    struct Result {
        int rows = 0;
        double worst = 0;
        std::vector<std::string> failures;
    };
    auto table = [&](bool right, const Pose& pose, const kova_test::WornHand* hand) {
        Result res;
        const Handedness side = right ? Handedness::Right : Handedness::Left;
        {
            const std::optional<tarsel::UrdfIkModel> worn = hand ? std::optional(kova_test::coil_model(hand->urdf)) : std::nullopt;
            const std::vector<float> still = held_raw_frame(right, on_side(right, pose.angles), worn ? &*worn : nullptr);
            const std::string model = hand ? hand->model : std::string(builtin_hand_urdf(right));
            auto reach = coil_reach_for(model, right);
            if (!reach) throw std::runtime_error(reach.error());
            auto run = [&](const Bad* bad) {
                EmfSolver emf(kova_test::calibration(std::vector<kova_test::ChannelCalib>(5)), right);
                emf.set_hand_model(*reach);
                auto ik = build(model, side);
                std::vector<HandIkOutput> out;
                const int last = kWarm + 5 + kSettle + kChecked;
                for (int k = 0; k < last; ++k) {
                    auto data = still;
                    if (bad && k >= kWarm && k < kWarm + bad->frames) {
                        const std::size_t ch = bad->channel;
                        if (std::string_view(bad->kind) == "phase_pi") data[18 * ch + 9] += kPi;
                        else if (std::string_view(bad->kind) == "zero_one") data[18 * ch] = 0.0f;
                        else data[18 * 5 + 3 + ch] += kPi;
                    }
                    EmfPoseArray frame;
                    frame.header = {static_cast<std::uint32_t>(k), 1'000'000 + 8333ull * k, "emf"};
                    frame.poses = emf.solve(data);
                    auto r = hand_ik_solve(ik, frame);
                    if (!r) throw std::runtime_error(r.error().to_string());
                    out.push_back(std::move(*r));
                }
                return out;
            };
            const auto clean = run(nullptr);
            for (const Bad& bad : hand ? few : bads) {
                ++res.rows;
                const auto got = run(&bad);
                const int first_good = kWarm + bad.frames;
                double worst = 0;
                for (int k = first_good + kSettle; k < first_good + kSettle + kChecked; ++k)
                    for (std::size_t f = 0; f < 5; ++f)
                        for (std::size_t j = 0; j < 5; ++j)
                            worst = std::max(worst, std::fabs(got[k].angles.fingers[f].angles[j] - clean[k].angles.fingers[f].angles[j]));
                if (!(worst < 0.05))
                    res.failures.push_back(std::string(right ? "right " : "left ") + (hand ? hand->name + ", " : "") + pose.name + ": " +
                                           std::to_string(bad.frames) + " frames " + bad.kind + " on " + std::to_string(bad.channel) + ": " +
                                           std::to_string(worst) + " rad off");
                res.worst = std::max(res.worst, worst);
            }
        }
        return res;
    };
    // A sanitizer build (an IK ten times slower) runs the pose the fault showed in, and one other hand.
    const std::size_t pose_count = kova::testing::kSanitized ? 1 : std::size(poses);
    std::array<std::vector<kova_test::WornHand>, 2> hands = {kova_test::worn_hands(false), kova_test::worn_hands(true)};
    for (auto& h : hands) {
        h.erase(h.begin());  // the built-in hand: the pose rows above
        if (kova::testing::kSanitized) h.resize(1);
    }
    std::vector<std::future<Result>> jobs;
    for (bool right : {true, false}) {
        for (std::size_t i = 0; i < pose_count; ++i)
            jobs.push_back(std::async(std::launch::async, table, right, std::cref(poses[i]), nullptr));
        for (const auto& h : hands[right])
            for (const Pose* p : {&poses[1], &poses[3]}) jobs.push_back(std::async(std::launch::async, table, right, std::cref(*p), &h));
    }
    int rows = 0;
    double worst = 0;
    for (auto& j : jobs) {
        const Result r = j.get();
        rows += r.rows;
        worst = std::max(worst, r.worst);
        for (const auto& f : r.failures) ADD_FAILURE() << f;
    }
    EXPECT_EQ(rows, 2 * (int(pose_count) * 16 + 2 * int(hands[0].size()) * 4));
    std::printf("worst joint angle 0.5 s after the bad frames: %.3f rad\n", worst);
}

// A caller that falls behind solves only the newest of the frames queued meanwhile and notes the
// others: a burst of bad frames that falls between two solves is still seen as a jump there and
// back, and 60 frames after the first good one the angles are within 0.05 rad of a clean run
// solved on the same frames. Judged by the solved frames alone, the time between two of them
// allowed a jump that large, and the thumb kept the bad frames' angles (0.3 rad off).
TEST(HandSolver, BadFramesBetweenTwoSolvesStillRestartTheFingersTheyMoved) {
    constexpr float kPi = std::numbers::pi_v<float>;
    constexpr int kWarm = 30, kBad = 5, kSettle = 60;
    struct Bad {
        const char* kind;
        std::size_t channel;
    };
    for (bool right : {true, false}) {
        const std::vector<float> still = held_raw_frame(right, on_side(right, hand_angles()));
        const std::string model(builtin_hand_urdf(right));
        auto reach = coil_reach_for(model, right);
        ASSERT_TRUE(reach) << reach.error();
        for (const Bad bad : {Bad{"phase_pi", 0}, Bad{"feedback_phase_pi", 1}}) {
            // Frame k solved when k % every == phase: one or two solves fall within the burst.
            for (const auto [every, phase] : {std::pair{4, 2}, {7, 3}, {7, 5}, {8, 1}, {12, 8}}) {
                auto run = [&](bool with_bad) {
                    EmfSolver emf(kova_test::calibration(std::vector<kova_test::ChannelCalib>(5)), right);
                    emf.set_hand_model(*reach);
                    auto ik = build(model, right ? Handedness::Right : Handedness::Left);
                    std::map<int, HandIkOutput> out;
                    for (int k = 0; k < kWarm + kBad + kSettle + 2 * every; ++k) {
                        auto data = still;
                        if (with_bad && k >= kWarm && k < kWarm + kBad) {
                            if (std::string_view(bad.kind) == "phase_pi") data[18 * bad.channel + 9] += kPi;
                            else data[18 * 5 + 3 + bad.channel] += kPi;
                        }
                        EmfPoseArray frame;
                        frame.header = {static_cast<std::uint32_t>(k), 1'000'000 + 8333ull * k, "emf"};
                        frame.poses = emf.solve(data);
                        if (k % every != phase) {
                            hand_ik_note(ik, frame);
                            continue;
                        }
                        auto r = hand_ik_solve(ik, frame);
                        if (!r) throw std::runtime_error(r.error().to_string());
                        out.emplace(k, std::move(*r));
                    }
                    return out;
                };
                const auto clean = run(false), got = run(true);
                double worst = 0;
                int checked = 0;
                for (const auto& [k, r] : got) {
                    if (k < kWarm + kBad + kSettle) continue;
                    ++checked;
                    for (std::size_t f = 0; f < 5; ++f)
                        for (std::size_t j = 0; j < 5; ++j)
                            worst = std::max(worst, std::fabs(r.angles.fingers[f].angles[j] - clean.at(k).angles.fingers[f].angles[j]));
                }
                EXPECT_GT(checked, 0);
                EXPECT_LT(worst, 0.05) << (right ? "right " : "left ") << bad.kind << ", solved every " << every << " from " << phase;
            }
        }
    }
}

// With no measurement of a finger yet, its frame holds the finger at rest. A real measurement is
// a target whatever its confidence.
TEST(HandSolver, AFingerNotYetMeasuredStaysAtRestAndAnUnsurePoseIsStillATarget) {
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right" : "left");
        const Handedness side = right ? Handedness::Right : Handedness::Left;
        const auto frame = coil_frame(right, on_side(right, hand_angles()));
        for (std::size_t f = 0; f < 5; ++f) {
            auto solver = build(builtin_hand_urdf(right), side);
            auto gap = frame;
            gap.poses[f] = unread_channel(right);
            const auto r = hand_ik_solve(solver, gap);
            ASSERT_TRUE(r);
            const auto rest = right ? tarsel::rest_pose(f) : tarsel::mirrored_rest_pose(f);
            EXPECT_EQ(r->angles.fingers[f].angles, rest) << f;
            // Held where it is, the finger reaches its own pose: that earns no confidence.
            EXPECT_EQ(r->angles.fingers[f].confidence, 0.0) << f;
            EXPECT_EQ(r->confidences[f], 0.0) << f;
            for (std::size_t g = 0; g < 5; ++g)
                if (g != f) EXPECT_GT(r->angles.fingers[g].confidence, 0.5) << f << " " << g;
        }
        auto sure = build(builtin_hand_urdf(right), side);
        auto unsure = build(builtin_hand_urdf(right), side);
        auto low = frame;
        for (auto& p : low.poses) p.confidence = 0.0f;
        const auto a = hand_ik_solve(sure, frame), b = hand_ik_solve(unsure, low);
        ASSERT_TRUE(a && b);
        for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(a->angles.fingers[f].angles, b->angles.fingers[f].angles) << f;
    }
}

TEST(HandSolver, OvershootWarnedOncePerJointPerTenSecondsAndClampedForFkOnly) {
    const auto frame = coil_frame(true, hand_angles(0.8));
    auto probe = build(builtin_hand_urdf(true));
    const double a = hand_ik_solve(probe, frame)->angles.fingers[1].angles[2];
    ASSERT_GT(a, 0.3);

    const std::string text = with_index_pip_upper(a - 0.5);
    auto solver = build(text);
    Clock::time_point now{};
    solver.set_clock([&] { return now; });
    kova_test::LogCapture log;
    const std::string line = "hand_ik: joint 'index_finger_pip' (finger 1, dof 2) overshoot ";
    auto r = hand_ik_solve(solver, frame);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->angles.fingers[1].angles[2], a);  // published unclamped
    char want[256];
    std::snprintf(want, sizeof want, "%s0.500 rad (val=%.6f, limit=[-3.141593, %.6f]); clamping", line.c_str(), a, a - 0.5);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, want);
    EXPECT_EQ(lines[0].level, kova::client::LogLevel::Warn);
    EXPECT_EQ(lines[0].target, "kova_sdk::algorithms::hand_ik_solver");

    // The forward kinematics used the limit.
    auto fk = HandFk::from_urdf(builtin_hand_urdf(true));
    FingerAngles clamped{};
    for (std::size_t f = 0; f < 5; ++f) clamped[f] = r->angles.fingers[f].angles;
    clamped[1][2] = a - 0.5;
    const auto poses = fk->compute(clamped);
    EXPECT_EQ(poses.tips, r->tip_poses);
    EXPECT_EQ(poses.joints, r->joint_poses);

    for (auto t : {std::chrono::milliseconds(5000), std::chrono::milliseconds(9999)}) {
        now = Clock::time_point{} + t;
        ASSERT_TRUE(hand_ik_solve(solver, frame));
        EXPECT_EQ(log.count(line), 0u) << t.count();
    }
    now = Clock::time_point{} + std::chrono::seconds(10);
    ASSERT_TRUE(hand_ik_solve(solver, frame));
    EXPECT_EQ(log.count(line), 1u);
}

TEST(HandSolver, OvershootWithinToleranceIsNeitherWarnedNorRecorded) {
    const auto frame = coil_frame(true, hand_angles(0.8));
    auto probe = build(builtin_hand_urdf(true));
    const double a = hand_ik_solve(probe, frame)->angles.fingers[1].angles[2];

    auto solver = build(with_index_pip_upper(a - 1e-7));
    Clock::time_point now{};
    solver.set_clock([&] { return now; });
    kova_test::LogCapture log;
    auto r = hand_ik_solve(solver, frame);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->angles.fingers[1].angles[2], a);
    EXPECT_EQ(log.count("hand_ik: joint"), 0u);
    // Had the tiny overshoot been recorded, this real one a second later would be held back.
    now += std::chrono::seconds(1);
    ASSERT_TRUE(hand_ik_solve(solver, coil_frame(true, hand_angles(1.3))));
    EXPECT_EQ(log.count("hand_ik: joint 'index_finger_pip' (finger 1, dof 2) overshoot "), 1u);
}

FkSnapshot snapshot(std::uint32_t seq, std::array<double, 5> conf = {1.0, 0.8, 0.6, 0.4, 0.2}) {
    FkSnapshot s;
    s.seq = seq;
    s.timestamp_us = 1000ull * seq;
    s.confidences = conf;
    for (std::size_t j = 0; j < kHandJointCount; ++j) s.joint_poses[j].position = {float(j), 0, 0};
    for (std::size_t f = 0; f < kHandFingers; ++f) s.tip_poses[f].position = {0, float(f), 0};
    return s;
}

TEST(FkSnapshotShare, RegistryGivesOneSharePerKey) {
    auto a = fk_snapshot_share_for("sn-registry-a");
    EXPECT_EQ(fk_snapshot_latest(*a), nullptr);
    EXPECT_EQ(fk_snapshot_share_for("sn-registry-a"), a);
    EXPECT_NE(fk_snapshot_share_for("sn-registry-b"), a);
    std::vector<std::shared_ptr<FkSnapshotShare>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = fk_snapshot_share_for("sn-registry-c"); });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g, got[0]);
    a->publish(std::make_shared<FkSnapshot>(snapshot(3)));
    a->publish(std::make_shared<FkSnapshot>(snapshot(4)));
    EXPECT_EQ(fk_snapshot_share_for("sn-registry-a")->latest()->seq, 4u);
}

TEST(FkSnapshotFollower, SkipRulesAndLagLine) {
    kova_test::LogCapture log;
    FkSnapshotShare share;
    HandSkeletonFrames frames(true);
    EXPECT_FALSE(frames.next(share));
    EXPECT_EQ(log.count("hand_skeleton: FK snapshot not yet available, skipping frame"), 1u);
    share.publish(std::make_shared<FkSnapshot>(snapshot(100)));
    auto first = frames.next(share);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.seq, 100u);
    EXPECT_FALSE(frames.next(share));
    EXPECT_EQ(log.count("hand_skeleton: duplicate trigger for share seq=100, skipping"), 1u);
    share.publish(std::make_shared<FkSnapshot>(snapshot(104)));
    auto jumped = frames.next(share);
    ASSERT_TRUE(jumped);
    EXPECT_EQ(jumped->header.seq, 104u);
    EXPECT_EQ(log.count("hand_skeleton: share advanced 4 frames since last emit (seq 100 \u2192 104), consumer lag"), 1u);
    const auto lines = log.take();
    for (const auto& l : lines) {
        EXPECT_EQ(l.level, kova::client::LogLevel::Debug);
        EXPECT_EQ(l.target, "kova_sdk::devices::kova_glove::handlers::hand_skeleton");
    }
    // Consecutive, wrapping and backwards seqs.
    struct Step {
        std::uint32_t seq;
        bool lag;
    };
    FkSnapshotShare s2;
    FkSnapshotFollower follower("tip_poses");
    for (const Step& st : {Step{0xFFFFFFFEu, false}, Step{0xFFFFFFFFu, false}, Step{0u, false}, Step{1u, false}, Step{0u, true}}) {
        s2.publish(std::make_shared<FkSnapshot>(snapshot(st.seq)));
        auto got = follower.next(s2);
        ASSERT_TRUE(got) << st.seq;
        EXPECT_EQ(log.count("tip_poses: share advanced"), st.lag ? 1u : 0u) << st.seq;
        log.take();
    }
}

TEST(FkSnapshotFollower, FramesCarryConfidencesNamesAndStamps) {
    FkSnapshotShare share;
    share.publish(std::make_shared<FkSnapshot>(snapshot(100)));
    HandSkeletonFrames skeleton(false);
    const auto sk = skeleton.next(share);
    ASSERT_TRUE(sk);
    EXPECT_EQ(sk->header, (kova::core::schemas::FrameHeader{100, 100000, "l_wrist"}));
    ASSERT_EQ(sk->joints.size(), 21u);
    EXPECT_FLOAT_EQ(sk->joints[0].confidence, 0.6f);
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(sk->joints[j].confidence, 1.0f);
    for (int j = 5; j <= 8; ++j) EXPECT_EQ(sk->joints[j].confidence, 0.8f);
    for (int j = 17; j <= 20; ++j) EXPECT_EQ(sk->joints[j].confidence, 0.2f);
    for (std::size_t j = 0; j < 21; ++j) {
        EXPECT_EQ(sk->joints[j].name, kHandJointNames[j]);
        EXPECT_EQ(sk->joints[j].pose.position[0], float(j));
    }
    EXPECT_EQ(sk->joints[1].name, "thumb_cmc");
    EXPECT_EQ(sk->joints[20].name, "pinky_tip");

    TipPosesFrames tips(true);
    for (std::uint32_t expect = 1; expect <= 3; ++expect) {
        share.publish(std::make_shared<FkSnapshot>(snapshot(200 + 2 * expect)));
        auto t = tips.next(share);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->header, (kova::core::schemas::FrameHeader{expect, 1000ull * (200 + 2 * expect), "r_wrist"}));
        ASSERT_EQ(t->poses.size(), 5u);
        for (std::size_t f = 0; f < 5; ++f) {
            EXPECT_EQ(t->poses[f].pose.position[1], float(f));
            EXPECT_EQ(t->poses[f].confidence, float(std::array{1.0, 0.8, 0.6, 0.4, 0.2}[f]));
        }
        EXPECT_FALSE(tips.next(share));  // skipped triggers do not advance the stamp
    }
}

TEST(LatestJointAngles, ATaskRemovesOnlyTheEntryItStored) {
    auto& map = LatestJointAngles::instance();
    const std::string sn = "sn-latest-1";
    auto old_task = std::make_shared<kova::core::schemas::HandJointAngles>();
    old_task->header.seq = 1;
    auto new_task = std::make_shared<kova::core::schemas::HandJointAngles>();
    new_task->header.seq = 2;
    map.store(sn, old_task);
    EXPECT_EQ(map.get(sn), old_task);
    map.store(sn, new_task);  // after a reconnect a newer task stores its frames
    EXPECT_FALSE(map.remove_if_current(sn, old_task));
    EXPECT_EQ(map.get(sn), new_task);
    EXPECT_FALSE(map.remove_if_current(sn, nullptr));
    EXPECT_TRUE(map.remove_if_current(sn, new_task));
    EXPECT_EQ(map.get(sn), nullptr);
    EXPECT_FALSE(map.remove_if_current(sn, new_task));
    EXPECT_EQ(map.get("sn-latest-never"), nullptr);
}

TEST(OfflineHandStage, OneSolvePerDistinctFrame) {
    OfflineHandStage stage(build(builtin_hand_urdf(true)));
    const auto frame = coil_frame(true, hand_angles(), 10);
    auto key = offline_serialize_input(frame);
    ASSERT_TRUE(offline_update_joint_angles(stage, frame, key));
    ASSERT_TRUE(stage.memo);
    EXPECT_EQ(stage.memo->angles.header.seq, 10u);
    const auto first = *stage.memo;
    // The pipeline derives its outputs; the next two stages of the same frame find them.
    stage.cached_tip_poses.emplace();
    stage.cached_skeleton.emplace();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(offline_update_joint_angles(stage, frame, offline_serialize_input(frame)));
        EXPECT_TRUE(stage.cached_tip_poses && stage.cached_skeleton);
        EXPECT_EQ(stage.memo->angles, first.angles);
    }
    // Four poses: the solver's error; memo and caches stay.
    auto four = frame;
    four.poses.pop_back();
    four.header.seq = 11;
    auto e = offline_update_joint_angles(stage, four, offline_serialize_input(four));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "Internal error: hand_solver(Right): expected 5 EMF poses, got 4");
    EXPECT_EQ(stage.memo_key, key);
    EXPECT_TRUE(stage.cached_tip_poses && stage.cached_skeleton);
    ASSERT_TRUE(offline_update_joint_angles(stage, frame, key));
    EXPECT_TRUE(stage.cached_tip_poses && stage.cached_skeleton);
    // Same poses, new seq: a new key, solved again, caches emptied.
    auto next = frame;
    next.header.seq = 12;
    const auto next_key = offline_serialize_input(next);
    EXPECT_NE(next_key, key);
    ASSERT_TRUE(offline_update_joint_angles(stage, next, next_key));
    EXPECT_EQ(stage.memo->angles.header.seq, 12u);
    EXPECT_EQ(stage.memo_key, next_key);
    EXPECT_FALSE(stage.cached_tip_poses);
    EXPECT_FALSE(stage.cached_skeleton);
    // Timestamp and frame id are part of the key too.
    auto other = next;
    other.header.frame_id = "emf2";
    EXPECT_NE(offline_serialize_input(other), next_key);
    other = next;
    other.header.timestamp_us += 1;
    EXPECT_NE(offline_serialize_input(other), next_key);
}

}  // namespace
