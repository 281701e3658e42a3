// Unified joint-angle limits of the hand (radians), and their Y-mirror for left hands.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarsel {

struct LimitRange {
    double lower = 0.0;
    double upper = 0.0;
    bool operator==(const LimitRange&) const = default;
};

// Five lists in finger order; the thumb has 5 rows, the other fingers 4 (theta order).
using JointLimits = std::vector<std::vector<LimitRange>>;

std::string_view default_joint_limits_json();
JointLimits default_joint_limits();
// Same as default_joint_limits but from another document (tests, and the cmc_rot fallback).
JointLimits joint_limits_from_json(std::string_view document);

// angle - lower when angle lies below the row's lower limit, else 0 (NaN gives 0).
double lower_limit_violation(const JointLimits& limits, std::size_t finger, std::size_t joint, double angle);

// Left-hand limits: rows of joints about x or z become (-upper, -lower), y rows are kept.
JointLimits mirror_joint_limits(const JointLimits& limits);

}  // namespace tarsel
