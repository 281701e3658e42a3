/*
 * Turns frames of fingertip poses into joint angles with a HandSolver it owns. process first
 * rebuilds the solver if the caller's model generation has changed, then solves, publishes a
 * snapshot to the share and stores the angles under the serial number. finish ends the run by
 * handing the last stored pointer back for removal.
 */
#include "kova/algorithms/hand_joint_angles_step.hpp"

#include <chrono>

#include "kova/client/log.hpp"

namespace kova::algorithms {

namespace {
constexpr std::string_view kHandJointAnglesStepLog = "kova_sdk::devices::kova_glove::handlers::hand_joint_angles";
}

HandJointAnglesStep::HandJointAnglesStep(HandSolver solver, std::uint64_t loaded_generation, std::string serial,
                                         std::shared_ptr<FkSnapshotShare> share)
    : solver_(std::move(solver)), loaded_generation_(loaded_generation), serial_(std::move(serial)), share_(std::move(share)) {}

std::optional<core::schemas::HandJointAngles> HandJointAnglesStep::process(const core::schemas::EmfPoseArray& frame,
                                                                          std::uint64_t generation, const ModelSource& model) {
    using client::LogLevel;
    // A generation that failed is remembered, so a bad model is not rebuilt on each frame: with 3
    // loaded and 4 failed, frames at 4 go on with model 3, and 5 is tried at once.
    if (generation != loaded_generation_ && generation != last_failed_) {
        auto rebuilt = hand_solver_build(model(), solver_.side());
        if (rebuilt) {
            // The new solver also starts without the old one's last targets, pending restarts and
            // warning times.
            solver_ = std::move(*rebuilt);  // the old solver and its pool end here
            loaded_generation_ = generation;
            last_failed_.reset();
            client::log(LogLevel::Info, kHandJointAnglesStepLog, "hand_joint_angles: reloaded hand model for sn={} generation={}", serial_,
                        generation);
        } else {
            last_failed_ = generation;
            client::log(LogLevel::Warn, kHandJointAnglesStepLog,
                        "hand_joint_angles: failed to reload hand model for sn={} generation={}, keeping previous model: {}",
                        serial_, generation, rebuilt.error().to_string());
        }
    }

    const auto t0 = std::chrono::steady_clock::now();
    auto out = hand_ik_solve(solver_, frame);
    if (!out) {
        client::log(LogLevel::Warn, kHandJointAnglesStepLog, "hand_joint_angles: {}", out.error().to_string());
        return std::nullopt;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (ms > 10) client::log(LogLevel::Debug, kHandJointAnglesStepLog, "hand_joint_angles: IK solve took {}ms", ms);

    share_->publish(std::make_shared<const FkSnapshot>(FkSnapshot::from(*out)));
    stored_ = std::make_shared<const core::schemas::HandJointAngles>(out->angles);
    LatestJointAngles::instance().store(serial_, stored_);
    // The angles are moved out last, because the snapshot and the stored copy above both read
    // them.
    return std::move(out->angles);
}

void HandJointAnglesStep::finish() {
    LatestJointAngles::instance().remove_if_current(serial_, stored_);
    stored_.reset();
}

}  // namespace kova::algorithms
