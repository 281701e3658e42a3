// Terms of the calibration cost: each a weighted sum of squared residuals (weight 1/sigma²).
// Lengths in millimetres, angles in radians.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel/hand_model.hpp"
#include "tarsel/joint_limits.hpp"

namespace tarsel {

// Sets out the pieces of the calibration cost: the sigmas that weight its terms, the observation a
// pose is compared with, and the functions that score a hand model and its 21 joint angles. Each
// function takes the model and angles as read-only input and returns its term, so a caller can sum
// them in any order. A smaller sigma pulls harder: at 3 mm, a 6 mm residual adds 36/9 = 4.
struct CostSigmas {
    double sigma_emf_pos = 1.0;
    // Ten degrees in radians, so a rotation error of 20 degrees counts as (20/10)² = 4.
    double sigma_emf_rot = 0.17453292519943295;
    double sigma_coplanar = 3.0;
    double sigma_orientation = 0.08726646259971647;
    double sigma_contact = 1.0;
    double sigma_theta_ref = 0.17453292519943295;
    double sigma_tabletop_theta = 0.05235987755982989;
    double sigma_skeleton_ratio = 0.075;
    double sigma_hyperext = 0.08726646259971647;
    double sigma_rx_pos = 3.0;
    double sigma_rx_rot = 0.08726646259971647;
    double sigma_emf_base_ratio = 5.0;
    double sigma_emf_base_abs = 15.0;
    double sigma_emf_base_lateral = 2.0;
    double sigma_emf_base_wrist = 8.0;
    double sigma_emf_tx_rpy = 0.2617993877991494;
    double sigma_emf_tx_pos_x = 2.0;
    // Two degrees, against 15 for sigma_emf_tx_rpy: for the same residual this weight is (15/2)² =
    // 56.25 times as large.
    double sigma_emf_tx_pitch = 0.03490658503988659;
    double sigma_mcp_x_zero = 1.0;
    bool enable_legacy_skeleton_meta_ratio = false;
};

struct PoseObservation {
    std::string name;
    std::vector<FkFrame> targets;  // five, finger order, emf_tx frame
    // Empty means no reference angles, which differs from a vector of zeros.
    std::optional<std::vector<double>> theta_ref;
};

struct PoseCost {
    double total = 0.0;
    double pos_sq_sum = 0.0;
    double rot_sq_sum = 0.0;
    double theta_ref_sq_sum = 0.0;
    std::array<double, kFingerCount> per_finger_error{};
};

inline constexpr std::array<double, 5> kEmfBaseReference = {44.0, 43.0, 50.0, 50.0, 50.0};

PoseCost pose_cost(const HandModel& model, std::span<const FkFrame> targets, std::span<const double> theta,
                   const std::optional<std::span<const double>>& theta_ref, const CostSigmas& sigmas);
double coplanar_cost(const HandModel& model, std::span<const double> theta, double sigma);
double orientation_cost(const HandModel& model, std::span<const double> theta, double sigma);
double mcp_x_zero_cost(const HandModel& model, std::span<const double> theta, double sigma);
// Takes no model, so the term depends on the joint angles alone and cannot pull on the geometry
// directly.
double tabletop_cost(std::span<const double> theta, double sigma);
double pinch_cost(const HandModel& model, std::span<const double> theta, std::size_t finger, double sigma);
double hyperextension_cost(std::span<const double> theta, const JointLimits& limits, double sigma);
double emf_rx_range_cost(const HandModel& model, const HandModel& reference, double sigma_pos, double sigma_rot);
// Takes no joint angles, so its value is the same whatever pose the hand is in.
double emf_base_ratio_cost(const HandModel& model, double sigma);
double emf_base_abs_cost(const HandModel& model, double sigma);
double emf_base_lateral_cost(const HandModel& model, double sigma);
double emf_base_wrist_cost(const HandModel& model, double sigma);
double skeleton_ratio_cost(const HandModel& model, const HandModel& reference, bool legacy, double sigma);

Vec3 emf_base_point(const HandModel& model);
std::array<double, 5> emf_base_distances(const HandModel& model);

bool is_pinch_pose(std::string_view name);
// The result can be empty, so check it before passing the index to pinch_cost.
std::optional<std::size_t> pinch_target_finger(std::string_view name);

// True when a sigma makes its optional term count: finite and positive.
inline bool sigma_active(double sigma) { return std::isfinite(sigma) && sigma > 0.0; }

}  // namespace tarsel
