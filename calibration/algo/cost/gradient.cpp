/*
 * Computes the total cost of a calibration fit for a decision vector, alone or together with its
 * gradient. The vector starts with 61 model values, followed by a block of 21 joint angles for
 * each observation, in the order of the observations. `cost_and_gradient` rebuilds the hand model
 * from it, uses closed-form derivatives for coil pose, priors and joint limits, and takes forward
 * differences for the remaining geometric terms. `total_cost` sums the same terms without
 * derivatives, so a change to a term has to be made in both for them to agree.
 */
#include <cmath>
#include <numbers>
#include <string>

#include "tarsel/optimize.hpp"
#include <Eigen/Geometry>

#include "tarsel/geometry.hpp"

namespace tarsel {

namespace {

// Forward-difference step, used for positions and angles alike. A larger step adds truncation
// error, and a smaller one loses digits when two nearly equal costs are subtracted.
constexpr double kFdStep = 1e-6;


// Angular-velocity axes of roll, pitch, yaw for R = Rz(y)·Ry(p)·Rx(r), in the parent frame.
std::array<Vec3, 3> rpy_axes(const Vec3& rpy) {
    const double p = rpy.y(), y = rpy.z();
    // Roll is applied first, so its axis is turned by both pitch and yaw, the pitch axis by yaw
    // only, and the yaw axis stays fixed. At zero angles the three are the unit x, y and z axes.
    return {Vec3(std::cos(y) * std::cos(p), std::sin(y) * std::cos(p), -std::sin(p)),
            Vec3(-std::sin(y), std::cos(y), 0.0), Vec3::UnitZ()};
}

// The pose-specific geometric terms of one observation (no analytic gradient).
double shape_terms(const HandModel& model, std::span<const double> theta, const PoseObservation& obs,
                   const CostSigmas& s) {
    if (obs.name == "palmFlat")
        return coplanar_cost(model, theta, s.sigma_coplanar) + orientation_cost(model, theta, s.sigma_orientation) +
               mcp_x_zero_cost(model, theta, s.sigma_mcp_x_zero);
    if (obs.name == "tableTop") return mcp_x_zero_cost(model, theta, s.sigma_mcp_x_zero);
    if (is_pinch_pose(obs.name)) {
        const auto f = pinch_target_finger(obs.name);
        // Reached by a name that has the pinch prefix but no known finger after it, since
        // `is_pinch_pose` tests the prefix alone.
        if (!f) internal_error("unknown pinchLoop pose: " + obs.name);
        return pinch_cost(model, theta, *f, s.sigma_contact);
    }
    return 0.0;
}

// The wrist term depends on the transmitter pose only. It can be left out when finger positions
// are varied, because its difference would be zero.
double emf_base_terms(const HandModel& m, const CostSigmas& s, bool with_wrist) {
    double c = emf_base_ratio_cost(m, s.sigma_emf_base_ratio) + emf_base_abs_cost(m, s.sigma_emf_base_abs) +
               emf_base_lateral_cost(m, s.sigma_emf_base_lateral);
    if (with_wrist) c += emf_base_wrist_cost(m, s.sigma_emf_base_wrist);
    return c;
}

// Adds (f(x + h·e_i) − f0)/h for every model position i in `indices`.
template <class F>
void model_forward_diff(std::span<const double> x, const HandModel& reference, std::span<const std::size_t> indices,
                        double f0, std::vector<double>& grad, F&& term) {
    // Only the model part is copied, and `f0` must be `term` at the unchanged model. Each index
    // costs one model rebuild and one evaluation, and results are added to `grad`, so earlier
    // contributions survive.
    std::vector<double> xm(x.begin(), x.begin() + kModelVecSize);
    for (const std::size_t i : indices) {
        const double keep = xm[i];
        xm[i] = keep + kFdStep;
        const HandModel m = from_vec(reference, xm.data(), kModelVecSize);
        grad[i] += (term(m) - f0) / kFdStep;
        // Restored from the saved value, because subtracting the step could leave a rounding error
        // behind for the following indices.
        xm[i] = keep;
    }
}

const std::vector<std::size_t>& all_model_indices() {
    static const std::vector<std::size_t> v = [] {
        std::vector<std::size_t> out(kModelVecSize);
        for (std::size_t i = 0; i < kModelVecSize; ++i) out[i] = i;
        return out;
    }();
    return v;
}

}  // namespace

// `x` needs 61 + 21·n values for n observations, for example 103 for two. The gradient has the
// same length and order as `x`, and entries past the last observation stay zero.
CostGradient cost_and_gradient(std::span<const double> x, const HandModel& reference,
                               std::span<const PoseObservation> observations, const CostSigmas& s,
                               const JointLimits& limits) {
    if (x.size() < kModelVecSize)
        internal_error("decision vector holds " + std::to_string(x.size()) + " values, expected at least 61");
    const HandModel model = from_vec(reference, x.data(), kModelVecSize);
    CostGradient out;
    out.gradient.assign(x.size(), 0.0);
    auto& g = out.gradient;
    // A term w·|d|² has the derivative 2·w·d, so each weight is kept with its double: sigma 2
    // gives 0.25 and 0.5.
    const double w_pos = 1.0 / sq(s.sigma_emf_pos), w2_pos = 2.0 * w_pos;
    const double w_rot = 1.0 / sq(s.sigma_emf_rot), w2_rot = 2.0 * w_rot;
    const double w_ref = 1.0 / sq(s.sigma_theta_ref);
    const double w_hyp = 1.0 / sq(s.sigma_hyperext);
    const double w_tab = 1.0 / sq(s.sigma_tabletop_theta);

    const Mat3 r_tx = rpy_to_rotation(model.emf_tx_rpy);
    const auto tx_axes = rpy_axes(model.emf_tx_rpy);

    for (std::size_t k = 0; k < observations.size(); ++k) {
        const auto& obs = observations[k];
        // Angle blocks follow the model values: observation 0 starts at 61 and observation 1 at
        // 82.
        const std::size_t jk = kModelVecSize + kThetaSize * k;
        if (x.size() < jk + kThetaSize)
            internal_error("decision vector too short for observation " + std::to_string(k));
        if (obs.targets.size() != kFingerCount)
            internal_error("assertion `left == right` failed: left: " + std::to_string(obs.targets.size()) +
                           ", right: 5");
        const std::span<const double> theta = x.subspan(jk, kThetaSize);

        // Coil pose term with its closed-form sparse Jacobian.
        for (std::size_t f = 0; f < kFingerCount; ++f) {
            const auto fk = finger_fk(model, f, finger_slice(theta, f));
            const Vec3& p = fk.frames[5].position;
            const Mat3& r_tip = fk.frames[4].rotation;
            const Vec3 dp = p - obs.targets[f].position;
            // The residual rotation is taken as target to model, which gives a rotation vector in
            // the same parent frame as the axes it is dotted with below.
            const Vec3 dr = so3_log(fk.frames[5].rotation * obs.targets[f].rotation.transpose());
            out.cost += w_pos * dp.squaredNorm() + w_rot * dr.squaredNorm();
            const Vec3 gp = w2_pos * dp;
            // No Jacobian of the logarithm is needed: turning the model by a small rotation w
            // changes |dr|² by 2·dr·w to first order.
            const Vec3 gr = w2_rot * dr;
            // Six transmitter values come first, then 11 per finger: two metacarpal offsets, three
            // bone lengths, three receiver position values and three receiver angles.
            const std::size_t blk = 6 + 11 * f;
            const auto& geo = model.finger(f);

            for (int i = 0; i < 3; ++i) g[i] += gp[i];
            const Vec3 rel = p - model.emf_tx_pos;
            // Turning the transmitter about an axis a moves the coil by a × rel and rotates it by
            // a, hence one position part and one rotation part.
            for (int i = 0; i < 3; ++i) g[3 + i] += gp.dot(tx_axes[i].cross(rel)) + gr.dot(tx_axes[i]);
            // The metacarpal offsets are x and z in the transmitter frame, so columns 0 and 2 give
            // their directions. The y offset has no entry in the vector.
            g[blk + 0] += gp.dot(r_tx.col(0));
            g[blk + 1] += gp.dot(r_tx.col(2));
            const std::array<std::size_t, 3> bone_frames =
                f == 0 ? std::array<std::size_t, 3>{2, 3, 4} : std::array<std::size_t, 3>{1, 3, 4};
            // A longer bone moves the coil along −z of the frame it belongs to, hence the
            // subtraction. The thumb's first bone uses frame 2 where the other fingers use frame
            // 1.
            for (int i = 0; i < 3; ++i) g[blk + 2 + i] -= gp.dot(fk.frames[bone_frames[i]].rotation.col(2));
            for (int i = 0; i < 3; ++i) g[blk + 5 + i] += gp.dot(r_tip.col(i));
            const auto rx_axes = rpy_axes(geo.emf_rx_rpy);
            // The receiver angles turn the coil about its own position, so only the rotation
            // residual contributes. The axes are given in the tip frame and are brought to the
            // parent frame by `r_tip`.
            for (int i = 0; i < 3; ++i) g[blk + 8 + i] += gr.dot(r_tip * rx_axes[i]);
            // For a joint with axis a and origin o, the coil moves by a × (p − o) and turns by a,
            // the same rule as for the transmitter.
            const std::size_t jf = jk + finger_offset(f);
            for (std::size_t j = 0; j < fk.axes.size(); ++j)
                g[jf + j] += gp.dot(fk.axes[j].cross(p - fk.origins[j])) + gr.dot(fk.axes[j]);
        }

        if (obs.theta_ref) {
            if (obs.theta_ref->size() != kThetaSize) internal_error("expected flat 21-DOF theta_ref slice");
            for (std::size_t j = 0; j < kThetaSize; ++j) {
                const double e = theta[j] - (*obs.theta_ref)[j];
                out.cost += w_ref * e * e;
                g[jk + j] += 2.0 * w_ref * e;
            }
        }

        out.cost += hyperextension_cost(theta, limits, s.sigma_hyperext);
        for (std::size_t f = 0; f < kFingerCount; ++f) {
            const auto q = finger_slice(theta, f);
            // These rows must match `flexion_rows`, which selects the joints that
            // `hyperextension_cost` sums.
            const std::array<std::size_t, 3> rows =
                f == 0 ? std::array<std::size_t, 3>{1, 3, 4} : std::array<std::size_t, 3>{0, 2, 3};
            for (const std::size_t r : rows) {
                const double v = lower_limit_violation(limits, f, r, q[r]);
                // A violation is negative when the angle is below its limit. The angle enters it
                // with slope 1, so the derivative is 2·w·v, and an angle within its limit adds
                // nothing.
                if (v < 0.0) g[jk + finger_offset(f) + r] += 2.0 * w_hyp * v;
            }
        }

        if (obs.name == "tableTop") {
            out.cost += tabletop_cost(theta, s.sigma_tabletop_theta);
            // Joint 0 is drawn to 90 degrees and the other three to zero, for fingers 1 to 4. The
            // thumb is left free, and the values repeat those in `tabletop_cost`.
            static constexpr double ref[4] = {std::numbers::pi / 2, 0.0, 0.0, 0.0};
            for (std::size_t f = 1; f < kFingerCount; ++f)
                for (std::size_t j = 0; j < 4; ++j)
                    g[jk + finger_offset(f) + j] += 2.0 * w_tab * (theta[finger_offset(f) + j] - ref[j]);
        }

        // Serves as the baseline for the differences below, and also rejects unknown pinch names
        // before the finger lookup is dereferenced.
        const double f0 = shape_terms(model, theta, obs, s);
        if (obs.name == "palmFlat" || obs.name == "tableTop" || is_pinch_pose(obs.name)) {
            out.cost += f0;
            std::vector<std::size_t> angle_idx;
            // A pinch depends on the thumb and its target finger only, so 5 + 4 angles are varied
            // instead of all 21.
            if (is_pinch_pose(obs.name)) {
                const std::size_t tf = *pinch_target_finger(obs.name);
                for (const std::size_t f : {std::size_t{0}, tf})
                    for (std::size_t j = 0; j < finger_joint_count(f); ++j) angle_idx.push_back(finger_offset(f) + j);
            } else {
                for (std::size_t j = 0; j < kThetaSize; ++j) angle_idx.push_back(j);
            }
            // The model is held fixed while the angles vary, and the call after this loop does the
            // reverse. Together they cover both inputs of the shape terms.
            std::vector<double> th(theta.begin(), theta.end());
            for (const std::size_t j : angle_idx) {
                const double keep = th[j];
                th[j] = keep + kFdStep;
                g[jk + j] += (shape_terms(model, th, obs, s) - f0) / kFdStep;
                th[j] = keep;
            }
            model_forward_diff(x, reference, all_model_indices(), f0, g,
                               [&](const HandModel& m) { return shape_terms(m, theta, obs, s); });
        }
    }

    // Global terms on the model alone.
    out.cost += emf_rx_range_cost(model, reference, s.sigma_rx_pos, s.sigma_rx_rot);
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const std::size_t blk = 6 + 11 * f;
        const auto& a = model.finger(f);
        const auto& b = reference.finger(f);
        for (int i = 0; i < 3; ++i) {
            g[blk + 5 + i] += 2.0 * (a.emf_rx_pos[i] - b.emf_rx_pos[i]) / sq(s.sigma_rx_pos);
            g[blk + 8 + i] += 2.0 * (a.emf_rx_rpy[i] - b.emf_rx_rpy[i]) / sq(s.sigma_rx_rot);
        }
    }

    // The transmitter position and angles affect every base term, so their differences include the
    // wrist term.
    static constexpr std::size_t tx_idx[] = {0, 1, 2, 3, 4, 5};
    // The first two entries of the blocks of fingers 1 to 4, for example 17 = 6 + 11·1. The
    // thumb's 6 and 7 are absent because the base terms do not read its metacarpal position.
    static constexpr std::size_t meta_idx[] = {17, 18, 28, 29, 39, 40, 50, 51};
    const double base_all = emf_base_terms(model, s, true);
    out.cost += base_all;
    model_forward_diff(x, reference, tx_idx, base_all, g, [&](const HandModel& m) { return emf_base_terms(m, s, true); });
    // A separate baseline without the wrist term, matching the function differenced next. It is
    // not added to the cost, which `base_all` already covers.
    const double base_meta = emf_base_terms(model, s, false);
    model_forward_diff(x, reference, meta_idx, base_meta, g,
                       [&](const HandModel& m) { return emf_base_terms(m, s, false); });

    // Draws the three transmitter angles towards zero. The optional pitch term below draws x[4]
    // towards the reference instead, and both contributions add up.
    for (int m = 3; m < 6; ++m) {
        out.cost += sq(x[m]) / sq(s.sigma_emf_tx_rpy);
        g[m] += 2.0 * x[m] / sq(s.sigma_emf_tx_rpy);
    }
    if (sigma_active(s.sigma_emf_tx_pos_x)) {
        const double e = x[0] - reference.emf_tx_pos.x();
        out.cost += e * e / sq(s.sigma_emf_tx_pos_x);
        g[0] += 2.0 * e / sq(s.sigma_emf_tx_pos_x);
    }
    if (sigma_active(s.sigma_emf_tx_pitch)) {
        const double e = x[4] - reference.emf_tx_rpy.y();
        out.cost += e * e / sq(s.sigma_emf_tx_pitch);
        g[4] += 2.0 * e / sq(s.sigma_emf_tx_pitch);
    }

    // Metacarpal x and z plus the three bone lengths of each finger, 25 positions in all: the
    // values `skeleton_ratio_cost` can read. With `legacy` off, the metacarpal differences come
    // out as zero.
    static const std::vector<std::size_t> skel_idx = [] {
        std::vector<std::size_t> v;
        for (std::size_t f = 0; f < kFingerCount; ++f)
            for (std::size_t i = 0; i < 5; ++i) v.push_back(6 + 11 * f + i);
        return v;
    }();
    const bool legacy = s.enable_legacy_skeleton_meta_ratio;
    const double skel = skeleton_ratio_cost(model, reference, legacy, s.sigma_skeleton_ratio);
    out.cost += skel;
    model_forward_diff(x, reference, skel_idx, skel, g, [&](const HandModel& m) {
        return skeleton_ratio_cost(m, reference, legacy, s.sigma_skeleton_ratio);
    });
    return out;
}

// `x` must have the layout and length described for `cost_and_gradient`. The terms are called one
// by one here, so this serves as a reference value for the sum built up there.
double total_cost(std::span<const double> x, const HandModel& reference, std::span<const PoseObservation> observations,
                  const CostSigmas& s, const JointLimits& limits) {
    const HandModel model = from_vec(reference, x.data(), kModelVecSize);
    double cost = 0.0;
    for (std::size_t k = 0; k < observations.size(); ++k) {
        const auto& obs = observations[k];
        const auto theta = x.subspan(kModelVecSize + kThetaSize * k, kThetaSize);
        std::optional<std::span<const double>> ref;
        if (obs.theta_ref) ref = std::span<const double>(*obs.theta_ref);
        // Covers the coil position and rotation residuals as well as the optional pull towards
        // `theta_ref`.
        cost += pose_cost(model, obs.targets, theta, ref, s).total;
        cost += hyperextension_cost(theta, limits, s.sigma_hyperext);
        if (obs.name == "palmFlat") {
            cost += coplanar_cost(model, theta, s.sigma_coplanar) + orientation_cost(model, theta, s.sigma_orientation) +
                    mcp_x_zero_cost(model, theta, s.sigma_mcp_x_zero);
        } else if (obs.name == "tableTop") {
            cost += tabletop_cost(theta, s.sigma_tabletop_theta) + mcp_x_zero_cost(model, theta, s.sigma_mcp_x_zero);
        } else if (is_pinch_pose(obs.name)) {
            const auto f = pinch_target_finger(obs.name);
            if (!f) internal_error("unknown pinchLoop pose: " + obs.name);
            cost += pinch_cost(model, theta, *f, s.sigma_contact);
        }
    }
    cost += emf_rx_range_cost(model, reference, s.sigma_rx_pos, s.sigma_rx_rot);
    cost += emf_base_ratio_cost(model, s.sigma_emf_base_ratio) + emf_base_abs_cost(model, s.sigma_emf_base_abs) +
            emf_base_lateral_cost(model, s.sigma_emf_base_lateral) + emf_base_wrist_cost(model, s.sigma_emf_base_wrist);
    cost += model.emf_tx_rpy.squaredNorm() / sq(s.sigma_emf_tx_rpy);
    if (sigma_active(s.sigma_emf_tx_pos_x))
        cost += sq(model.emf_tx_pos.x() - reference.emf_tx_pos.x()) / sq(s.sigma_emf_tx_pos_x);
    if (sigma_active(s.sigma_emf_tx_pitch))
        cost += sq(model.emf_tx_rpy.y() - reference.emf_tx_rpy.y()) / sq(s.sigma_emf_tx_pitch);
    cost += skeleton_ratio_cost(model, reference, s.enable_legacy_skeleton_meta_ratio, s.sigma_skeleton_ratio);
    return cost;
}

}  // namespace tarsel
