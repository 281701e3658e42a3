// The glove's handler tasks as the hub starts them: their outputs, their texts and when they end.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "emf_test_model.hpp"
#include "glove_rig.hpp"
#include "hand_test_frames.hpp"
#include "kova/algorithms/fk_snapshot_share.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "log_capture.hpp"

namespace {

using namespace kova::core::schemas;
using kova_test::HandlerRig;
using kova_test::LogCapture;
using kova_test::side_params;
using kova::sdk::DepParams;
namespace glove = kova::sdk::glove;
namespace sdk = kova::sdk;

// ---- emf_poses ----

DepParams emf_deps(std::string_view side) {
    // Dependencies for emf_poses: the side plus the encoded calibration of five default channels.
    // Tests of the factory's errors build theirs without this helper.
    auto deps = side_params(side);
    std::vector<kova_test::ChannelCalib> chans(5);
    deps["emf_calib_data"] = kova::core::postcard_to_vec(kova_test::calibration(chans));
    return deps;
}

// The coils of the side's built-in hand, relaxed.
EmfRawData raw_frame(std::uint32_t seq, bool right) {
    // Works backwards from a known hand: joint angles give coil poses, the poses give dipole
    // couplings, and those give the raw data the solver has to turn back into poses.
    std::vector<kova_test::ChannelCalib> chans(5);
    std::array<double, 21> relaxed = {0.0, 0.1, -0.1, 0.2, 0.15};
    // Fills slots 5 to 20 in four groups of four, starting at 5, 9, 13 and 17, each with 0.5, 0.0,
    // 0.7, 0.4. The first five slots keep the values above.
    for (int k = 0; k < 4; ++k) std::copy_n(std::array{0.5, 0.0, 0.7, 0.4}.begin(), 4, relaxed.begin() + 5 + 4 * k);
    std::vector<Eigen::Matrix3d> couplings;
    for (const auto& p : kova_test::published_poses(kova_test::coil_frame(right, kova_test::on_side(right, relaxed), {})))
        couplings.push_back(kova_test::dipole_coupling(p, right));
    EmfRawData f;
    // The time is 1000 times the sequence number, so an output's header shows which input it came
    // from.
    f.header = {seq, 1000u * seq, "emf"};
    f.data = kova_test::frame(couplings, chans, {});
    return f;
}

TEST(EmfPosesHandler, DividerThreePublishesEveryThirdFrameWithTheInputHeader) {
    HandlerRig rig;
    // Set before start(), so the task counts by three from its first frame.
    ASSERT_TRUE(sdk::param_store_set(*rig.store, "algorithms.emf_poses.rate_divider", 3));
    ASSERT_TRUE(rig.start(glove::new_emf_poses_handler, emf_deps("right")));
    // Nine frames are queued before any output is read; with divider 3 the frames 3, 6 and 9 come
    // out.
    for (std::uint32_t s = 1; s <= 9; ++s) rig.send(raw_frame(s, true));
    for (std::uint32_t want : {3u, 6u, 9u}) {
        auto out = rig.next<EmfPoseArray>();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->header.seq, want);
        EXPECT_EQ(out->header.timestamp_us, 1000u * want);
        EXPECT_EQ(out->header.frame_id, "r_hand_emf_tx");
        ASSERT_EQ(out->poses.size(), 5u);
        EXPECT_GT(out->poses[0].confidence, 0.99f);
    }
    // Nothing beyond the three expected outputs may follow.
    EXPECT_FALSE(rig.next<EmfPoseArray>(std::chrono::milliseconds(100)));
}

// A fraction is cut off, so 2.9 reads as 2, and a huge value is capped at the largest signed
// 64-bit integer. Zero, negative numbers, NaN, text and booleans read as 1, so the divider is
// never 0.
TEST(EmfPosesHandler, RateDividerReadings) {
    struct Case {
        std::optional<sdk::ParamValue> value;
        std::uint64_t want;
    } cases[] = {
        {std::nullopt, 1}, {sdk::ParamValue(3), 3}, {sdk::ParamValue(2.9), 2}, {sdk::ParamValue("4"), 1},
        {sdk::ParamValue(0), 1}, {sdk::ParamValue(-5), 1}, {sdk::ParamValue(std::nan("")), 1}, {sdk::ParamValue(1e300), 9223372036854775807ull},
        {sdk::ParamValue(true), 1},
    };
    for (const auto& c : cases) {
        auto store = sdk::param_store_new("SN", sdk::kDeviceTypeGlove, std::string(), {});
        if (c.value) ASSERT_TRUE(sdk::param_store_set(*store, "algorithms.emf_poses.rate_divider", *c.value));
        EXPECT_EQ(glove::param_rate_divider(*store), c.want);
    }
}

TEST(EmfPosesHandler, DividerChangeIsLoggedAndAppliedAtTheTenthSample) {
    LogCapture logs;
    HandlerRig rig;
    ASSERT_TRUE(rig.start(glove::new_emf_poses_handler, emf_deps("left")));
    rig.send(raw_frame(1, false));
    // Waiting for the first output makes sure that sample 1 was handled with divider 1 before the
    // parameter changes.
    ASSERT_TRUE(rig.next<EmfPoseArray>());
    ASSERT_TRUE(sdk::param_store_set(*rig.store, "algorithms.emf_poses.rate_divider", 5));
    // Samples 2..9 still publish with divider 1; the 10th reads 5 and frame 10 is a multiple of 5.
    for (std::uint32_t s = 2; s <= 15; ++s) rig.send(raw_frame(s, false));
    std::vector<std::uint32_t> seqs;
    while (auto out = rig.next<EmfPoseArray>(std::chrono::milliseconds(300))) seqs.push_back(out->header.seq);
    // Frames 11 to 14 are held back by the new divider, and 15 is the next multiple of 5.
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 15}));
    // The change is logged when it is read, once, and not again for the samples after it.
    EXPECT_EQ(logs.count("emf_poses rate divider: 1 -> 5"), 1u);
}

TEST(EmfPosesHandler, FrameNameAndWarningsByHandSide) {
    struct Case {
        std::string_view side;
        std::string_view frame;
        std::string_view warning;
    } cases[] = {
        {"right", "r_hand_emf_tx", ""},
        {"left", "l_hand_emf_tx", ""},
        {"Right", "hand_emf_tx", "Unknown hand_side value \"Right\", defaulting to Left / \"hand_emf_tx\""},
        {"", "hand_emf_tx", "hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\""},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        HandlerRig rig;
        ASSERT_TRUE(rig.start(glove::new_emf_poses_handler, emf_deps(c.side)));
        // Only the exact text "right" makes a right hand. "Right" and a missing side are solved as
        // left, so the frame is built for the left hand there.
        rig.send(raw_frame(1, c.side == "right"));
        auto out = rig.next<EmfPoseArray>();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->header.frame_id, c.frame) << c.side;
        auto lines = logs.take();
        std::size_t warns = 0;
        // Lines at other levels may appear as well, so the check covers warnings alone, with their
        // text and target.
        for (const auto& l : lines)
            if (l.level == kova::client::LogLevel::Warn) {
                ++warns;
                EXPECT_EQ(l.text, c.warning);
                EXPECT_EQ(l.target, "kova_sdk::devices::kova_glove::handlers::emf_poses");
            }
        EXPECT_EQ(warns, c.warning.empty() ? 0u : 1u) << c.side;
    }
}

TEST(EmfPosesHandler, FactoryErrorsLeaveNoTask) {
    HandlerRig rig;
    // These dependencies hold the side but no calibration, so the factory fails before a task
    // exists.
    auto r = rig.start(glove::new_emf_poses_handler, side_params("right"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Internal error: Missing emf_calib_data in dep_params");
    // The failed factory has let go of the input receiver it was given.
    EXPECT_EQ(rig.input.receiver_count(), 0u);

    HandlerRig bad;
    auto deps = side_params("right");
    // A single byte is too short for a calibration, so decoding fails.
    deps["emf_calib_data"] = {0x05};
    auto r2 = bad.start(glove::new_emf_poses_handler, deps);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().to_string().starts_with("Internal error: Failed to deserialize EmfCalibrationData: ")) << r2.error().to_string();
}

TEST(EmfPosesHandler, UndecodableSampleIsWarnedAndNotCounted) {
    LogCapture logs;
    HandlerRig rig;
    // With divider 2 the second good frame is published. Had the broken sample been counted, frame
    // 2 would be the third and nothing would come out.
    ASSERT_TRUE(sdk::param_store_set(*rig.store, "algorithms.emf_poses.rate_divider", 2));
    ASSERT_TRUE(rig.start(glove::new_emf_poses_handler, emf_deps("right")));
    rig.send(raw_frame(1, true));
    rig.send_raw({0xff});
    rig.send(raw_frame(2, true));
    auto out = rig.next<EmfPoseArray>();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->header.seq, 2u);
    EXPECT_EQ(logs.count("Failed to deserialize EmfRawData: "), 1u);
}

// The input stays open (a recording holds emf_raw_data): the task still ends once nobody reads it.
TEST(EmfPosesHandler, EndsWhenItsLastReceiverLeavesWhileTheInputStaysOpen) {
    HandlerRig rig;
    ASSERT_TRUE(rig.start(glove::new_emf_poses_handler, emf_deps("right")));
    rig.send(raw_frame(1, true));
    // The output proves that the task is running before its receiver is taken away.
    ASSERT_TRUE(rig.next<EmfPoseArray>());
    rig.output.reset();
    // Gives the task something to publish, which fails now that nobody receives.
    rig.send(raw_frame(2, true));
    EXPECT_TRUE(rig.task_ended());
}

// A coil zeroed on every other frame, then the emf_poses task ends before the summary is due:
// nobody reads it any more (the last subscription closed), or its input closes (the glove
// disconnected). Its solver's count was lost with it: one line for the 90 goings. Now the lines add
// up to them.
TEST(EmfPosesHandler, ItsEndWritesTheCountOfACoilThatComesAndGoes) {
    // The first near-zero frame gets its own line and later ones are counted in a summary; told()
    // is given the starts of both to reach one total.
    const std::string first = "EMF channel 2 corrected amplitude matrix is near-zero (norm=";
    const std::string summary = "EMF channel 2 corrected amplitude matrix was near-zero ";
    for (const bool unsubscribed : {true, false}) {
        SCOPED_TRACE(unsubscribed ? "its last receiver leaves" : "its input closes");
        LogCapture logs;
        HandlerRig rig;
        ASSERT_TRUE(rig.start(glove::new_emf_poses_handler, emf_deps("right")));
        std::uint32_t seq = 0;
        for (int k = 0; k < 40; ++k) rig.send(raw_frame(++seq, true));  // the sides settle
        // The coil is zeroed at even k, so 180 frames hold 90 disappearances with a good frame
        // after each.
        for (int k = 0; k < 180; ++k) {
            auto f = raw_frame(++seq, true);
            if (k % 2 == 0) std::fill(f.data.begin() + 36, f.data.begin() + 45, 0.0f);
            rig.send(f);
        }
        // 40 + 180 = 220 outputs: frames with the zeroed coil are published too. Reading them all
        // makes sure the solver has seen every frame before the task is ended.
        for (std::uint32_t k = 0; k < 220; ++k) ASSERT_TRUE(rig.next<EmfPoseArray>()) << k;
        if (unsubscribed) {
            rig.output.reset();
            rig.send(raw_frame(++seq, true));
            EXPECT_TRUE(rig.task_ended());
        } else {
            // Assigning the sender of a new channel destroys the old one, which closes the task's
            // input.
            rig.input = kova::rt::broadcast::channel<sdk::EncodedSample>(1).first;  // the only sender: closed
        }
        // Written as the task ends, on the hub's thread.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // The loop stops at 90 or more, or after three seconds. The comparison below then catches
        // a total that is too low or too high.
        while (logs.told(first, summary) < 90 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(logs.told(first, summary), 90u);
    }
}

// ---- imu_data ----

ImuData imu(std::uint64_t t, std::array<double, 3> a) {
    // The two covariance entries tell replaced from kept: the handler has to turn the -1 at index
    // 0 into 0 and leave the 0.5 at index 4 alone.
    ImuData s;
    s.header = {7, t, "palm"};
    s.orientation_covariance[0] = -1.0;
    s.orientation_covariance[4] = 0.5;
    s.linear_acceleration = {a[0], a[1], a[2]};
    return s;
}

TEST(ImuDataHandler, FusesOrientationAndKeepsTheRest) {
    LogCapture logs;
    HandlerRig rig;
    ASSERT_TRUE(rig.start(glove::new_imu_data_handler, {}));
    // Gravity lies along +y, so the fused orientation is the quarter turn about x that brings y up
    // to z: x and w are both sqrt(0.5).
    rig.send(imu(10, {0, 9.81, 0}));
    // A broken sample between two good ones must cost one warning and no output, so the next
    // output carries time 20.
    rig.send_raw({0x01});
    rig.send(imu(20, {0, 9.81, 0}));
    auto a = rig.next<ImuData>();
    ASSERT_TRUE(a);
    const double s = std::sqrt(0.5);
    EXPECT_NEAR(a->orientation.x, s, 1e-12);
    EXPECT_NEAR(a->orientation.w, s, 1e-12);
    EXPECT_EQ(a->orientation_covariance[0], 0.0);
    EXPECT_EQ(a->orientation_covariance[4], 0.5);
    EXPECT_EQ(a->header.frame_id, "palm");
    auto b = rig.next<ImuData>();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->header.timestamp_us, 20u);
    EXPECT_EQ(logs.count("imu_data handler: failed to deserialize ImuData: "), 1u);
}

TEST(ImuDataHandler, EndsAtThePublishAfterItsReceiverLeavesAndOnInputClose) {
    HandlerRig rig;
    ASSERT_TRUE(rig.start(glove::new_imu_data_handler, {}));
    rig.output.reset();
    // The task may already have seen the receiver go and ended, dropping its input: no check here.
    (void)rig.input.send(kova_test::sample_of(imu(10, {0, 0, 9.81})));
    EXPECT_TRUE(rig.task_ended());

    LogCapture logs;
    HandlerRig closing;
    ASSERT_TRUE(closing.start(glove::new_imu_data_handler, {}));
    { auto gone = std::move(closing.input); }
    // The output closes when the task ends, so this returns early and does not wait for the
    // timeout.
    EXPECT_FALSE(closing.next<ImuData>());
    EXPECT_EQ(logs.count("imu_data handler: source closed"), 1u);
}

// ---- tf ----

TEST(TfHandler, IdentityPalmByHandSide) {
    struct Case {
        std::string_view side;
        std::string_view wrist;
        std::array<float, 4> rotation;
        std::array<float, 3> translation;
        // "Right" and a missing side give the left hand's numbers, with two warnings each.
        std::size_t warnings;
    } cases[] = {
        {"right", "r_wrist", {-0.5f, -0.5f, 0.5f, 0.5f}, {0.1f, -0.15f, 0.05f}, 0},
        {"left", "l_wrist", {0.5f, -0.5f, -0.5f, 0.5f}, {0.1f, 0.15f, 0.05f}, 0},
        {"Right", "l_wrist", {0.5f, -0.5f, -0.5f, 0.5f}, {0.1f, 0.15f, 0.05f}, 2},
        {"", "l_wrist", {0.5f, -0.5f, -0.5f, 0.5f}, {0.1f, 0.15f, 0.05f}, 2},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        HandlerRig rig;
        ASSERT_TRUE(rig.start(glove::new_tf_handler, side_params(c.side)));
        // With an identity palm the output holds just the fixed alignment and the default offset.
        // The sides differ in the sign of the y translation, -0.15 right and 0.15 left.
        ImuData palm;
        palm.header = {3, 123456, "palm"};
        palm.orientation = {0, 0, 0, 1};
        rig.send(palm);
        auto out = rig.next<FrameTransforms>();
        ASSERT_TRUE(out);
        ASSERT_EQ(out->transforms.size(), 1u);
        const auto& t = out->transforms[0];
        EXPECT_EQ(t.timestamp_us, 123456u);
        EXPECT_EQ(t.parent_frame_id, "waist");
        EXPECT_EQ(t.child_frame_id, c.wrist) << c.side;
        const std::array<float, 4> q{t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], c.rotation[i], 1e-6) << c.side << " " << i;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.translation[i], c.translation[i], 1e-7) << c.side;
        std::size_t warns = 0;
        for (const auto& l : logs.take()) warns += l.level == kova::client::LogLevel::Warn;
        EXPECT_EQ(warns, c.warnings) << c.side;
    }
}

TEST(TfHandler, PositionParameterCasesAndRpyChangeShowInTheNextOutput) {
    using kova::param::Array;
    // One handler takes the cases in order, so a rejected value must bring back the default and
    // not keep the last good one. Text inside an array is skipped, leaving 0.2, 0.3, 0.4; two
    // numbers are too few, and a string is not parsed.
    struct Case {
        sdk::ParamValue value;
        std::array<float, 3> want;
    } cases[] = {
        {Array{0, 0, 1}, {0, 0, 1}},
        {Array{0.2, "a", 0.3, 0.4}, {0.2f, 0.3f, 0.4f}},
        {Array{1, 2}, {0.1f, -0.15f, 0.05f}},
        {sdk::ParamValue("0.1, 0.2, 0.3"), {0.1f, -0.15f, 0.05f}},
    };
    HandlerRig rig;
    ASSERT_TRUE(rig.start(glove::new_tf_handler, side_params("right")));
    ImuData palm;
    palm.orientation = {0, 0, 0, 1};
    for (const auto& c : cases) {
        // The parameter changes while the task runs, and the very next sample must show it.
        ASSERT_TRUE(sdk::param_store_set(*rig.store, "visualization.waist_to_wrist_offset.position", c.value));
        rig.send(palm);
        auto out = rig.next<FrameTransforms>();
        ASSERT_TRUE(out);
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out->transforms[0].translation[i], c.want[i]);
    }
    ASSERT_TRUE(sdk::param_store_set(*rig.store, "visualization.waist_to_wrist_offset.rpy", Array{0, 0, 0}));
    rig.send(palm);
    auto out = rig.next<FrameTransforms>();
    ASSERT_TRUE(out);
    // No offset: the alignment alone, a quarter turn about -x.
    const auto& q = out->transforms[0].rotation;
    EXPECT_NEAR(q.x, -std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(q.y, 0.0f, 1e-6);
    EXPECT_NEAR(q.z, 0.0f, 1e-6);
    EXPECT_NEAR(q.w, std::sqrt(0.5f), 1e-6);
}

// ---- tf_static ----

TEST(TfStaticHandler, PublishesTheBuiltInTransformAtOnceNamedBySide) {
    struct Case {
        std::string_view side;
        bool right;
        std::string_view wrist, emf_tx, imu_link;
        std::size_t warnings;
    } cases[] = {
        {"right", true, "r_wrist", "r_hand_emf_tx", "r_palm_imu_link", 0},
        {"left", false, "l_wrist", "l_hand_emf_tx", "l_palm_imu_link", 0},
        {"", false, "l_wrist", "hand_emf_tx", "palm_imu_link", 3},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        HandlerRig rig;
        ASSERT_TRUE(rig.start(glove::new_tf_static_handler, side_params(c.side)));
        // No input is sent: the transforms come by themselves right after the start.
        auto out = rig.next<FrameTransforms>();
        ASSERT_TRUE(out);
        ASSERT_EQ(out->transforms.size(), 2u);
        // The expected transform is computed from the built-in model, not written out here, so a
        // new model needs no change in this test.
        const auto want = *kova::algorithms::wrist_to_emf_tx_from_urdf(kova::algorithms::builtin_hand_urdf(c.right));
        const auto& a = out->transforms[0];
        const auto& b = out->transforms[1];
        EXPECT_EQ(a.parent_frame_id, c.wrist);
        EXPECT_EQ(a.child_frame_id, c.emf_tx);
        EXPECT_EQ(b.parent_frame_id, c.wrist);
        EXPECT_EQ(b.child_frame_id, c.imu_link);
        EXPECT_EQ(a.translation, want.translation);
        // The IMU link shares the transmitter's translation; the rotation is compared for the
        // transmitter only.
        EXPECT_EQ(b.translation, want.translation);
        EXPECT_EQ((std::array<float, 4>{a.rotation.x, a.rotation.y, a.rotation.z, a.rotation.w}), want.rotation);
        EXPECT_EQ(a.timestamp_us, b.timestamp_us);
        const auto now = glove::wall_clock_us();
        EXPECT_LE(a.timestamp_us, now);
        // The stamp is wall-clock time, at most now and less than five seconds old.
        EXPECT_GT(a.timestamp_us + 5'000'000, now);
        std::size_t warns = 0;
        for (const auto& l : logs.take()) warns += l.level == kova::client::LogLevel::Warn;
        EXPECT_EQ(warns, c.warnings) << c.side;
    }
}

TEST(TfStaticHandler, ReloadsOnceAfterAKeyChangeTicksASecondApartAndEndsWithoutReceiver) {
    LogCapture logs;
    HandlerRig rig;
    ASSERT_TRUE(rig.start(glove::new_tf_static_handler, side_params("right")));
    auto first = rig.next<FrameTransforms>();
    ASSERT_TRUE(first);
    ASSERT_TRUE(sdk::param_store_set(*rig.store, "calibration.hand_profile", "vedozuvi2"));
    auto second = rig.next<FrameTransforms>();
    ASSERT_TRUE(second);
    // The difference of the stamps measures the tick: about one second, with room for a slow
    // machine.
    const auto gap = second->transforms[0].timestamp_us - first->transforms[0].timestamp_us;
    EXPECT_GT(gap, 900'000u);
    EXPECT_LT(gap, 1'500'000u);
    EXPECT_EQ(logs.count("tf_static: reloaded hand model for sn=GLOVE-1 generation=1"), 1u);
    // A further tick without a parameter change must not reload again.
    ASSERT_TRUE(rig.next<FrameTransforms>());
    EXPECT_EQ(logs.count("tf_static: reloaded hand model"), 1u);

    // No subscriber: the task ends at its next tick and drops its store reference.
    std::weak_ptr<sdk::SdkParamStore> store = rig.store;
    // The test gives up its output and its own store reference, so from here on the task's
    // reference is what could keep the store alive.
    rig.output.reset();
    rig.store.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!store.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(store.expired());
}

TEST(TfStaticHandler, UnparsableCustomModelWarnsOncePerGeneration) {
    const auto dir = std::filesystem::temp_directory_path() / ("kova_glove_tf_static_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto bad = dir / "bad_model.urdf";
    // The XML breaks off inside the joint, so the file is readable but does not parse.
    std::ofstream(bad) << "<robot name='x'><joint name='a' type='fixed'>";
    LogCapture logs;
    // The user is a named one, since the default user gets the built-in model without its custom
    // path being read.
    auto store = sdk::param_store_new("GLOVE-2", sdk::kDeviceTypeGlove, std::string("alice"), {});
    HandlerRig rig(store);
    ASSERT_TRUE(rig.start(glove::new_tf_static_handler, side_params("right")));
    auto first = rig.next<FrameTransforms>();
    ASSERT_TRUE(first);
    // The bad path is set after the first output, so the start succeeds and the failure falls on a
    // reload.
    ASSERT_TRUE(sdk::param_store_set(*store, "calibration.hand_model_path", bad.string()));
    auto second = rig.next<FrameTransforms>();
    auto third = rig.next<FrameTransforms>();
    ASSERT_TRUE(second && third);
    // The previous model stays in use after the failed reload.
    EXPECT_EQ(second->transforms[0].translation, first->transforms[0].translation);
    // Two ticks have passed since the change but there is one line: a generation that failed is
    // not tried or reported again until the next key change.
    EXPECT_EQ(logs.count("tf_static: failed to reload hand model for sn=GLOVE-2 generation=1, keeping previous model: Internal error: "
                         "Failed to parse URDF string: "),
              1u);
    std::filesystem::remove_all(dir);
}

TEST(TfStaticHandler, FactoriesFailOnAModelThatDoesNotParse) {
    const auto dir = std::filesystem::temp_directory_path() / ("kova_glove_bad_model_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto bad = dir / "custom.urdf";
    std::ofstream(bad) << "not a urdf";
    auto store = sdk::param_store_new("GLOVE-BAD", sdk::kDeviceTypeGlove, std::string("alice"), {});
    // The bad model is in place before the start, so the factory itself has to fail; there is no
    // earlier model to keep.
    ASSERT_TRUE(sdk::param_store_set(*store, "calibration.hand_model_path", bad.string()));
    // Both factories have the same signature, so one loop serves them. Each round's rig drops its
    // store reference before the count below.
    for (auto factory : {&glove::new_tf_static_handler, &glove::new_hand_joint_angles_handler}) {
        HandlerRig rig(store);
        auto r = rig.start(factory, side_params("left"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with("Internal error: ")) << r.error().to_string();
        EXPECT_EQ(rig.input.receiver_count(), 0u);
    }
    EXPECT_EQ(store.use_count(), 1);  // no task kept the store
    std::filesystem::remove_all(dir);
}

// ---- hand_joint_angles, hand_skeleton, tip_poses ----

EmfPoseArray coil_frame_at(bool right, std::uint32_t seq, double bend) {
    // Each finger after the first takes bend in its first and third slot and a fixed 0.4 in the
    // fourth; the second slot stays 0. With k = 0 these are slots 5, 7 and 8.
    std::array<double, 21> a = {0.0, 0.1, -0.1, 0.2, 0.15};
    for (std::size_t k = 0; k < 4; ++k) {
        a[5 + 4 * k] = bend;
        a[7 + 4 * k] = bend;
        a[8 + 4 * k] = 0.4;
    }
    return kova_test::coil_frame(right, a, {seq, 100u * seq, right ? "r_hand_emf_tx" : "l_hand_emf_tx"}, 0.9f);
}

TEST(HandJointAnglesHandler, SolvesKeepsTheHeaderAndFeedsSkeletonAndTips) {
    auto store = sdk::param_store_new("GLOVE-HJA", sdk::kDeviceTypeGlove, std::string(), {});
    // The three handlers share one store and so one serial number, the key under which the
    // skeleton and tip handlers find the latest angles.
    HandlerRig angles(store), skeleton(store, 16), tips(store, 16);
    ASSERT_TRUE(angles.start(glove::new_hand_joint_angles_handler, side_params("right")));
    ASSERT_TRUE(skeleton.start(glove::new_hand_skeleton_handler, side_params("right")));
    ASSERT_TRUE(tips.start(glove::new_tip_poses_handler, side_params("right")));
    // Starting the angles handler has already written the model into the store, before any frame
    // arrives.
    EXPECT_EQ(sdk::param_store_get(*store, "hand_model_content")->get<std::string>()->size(),
              kova::algorithms::builtin_hand_urdf(true).size());

    for (std::uint32_t seq = 1; seq <= 2; ++seq) {
        angles.send(coil_frame_at(true, seq, 0.3));
        // The solver gets ten seconds, well above the usual three.
        auto out = angles.next<HandJointAngles>(std::chrono::milliseconds(10000));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->header.seq, seq);
        EXPECT_EQ(out->header.timestamp_us, 100u * seq);
        EXPECT_EQ(out->header.frame_id, "r_hand_emf_tx");
        ASSERT_EQ(out->fingers.size(), 5u);
        for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(out->fingers[f].angles[4], 0.0);
        EXPECT_GT(out->fingers[1].confidence, 0.9);
        // Published angles are also kept per serial number; the two handlers triggered below read
        // them from there.
        ASSERT_TRUE(kova::algorithms::LatestJointAngles::instance().get("GLOVE-HJA"));

        skeleton.send(*out);  // the trigger's content is not read
        tips.send(*out);
        auto sk = skeleton.next<HandSkeleton>();
        auto tp = tips.next<FingertipPoses>();
        ASSERT_TRUE(sk && tp);
        EXPECT_EQ(sk->header.seq, seq);
        EXPECT_EQ(sk->header.frame_id, "r_wrist");
        EXPECT_EQ(sk->joints.size(), 21u);
        EXPECT_EQ(tp->header.seq, seq);  // its own counter: 1, 2, ...
        EXPECT_EQ(tp->poses.size(), 5u);
    }
    // A duplicate trigger emits nothing.
    skeleton.send(HandJointAngles{});
    EXPECT_FALSE(skeleton.next<HandSkeleton>(std::chrono::milliseconds(100)));

    // Last subscriber gone: at the next publish the task ends and takes its latest angles along.
    angles.output.reset();
    angles.send(coil_frame_at(true, 3, 0.3));
    EXPECT_TRUE(angles.task_ended(std::chrono::milliseconds(10000)));
    // The entry must not outlive its task, or a later reader would take old angles for current
    // ones.
    EXPECT_FALSE(kova::algorithms::LatestJointAngles::instance().get("GLOVE-HJA"));
}

TEST(HandJointAnglesHandler, ThreePoseFrameWarnsAndPublishesNothing) {
    LogCapture logs;
    HandlerRig rig(sdk::param_store_new("GLOVE-3P", sdk::kDeviceTypeGlove, std::string(), {}));
    ASSERT_TRUE(rig.start(glove::new_hand_joint_angles_handler, side_params("right")));
    auto frame = coil_frame_at(true, 1, 0.2);
    // Cuts the frame to three poses where the solver needs five, one for each finger.
    frame.poses.resize(3);
    rig.send(frame);
    EXPECT_FALSE(rig.next<HandJointAngles>(std::chrono::milliseconds(300)));
    rig.send(coil_frame_at(true, 2, 0.2));
    auto out = rig.next<HandJointAngles>(std::chrono::milliseconds(10000));
    ASSERT_TRUE(out);
    // The short frame did not end the task: the next full frame is solved and is the first output.
    EXPECT_EQ(out->header.seq, 2u);
    EXPECT_EQ(logs.count("hand_solver(Right): expected 5 EMF poses, got 3"), 1u);
}

TEST(HandJointAnglesHandler, ProfileChangeWhileStreamingReloadsOnce) {
    LogCapture logs;
    auto store = sdk::param_store_new("GLOVE-RL", sdk::kDeviceTypeGlove, std::string(), {});
    HandlerRig rig(store);
    ASSERT_TRUE(rig.start(glove::new_hand_joint_angles_handler, side_params("left")));
    rig.send(coil_frame_at(false, 1, 0.2));
    ASSERT_TRUE(rig.next<HandJointAngles>(std::chrono::milliseconds(10000)));
    // The first frame is already solved, so this change meets a running solver.
    ASSERT_TRUE(sdk::param_store_set(*store, "calibration.hand_profile", "vedozuvi2"));
    for (std::uint32_t s = 2; s <= 4; ++s) {
        rig.send(coil_frame_at(false, s, 0.2));
        ASSERT_TRUE(rig.next<HandJointAngles>(std::chrono::milliseconds(10000)));
    }
    EXPECT_EQ(logs.count("hand_joint_angles: reloaded hand model for sn=GLOVE-RL generation=1"), 1u);
    // Three frames follow one change. Counting the shorter text as well shows that no other line
    // reported a reload.
    EXPECT_EQ(logs.count("reloaded hand model"), 1u);
}

TEST(HandJointAnglesHandler, QueuedFramesAreDrainedToTheNewest) {
    HandlerRig rig(sdk::param_store_new("GLOVE-DR", sdk::kDeviceTypeGlove, std::string(), {}));
    // Frames queued before the task first runs are all waiting at its first receive.
    std::vector<EmfPoseArray> frames;
    // The frames are built before the channel is filled, so the slow part is over by the time the
    // task starts.
    for (std::uint32_t s = 1; s <= 6; ++s) frames.push_back(coil_frame_at(true, s, 0.2));
    // A separate channel is used because the rig hands its own to start(), and here the frames
    // have to be waiting before the factory runs. tx lives to the end of the test, so the input
    // does not close.
    auto [tx, rx] = kova::rt::broadcast::channel<sdk::EncodedSample>(64);
    for (const auto& f : frames) ASSERT_TRUE(tx.send(kova_test::sample_of(f)));
    auto out_rx = glove::new_hand_joint_angles_handler(std::move(rx), rig.store, side_params("right"), sdk::hub_runtime_handle());
    ASSERT_TRUE(out_rx);
    // Placing the receiver in the rig makes next() usable for it.
    rig.output.emplace(std::move(*out_rx));
    std::vector<std::uint32_t> seqs;
    while (auto out = rig.next<HandJointAngles>(std::chrono::milliseconds(1000))) seqs.push_back(out->header.seq);
    ASSERT_FALSE(seqs.empty());
    // The newest frame must be solved whatever else is skipped. Fewer than six outputs show that
    // older queued frames were passed over.
    EXPECT_EQ(seqs.back(), 6u);
    EXPECT_LT(seqs.size(), 6u);
}

// A quiet input that stays open does not keep a task alive either: each loop looks at its output
// while it waits, and ends without a further sample once its last receiver has gone.
TEST(HandlerLoops, EndOnAQuietOpenInputOnceTheirLastReceiverLeaves) {
    TactileFrame touch;
    touch.header = {1, 100, "tactile"};
    touch.data.assign(744, 0.5f);
    struct Case {
        const char* name;
        sdk::HandlerFactory factory;
        DepParams deps;
        // Sends the one sample that makes this handler publish.
        std::function<void(HandlerRig&)> feed;
    };
    const Case cases[] = {
        {"emf_poses", glove::new_emf_poses_handler, emf_deps("right"), [](HandlerRig& r) { r.send(raw_frame(1, true)); }},
        {"hand_joint_angles", glove::new_hand_joint_angles_handler, side_params("right"),
         [](HandlerRig& r) { r.send(coil_frame_at(true, 1, 0.3)); }},
        {"tactile_residual", glove::new_tactile_residual_handler, {}, [&](HandlerRig& r) { r.send(touch); }},
    };
    for (const auto& c : cases) {
        HandlerRig rig;
        ASSERT_TRUE(rig.start(c.factory, c.deps)) << c.name;
        c.feed(rig);  // one output: the task is past its start and waiting on its input
        bool out = false;
        // Polls the receiver directly, because the cases publish different types and only the
        // arrival matters here.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !out && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
            out = rig.output->try_recv().has_value();
        ASSERT_TRUE(out) << c.name;
        // No sample follows and the sender in the rig stays open, so the task has to notice the
        // missing receiver by itself.
        rig.output.reset();
        EXPECT_TRUE(rig.task_ended(std::chrono::seconds(10))) << c.name;
    }
}

}  // namespace
