// The per-frame work of a glove's joint-angle stream, without its channels: follow hand-model
// changes, solve, publish the forward-kinematics snapshot and the latest joint angles. The task
// that owns it drains its input, decodes, calls process(), encodes and sends what it returns, and
// calls finish() when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kova/algorithms/fk_snapshot_share.hpp"
#include "kova/algorithms/hand_solver.hpp"

namespace kova::algorithms {

class HandJointAnglesStep {
public:
    // The URDF text of the glove's hand model as it is now (asked only on a model change).
    using ModelSource = std::function<std::string()>;

    // loaded_generation: the parameter store's generation read right after `solver` was built.
    HandJointAnglesStep(HandSolver solver, std::uint64_t loaded_generation, std::string serial,
                        std::shared_ptr<FkSnapshotShare> share);

    // One decoded frame; `generation` is the store's generation now. Returns the angles to send,
    // or none when the frame is skipped (logged). Share and latest angles are updated first.
    std::optional<core::schemas::HandJointAngles> process(const core::schemas::EmfPoseArray& frame, std::uint64_t generation,
                                                          const ModelSource& model);

    // A frame the task drops unsolved (it solves only the newest of those queued): the solver still
    // compares its targets with the frame before, as it would have solving it.
    void note_skipped(const core::schemas::EmfPoseArray& frame) { hand_ik_note(solver_, frame); }

    // Removes the serial number's latest angles, unless a newer task has replaced them since.
    void finish();

    const HandSolver& solver() const noexcept { return solver_; }
    std::uint64_t loaded_generation() const noexcept { return loaded_generation_; }
    std::optional<std::uint64_t> last_failed_generation() const noexcept { return last_failed_; }

private:
    HandSolver solver_;
    std::uint64_t loaded_generation_;
    std::optional<std::uint64_t> last_failed_;
    std::string serial_;
    std::shared_ptr<FkSnapshotShare> share_;
    LatestJointAngles::Entry stored_;
};

}  // namespace kova::algorithms
