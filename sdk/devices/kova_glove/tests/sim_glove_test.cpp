// The glove's computed streams as a user subscribes them: through the device object and the hub,
// against the simulated glove of each side (its EMF frames come from scripted joint angles).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <type_traits>

#include "kova/algorithms/emf_solver.hpp"
#include "hand_test_frames.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "kova/client/manager.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/device.hpp"
#include "log_capture.hpp"
#include "sim_device.hpp"
#include "test_backend.hpp"
#include "kova/testing/build.hpp"
#include "kova/testing/process_home.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;
using namespace core::schemas;

struct SimGlove {
    explicit SimGlove(const char* side) : sim({"--profile", "glove", "--side", side}) {
        test::private_home();
        device = std::make_unique<Device>(device_new(test::connect_sim(manager, sim, "glove")));
    }
    ~SimGlove() { unregister_device(device->sn); }
    kova::test::SimProcess sim;
    client::ClientManager manager;
    std::unique_ptr<Device> device;
};

// The next sample; the bound is only reached by a stream that stopped (a loaded machine holds
// samples back for seconds).
template <class T>
T next(Subscription<T>& s) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = s.try_recv();
        if (r) return *r;
        if (r.error().kind() != SdkError::Kind::NoData) throw std::runtime_error(r.error().to_string());
        std::this_thread::sleep_for(2ms);
    }
    throw std::runtime_error("no sample from " + s.topic());
}

double norm3(const std::array<float, 3>& v) { return std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]); }

TEST(SimGlove, HandChainFromRawFramesToSkeletonAndTipsBothSides) {
    for (const char* side : {"right", "left"}) {
        SimGlove g(side);
        const bool right = std::string_view(side) == "right";
        kova_test::LogCapture logs;
        auto poses = subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
        ASSERT_TRUE(poses) << poses.error();
        auto angles = subscribe_typed<HandJointAngles>(*g.device, "hand_joint_angles");
        ASSERT_TRUE(angles) << angles.error();
        auto skeleton = subscribe_typed<HandSkeleton>(*g.device, "hand_skeleton");
        ASSERT_TRUE(skeleton) << skeleton.error();
        auto tips = subscribe_typed<FingertipPoses>(*g.device, "tip_poses");
        ASSERT_TRUE(tips) << tips.error();

        for (int i = 0; i < 5; ++i) {
            auto p = next(*poses);
            // The first frames of a stream only decide the hemisphere: every channel is the default pose.
            if (p.header.seq + 1 < std::uint32_t(algorithms::EmfSolver::kHemisphereFrames)) {
                for (const auto& c : p.poses) EXPECT_EQ(c.confidence, 0.0f);
                --i;
                continue;
            }
            EXPECT_EQ(p.header.frame_id, right ? "r_hand_emf_tx" : "l_hand_emf_tx");
            ASSERT_EQ(p.poses.size(), 5u);
            for (const auto& c : p.poses) {
                EXPECT_GT(c.confidence, 0.99f);
                EXPECT_GT(norm3(c.pose.position), 0.02);  // fingertips are centimetres from the transmitter
                EXPECT_LT(norm3(c.pose.position), 0.3);
            }
        }
        double conf = 0;
        constexpr int kFrames = 60;
        for (int i = 0; i < kFrames; ++i) {
            auto a = next(*angles);
            EXPECT_EQ(a.header.frame_id, right ? "r_hand_emf_tx" : "l_hand_emf_tx");
            ASSERT_EQ(a.fingers.size(), 5u);
            for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(a.fingers[f].angles[4], 0.0);
            for (const auto& f : a.fingers) conf += f.confidence / (5 * kFrames);
        }
        EXPECT_GT(conf, 0.9) << side;

        auto sk = next(*skeleton);
        EXPECT_EQ(sk.header.frame_id, right ? "r_wrist" : "l_wrist");
        EXPECT_EQ(sk.joints.size(), 21u);
        auto tp = next(*tips);
        EXPECT_EQ(tp.header.frame_id, right ? "r_wrist" : "l_wrist");
        EXPECT_EQ(tp.poses.size(), 5u);
        EXPECT_EQ(logs.count("hand_side not available"), 0u);
    }
}

TEST(SimGlove, ImuFusionTfAndTfStatic) {
    SimGlove g("right");
    kova_test::LogCapture logs;
    std::vector<Subscription<ImuData>> imus;
    for (const char* s : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
        auto sub = subscribe_typed<ImuData>(*g.device, std::string("imu_data/") + s);
        ASSERT_TRUE(sub) << sub.error();
        imus.push_back(std::move(*sub));
    }
    auto tf = subscribe_typed<FrameTransforms>(*g.device, "tf");
    ASSERT_TRUE(tf) << tf.error();
    auto tf_static = subscribe_typed<FrameTransforms>(*g.device, "tf_static");
    ASSERT_TRUE(tf_static) << tf_static.error();

    for (auto& s : imus) {
        auto d = next(s);
        const double n = std::sqrt(d.orientation.x * d.orientation.x + d.orientation.y * d.orientation.y + d.orientation.z * d.orientation.z + d.orientation.w * d.orientation.w);
        EXPECT_NEAR(n, 1.0, 1e-9);
        EXPECT_EQ(d.orientation_covariance[0], 0.0);
    }
    auto t = next(*tf);
    ASSERT_EQ(t.transforms.size(), 1u);
    EXPECT_EQ(t.transforms[0].parent_frame_id, "waist");
    EXPECT_EQ(t.transforms[0].child_frame_id, "r_wrist");
    EXPECT_EQ(t.transforms[0].translation, (std::array<float, 3>{0.1f, -0.15f, 0.05f}));

    auto st = next(*tf_static);
    ASSERT_EQ(st.transforms.size(), 2u);
    EXPECT_EQ(st.transforms[0].child_frame_id, "r_hand_emf_tx");
    EXPECT_EQ(st.transforms[1].child_frame_id, "r_palm_imu_link");
    const auto want = *algorithms::wrist_to_emf_tx_from_urdf(algorithms::builtin_hand_urdf(true));
    EXPECT_EQ(st.transforms[0].translation, want.translation);
}

TEST(SimGlove, RateDividerThroughTheDevice) {
    SimGlove g("left");
    ASSERT_TRUE(set_typed<std::int64_t>(*g.device, "algorithms.emf_poses.rate_divider", 3));
    auto poses = subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
    ASSERT_TRUE(poses) << poses.error();
    auto a = next(*poses);
    auto b = next(*poses);
    EXPECT_EQ(b.header.seq - a.header.seq, 3u);
}

// One run of the scripted hand with the given bad input injected by the simulated glove: every
// computed stream by raw frame (EMF) or sample (IMU) number, from 0 up to the last ones asked for.
constexpr const char* kImuSites[] = {"palm", "thumb", "index", "middle", "ring", "pinky"};

struct GloveRun {
    std::map<std::uint32_t, EmfPoseArray> poses;
    std::map<std::uint32_t, HandSkeleton> skeleton;
    std::map<std::uint32_t, HandJointAngles> angles;
    std::map<std::uint32_t, FingertipPoses> tips;
    std::map<std::uint32_t, ImuData> imu[6];
    std::vector<FrameTransforms> tf;
};

GloveRun record_run(const char* side, const nlohmann::json& emf_glitches, const nlohmann::json& imu_glitches, std::uint32_t last,
                    std::uint32_t imu_last, std::array<float, 3> feedback_phase = {}) {
    SimGlove g(side);
    g.sim.command({{"cmd", "emf_glitch"}, {"glitches", emf_glitches}, {"feedback_phase", feedback_phase}});
    g.sim.command({{"cmd", "imu_glitch"}, {"glitches", imu_glitches}});
    auto sub = [&]<class T>(std::type_identity<T>, const std::string& topic) {
        auto s = subscribe_typed<T>(*g.device, topic);
        if (!s) throw std::runtime_error(topic + ": " + s.error().to_string());
        return std::move(*s);
    };
    auto poses = sub(std::type_identity<EmfPoseArray>{}, "emf_poses");
    auto skeleton = sub(std::type_identity<HandSkeleton>{}, "hand_skeleton");
    auto angles = sub(std::type_identity<HandJointAngles>{}, "hand_joint_angles");
    auto tips = sub(std::type_identity<FingertipPoses>{}, "tip_poses");
    std::vector<Subscription<ImuData>> imus;
    for (const char* site : kImuSites) imus.push_back(sub(std::type_identity<ImuData>{}, std::string("imu_data/") + site));
    auto tf = sub(std::type_identity<FrameTransforms>{}, "tf");
    GloveRun run;
    auto drain = [&](auto& s, auto&& into) {
        for (;;) {
            auto r = s.try_recv();
            if (!r) {
                if (r.error().kind() != SdkError::Kind::NoData) throw std::runtime_error(r.error().to_string());
                return;
            }
            into(*r);
        }
    };
    auto by_seq = [](auto& map) { return [&map](const auto& v) { map[v.header.seq] = v; }; };
    std::vector<FingertipPoses> tip_list;  // numbered by their own count: put to frames by their stamp below
    auto reached = [](const auto& map, std::uint32_t n) { return !map.empty() && map.rbegin()->first >= n; };
    // About two seconds of stream: under a sanitizer on two busy cores the IK falls far behind.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        drain(poses, by_seq(run.poses));
        drain(skeleton, by_seq(run.skeleton));
        drain(angles, by_seq(run.angles));
        drain(tips, [&](const FingertipPoses& t) { tip_list.push_back(t); });
        for (std::size_t i = 0; i < imus.size(); ++i) drain(imus[i], by_seq(run.imu[i]));
        drain(tf, [&](const FrameTransforms& t) { run.tf.push_back(t); });
        bool done = reached(run.poses, last) && reached(run.skeleton, last) && reached(run.angles, last) && !tip_list.empty();
        for (const auto& m : run.imu) done = done && reached(m, imu_last);
        if (done) {
            std::map<std::uint64_t, std::uint32_t> frame_at;
            for (const auto& [seq, p] : run.poses) frame_at[p.header.timestamp_us] = seq;
            for (const auto& t : tip_list)
                if (const auto f = frame_at.find(t.header.timestamp_us); f != frame_at.end()) run.tips[f->second] = t;
            return run;
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the streams did not reach the last frame");
        std::this_thread::sleep_for(2ms);
    }
}

double distance(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return norm3({a[0] - b[0], a[1] - b[1], a[2] - b[2]});
}

template <class... V>
bool finite(V... v) {
    return (std::isfinite(static_cast<double>(v)) && ...);
}
bool finite_pose(const Pose& p) {
    const auto& q = p.orientation;
    return finite(p.position[0], p.position[1], p.position[2], q.x, q.y, q.z, q.w);
}

// Every value of every message the run published is finite: (stream, seq) of the first that is not.
std::string first_non_finite(const GloveRun& run) {
    auto at = [](const char* what, std::uint32_t seq) { return std::string(what) + " " + std::to_string(seq); };
    for (const auto& [seq, m] : run.poses)
        for (const auto& p : m.poses)
            if (!finite_pose(p.pose) || !finite(p.confidence)) return at("emf_poses", seq);
    for (const auto& [seq, m] : run.skeleton)
        for (const auto& j : m.joints)
            if (!finite_pose(j.pose) || !finite(j.confidence)) return at("hand_skeleton", seq);
    for (const auto& [seq, m] : run.tips)
        for (const auto& p : m.poses)
            if (!finite_pose(p.pose) || !finite(p.confidence)) return at("tip_poses", seq);
    for (const auto& [seq, m] : run.angles)
        for (const auto& f : m.fingers)
            if (!std::all_of(f.angles.begin(), f.angles.end(), [](double v) { return std::isfinite(v); }) || !finite(f.confidence))
                return at("hand_joint_angles", seq);
    for (std::size_t i = 0; i < 6; ++i)
        for (const auto& [seq, d] : run.imu[i]) {
            const auto& q = d.orientation;
            const auto& w = d.angular_velocity;
            const auto& a = d.linear_acceleration;
            if (!finite(q.x, q.y, q.z, q.w, w.x, w.y, w.z, a.x, a.y, a.z)) return at(kImuSites[i], seq);
        }
    for (const auto& t : run.tf)
        for (const auto& ft : t.transforms)
            if (!finite(ft.translation[0], ft.translation[1], ft.translation[2], ft.rotation.x, ft.rotation.y, ft.rotation.z, ft.rotation.w))
                return at("tf", static_cast<std::uint32_t>(ft.timestamp_us));
    return {};
}

// The hand IK solves the newest frame and skips the rest when it falls behind (a loaded machine, a
// sanitizer build), and each solve starts from the last two solutions: its result for a frame
// depends on which frames it solved before, which differs from run to run (seen with an IK five
// times slower: 0.04 rad apart on any frame both solved, 0.007 on these). So the IK's outputs of a
// frame are compared only where both runs solved that frame and the same frames over the 100 ms
// (12 frames) before it (each run's published joint angles tell which).
bool solved_alike(const GloveRun& a, const GloveRun& b, std::uint32_t seq) {
    constexpr std::uint32_t kBefore = 12;
    if (seq < kBefore || !a.angles.count(seq) || !b.angles.count(seq)) return false;
    for (const GloveRun* r : {&a, &b})
        if (r->angles.begin()->first > seq - kBefore) return false;  // solved before it subscribed
    for (std::uint32_t m = seq - kBefore; m < seq; ++m)
        if (a.angles.count(m) != b.angles.count(m)) return false;
    return true;
}

// Whether the IK solved every frame from its first solve on. One that fell behind (a sanitizer
// build, a loaded machine) took another path to the frames both runs solved alike, and its angles
// there differ by more than the solver's own error (0.052 rad seen on a loaded machine).
bool kept_up(const GloveRun& r) {
    return !r.angles.empty() && r.angles.rbegin()->first - r.angles.begin()->first + 1 == r.angles.size();
}

double misalignment(const ImuData& a, const ImuData& b) {
    const auto &p = a.orientation, &q = b.orientation;
    return 1.0 - std::fabs(p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w);
}

// Bad input as a worn glove gives it, one row per kind, all in one stream: bad EMF frames (one coil,
// or all but one in the first packets), bad IMU samples and stamps. After each the hand, the finger
// poses and the orientations go on as in the same stream without it, and no output is ever
// non-finite. Rows marked `guard` recovered before the last mend as well.
TEST(SimGlove, BadFramesAndSamplesLeaveTheHandAsWithout) {
    struct Row {
        const char* what;
        bool emf;                       // an EMF frame, else an IMU sample
        std::uint32_t sample, count;    // first bad frame or sample, how many
        std::vector<std::size_t> where;  // EMF channels, or the IMU site
        const char* kind;
        std::int64_t offset_us;
        bool guard;
    };
    // The first mid-stream bad frame comes a second in: on a loaded machine the hand IK starts (at
    // rest) tens of frames into the stream, at a different frame in each run, and takes a few to settle.
    constexpr std::uint32_t kFirst = 120, kEvery = 10;
    const Row rows[] = {
        // A zero-filled or NaN start: only the ring coil good, then only the little finger's.
        {"only ring good at the start", true, 0, 2, {0, 1, 2, 4}, "zero", 0, false},
        {"only little finger good next", true, 2, 2, {0, 1, 2, 3}, "nan", 0, false},
        {"zero thumb", true, kFirst, 1, {0}, "zero", 0, true},
        {"NaN index", true, kFirst + kEvery, 1, {1}, "nan", 0, true},
        {"short at middle", true, kFirst + 2 * kEvery, 1, {2}, "short", 0, true},
        {"NaN ring", true, kFirst + 3 * kEvery, 1, {3}, "nan", 0, true},
        {"zero little", true, kFirst + 4 * kEvery, 1, {4}, "zero", 0, true},
        {"infinite thumb", true, kFirst + 5 * kEvery, 1, {0}, "inf", 0, true},
        {"overdriven index (x1e17)", true, kFirst + 6 * kEvery, 1, {1}, "huge", 0, false},
        {"one overdriven ring coupling (x1e17)", true, kFirst + 7 * kEvery, 1, {3}, "huge_one", 0, false},
        // Still measured, with another orientation: the hand follows it for a few frames.
        {"sign-flipped middle", true, kFirst + 8 * kEvery, 1, {2}, "flip", 0, true},
        // The palm turns about the vertical only: what it loses of its yaw, gravity never brings back.
        {"one palm stamp 1 s back", false, 50, 1, {0}, "stamp_one", -1'000'000, false},
        // A link that drops every palm packet for half a second: the rotation meanwhile is kept.
        {"palm samples lost for 0.5 s", false, 60, 50, {0}, "lost", 0, false},
        {"NaN ring gyroscope", false, 60, 1, {4}, "gyro_nan", 0, false},
        {"infinite little-finger gyroscope", false, 40, 1, {5}, "gyro_inf", 0, false},
        {"NaN first thumb acceleration", false, 0, 1, {1}, "accel_nan", 0, false},
        {"index clock 2 h forward", false, 50, 1, {2}, "stamp_step", 7'200'000'000, false},
        {"infinite middle acceleration", false, 40, 1, {3}, "accel_inf", 0, true},
        // Finite but beyond any rate the gyroscope can report: integrated, they turned the heading
        // for good (tf follows the palm).
        {"palm gyroscope 100 rad/s", false, 20, 1, {0}, "gyro_100", 0, false},
        {"thumb gyroscope 1000 rad/s", false, 30, 1, {1}, "gyro_1000", 0, false},
        {"index gyroscope 1e30 rad/s", false, 20, 1, {2}, "gyro_1e30", 0, false},
        {"middle gyroscope FLT_MAX rad/s", false, 20, 1, {3}, "gyro_fltmax", 0, false},
        {"first ring acceleration 1e30", false, 0, 1, {4}, "accel_1e30", 0, false},
        // Every sample, from the first: the filter reads neither field.
        {"NaN in the little finger's unread fields", false, 0, 1, {5}, "unread_nan", 0, false},
    };
    // After a frame the hand IK does not hold (a flipped one), positions agree again within 100 ms
    // (12 frames) and joint angles within 300 ms (36 frames).
    constexpr std::uint32_t kPoseSettle = 12, kAngleSettle = 36;
    constexpr std::uint32_t kLast = kFirst + 8 * kEvery + kAngleSettle + 20, kImuLast = 170;
    nlohmann::json emf = nlohmann::json::array(), imu = nlohmann::json::array();
    std::map<std::uint32_t, std::vector<std::size_t>> bad;  // EMF frame -> channels published as the default pose
    std::set<std::uint32_t> bad_frames, pose_settling, angle_settling;
    for (const Row& r : rows)
        for (std::uint32_t n = r.sample; n < r.sample + r.count; ++n) {
            if (!r.emf) {
                imu.push_back({{"site", kImuSites[r.where[0]]}, {"sample", n}, {"kind", r.kind}, {"offset_us", r.offset_us}});
                continue;
            }
            bad_frames.insert(n);
            if (std::string_view(r.kind) == "flip")
                for (std::uint32_t m = n; m < n + kAngleSettle; ++m) (m < n + kPoseSettle ? pose_settling : angle_settling).insert(m);
            for (std::size_t ch : r.where) {
                emf.push_back({{"sample", n}, {"channel", ch}, {"kind", r.kind}});
                if (std::string_view(r.kind) != "flip") bad[n].push_back(ch);
            }
        }
    // The first frame after the bad start where every channel has been solved often enough to be
    // published: from there on the poses are those of a clean start.
    constexpr std::uint32_t kCleanStart = 4 + algorithms::EmfSolver::kHemisphereFrames - 1;
    for (const char* side : {"right", "left"}) {
        SCOPED_TRACE(side);
        GloveRun clean, glitched;
        auto same_solves = [&](std::uint32_t seq) { return seq > kFirst && solved_alike(glitched, clean, seq); };
        auto comparable_skeletons = [&] {
            int n = 0;
            for (const auto& [seq, _] : glitched.skeleton) n += !bad_frames.count(seq) && clean.skeleton.count(seq) && same_solves(seq);
            return n;
        };
        // Two runs may share few such frames: longer runs then.
        for (std::uint32_t last = kLast;; last *= 2) {
            clean = record_run(side, nlohmann::json::array(), nlohmann::json::array(), last, kImuLast);
            glitched = record_run(side, emf, imu, last, kImuLast);
            if (comparable_skeletons() >= 5 || last >= 8 * kLast) break;
        }
        EXPECT_EQ(first_non_finite(glitched), "");
        double worst_pose = 0, worst_joint = 0, worst_held = 0, worst_tip = 0, worst_angle = 0;
        int compared_poses = 0, compared_skeletons = 0, compared_tips = 0, compared_angles = 0;
        // The poses of each frame, put to the last bad EMF input before it (the rows are in frame order).
        std::map<std::string, double> worst_after;
        auto after = [&](std::uint32_t seq) {
            std::string last;
            for (const Row& r : rows)
                if (r.emf && r.sample <= seq) last = r.what;
            return last;
        };
        for (const auto& [seq, p] : glitched.poses) {
            const auto it = clean.poses.find(seq);
            if (seq < kCleanStart || it == clean.poses.end()) continue;
            ASSERT_EQ(p.poses.size(), 5u);
            if (const auto b = bad.find(seq); b != bad.end()) {
                for (std::size_t ch : b->second) {
                    EXPECT_EQ(p.poses[ch].confidence, 0.0f) << seq;
                    EXPECT_EQ(norm3(p.poses[ch].pose.position), 0.0) << seq;
                }
                continue;
            }
            double worst = 0;
            for (std::size_t k = 0; k < 5; ++k) worst = std::max(worst, distance(p.poses[k].pose.position, it->second.poses[k].pose.position));
            worst_pose = std::max(worst_pose, worst);
            worst_after[after(seq)] = std::max(worst_after[after(seq)], worst);
            ++compared_poses;
        }
        for (const Row& r : rows)
            if (r.emf) std::printf("%s after %s: worst pose %.2e m\n", side, r.what, worst_after[r.what]);
        // The hand IK holds a finger that the bad frame did not measure where it was, so the
        // skeleton, fingertips and joint angles of every later frame are those of the clean stream.
        for (const auto& [seq, s] : glitched.skeleton) {
            const auto it = clean.skeleton.find(seq);
            if (it == clean.skeleton.end() || pose_settling.count(seq) || !same_solves(seq)) continue;
            ASSERT_EQ(s.joints.size(), it->second.joints.size());
            double worst = 0;
            for (std::size_t j = 0; j < s.joints.size(); ++j)
                worst = std::max(worst, distance(s.joints[j].pose.position, it->second.joints[j].pose.position));
            const bool held = bad_frames.count(seq);
            double& into = held ? worst_held : worst_joint;
            into = std::max(into, worst);
            compared_skeletons += !held;
        }
        for (const auto& [seq, t] : glitched.tips) {
            const auto it = clean.tips.find(seq);
            if (bad_frames.count(seq) || pose_settling.count(seq) || it == clean.tips.end() || !same_solves(seq)) continue;
            ++compared_tips;
            ASSERT_EQ(t.poses.size(), it->second.poses.size());
            for (std::size_t k = 0; k < t.poses.size(); ++k)
                worst_tip = std::max(worst_tip, distance(t.poses[k].pose.position, it->second.poses[k].pose.position));
        }
        for (const auto& [seq, a] : glitched.angles) {
            const auto it = clean.angles.find(seq);
            if (bad_frames.count(seq) || pose_settling.count(seq) || angle_settling.count(seq) || it == clean.angles.end() ||
                !same_solves(seq))
                continue;
            ++compared_angles;
            ASSERT_EQ(a.fingers.size(), it->second.fingers.size());
            for (std::size_t f = 0; f < a.fingers.size(); ++f)
                for (std::size_t j = 0; j < 5; ++j)
                    worst_angle = std::max(worst_angle, std::fabs(a.fingers[f].angles[j] - it->second.fingers[f].angles[j]));
        }
        EXPECT_GT(compared_poses, 50);
        // Few frames solved alike in both runs in slow builds (7 skeletons seen; about 90 in an
        // optimised build), and none at all in a sanitizer build on two busy cores: there the
        // comparison is made on such frames, if any.
        if (!kova::testing::kSanitized) {
            EXPECT_GT(compared_skeletons, 0);
            EXPECT_GT(compared_tips, 0);
            EXPECT_GT(compared_angles, 0);
        }
        EXPECT_LT(worst_pose, 0.01);
        EXPECT_LT(worst_joint, 0.01);
        EXPECT_LT(worst_held, 0.01);
        EXPECT_LT(worst_tip, 0.01);
        // The hand IK starts from its last solution and skips frames when behind: a slow build or a
        // loaded machine solves other frames than the clean run did, and lands a little apart.
        const bool both_kept_up = !kova::testing::kSanitized && kept_up(glitched) && kept_up(clean);
        EXPECT_LT(worst_angle, both_kept_up ? 0.05 : 0.3);
        std::printf("%s: %d pose frames, worst %.2e m; %d skeletons, worst joint %.2e m (%.2e m in the bad frames); %d tips, "
                    "worst %.2e m; %d joint angle frames, worst %.2e rad (IK kept up: %d)\n",
                    side, compared_poses, worst_pose, compared_skeletons, worst_joint, worst_held, compared_tips, worst_tip,
                    compared_angles, worst_angle, both_kept_up);

        // IMU orientations: a bad sample gives the last orientation again (nothing before the first
        // good one); 100 ms after it, 1 s after a stamp gap, the orientation is the clean stream's.
        for (const Row& r : rows) {
            if (r.emf) continue;
            SCOPED_TRACE(r.what);
            const std::size_t site = r.where[0];
            const auto& got = glitched.imu[site];
            const auto& want = clean.imu[site];
            const bool stamp = std::string_view(r.kind).starts_with("stamp");
            const bool unread = std::string_view(r.kind) == "unread_nan";
            if (unread) {
                // Nothing held: the samples are fused as in the clean stream (none were before),
                // give or take the few a slow build's subscription misses in either run. Counted up
                // to the last sample both runs got: each run lasts until its slowest stream got far
                // enough, so the slower run holds more samples.
                ASSERT_FALSE(got.empty() || want.empty());
                const std::uint32_t end = std::min(got.rbegin()->first, want.rbegin()->first);
                auto upto_end = [end](const auto& m) { return static_cast<std::size_t>(std::distance(m.begin(), m.upper_bound(end))); };
                EXPECT_GE(upto_end(got) + upto_end(want) / 10, upto_end(want)) << "up to sample " << end;
            } else if (r.sample == 0 && !stamp) {
                EXPECT_EQ(want.count(0), 1u) << "the stream's first sample was not the filter's first";
                EXPECT_EQ(got.count(0), 0u) << "published before a good sample";
            }
            const std::uint32_t settled = unread ? r.sample : r.sample + r.count + (stamp ? 100 : 10);
            double worst = 0;
            int compared = 0;
            for (const auto& [seq, d] : got) {
                const auto it = want.find(seq);
                if (it == want.end() || (seq >= r.sample && seq < settled)) continue;
                worst = std::max(worst, misalignment(d, it->second));
                ++compared;
            }
            EXPECT_GT(compared, 40);
            EXPECT_LT(worst, 1e-3) << compared << " samples";
            std::printf("%s %s: %d samples, worst 1-|q.q| %.2e\n", side, r.what, compared, worst);
        }
    }
}

// A stream whose start is bad in one value or in a few frames, a coil that is wrong on every
// frame, or that lacks a coil for a while or for good. Bad first frames used to solve a coil to its
// mirror image, which the side choice then kept for the whole session (all five fingers mirrored,
// as they followed the thumb); a dead thumb coil hid the four good ones. Each row is its own stream,
// against the clean stream of the same side: 100 ms after the bad input the poses are within 1 cm
// (a side decided from bad frames is corrected by then), 300 ms after it the joint angles within
// 0.05 rad; channels that no bad input touched match throughout; nothing published is non-finite.
TEST(SimGlove, ABadStartOrADeadCoilLeavesTheOtherFingersAsWithout) {
    struct Row {
        const char* what;
        nlohmann::json glitches;           // [{sample, channel, kind}]
        std::vector<std::size_t> dead;     // channels that read zero ...
        std::uint32_t dead_until;          // ... before this frame (0: none; kForGood: the whole run)
        std::array<float, 3> feedback_phase;
    };
    // The runs ask for 150 frames, or twice as many while the joint angles find too few frames to
    // compare, up to kCovered frames: what a bad input lasting the whole run covers.
    constexpr std::uint32_t kForGood = 1u << 30, kLast = 150, kCovered = 8 * kLast;
    auto one = [](std::uint32_t sample, std::size_t channel, const char* kind) {
        return nlohmann::json{{"sample", sample}, {"channel", channel}, {"kind", kind}};
    };
    // n bad frames in a row from the first, each of kinds[i % kinds.size()] (on the channel, or the
    // feedback of transmitter coil `channel`).
    auto run_of = [&](std::uint32_t n, std::size_t channel, std::vector<const char*> kinds) {
        nlohmann::json g = nlohmann::json::array();
        for (std::uint32_t i = 0; i < n; ++i) g.push_back(one(i, channel, kinds[i % kinds.size()]));
        return g;
    };
    auto each_coil = [&](const char* kind) {
        nlohmann::json g = nlohmann::json::array();
        for (std::size_t ch = 0; ch < 5; ++ch) g.push_back(one(0, ch, kind));
        return g;
    };
    const Row rows[] = {
        {"first thumb amplitude zero", {one(0, 0, "zero_one")}, {}, 0, {}},
        {"first thumb phase off by pi", {one(0, 0, "phase_pi")}, {}, 0, {}},
        {"first frame: one amplitude zero on each coil", each_coil("zero_one"), {}, 0, {}},
        {"first frame: one phase off by pi on each coil", each_coil("phase_pi"), {}, 0, {}},
        {"first transmitter feedback phase off by pi", {one(0, 1, "feedback_phase_pi")}, {}, 0, {}},
        {"first frame cut short, transmitter phases not zero", {one(0, 2, "short")}, {}, 0, {0.9f, -1.3f, 2.2f}},
        {"dead thumb coil", nlohmann::json::array(), {0}, kForGood, {}},
        {"thumb coil dead for 100 frames", nlohmann::json::array(), {0}, 100, {}},
        {"index coil alive at frame 30 with a bad first frame", {one(30, 1, "phase_pi")}, {1}, 30, {}},
        {"3 first thumb frames with a phase off by pi", run_of(3, 0, {"phase_pi"}), {}, 0, {}},
        {"5 first thumb frames with an amplitude zero", run_of(5, 0, {"zero_one"}), {}, 0, {}},
        {"3 first thumb frames, each bad in another way", run_of(3, 0, {"phase_pi", "zero_one", "feedback_phase_pi"}), {}, 0, {}},
        // Decides index, middle and ring mirrored: corrected 11 frames after.
        {"3 first transmitter feedback phases off by pi", run_of(3, 1, {"feedback_phase_pi"}), {}, 0, {}},
        {"thumb phase off by pi on every frame", run_of(kCovered, 0, {"phase_pi"}), {}, 0, {}},
    };
    constexpr std::uint32_t kPoseSettle = 12, kAngleSettle = 36;
    for (const char* side : {"right", "left"}) {
        SCOPED_TRACE(side);
        std::uint32_t clean_last = kLast;
        GloveRun clean = record_run(side, nlohmann::json::array(), nlohmann::json::array(), clean_last, 10);
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            nlohmann::json emf = r.glitches;
            const std::uint32_t dead_end = std::min(r.dead_until, kCovered);
            for (std::size_t ch : r.dead)
                for (std::uint32_t n = 0; n < dead_end; ++n) emf.push_back(one(n, ch, "zero"));
            // The bad input ends with the last glitch frame or the coil coming alive.
            std::uint32_t end = r.dead_until == kForGood ? 0 : r.dead_until;
            for (const auto& g : r.glitches) end = std::max(end, g["sample"].get<std::uint32_t>() + 1);
            auto bad = [&](std::size_t ch) { return std::find(r.dead.begin(), r.dead.end(), ch) != r.dead.end(); };
            // A glitch touches its channel; a feedback glitch or a cut frame every channel.
            auto never_bad = [&](std::size_t ch) {
                if (bad(ch)) return false;
                for (const auto& g : r.glitches) {
                    const auto kind = g["kind"].get<std::string>();
                    if (g["channel"].get<std::size_t>() == ch || kind == "feedback_phase_pi" || kind == "short") return false;
                }
                return true;
            };
            // Several bad frames of a coil are published as their solves (nothing tells them from a
            // moving finger), and their side may be decided from them until corrected. The hand IK
            // starts each solve from its last solutions, and the thumb's five joints leave it room:
            // after such targets it comes back to the clean run's angles over a second or more
            // (0.19 rad 300 ms after, 0.12 rad 1.1 s after), not within 300 ms.
            std::set<std::uint32_t> bad_frames;
            for (const auto& g : r.glitches) bad_frames.insert(g["sample"].get<std::uint32_t>());
            auto followed_bad_poses = [&](std::size_t f) { return !never_bad(f) && bad_frames.size() > 1; };
            // A run records what its streams delivered by the time the slowest reached the last
            // frame asked for: on a slow machine the others are well past it. Frames past the
            // input of a row that lasts the whole run are left out: the input never covered them.
            const bool whole_run = r.dead_until == kForGood || end >= kCovered;
            auto covered_only = [&](GloveRun& g) {
                if (!whole_run) return;
                auto cut = [&](auto& by_frame) { by_frame.erase(by_frame.lower_bound(kCovered), by_frame.end()); };
                cut(g.poses);
                cut(g.skeleton);
                cut(g.angles);
                cut(g.tips);
            };
            std::uint32_t angles_from = end + kAngleSettle;
            for (std::size_t f = 0; f < 5; ++f)
                if (never_bad(f)) angles_from = kAngleSettle;
            // The joint angles are compared where both runs solved alike (see solved_alike): longer
            // runs when they share few such frames. Not in a sanitizer build, whose IK falls so far
            // behind that two runs seldom solve alike at any length (runs of 1,200 frames shared 0
            // to 3 such frames on two busy cores, and the rows then took some 40 minutes): there
            // the angles are compared on the frames the first run shares.
            const std::uint32_t longest = kova::testing::kSanitized ? kLast : kCovered;
            GloveRun run;
            for (std::uint32_t last = kLast;; last *= 2) {
                if (clean_last < last) clean = record_run(side, nlohmann::json::array(), nlohmann::json::array(), clean_last = last, 10);
                run = record_run(side, emf, nlohmann::json::array(), last, 10, r.feedback_phase);
                covered_only(run);
                int alike = 0;
                for (const auto& [seq, _] : run.angles) alike += seq >= angles_from && solved_alike(run, clean, seq);
                if (alike >= 5 || last >= longest) break;
            }
            EXPECT_EQ(first_non_finite(run), "");
            double worst_pose = 0, worst_angle = 0, worst_followed = 0;
            int compared_poses = 0, compared_angles = 0;
            for (const auto& [seq, p] : run.poses) {
                const auto it = clean.poses.find(seq);
                if (it == clean.poses.end() || p.poses.size() != 5) continue;
                for (std::size_t k = 0; k < 5; ++k) {
                    if (bad(k) && seq < r.dead_until) {
                        EXPECT_EQ(p.poses[k].confidence, 0.0f) << seq;
                        continue;
                    }
                    // A clean start publishes a channel from its third frame on.
                    if (seq < (never_bad(k) ? algorithms::EmfSolver::kHemisphereFrames - 1 : end + kPoseSettle)) continue;
                    worst_pose = std::max(worst_pose, distance(p.poses[k].pose.position, it->second.poses[k].pose.position));
                    ++compared_poses;
                }
            }
            for (const auto& [seq, a] : run.angles) {
                const auto it = clean.angles.find(seq);
                if (it == clean.angles.end() || a.fingers.size() != 5) continue;
                for (std::size_t f = 0; f < 5; ++f) {
                    if (bad(f) && seq < r.dead_until) {
                        // Nothing measured: the held finger earns nothing.
                        EXPECT_LT(a.fingers[f].confidence, 0.05) << seq;
                        continue;
                    }
                    if (seq < (never_bad(f) ? kAngleSettle : end + kAngleSettle) || !solved_alike(run, clean, seq)) continue;
                    double& worst = followed_bad_poses(f) ? worst_followed : worst_angle;
                    for (std::size_t j = 0; j < 5; ++j)
                        worst = std::max(worst, std::fabs(a.fingers[f].angles[j] - it->second.fingers[f].angles[j]));
                    ++compared_angles;
                }
            }
            EXPECT_GT(compared_poses, 200);
            if (!kova::testing::kSanitized) EXPECT_GT(compared_angles, 0);
            EXPECT_LT(worst_pose, 0.01);
            const bool both_kept_up = !kova::testing::kSanitized && kept_up(run) && kept_up(clean);
            // Which frames the IK skipped under load moves its warm start: 0.052 rad was seen on a
            // busy machine with both runs keeping up; a mirrored or misread finger is 1.1 rad off.
            EXPECT_LT(worst_angle, both_kept_up ? 0.1 : 0.3);
            // Mirrored, a finger's angles were 1.1 to 1.4 rad off; here 0.19 (a slower IK takes longer).
            EXPECT_LT(worst_followed, both_kept_up ? 0.4 : 0.6);
            std::printf("%s %s: %d channel poses, worst %.2e m; %d finger angle sets, worst %.2e rad (%.2e where bad poses were published; "
                        "IK kept up: %d)\n",
                        side, r.what, compared_poses, worst_pose, compared_angles, worst_angle, worst_followed, both_kept_up);
        }
    }
}

// Streams of the simulated glove that start in a tight fist (knuckles 95 and 100 degrees, middle
// joints 100 and 110, end joints 55 and 45), through the hub, on either glove, for the built-in
// hand and for a calibrated wearer's hand with its model set: no channel is published with a
// confidence above 0 more than 10 mm from its coil, and the four fingers are published; so again
// after a re-subscription inside the other fist, and in a hand whose thumb is fully opposed, where
// the thumb is published too. In such a fist the ring fingertip lies slightly behind its rest
// direction: it was published mirrored, 104 to 120 mm off, for as long as the fist was held; the
// opposed thumb was not published at all.
TEST(SimGlove, AStreamThatStartsInAFistIsNotMirrored) {
    constexpr double kDeg = std::numbers::pi / 180;
    auto fist = [&](std::array<double, 5> thumb, std::array<double, 4> finger) {
        std::array<double, 21> a{};
        for (std::size_t j = 0; j < 5; ++j) a[j] = thumb[j] * kDeg;
        for (int k = 0; k < 4; ++k)
            for (std::size_t j = 0; j < 4; ++j) a[5 + 4 * k + j] = finger[j] * kDeg;
        return a;
    };
    const std::array<std::array<double, 21>, 3> fists = {fist({10, 30, -10, 50, 40}, {95, 0, 100, 55}),
                                                         fist({0, 45, -25, 70, 60}, {100, 0, 110, 45}),
                                                         fist({52, 40, 29, 17, 11}, {11, 0, 11, 6})};
    for (const char* side : {"right", "left"})
        for (bool worn : {false, true}) {
            SCOPED_TRACE(::testing::Message() << side << (worn ? ", calibrated hand and model" : ", built-in hand"));
            const bool right = std::string_view(side) == "right";
            SimGlove g(side);
            const std::string urdf = worn ? kova_test::worn_hand_urdf(right) : std::string(algorithms::builtin_hand_urdf(right));
            if (worn) {
                const auto path = kova::testing::process_home() / (std::string("worn_") + side + ".urdf");
                std::ofstream(path) << urdf;
                ASSERT_TRUE(param_store_set(*g.device->param_store, "calibration.hand_model_path", ParamValue(path.string())));
            }
            const auto model = kova_test::coil_model(urdf);
            auto store = hub_param_store(g.device->sn);
            ASSERT_TRUE(store);
            const auto baseline = store.use_count();
            for (const auto& angles : fists) {
                g.sim.command({{"cmd", "hold_pose"}, {"angles", angles}, {"hand", worn ? "worn" : "builtin"}});
                const auto truth = kova_test::coil_frame(model, kova_test::on_side(right, angles), {});
                {
                    auto poses = subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
                    ASSERT_TRUE(poses) << poses.error();
                    int fingers_published = 0, thumb_published = 0;
                    for (int n = 0; n < 40; ++n) {
                        const auto p = next(*poses);
                        ASSERT_EQ(p.poses.size(), 5u);
                        for (std::size_t k = 0; k < 5; ++k) {
                            if (!(p.poses[k].confidence > 0.0f)) continue;
                            fingers_published += k > 0;
                            thumb_published += k == 0;
                            EXPECT_LT(distance(p.poses[k].pose.position, truth.poses[k].pose.position), 0.01)
                                << "frame " << p.header.seq << " channel " << k;
                        }
                    }
                    EXPECT_GT(fingers_published, 4 * 30);
                    if (&angles == &fists[2]) EXPECT_GT(thumb_published, 30);
                }
                // The next subscription starts a new solver once this one's task has ended.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (store.use_count() > baseline && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
                ASSERT_EQ(store.use_count(), baseline);
            }
        }
}

// A recording holds emf_raw_data: when the last emf_poses subscriber leaves, its task still ends
// (seen by the parameter-store reference it held coming back).
TEST(SimGlove, EmfPosesTaskEndsWhileTheRawStreamStaysSubscribed) {
    SimGlove g("right");
    auto raw = subscribe_typed<EmfRawData>(*g.device, "emf_raw_data");
    ASSERT_TRUE(raw) << raw.error();
    auto store = hub_param_store(g.device->sn);
    ASSERT_TRUE(store);
    const auto baseline = store.use_count();
    {
        auto poses = subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
        ASSERT_TRUE(poses) << poses.error();
        (void)next(*poses);
        EXPECT_GT(store.use_count(), baseline);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (store.use_count() > baseline && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(store.use_count(), baseline);
    (void)next(*raw);  // the raw stream goes on
}

}  // namespace
}  // namespace kova::sdk
