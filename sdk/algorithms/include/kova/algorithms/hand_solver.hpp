// Hand inverse kinematics of the glove: five fingertip coil poses in, the 21 joint angles, the
// fingertip poses and 21 named joint poses (forward kinematics on the same hand model) out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/algorithms/clock.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/error.hpp"

namespace kova::algorithms {

inline constexpr std::size_t kHandFingers = 5;       // thumb, index, middle, ring, pinky
inline constexpr std::size_t kFingerAngleSlots = 5;  // the thumb uses five, the others four
inline constexpr std::size_t kHandJointCount = 21;

// Names of the joint poses, in output order.
inline constexpr std::array<std::string_view, kHandJointCount> kHandJointNames = {
    "wrist",
    "thumb_cmc", "thumb_mcp", "thumb_ip", "thumb_tip",
    "index_finger_mcp", "index_finger_pip", "index_finger_dip", "index_finger_tip",
    "middle_finger_mcp", "middle_finger_pip", "middle_finger_dip", "middle_finger_tip",
    "ring_finger_mcp", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip",
    "pinky_mcp", "pinky_pip", "pinky_dip", "pinky_tip"};

// Joint that ends each finger chain.
inline constexpr std::array<std::string_view, kHandFingers> kFingerTipJoints = {
    "thumb_tip_fixed", "index_finger_tip_fixed", "middle_finger_tip_fixed", "ring_finger_tip_fixed", "pinky_tip_fixed"};

using FingerAngles = std::array<std::array<double, kFingerAngleSlots>, kHandFingers>;

struct JointRange {
    double lower = 0.0;
    double upper = 0.0;
};

// A movable joint of a finger chain.
struct FingerJoint {
    std::string name;
    std::optional<JointRange> limits;
};

// Forward-kinematics results, in the model's root frame (the wrist).
struct HandPoses {
    std::array<core::schemas::Pose, kHandFingers> tips{};
    std::array<core::schemas::Pose, kHandJointCount> joints{};  // named by kHandJointNames
};

// Forward kinematics of a hand URDF, wrist-rooted: one chain per finger from the root to its tip
// joint. Joint positions are clamped to their limits.
class HandFk {
public:
    // Errors: "Failed to parse URDF string: ..." and "URDF missing expected joint '...'; available: [...]".
    static sdk::SdkResult<HandFk> from_urdf(std::string_view urdf);
    HandFk(HandFk&&) noexcept;
    HandFk& operator=(HandFk&&) noexcept;
    ~HandFk();

    // Movable joints of finger f, from the wrist outwards.
    const std::vector<FingerJoint>& finger_joints(std::size_t f) const;
    HandPoses compute(const FingerAngles& angles);

private:
    HandFk();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct HandIkOutput {
    core::schemas::HandJointAngles angles;  // the input's header; five fingers of five slots
    std::array<core::schemas::Pose, kHandFingers> tip_poses{};
    std::array<core::schemas::Pose, kHandJointCount> joint_poses{};  // named by kHandJointNames
    std::array<double, kHandFingers> confidences{};
};

class HandSolver {
public:
    using Clock = MonotonicClock;

    HandSolver(HandSolver&&) noexcept;
    HandSolver& operator=(HandSolver&&) noexcept;
    ~HandSolver();

    sdk::Handedness side() const noexcept;
    const HandFk& fk() const noexcept;
    // Time source of the overshoot-warning throttle (monotonic clock by default).
    void set_clock(Clock clock);

private:
    friend sdk::SdkResult<HandSolver> hand_solver_build(std::string_view urdf, sdk::Handedness side);
    friend sdk::SdkResult<HandIkOutput> hand_ik_solve(HandSolver& solver, const core::schemas::EmfPoseArray& frame);
    friend void hand_ik_note(HandSolver& solver, const core::schemas::EmfPoseArray& frame);
    HandSolver();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Builds the IK solver (with its five "tarsel-ik-<i>" worker threads) and the finger chains of a
// wrist-rooted hand URDF. Fails with the Internal kind of SdkError.
sdk::SdkResult<HandSolver> hand_solver_build(std::string_view urdf, sdk::Handedness side);

// One frame of exactly five coil poses (thumb to pinky, transmitter frame). Joint-limit overshoots
// are warned (once per joint per 10 s) and clamped for the forward kinematics only.
sdk::SdkResult<HandIkOutput> hand_ik_solve(HandSolver& solver, const core::schemas::EmfPoseArray& frame);

// A frame of the stream that is not solved (a caller behind solves only the newest of those
// queued): its targets still go into the jump test, which then compares frame to frame as a full
// solve of the stream would, and the next solve restarts each finger that jumped since the last.
void hand_ik_note(HandSolver& solver, const core::schemas::EmfPoseArray& frame);

}  // namespace kova::algorithms
