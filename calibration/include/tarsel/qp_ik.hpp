// QP inverse kinematics per finger, on a URDF chain model or on the parametric hand model.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarsel/hand_model.hpp"
#include "tarsel/joint_limits.hpp"
#include "tarsel/urdf.hpp"

namespace tarsel {

struct QpIkConfig {
    double position_weight = 160.0;
    double orientation_weight = 6.0;
    double task_gain = 0.5;
    double lm_damping = 1e-4;
    double global_damping = 1e-6;
    double dt = 1.0 / 120.0;
    double v_max = 3.141592653589793;
    double config_limit_gain = 0.5;
    double rest_pose_weight = 1.0;
    double rest_pose_weight_thumb_scale = 0.01;
    double temporal_smooth_weight = 20.0;
};

QpIkConfig ik_api_config();      // the online IK defaults (dt = 1/120)
QpIkConfig calibration_config();  // dt = 1.0
// Empty on success, else the first failing rule's message.
std::optional<std::string> validate_config(const QpIkConfig& config);

// Shortest decimal that reads back to the same value, never in exponent form ("0", "0.25", "NaN", "inf").
std::string shortest_number(double value);

std::array<double, 5> rest_pose(std::size_t f);
// The rest pose of a left hand (a mirrored right hand): the right-hand rest pose lies outside the
// mirrored joint limits, so left-hand solvers start from and are pulled towards this one.
std::array<double, 5> mirrored_rest_pose(std::size_t f);

// The parametric hand model (millimetres) with a per-finger FK cache.
class HandIkModel {
public:
    explicit HandIkModel(HandModel model) : model_(std::move(model)) {}
    std::size_t finger_dof(std::size_t f) const { return finger_joint_count(f); }
    void set_angles(std::size_t f, std::span<const double> values);
    Transform end_pose(std::size_t f) const;
    Jacobian jacobian(std::size_t f, Transform* end = nullptr) const;
    const HandModel& model() const { return model_; }
    const std::optional<FingerFk>& cached(std::size_t f) const { return cache_.at(f); }

private:
    HandModel model_;
    std::array<std::optional<FingerFk>, kFingerCount> cache_;
};

struct FingerSolution {
    std::vector<double> angles;
    double error = 0.0;  // metres
};

template <class Model>
class BasicQpIkSolver {
public:
    // Online IK construction: config check, then the model; every finger starts at rest.
    static std::expected<BasicQpIkSolver, std::string> create(const QpIkConfig& config, Model model,
                                                              const JointLimits& limits, double error_scale,
                                                              double target_scale, bool mirrored_rest = false);

    void reset_finger(std::size_t f);
    void reset();
    void set_finger_state(std::size_t f, std::span<const double> values);
    // Three attempts at most (v_max, 2·v_max, 4·v_max); keeps the finger's solution as warm start.
    FingerSolution solve_finger(std::size_t f, const Vec3& target_pos, const std::array<double, 9>& target_rows);
    FingerSolution solve_attempt(std::size_t f, const Vec3& target_pos, const std::array<double, 9>& target_rows,
                                 int iterations, double v_limit);

    Model& model() { return model_; }
    const Model& model() const { return model_; }
    const std::vector<double>& angles(std::size_t f) const { return angles_.at(f); }
    const std::vector<double>& prev_angles(std::size_t f) const { return prev_angles_.at(f); }
    const QpIkConfig& config() const { return config_; }
    double error_scale() const { return error_scale_; }
    double target_scale() const { return target_scale_; }

private:
    BasicQpIkSolver(Model model) : model_(std::move(model)) {}

    Model model_;
    std::array<std::vector<double>, kFingerCount> angles_;
    std::array<std::vector<double>, kFingerCount> prev_angles_;
    std::array<std::vector<double>, kFingerCount> rest_;
    JointLimits limits_;
    QpIkConfig config_;
    double error_scale_ = 1.0;
    double target_scale_ = 1.0;
};

using QpIkSolver = BasicQpIkSolver<UrdfIkModel>;
using HandQpIkSolver = BasicQpIkSolver<HandIkModel>;

// Online IK solver of one finger set: loads the URDF file, refuses chains that are not 5/4/4/4/4.
std::expected<QpIkSolver, std::string> qp_ik_solver_from_urdf(const QpIkConfig& config, const std::string& path,
                                                              const JointLimits& limits, bool left_hand = false);
// Calibration's solver on the parametric model (millimetres).
std::expected<HandQpIkSolver, std::string> qp_ik_solver_for_hand(const QpIkConfig& config, const HandModel& model,
                                                                 const JointLimits& limits);

}  // namespace tarsel
