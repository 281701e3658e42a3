/*
 * Scores solved joint angles against measured finger targets, pose by pose. Each pose is scored in
 * two ways: pose_cost gives overall RMS errors from the hand model, and the URDF chain gives the
 * position error, rotation error and hyperextended joints of each finger. One loaded URDF is
 * reused for the whole run, so set_angles has to come before world for each finger.
 */
#include <cmath>
#include <string>

#include <Eigen/Geometry>

#include "tarsel/calibrate.hpp"
#include "tarsel/geometry.hpp"
#include "tarsel/qp_ik.hpp"
#include "tarsel/urdf.hpp"

namespace tarsel {

namespace {
}

std::vector<PoseEvaluation> evaluate_poses(const std::string& urdf_path, const HandModel& model,
                                           std::span<const PoseObservation> observations,
                                           std::span<const std::vector<double>> thetas, const CostSigmas& sigmas,
                                           const JointLimits& limits) {
    auto loaded = load_urdf_chain(urdf_path);
    if (!loaded) internal_error("URDF load failed in evaluate_poses: " + loaded.error());
    UrdfIkModel& urdf = *loaded;
    std::vector<PoseEvaluation> out;
    for (std::size_t k = 0; k < observations.size(); ++k) {
        if (k >= thetas.size()) internal_error("index out of bounds: theta " + std::to_string(k));
        const auto& obs = observations[k];
        const std::span<const double> theta(thetas[k]);
        std::optional<std::span<const double>> ref;
        if (obs.theta_ref) ref = std::span<const double>(*obs.theta_ref);
        const auto pc = pose_cost(model, obs.targets, theta, ref, sigmas);
        PoseEvaluation e;
        e.name = obs.name;
        // The squared sums cover five fingers, so a sum of 20 mm² gives an RMS of 2 mm.
        e.rms_pos = std::sqrt(pc.pos_sq_sum / 5.0);
        e.rms_rot = std::sqrt(pc.rot_sq_sum / 5.0) * kDeg;
        for (std::size_t f = 0; f < kFingerCount; ++f) {
            const auto q = finger_slice(theta, f);
            urdf.set_angles(f, q);
            if (urdf.finger_chains[f].empty()) internal_error("finger chain non-empty");
            const Transform t = urdf.world(urdf.finger_chains[f].back());
            const Mat3 rc = Eigen::Quaterniond(t.r).normalized().toRotationMatrix();
            auto& fe = e.fingers[f];
            fe.name = std::string(kFingerNames[f]);
            // URDF lengths are in metres and targets in millimetres, so 0.001 m becomes 1 mm
            // before the subtraction.
            fe.pos_err = (1000.0 * t.p - obs.targets[f].position).norm();
            fe.rot_err = so3_log(rc * obs.targets[f].rotation.transpose()).norm() * kDeg;
            // Joint indexes checked for hyperextension. The thumb, finger 0, has its own set, and
            // a negative lower_limit_violation puts the joint on the list.
            static constexpr std::size_t thumb_rows[] = {3, 4};
            static constexpr std::size_t other_rows[] = {0, 2, 3};
            const std::span<const std::size_t> rows =
                f == 0 ? std::span<const std::size_t>(thumb_rows) : std::span<const std::size_t>(other_rows);
            for (const std::size_t r : rows)
                if (lower_limit_violation(limits, f, r, q[r]) < 0) fe.hyperext.push_back(r);
            e.hyperext_count += fe.hyperext.size();
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace tarsel
