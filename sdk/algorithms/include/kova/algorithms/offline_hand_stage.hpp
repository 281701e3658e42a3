// Hand stage of the offline glove pipeline: solves each distinct recorded frame once, so the
// joint angles, fingertip poses and skeleton of one frame share a single IK solve.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kova/algorithms/hand_solver.hpp"

namespace kova::algorithms {

struct OfflineHandStage {
    explicit OfflineHandStage(HandSolver s) : solver(std::move(s)) {}

    HandSolver solver;
    std::optional<std::vector<std::uint8_t>> memo_key;  // encoded input frame last solved
    std::optional<HandIkOutput> memo;
    // Filled by the pipeline from `memo`; cleared here whenever `memo` changes.
    std::optional<core::schemas::FingertipPoses> cached_tip_poses;
    std::optional<core::schemas::HandSkeleton> cached_skeleton;
};

// Memo key of a frame: its complete compact encoding (header and every pose).
std::vector<std::uint8_t> offline_serialize_input(const core::schemas::EmfPoseArray& frame);

// Makes `stage.memo` the result of `frame` (whose encoding is `key`). A key equal to the memo's
// changes nothing; a solve error is returned unchanged and leaves memo and caches as they were.
sdk::SdkResult<void> offline_update_joint_angles(OfflineHandStage& stage, const core::schemas::EmfPoseArray& frame,
                                                 std::vector<std::uint8_t> key);

}  // namespace kova::algorithms
