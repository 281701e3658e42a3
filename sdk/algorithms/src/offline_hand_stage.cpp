/*
 * Solves the hand's joint angles for offline pose frames and keeps the last result in the stage
 * under a caller-supplied key, so an unchanged key skips the solve.
 */
#include "kova/algorithms/offline_hand_stage.hpp"

#include "kova/core/postcard.hpp"

namespace kova::algorithms {

std::vector<std::uint8_t> offline_serialize_input(const core::schemas::EmfPoseArray& frame) {
    return core::postcard_to_vec(frame);
}

sdk::SdkResult<void> offline_update_joint_angles(OfflineHandStage& stage, const core::schemas::EmfPoseArray& frame,
                                                 std::vector<std::uint8_t> key) {
    if (stage.memo_key && *stage.memo_key == key) return {};
    auto out = hand_ik_solve(stage.solver, frame);
    // A failed solve returns here with the previous key, memo and caches intact.
    if (!out) return std::unexpected(std::move(out.error()));
    stage.memo_key = std::move(key);
    stage.memo = std::move(*out);
    stage.cached_tip_poses.reset();
    stage.cached_skeleton.reset();
    return {};
}

}  // namespace kova::algorithms
