// The glove's computed streams as a user subscribes them: through the device object and the hub,
// against the simulated glove of each side (its EMF frames come from scripted joint angles).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include "kova/algorithms/hand_models.hpp"
#include "kova/client/manager.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/device.hpp"
#include "log_capture.hpp"
#include "sim_device.hpp"
#include "test_backend.hpp"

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

// The next sample within a few seconds.
template <class T>
T next(Subscription<T>& s) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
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

// The scripted hand's emf_poses and hand_skeleton by raw frame number, from frame 0 up to `last`,
// with the given bad frames injected by the simulated glove.
struct GloveRun {
    std::map<std::uint32_t, EmfPoseArray> poses;
    std::map<std::uint32_t, HandSkeleton> skeleton;
};

GloveRun record_run(const char* side, const nlohmann::json& glitches, std::uint32_t last) {
    SimGlove g(side);
    g.sim.command({{"cmd", "emf_glitch"}, {"glitches", glitches}});
    auto poses = subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
    auto skeleton = subscribe_typed<HandSkeleton>(*g.device, "hand_skeleton");
    if (!poses) throw std::runtime_error("emf_poses: " + poses.error().to_string());
    if (!skeleton) throw std::runtime_error("hand_skeleton: " + skeleton.error().to_string());
    GloveRun run;
    auto drain = [&](auto& sub, auto& into) {
        for (;;) {
            auto r = sub.try_recv();
            if (!r) {
                if (r.error().kind() != SdkError::Kind::NoData) throw std::runtime_error(r.error().to_string());
                return;
            }
            into[r->header.seq] = *r;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (run.poses.empty() || run.poses.rbegin()->first < last || run.skeleton.empty() || run.skeleton.rbegin()->first < last) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the streams did not reach the last frame");
        drain(*poses, run.poses);
        drain(*skeleton, run.skeleton);
        std::this_thread::sleep_for(2ms);
    }
    return run;
}

double distance(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return norm3({a[0] - b[0], a[1] - b[1], a[2] - b[2]});
}

// A worn glove has single bad frames on one coil (a coil cable moving, a zero-filled packet).
// After each, the finger poses and the skeleton go on as in the same stream without it.
TEST(SimGlove, OneBadEmfFramePerChannelLeavesTheHandAsWithout) {
    // The first bad frame comes a second in: on a loaded machine the hand IK starts (at rest) tens
    // of frames into the stream, at a different frame in each run, and takes a few to settle.
    constexpr std::uint32_t kFirst = 120, kEvery = 15, kLast = kFirst + 5 * kEvery + 30;
    const char* kinds[] = {"zero", "nan", "short", "nan", "zero"};
    nlohmann::json glitches = nlohmann::json::array();
    std::map<std::uint32_t, std::size_t> bad;  // frame -> channel
    for (std::size_t ch = 0; ch < 5; ++ch) {
        const std::uint32_t at = kFirst + kEvery * static_cast<std::uint32_t>(ch);
        glitches.push_back({{"sample", at}, {"channel", ch}, {"kind", kinds[ch]}});
        bad[at] = ch;
    }
    for (const char* side : {"right", "left"}) {
        SCOPED_TRACE(side);
        // The hand IK solves the newest frame and skips the rest when it falls behind (sanitizer
        // builds on a loaded machine), so two runs may share few solved frames: longer runs then.
        auto shared_skeletons = [&](const GloveRun& a, const GloveRun& b) {
            int n = 0;
            for (const auto& [seq, _] : a.skeleton) n += seq > kFirst && !bad.count(seq) && b.skeleton.count(seq);
            return n;
        };
        GloveRun clean, glitched;
        for (std::uint32_t last = kLast;; last *= 2) {
            clean = record_run(side, nlohmann::json::array(), last);
            glitched = record_run(side, glitches, last);
            if (shared_skeletons(glitched, clean) >= 5 || last >= 8 * kLast) break;
        }
        double worst_pose = 0, worst_joint = 0, worst_held = 0;
        int compared_poses = 0, compared_skeletons = 0;
        for (const auto& [seq, p] : glitched.poses) {
            const auto it = clean.poses.find(seq);
            if (seq < kFirst || it == clean.poses.end()) continue;
            ASSERT_EQ(p.poses.size(), 5u);
            if (const auto b = bad.find(seq); b != bad.end()) {
                EXPECT_EQ(p.poses[b->second].confidence, 0.0f) << seq;
                EXPECT_EQ(norm3(p.poses[b->second].pose.position), 0.0) << seq;
                continue;
            }
            for (std::size_t k = 0; k < 5; ++k)
                worst_pose = std::max(worst_pose, distance(p.poses[k].pose.position, it->second.poses[k].pose.position));
            ++compared_poses;
        }
        // The hand IK holds a finger that the bad frame did not measure where it was, so the
        // skeleton of every later frame is that of the clean stream.
        for (const auto& [seq, s] : glitched.skeleton) {
            const auto it = clean.skeleton.find(seq);
            if (seq <= kFirst || it == clean.skeleton.end()) continue;
            ASSERT_EQ(s.joints.size(), it->second.joints.size());
            double worst = 0;
            for (std::size_t j = 0; j < s.joints.size(); ++j)
                worst = std::max(worst, distance(s.joints[j].pose.position, it->second.joints[j].pose.position));
            const bool held = bad.count(seq);
            double& into = held ? worst_held : worst_joint;
            into = std::max(into, worst);
            compared_skeletons += !held;
        }
        EXPECT_GT(compared_poses, 50);
        // Few skeletons of the same frame in both runs in slow builds (7 seen; about 90 in an
        // optimised build), but never none.
        EXPECT_GT(compared_skeletons, 0);
        EXPECT_LT(worst_pose, 0.01);
        EXPECT_LT(worst_joint, 0.01);
        EXPECT_LT(worst_held, 0.01);
        std::printf("%s: %d pose frames, worst %.2e m; %d skeletons, worst joint %.2e m (%.2e m in the bad frames)\n",
                    side, compared_poses, worst_pose, compared_skeletons, worst_joint, worst_held);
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
