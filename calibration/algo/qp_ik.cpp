/*
 * Finds the joint angles that bring a finger's end frame to a target pose, by repeated small steps
 * that each minimise a quadratic cost inside box bounds. create rejects a bad configuration, then
 * starts the fingers at their rest pose. solve_finger runs solve_attempt from different starts and
 * step limits and keeps the result with the lowest position error. HandIkModel caches the forward
 * kinematics, so set_angles has to run before end_pose or jacobian. The current and previous
 * angles of a finger persist between calls, so a solve depends on the one before it unless that
 * finger is reset.
 */
#include "tarsel/qp_ik.hpp"

#include <charconv>
#include <cmath>
#include <numbers>

#include <Eigen/Geometry>

#include "tarsel/geometry.hpp"
#include "tarsel/small_qp.hpp"

namespace tarsel {

QpIkConfig ik_api_config() { return QpIkConfig{}; }

QpIkConfig calibration_config() {
    QpIkConfig c;
    c.dt = 1.0;
    return c;
}

// Without a precision argument to_chars gives the fewest digits that read back as the same double;
// the rest rewrites that scientific form as plain decimal.
std::string shortest_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // sci: [-]d[.ddd]e[+-]xx
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out = "-";
        i = 1;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < e; ++k)
        if (sci[k] != '.') digits += sci[k];
    const int exp = std::stoi(sci.substr(e + 1));
    // For 0.05 the digits are "5" and the exponent -2, so point is -1 and one zero goes in after
    // "0.". For 1.5 point is 1 and splits "15" after the first digit. For 120 the digits are "12"
    // and point is 3, so one zero is appended.
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::optional<std::string> validate_config(const QpIkConfig& c) {
    auto msg = [](const char* rule, double v) { return std::string("QpIkConfig: ") + rule + " (got " + shortest_number(v) + ")"; };
    // The tests are written as negated comparisons so that NaN, which compares false with
    // everything, is rejected as well.
    if (!(c.dt > 0)) return msg("dt must be > 0", c.dt);
    if (!(c.v_max >= 0)) return msg("v_max must be >= 0", c.v_max);
    if (!(c.lm_damping >= 0)) return msg("lm_damping must be >= 0", c.lm_damping);
    if (!(c.global_damping >= 0)) return msg("global_damping must be >= 0", c.global_damping);
    if (!(c.rest_pose_weight >= 0)) return msg("rest_pose_weight must be >= 0", c.rest_pose_weight);
    if (!(c.rest_pose_weight_thumb_scale >= 0))
        return msg("rest_pose_weight_thumb_scale must be >= 0", c.rest_pose_weight_thumb_scale);
    if (!(c.temporal_smooth_weight >= 0)) return msg("temporal_smooth_weight must be >= 0", c.temporal_smooth_weight);
    // A gain above 1 would let a single step overshoot a joint limit, because the step bounds are
    // this fraction of the remaining distance.
    if (!(c.config_limit_gain >= 0 && c.config_limit_gain <= 1))
        return msg("config_limit_gain must be in [0, 1]", c.config_limit_gain);
    return std::nullopt;
}

std::array<double, 5> rest_pose(std::size_t f) {
    if (f == 0) return {0.0, 0.26, 0.0, 0.35, 0.17};
    return {0.26, 0.0, 0.35, 0.17, 0.0};
}

std::array<double, 5> mirrored_rest_pose(std::size_t f) {
    // Same flags as mirror_joint_limits: joints about x or z turn the other way in a left hand.
    if (f == 0) return {-0.0, -0.26, 0.0, -0.35, -0.17};
    return {-0.26, 0.0, -0.35, -0.17, 0.0};
}

// ---------------------------------------------------------------- HandIkModel

void HandIkModel::set_angles(std::size_t f, std::span<const double> values) { cache_.at(f) = finger_fk(model_, f, values); }

Transform HandIkModel::end_pose(std::size_t f) const {
    const auto& c = cache_.at(f);
    if (!c) internal_error("set_angles must be called before end_pose");
    return {c->frames.back().rotation, c->frames.back().position};
}

// Column k is the motion of the end frame per radian of joint k, written in the end frame: linear
// part in rows 0 to 2, angular part in rows 3 to 5.
Jacobian HandIkModel::jacobian(std::size_t f, Transform* end) const {
    const auto& c = cache_.at(f);
    if (!c) internal_error("set_angles must be called before jacobian");
    const Vec3 p = c->frames.back().position;
    const Mat3 rt = c->frames.back().rotation.transpose();
    Jacobian j(6, static_cast<Eigen::Index>(c->axes.size()));
    for (std::size_t k = 0; k < c->axes.size(); ++k) {
        const Vec3& a = c->axes[k];
        // A turn about axis a moves the end point by a cross its lever arm. With a along z and the
        // end 30 units away along x, the motion is 30 units per radian along y, before rt turns it
        // into the end frame.
        j.block<3, 1>(0, k) = rt * a.cross(p - c->origins[k]);
        j.block<3, 1>(3, k) = rt * a;
    }
    if (end) *end = {c->frames.back().rotation, p};
    return j;
}

// ---------------------------------------------------------------- solver

template <class Model>
std::expected<BasicQpIkSolver<Model>, std::string> BasicQpIkSolver<Model>::create(const QpIkConfig& config, Model model,
                                                                                  const JointLimits& limits,
                                                                                  double error_scale,
                                                                                  double target_scale,
                                                                                  bool mirrored_rest) {
    if (auto bad = validate_config(config)) return std::unexpected(*bad);
    BasicQpIkSolver s(std::move(model));
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        s.angles_[f].assign(s.model_.finger_dof(f), 0.0);
        const auto r = mirrored_rest ? mirrored_rest_pose(f) : rest_pose(f);
        // The rest tables hold five values for each finger; those past the finger's joint count
        // are padding and are dropped here.
        s.rest_[f].assign(r.begin(), r.begin() + finger_joint_count(f));
    }
    // Gives the previous angles the same sizes as the current ones; reset then fills both with the
    // rest pose.
    s.prev_angles_ = s.angles_;
    s.limits_ = limits;
    s.config_ = config;
    s.error_scale_ = error_scale;
    s.target_scale_ = target_scale;
    s.reset();
    return s;
}

template <class Model>
void BasicQpIkSolver<Model>::reset_finger(std::size_t f) {
    auto& a = angles_.at(f);
    std::fill(a.begin(), a.end(), 0.0);
    const std::size_t n = std::min(a.size(), rest_[f].size());
    std::copy_n(rest_[f].begin(), n, a.begin());
    // Equal current and previous angles mean zero joint velocity, so the temporal term has no old
    // motion to continue.
    prev_angles_[f] = a;
}

template <class Model>
void BasicQpIkSolver<Model>::reset() {
    for (std::size_t f = 0; f < kFingerCount; ++f) reset_finger(f);
}

template <class Model>
void BasicQpIkSolver<Model>::set_finger_state(std::size_t f, std::span<const double> values) {
    angles_.at(f).assign(values.begin(), values.end());
    prev_angles_[f] = angles_[f];
}

template <class Model>
FingerSolution BasicQpIkSolver<Model>::solve_finger(std::size_t f, const Vec3& target_pos,
                                                    const std::array<double, 9>& rows) {
    // Kept so that the wider-step retries begin where the first attempt did, not where it ended.
    const std::vector<double> q_start = angles_.at(f);
    FingerSolution best = solve_attempt(f, target_pos, rows, 40, config_.v_max);
    for (const auto& [scale, iterations] : {std::pair{2.0, 36}, std::pair{4.0, 36}}) {
        // The error covers position only and is already multiplied by error_scale_. With the hand
        // solver's scale of 0.001, this accepts a miss of up to 5 target units.
        if (best.error <= 0.005) break;
        set_finger_state(f, q_start);
        FingerSolution next = solve_attempt(f, target_pos, rows, iterations, scale * config_.v_max);
        if (next.error < best.error) best = std::move(next);
    }
    if (best.error > 0.02) {
        // A tight fist bends the finger by more than half a turn, so seen from an open finger its
        // orientation error points the other way and the steps open the finger into its extended
        // limit corner. From the middle of every joint's range the shorter turn is towards the fist.
        std::vector<double> mid(q_start.size(), 0.0);
        // A range of -0.2 to 1.6 starts at 0.7; a joint without a limit entry starts at 0.
        for (std::size_t i = 0; i < mid.size() && f < limits_.size() && i < limits_[f].size(); ++i)
            mid[i] = 0.5 * (limits_[f][i].lower + limits_[f][i].upper);
        set_finger_state(f, mid);
        FingerSolution next = solve_attempt(f, target_pos, rows, 40, 4.0 * config_.v_max);
        if (next.error < best.error) best = std::move(next);
    }
    bool finite = std::isfinite(best.error);
    for (double a : best.angles) finite = finite && std::isfinite(a);
    if (!finite) {
        // A non-finite solution must never warm-start the next frame.
        reset_finger(f);
        best.angles = angles_[f];
        return best;
    }
    // The attempt that ran last need not be the best one, so the stored state is set back to the
    // winner. This also zeroes the velocity seen by the next solve.
    set_finger_state(f, best.angles);
    return best;
}

template <class Model>
FingerSolution BasicQpIkSolver<Model>::solve_attempt(std::size_t f, const Vec3& t_p, const std::array<double, 9>& rows,
                                                     int iterations, double v_limit) {
    Mat3 t_r;
    t_r << rows[0], rows[1], rows[2], rows[3], rows[4], rows[5], rows[6], rows[7], rows[8];
    const Mat3 t_rt = t_r.transpose();
    const std::size_t n = std::min(model_.finger_dof(f), kMaxQpVars);
    // The most one joint may move in one iteration, in radians.
    const double s = v_limit * config_.dt;
    Vec6 w;
    w << config_.position_weight, config_.position_weight, config_.position_weight, config_.orientation_weight,
        config_.orientation_weight, config_.orientation_weight;
    const double k = config_.task_gain;
    const double w_r = config_.rest_pose_weight * (f == 0 ? config_.rest_pose_weight_thumb_scale : 1.0);
    const bool rest_on = w_r > 0 && config_.rest_pose_weight > 0;
    const double w_t = config_.temporal_smooth_weight;
    const bool temporal_on = w_t > 0;
    std::vector<double> q = angles_.at(f);
    const std::vector<double> q0 = q;
    const std::vector<double> qp = prev_angles_.at(f);
    const auto& rest = rest_[f];
    // A joint without a limit entry may still turn only half a turn either way.
    const auto limit = [&](std::size_t i) -> LimitRange {
        if (f < limits_.size() && i < limits_[f].size()) return limits_[f][i];
        return {-std::numbers::pi, std::numbers::pi};
    };

    for (int it = 0; it < iterations; ++it) {
        // The Jacobian and end pose below are read from the model, so it has to hold the current q
        // first.
        model_.set_angles(f, q);
        Transform end;
        const Jacobian j = model_.jacobian(f, &end);
        const Mat3 rt = end.r.transpose();
        // Error twist from the end frame to the target, expressed in the end frame like the
        // Jacobian columns.
        const Vec6 e = se3_log(rt * t_r, rt * (t_p - end.p));
        // Orientation does not delay this stop. The scale multiplies the squared length, so the
        // cutoff is a length of 1e-4 at scale 1 and about 3.2e-3 at scale 0.001.
        if (e.head<3>().squaredNorm() * error_scale_ < 1e-8) break;
        // Turns joint motion into change of the logarithm. It is evaluated at the end pose seen
        // from the target, the inverse of the pose behind e, hence the minus sign in wj.
        const Mat6 m = se3_jr_inv(t_rt * end.r, t_rt * (end.p - t_p));
        const Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, 8> jm = m * j;
        const Vec6 r = -k * w.cwiseProduct(e);
        // Damping grows with the squared weighted error, so steps are cautious far from the target
        // and less held back close to it.
        const double mu = config_.lm_damping * r.dot(r) + config_.global_damping;

        QpMat h{};
        QpVec g{}, lower{}, upper{}, x{};
        // A = -diag(w)·Jm transposed; H = A·Aᵀ + μI, g = -A·r.
        Eigen::Matrix<double, 6, Eigen::Dynamic, 0, 6, 8> wj = -(w.asDiagonal() * jm);
        for (std::size_t a = 0; a < n; ++a) {
            // The weights are already inside wj, so they enter the cost squared: a weight of 2
            // counts four times.
            for (std::size_t b = 0; b < n; ++b) h[a][b] = wj.col(a).dot(wj.col(b));
            h[a][a] += mu;
            g[a] = -wj.col(a).dot(r);
        }
        if (rest_on) {
            for (std::size_t i = 0; i < n; ++i) {
                // Joint 3 of the fingers other than the thumb gets no pull to rest; its rest value
                // serves only as a start angle.
                if (f != 0 && i == 3) continue;
                const double ri = i < rest.size() ? rest[i] : 0.0;
                h[i][i] += w_r;
                g[i] += w_r * (q[i] - ri);
            }
        }
        if (temporal_on) {
            for (std::size_t i = 0; i < n; ++i) {
                h[i][i] += w_t;
                // Penalises the second difference, which pulls towards continuing the last motion.
                // With qp 0.2 and q0 0.3 the pull is towards 0.4.
                g[i] += w_t * (q[i] - 2.0 * q0[i] + qp[i]);
            }
        }
        const double c = config_.config_limit_gain;
        for (std::size_t i = 0; i < n; ++i) {
            const LimitRange lr = limit(i);
            // With gain 0.5, limit 1.6 and s 0.1, a joint at 1.2 may rise by 0.1, as s caps the
            // 0.2; at 1.5 it may rise by 0.05. Inside the limits the bounds enclose zero, so
            // standing still is allowed.
            lower[i] = std::fmax(c * (lr.lower - q[i]), -s);
            upper[i] = std::fmin(c * (lr.upper - q[i]), s);
        }
        solve_small_qp(n, h, g, lower, upper, x);
        for (std::size_t i = 0; i < n; ++i) q[i] += x[i];
    }
    // The loop can end right after a step, when the model still holds the angles from before it.
    model_.set_angles(f, q);
    const Transform end = model_.end_pose(f);
    const double error = (t_p - end.p).norm() * error_scale_;
    prev_angles_[f] = angles_[f];
    angles_[f] = q;
    return {std::move(q), error};
}

// The member templates are defined in this source file, so other files can link only against the
// models instantiated here.
template class BasicQpIkSolver<UrdfIkModel>;
template class BasicQpIkSolver<HandIkModel>;

std::expected<QpIkSolver, std::string> qp_ik_solver_from_urdf(const QpIkConfig& config, const std::string& path,
                                                              const JointLimits& limits, bool left_hand) {
    if (auto bad = validate_config(config)) return std::unexpected(*bad);
    auto model = load_urdf_chain(path);
    if (!model) return std::unexpected(model.error());
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const std::size_t dof = model->finger_dof(f);
        // Rest poses are sized by finger_joint_count, so a chain with another joint count is
        // turned down before a solver is built from it.
        if (dof != finger_joint_count(f))
            return std::unexpected("URDF finger '" + std::string(kFingerNames[f]) + "' has " + std::to_string(dof) +
                                   " movable joints, expected " + std::to_string(finger_joint_count(f)));
    }
    return QpIkSolver::create(config, std::move(*model), limits, 1.0, 1.0, left_hand);
}

std::expected<HandQpIkSolver, std::string> qp_ik_solver_for_hand(const QpIkConfig& config, const HandModel& model,
                                                                 const JointLimits& limits) {
    // The target positions are 1000 times larger than the unit errors are reported in, hence the
    // 0.001. The rest pose stays unmirrored because calibrate reflects left-hand recordings before
    // it solves.
    return HandQpIkSolver::create(config, HandIkModel(model), limits, 0.001, 1000.0, false);
}

}  // namespace tarsel
