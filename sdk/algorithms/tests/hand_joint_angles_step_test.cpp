/*
 * Runs HandJointAnglesStep on synthetic coil frames and checks what it leaves for other readers:
 * the FK snapshot share and the LatestJointAngles entry, both looked up by serial string. These
 * registries outlive a single step, so each test uses its own serial to stay independent of the
 * others. The generation number given to process decides whether the model source is asked for a
 * new URDF, and finish withdraws the step's latest angles.
 */
#include <gtest/gtest.h>

#include "kova/algorithms/hand_joint_angles_step.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "hand_test_frames.hpp"
#include "log_capture.hpp"

namespace {

using namespace kova::algorithms;
using kova::core::schemas::EmfPoseArray;
using kova::sdk::Handedness;

// Angles are the thumb's five followed by four per finger. For k = 1 the loop writes slots 9, 11
// and 12 and leaves slot 10 at 0. The timestamp is 100 times seq, which is where 4100 for frame 41
// comes from.
EmfPoseArray frame_at(std::uint32_t seq, double bend) {
    std::array<double, 21> a = {0.0, 0.1, -0.1, 0.2, 0.15};
    for (std::size_t k = 0; k < 4; ++k) {
        a[5 + 4 * k] = bend;
        a[7 + 4 * k] = bend;
        a[8 + 4 * k] = 0.4;
    }
    return kova_test::coil_frame(true, a, {seq, 100u * seq, "emf"}, 0.9f);
}

// The default generation 0 equals the 0 that tests pass to process, so no reload is tried unless a
// test asks for one.
HandJointAnglesStep make_step(const std::string& sn, std::uint64_t generation = 0) {
    auto solver = hand_solver_build(builtin_hand_urdf(true), Handedness::Right);
    EXPECT_TRUE(solver);
    return HandJointAnglesStep(std::move(*solver), generation, sn, fk_snapshot_share_for(sn));
}

// Counts how often the step asks for a model. The returned callable holds this object's address
// and reads text when called, so the object must outlive its use, and a change to text takes
// effect at the next reload.
struct ModelCalls {
    int count = 0;
    std::string text;
    HandJointAnglesStep::ModelSource source() {
        return [this] {
            ++count;
            return text;
        };
    }
};

TEST(HandJointAnglesStep, PublishesSnapshotAndLatestAnglesBeforeReturning) {
    const std::string sn = "sn-step-publish";
    auto step = make_step(sn);
    ModelCalls model;
    auto share = fk_snapshot_share_for(sn);
    EXPECT_EQ(share->latest(), nullptr);
    const auto frame = frame_at(41, 0.5);
    auto out = step.process(frame, 0, model.source());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->header, frame.header);
    EXPECT_EQ(model.count, 0);
    const auto snap = share->latest();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->seq, 41u);
    EXPECT_EQ(snap->timestamp_us, 4100u);
    for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(snap->confidences[f], out->fingers[f].confidence);
    ASSERT_TRUE(LatestJointAngles::instance().get(sn));
    EXPECT_EQ(*LatestJointAngles::instance().get(sn), *out);

    // A three-pose frame: one warning, nothing updated.
    kova_test::LogCapture log;
    auto three = frame_at(42, 0.6);
    three.poses.resize(3);
    EXPECT_FALSE(step.process(three, 0, model.source()));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kova::client::LogLevel::Warn);
    EXPECT_EQ(lines[0].target, "kova_sdk::devices::kova_glove::handlers::hand_joint_angles");
    EXPECT_EQ(lines[0].text, "hand_joint_angles: Internal error: hand_solver(Right): expected 5 EMF poses, got 3");
    // Compares pointers, not contents: the rejected frame must not publish even an equal new
    // snapshot.
    EXPECT_EQ(share->latest(), snap);
    EXPECT_EQ(LatestJointAngles::instance().get(sn)->header.seq, 41u);

    step.finish();
    EXPECT_EQ(LatestJointAngles::instance().get(sn), nullptr);
    EXPECT_EQ(share->latest(), snap);  // the share keeps its last snapshot
}

TEST(HandJointAnglesStep, ReloadsOncePerGenerationAndKeepsTheModelOnFailure) {
    const std::string sn = "sn-step-reload";
    auto step = make_step(sn, 5);
    ModelCalls model;
    model.text = std::string(builtin_hand_urdf(true));
    kova_test::LogCapture log;
    // The step starts at generation 5, so the first frame with 6 reloads and the next two find 6
    // already loaded.
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(step.process(frame_at(i, 0.5), 6, model.source()));
    EXPECT_EQ(model.count, 1);
    EXPECT_EQ(log.count("hand_joint_angles: reloaded hand model for sn=sn-step-reload generation=6"), 1u);
    EXPECT_EQ(step.loaded_generation(), 6u);

    // A model without pinky_tip_fixed: one warning, the old model keeps solving, no retry.
    model.text.replace(model.text.find("name=\"pinky_tip_fixed\""), 22, "name=\"pinky_tip_joint\"");
    for (std::uint32_t i = 3; i < 6; ++i) ASSERT_TRUE(step.process(frame_at(i, 0.5), 7, model.source()));
    // Three frames with generation 7 add just one call, because the failed generation is
    // remembered separately from the loaded one, which stays 6.
    EXPECT_EQ(model.count, 2);
    EXPECT_EQ(log.count("hand_joint_angles: failed to reload hand model for sn=sn-step-reload generation=7, keeping previous "
                        "model: Internal error: URDF missing expected joint 'pinky_tip_fixed'; available: ["),
              1u);
    EXPECT_EQ(step.loaded_generation(), 6u);
    EXPECT_EQ(step.last_failed_generation(), 7u);
    // A later generation tries again.
    model.text = std::string(builtin_hand_urdf(true));
    ASSERT_TRUE(step.process(frame_at(6, 0.5), 8, model.source()));
    EXPECT_EQ(model.count, 3);
    EXPECT_EQ(step.loaded_generation(), 8u);
    // A successful reload clears the remembered failure.
    EXPECT_FALSE(step.last_failed_generation());
    // Counting leaves the captured lines in place, so the 2 covers generations 6 and 8.
    EXPECT_EQ(log.count("hand_joint_angles: reloaded hand model"), 2u);
    step.finish();
}

TEST(HandJointAnglesStep, AnEndingTaskLeavesANewerTasksEntry) {
    const std::string sn = "sn-step-reconnect";
    auto old_task = make_step(sn);
    auto new_task = make_step(sn);
    ModelCalls model;
    ASSERT_TRUE(old_task.process(frame_at(1, 0.5), 0, model.source()));
    ASSERT_TRUE(new_task.process(frame_at(2, 0.5), 0, model.source()));
    // Both steps share one serial, and the entry now belongs to the newer one. Removing by serial
    // alone would erase the angles of a task that is still running.
    old_task.finish();
    ASSERT_TRUE(LatestJointAngles::instance().get(sn));
    EXPECT_EQ(LatestJointAngles::instance().get(sn)->header.seq, 2u);
    new_task.finish();
    EXPECT_EQ(LatestJointAngles::instance().get(sn), nullptr);
}

}  // namespace
