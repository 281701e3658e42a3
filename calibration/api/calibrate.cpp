/*
 * Turns recorded finger poses into a fitted hand model and returns it as URDF text with a quality
 * score. transform_poses checks the recordings and averages each pose's frames into one target per
 * finger, reflecting left-hand data so that the whole fit works on one handedness. calibrate then
 * finds start angles by inverse kinematics, optimises model and angles together, evaluates the
 * result through a temporary URDF file and reflects the outputs back at the end. Failures come
 * back as CalibrationError values, and a stop request is polled between the stages.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "tarsel/calibrate.hpp"
#include "tarsel/log.hpp"
#include "tarsel/mirror.hpp"
#include "tarsel/optimize.hpp"
#include "tarsel/qp_ik.hpp"
#include "tarsel/report.hpp"
#include "tarsel/skeleton.hpp"
#include "tarsel/urdf.hpp"
#include "temp_file.hpp"
#include "text_util.hpp"

namespace tarsel {

namespace {

using detail::err_line;

// Pose checks go to the SDK's logger, where its filter applies.
constexpr std::string_view kTransformLog = "kova_tarsel::api::calibrate";
using detail::fixed_text;

// Pairs a recording key with the observation name used by the fit. The order here sets the order
// of the observations, and so the place of each pose's angles in the parameter vector.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPoseMap = {{
    {"flat_open", "palmFlat"},
    {"pinch_index", "pinchLoop_index"},
    {"pinch_middle", "pinchLoop_middle"},
    {"pinch_ring", "pinchLoop_ring"},
    {"pinch_pinky", "pinchLoop_pinky"},
    {"four_finger_bend_90", "tableTop"},
}};

// Exponent form with two mantissa decimals and a bare exponent: 3.52e-5, 0.00e0.
std::string exp_text(double v) {
    // Text such as "inf" has no exponent, and std::stoi below would throw on it.
    if (!std::isfinite(v)) return fixed_text(v, 2);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2e", v);
    std::string s(buf);
    const auto e = s.find('e');
    return s.substr(0, e + 1) + std::to_string(std::stoi(s.substr(e + 1)));
}

// Reflection across the xz plane. Applied on both sides of a rotation it gives a proper rotation
// again, with the turns about x and z reversed and the turn about y kept.
const Mat3 kMirror = Vec3(1.0, -1.0, 1.0).asDiagonal();

CalibrationError error_of(CalibrationError::Kind kind, std::string pose = {}, std::string cause = {}) {
    CalibrationError e;
    e.kind = kind;
    e.pose = std::move(pose);
    e.cause = std::move(cause);
    return e;
}

// Reports through the log and rejects nothing, since transform_poses normalises later. It runs
// before the finger counts are checked, so it walks whatever entries a frame has.
void quaternion_check(const Recordings& recordings) {
    std::size_t total = 0, violations = 0;
    double max_dev = 0.0;
    std::string first_pose;
    std::size_t first_frame = 0, first_entry = 0;
    double first_norm = 0.0;
    for (const auto& [key, frames] : recordings)
        for (std::size_t fi = 0; fi < frames.size(); ++fi)
            for (std::size_t ei = 0; ei < frames[fi].poses.size(); ++ei) {
                const auto& o = frames[fi].poses[ei].pose.orientation;
                const double x = o.x, y = o.y, z = o.z, w = o.w;
                const double norm = std::sqrt(x * x + y * y + z * z + w * w);
                const double dev = std::abs(norm - 1.0);
                ++total;
                if (dev > max_dev) max_dev = dev;
                // A norm of 1.0002 counts as a violation, one of 1.00005 does not.
                if (dev > 1e-4) {
                    if (violations == 0) first_pose = key, first_frame = fi, first_entry = ei, first_norm = norm;
                    ++violations;
                }
            }
    if (total == 0) return;
    if (violations > 0)
        log(LogLevel::Warn, kTransformLog, "transform_poses: non-unit quaternions detected: " + std::to_string(violations) + "/" +
                 std::to_string(total) + " (" + fixed_text(100.0 * double(violations) / double(total), 2) +
                 "%), max |norm - 1| = " + exp_text(max_dev) + ", first at pose='" + first_pose +
                 "' frame=" + std::to_string(first_frame) + " finger=" + std::to_string(first_entry) +
                 " norm=" + fixed_text(first_norm, 6));
    else
        log(LogLevel::Info, kTransformLog, "transform_poses: all " + std::to_string(total) + " quaternions are unit (max |norm - 1| = " +
                 exp_text(max_dev) + ")");
}

// Row by row, the order in which solve_attempt reads the matrix back: index 5 is row 1, column 2.
std::array<double, 9> rows_of(const Mat3& r) {
    std::array<double, 9> out;
    for (int i = 0; i < 9; ++i) out[i] = r(i / 3, i % 3);
    return out;
}

}  // namespace

std::string CalibrationError::message() const {
    using K = Kind;
    // The pose field has a second use: for config, io and generation errors it holds the stage or
    // the error text. The cause field is not part of the message, so callers who want it must read
    // it separately.
    switch (kind) {
        case K::MissingRequiredPose: return "missing required pose: " + pose;
        case K::PoseWithoutFrames: return "pose '" + pose + "' has no frames";
        case K::WrongFingerCount:
            return "pose '" + pose + "' frame " + std::to_string(frame) + ": expected " + std::to_string(expected) +
                   " fingers, got " + std::to_string(actual);
        case K::NonFiniteValue:
            return "pose '" + pose + "' frame " + std::to_string(frame) + ": non-finite value for finger " +
                   std::to_string(actual);
        case K::ZeroQuaternion:
            return "pose '" + pose + "' frame " + std::to_string(frame) + ": zero orientation quaternion for finger " +
                   std::to_string(actual);
        case K::ConfigError: return "config error during " + pose;
        case K::IoError: return "io error during " + pose;
        case K::UrdfRerootFailed: return "urdf reroot failed";
        case K::UrdfMirrorFailed: return "urdf y-mirror failed";
        case K::UrdfGenerationFailed: return "urdf generation failed: " + pose;
        case K::Stopped: return "calibration stopped";
    }
    return "calibration error";
}

std::vector<std::string_view> required_poses() {
    std::vector<std::string_view> out;
    // The views point at string literals, so they stay valid after the vector is gone.
    for (const auto& [rec, obs] : kPoseMap) out.push_back(rec);
    return out;
}

std::expected<std::vector<PoseObservation>, CalibrationError> transform_poses(const Recordings& recordings,
                                                                              bool mirror_left) {
    using K = CalibrationError::Kind;
    quaternion_check(recordings);
    std::vector<PoseObservation> out;
    for (const auto& [rec, obs_name] : kPoseMap) {
        const auto it = recordings.find(std::string(rec));
        // Poses are checked in table order and the first problem ends the call, so an error names
        // one pose even if several are bad.
        if (it == recordings.end()) return std::unexpected(error_of(K::MissingRequiredPose, std::string(rec)));
        const auto& frames = it->second;
        if (frames.empty()) return std::unexpected(error_of(K::PoseWithoutFrames, std::string(rec)));
        // Has to cover all frames before the loops below index poses by finger.
        for (std::size_t fi = 0; fi < frames.size(); ++fi)
            if (frames[fi].poses.size() != kFingerCount) {
                auto e = error_of(K::WrongFingerCount, std::string(rec));
                e.frame = fi, e.expected = kFingerCount, e.actual = frames[fi].poses.size();
                return std::unexpected(e);
            }
        // A NaN or infinity would otherwise spread through the whole fit.
        for (std::size_t fi = 0; fi < frames.size(); ++fi)
            for (std::size_t f = 0; f < kFingerCount; ++f) {
                const auto& p = frames[fi].poses[f].pose;
                const float v[7] = {p.position.x, p.position.y, p.position.z, p.orientation.x,
                                    p.orientation.y, p.orientation.z, p.orientation.w};
                for (float c : v)
                    if (!std::isfinite(c)) {
                        auto e = error_of(K::NonFiniteValue, std::string(rec));
                        // For this kind and for ZeroQuaternion, actual carries the finger index
                        // instead of a count.
                        e.frame = fi, e.actual = f;
                        return std::unexpected(e);
                    }
                // No rotation at all: normalising it would silently read as the identity.
                if (v[3] == 0 && v[4] == 0 && v[5] == 0 && v[6] == 0) {
                    auto e = error_of(K::ZeroQuaternion, std::string(rec));
                    e.frame = fi, e.actual = f;
                    return std::unexpected(e);
                }
            }
        PoseObservation obs{std::string(obs_name), {}, std::nullopt};
        const double n = double(frames.size());
        for (std::size_t f = 0; f < kFingerCount; ++f) {
            Vec3 pos = Vec3::Zero();
            Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
            for (const auto& fr : frames) {
                const auto& p = fr.poses[f].pose;
                // Scales positions by 1000, from metres to the millimetres the fit works in: 0.085
                // becomes 85.
                pos += 1000.0 * Vec3(double(p.position.x), double(p.position.y), double(p.position.z));
                const Eigen::Vector4d q(p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z);
                // q and -q are the same rotation and give the same outer product, so frames with
                // opposite signs add up. A plain sum of the quaternions would cancel them.
                m += q * q.transpose();
            }
            pos /= n;
            Eigen::Vector4d q;
            // One frame needs no averaging, so its quaternion is used directly.
            if (frames.size() == 1) {
                const auto& o = frames[0].poses[f].pose.orientation;
                q = Eigen::Vector4d(o.w, o.x, o.y, o.z);
            } else {
                m /= n;
                const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> es(m);
                const auto& ev = es.eigenvalues();
                // The eigenvector with the largest eigenvalue is the unit quaternion that agrees
                // best with all frames, which is their mean rotation.
                int best = 0;
                for (int i = 1; i < 4; ++i)
                    if (ev[i] > ev[best]) best = i;
                q = es.eigenvectors().col(best);
            }
            // Needed for the single-frame path, where the recorded quaternion may be off unit
            // length; toRotationMatrix expects a unit one.
            q.normalize();
            FkFrame t;
            t.position = pos;
            // The order is w, x, y, z, as in the vectors built above.
            t.rotation = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix();
            if (mirror_left) {
                // Negating y and reflecting the rotation on both sides describe the same mirror,
                // so the two have to stay together.
                t.position.y() = -t.position.y();
                t.rotation = kMirror * t.rotation * kMirror;
            }
            obs.targets.push_back(t);
        }
        out.push_back(std::move(obs));
    }
    return out;
}

std::expected<CalibrationResult, CalibrationError> calibrate(Recordings recordings, bool mirror_left,
                                                             std::uint8_t hand_profile,
                                                             const CalibrateOptions& options) {
    using K = CalibrationError::Kind;
    // The stop flag is optional; without one the run cannot be interrupted.
    const auto stopped = [&] { return options.stop && options.stop->load(); };
    auto transformed = transform_poses(recordings, mirror_left);
    // Frees the raw frames before the long fit, which needs just the averaged targets.
    Recordings().swap(recordings);
    if (!transformed) return std::unexpected(transformed.error());
    std::vector<PoseObservation> obs = std::move(*transformed);
    std::vector<bool> ik_start(obs.size(), false);
    for (std::size_t k = 0; k < obs.size(); ++k) {
        // The flat hand defines zero for the joints: it gets zero reference angles and skips
        // inverse kinematics, so its start angles stay at zero too.
        if (obs[k].name == "palmFlat") obs[k].theta_ref = std::vector<double>(kThetaSize, 0.0);
        ik_start[k] = obs[k].name != "palmFlat";
    }

    // Any value other than 1 selects VedoZuvi.
    const auto profile = hand_profile == 1 ? HandProfile::VedoZuvi2 : HandProfile::VedoZuvi;
    auto skeleton = parse_skeleton_json(default_skeleton_json(profile));
    if (!skeleton)
        return std::unexpected(
            error_of(K::ConfigError, "skeleton_init", "failed to parse skeleton JSON string: " + skeleton.error()));
    const HandModel m0 = hand_model_from_skeleton(*skeleton);
    const JointLimits limits = default_joint_limits();

    // The evaluation needs a temporary file after the fit; a temporary directory that cannot take
    // one fails here, before the long fit, not after it.
    auto tmp = detail::TempFile::create();
    if (!tmp) return std::unexpected(error_of(K::IoError, "tempfile create", tmp.error()));

    // The parameter vector holds the model values first, then one block of kThetaSize angles per
    // observation. The start values, bounds and result slices below all rely on this layout.
    const std::size_t n = kModelVecSize + kThetaSize * obs.size();
    std::vector<double> x0(n, 0.0);
    const auto v0 = to_vec(m0);
    std::copy(v0.begin(), v0.end(), x0.begin());
    const QpIkConfig ik_config = calibration_config();
    auto solver = qp_ik_solver_for_hand(ik_config, m0, limits);
    if (!solver) return std::unexpected(error_of(K::ConfigError, "QP solver init", solver.error()));
    for (std::size_t k = 0; k < obs.size(); ++k) {
        if (stopped()) return std::unexpected(error_of(K::Stopped));
        if (!ik_start[k]) continue;
        for (std::size_t f = 0; f < kFingerCount; ++f) {
            // One attempt without the retries of solve_finger, as this is merely a starting guess
            // for the optimiser.
            const auto sol =
                solver->solve_attempt(f, obs[k].targets[f].position, rows_of(obs[k].targets[f].rotation), 40,
                                      ik_config.v_max);
            for (std::size_t j = 0; j < finger_joint_count(f); ++j)
                x0[kModelVecSize + kThetaSize * k + finger_offset(f) + j] = sol.angles.at(j);
            // Each pose starts from the rest pose again, so the guess for one pose does not depend
            // on the pose solved before it.
            solver->reset_finger(f);
        }
    }

    auto [lower, upper] = default_model_bounds(v0);
    // The added entries are zero until the loop below gives each joint angle its limits.
    lower.resize(n), upper.resize(n);
    for (std::size_t k = 0; k < obs.size(); ++k)
        for (std::size_t f = 0; f < kFingerCount; ++f)
            for (std::size_t j = 0; j < finger_joint_count(f); ++j) {
                const std::size_t i = kModelVecSize + kThetaSize * k + finger_offset(f) + j;
                lower[i] = limits.at(f).at(j).lower;
                upper[i] = limits.at(f).at(j).upper;
            }
    for (std::size_t i = 0; i < n; ++i) {
        // Written as a negated comparison so that a NaN bound is caught as well.
        if (!(lower[i] <= upper[i])) internal_error("invalid bounds at " + std::to_string(i));
        // The optimiser gets a start inside the box. A flat-hand angle of 0 with a lower limit of
        // 0.1 would start at 0.1.
        if (x0[i] < lower[i]) x0[i] = lower[i];
        if (x0[i] > upper[i]) x0[i] = upper[i];
    }

    ObjectiveContext ctx{m0, obs, CostSigmas{}, limits, {}, {}, options.stop};
    const auto fit = optimize(x0, lower, upper, kFixedModelIndices, ctx, options.max_evaluations);
    // The context carries the stop flag into the optimiser, so a stopped fit may be incomplete and
    // is dropped here.
    if (stopped()) return std::unexpected(error_of(K::Stopped));
    const HandModel model = from_vec(m0, fit.x.data(), kModelVecSize);
    std::vector<std::vector<double>> thetas;
    for (std::size_t k = 0; k < obs.size(); ++k) {
        // Cuts the fitted vector back into one angle block per observation, in the layout used for
        // x0.
        const auto* b = fit.x.data() + kModelVecSize + kThetaSize * k;
        thetas.emplace_back(b, b + kThetaSize);
    }

    auto tx_text = write_calibrated_urdf(model);
    if (!tx_text) return std::unexpected(error_of(K::UrdfGenerationFailed, tx_text.error()));

    // evaluate_poses is given a path, so the text has to be in the file before that call. The same
    // file serves the report later.
    if (auto w = tmp->write_all(*tx_text); !w) return std::unexpected(error_of(K::IoError, "tempfile write", w.error()));
    const auto evals = evaluate_poses(tmp->path(), model, obs, thetas, ctx.sigmas, limits);
    if (stopped()) return std::unexpected(error_of(K::Stopped));

    CalibrationResult result;
    auto& q = result.quality;
    for (const auto& e : evals) {
        // Sums first, divided by the number of poses afterwards, so each pose weighs the same
        // however many frames it had. The hyperextension count stays a total.
        q.mean_pos_err_mm += e.rms_pos;
        q.mean_rot_err_deg += e.rms_rot;
        q.hyperext_total += e.hyperext_count;
        q.per_pose.push_back({e.name, e.rms_pos, e.rms_rot, e.hyperext_count});
    }
    if (!evals.empty()) {
        q.mean_pos_err_mm /= double(evals.size());
        q.mean_rot_err_deg /= double(evals.size());
    }
    // Each part falls in a straight line from 1 to 0, reaching 0 at 5 mm, 30 degrees or 15
    // hyperextensions. Errors of 1 mm, 6 degrees and 3 counts give 0.8 for each part, so the score
    // is 0.8 and the grade "B". From 5 mm up the score is at most 0.3, which is "D".
    const double a = std::min(1.0, std::max(0.0, 1.0 - q.mean_pos_err_mm / 5.0));
    const double b = std::min(1.0, std::max(0.0, 1.0 - q.mean_rot_err_deg / 30.0));
    const double c = std::min(1.0, std::max(0.0, 1.0 - double(q.hyperext_total) / 15.0));
    q.score = 0.7 * a + 0.15 * b + 0.15 * c;
    q.grade = q.score >= 0.85 ? "A" : q.score >= 0.7 ? "B" : q.score >= 0.5 ? "C" : "D";

    // Built from the unmirrored text, and before that text is moved away on the next lines.
    auto wrist = reroot_to_wrist_base(*tx_text);
    if (!wrist) return std::unexpected(error_of(K::UrdfRerootFailed, {}, wrist.error().message()));
    std::string tx = std::move(*tx_text), wr = std::move(*wrist);
    // Mirroring waits until here because the evaluation above compares the model with targets that
    // were reflected too.
    if (mirror_left) {
        auto mt = mirror_urdf_y(tx);
        if (!mt) return std::unexpected(error_of(K::UrdfMirrorFailed, {}, mt.error()));
        auto mw = mirror_urdf_y(wr);
        if (!mw) return std::unexpected(error_of(K::UrdfMirrorFailed, {}, mw.error()));
        tx = std::move(*mt), wr = std::move(*mw);
    }
    // A side output: nothing in it may change or fail the calibration.
    if (stopped()) return std::unexpected(error_of(K::Stopped));
    try {
        // Reads wr and the temporary file, so it has to run before wr is moved into the result.
        write_basic_report(m0, model, obs, thetas, ctx.sigmas, limits, wr, tmp->path());
    } catch (const std::exception& e) {
        err_line(std::string("[tarsel] basic report write failed: ") + e.what());
    }
    result.urdf_xml = std::move(wr);
    result.urdf_tx_base_xml = std::move(tx);

    // Inverts the fitted transmitter pose, giving the base as seen from the transmitter: the
    // transposed rotation, and minus the position turned by it. With no rotation, a transmitter at
    // (10, 0, 5) puts the base at (-10, 0, -5).
    const Mat3 rt = rpy_to_rotation(model.emf_tx_rpy).transpose();
    const Vec3 bp = -(rt * model.emf_tx_pos);
    const Vec3 brpy = rotation_to_rpy(rt);
    result.emf_base_pose = {bp.x(), bp.y(), bp.z(), brpy.x(), brpy.y(), brpy.z()};
    // The same reflection on position and angles: y, roll and yaw change sign, while x, z and
    // pitch keep theirs.
    if (mirror_left) {
        result.emf_base_pose[1] = -result.emf_base_pose[1];
        result.emf_base_pose[3] = -result.emf_base_pose[3];
        result.emf_base_pose[5] = -result.emf_base_pose[5];
    }
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const Vec3& o = model.finger(f).emf_rx_pos;
        // The offsets come from the reflected model, so y is flipped back for a left hand to agree
        // with the mirrored URDF.
        result.coil_offsets[f] = {o.x(), mirror_left ? -o.y() : o.y(), o.z()};
    }
    return result;
}

}  // namespace tarsel
