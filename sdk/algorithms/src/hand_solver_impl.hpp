// Internals shared by the hand solver's construction and its per-frame solve.
#pragma once

#include <map>
#include <utility>

#include "kova/algorithms/hand_solver.hpp"
#include "tarsel/solve_ik.hpp"
#include "tarsel/urdf.hpp"

namespace kova::algorithms {

struct HandFk::Impl {
    tarsel::UrdfIkModel model;  // finger_chains hold root .. tip joint
    std::array<std::vector<FingerJoint>, kHandFingers> joints;
    std::array<std::array<int, 3>, kHandFingers> named{};  // -1: the model has no such node
    std::array<int, kHandFingers> tip{};
};

struct HandSolver::Impl {
    std::optional<tarsel::IkApiSolver> ik;
    std::optional<HandFk> fk;
    sdk::Handedness side = sdk::Handedness::Right;
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    std::map<std::pair<std::size_t, std::size_t>, std::chrono::steady_clock::time_point> last_warning;
    // Per finger, the last pose it was given as a target, and when.
    struct Target {
        core::schemas::Pose pose;
        std::uint64_t timestamp_us = 0;
    };
    std::array<std::optional<Target>, kHandFingers> last_target;
    // Fingers whose target jumped in a frame noted since the last solve.
    std::array<bool, kHandFingers> restart{};
};

core::schemas::Pose pose_from(const tarsel::Transform& t);
core::schemas::Pose identity_pose();

}  // namespace kova::algorithms
