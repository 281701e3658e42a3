/*
 * Evaluates the separate terms of the hand calibration cost, mostly as squared deviations divided
 * by a squared sigma, so a smaller sigma makes the same deviation cost more. Joint angles arrive
 * as one flat vector that is cut into a slice per finger, with finger 0 being the thumb. The terms
 * on hand shape get their frames from `frames_in_wrist`, a per-thread cache that lets several
 * terms share one kinematics run, while `pose_cost` runs the kinematics itself. The base and
 * skeleton terms depend on the model alone.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "tarsel/cost.hpp"
#include "tarsel/geometry.hpp"

namespace tarsel {

namespace {


// Flexion joints of a finger: the ones that can hyperextend.
std::span<const std::size_t> flexion_rows(std::size_t f) {
    // The gradient code keeps its own copy of these rows, so both have to change together.
    static constexpr std::size_t thumb[] = {1, 3, 4};
    static constexpr std::size_t other[] = {0, 2, 3};
    return f == 0 ? std::span<const std::size_t>(thumb) : std::span<const std::size_t>(other);
}

// The fit's finite differences change one model value or one angle at a time, and the shape terms
// of one pose read the same fingers several times: each finger's last frames are kept per thread
// and reused while every input they depend on is bit for bit the same.
static_assert(sizeof(FingerGeometry) == 12 * sizeof(double), "a new finger field must join the key below");
// Holds what the frames of one finger are computed from. Only the first `n_angles` angles are
// meaningful. The 12 doubles of the finger are three each for metacarpal position, bones, receiver
// position and receiver angles.
struct FramesKey {
    std::array<double, 6> tx{};
    FingerGeometry finger;
    std::array<double, 5> angles{};
    std::size_t n_angles = 0;
};

// Comparing bits is stricter than ==: 0.0 and -0.0 count as different, which merely costs a
// recomputation, while a NaN matches itself.
bool same_bits(const FramesKey& a, const FramesKey& b) {
    const auto eq = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    return a.n_angles == b.n_angles && eq(a.tx, b.tx) && eq(a.finger.meta_pos, b.finger.meta_pos) &&
           eq(a.finger.bones.proximal, b.finger.bones.proximal) && eq(a.finger.bones.middle, b.finger.bones.middle) &&
           eq(a.finger.bones.distal, b.finger.bones.distal) && eq(a.finger.emf_rx_pos, b.finger.emf_rx_pos) &&
           eq(a.finger.emf_rx_rpy, b.finger.emf_rx_rpy) &&
           std::memcmp(a.angles.data(), b.angles.data(), a.n_angles * sizeof(double)) == 0;
}

// The returned reference stays valid until this thread's next call for the same finger with other
// inputs, so callers must copy what they want to keep longer.
const std::array<FkFrame, 6>& frames_in_wrist(const HandModel& model, std::size_t f, std::span<const double> theta) {
    struct Entry {
        bool valid = false;
        FramesKey key;
        std::array<FkFrame, 6> frames;
    };
    thread_local std::array<Entry, kFingerCount> cache;
    thread_local std::array<FkFrame, 6> uncached;
    const auto angles = finger_slice(theta, f);
    FramesKey key;
    // Input that does not fit the key or the table bypasses the cache. Its result sits in one
    // shared buffer per thread, which the next such call overwrites.
    if (f >= kFingerCount || angles.size() > key.angles.size())
        return uncached = finger_frames_in_wrist(model, f, angles);
    for (int i = 0; i < 3; ++i) key.tx[i] = model.emf_tx_pos[i], key.tx[3 + i] = model.emf_tx_rpy[i];
    key.finger = model.finger(f);
    key.n_angles = angles.size();
    std::copy(angles.begin(), angles.end(), key.angles.begin());
    // One entry per finger: when an angle of finger 2 is varied, the other fingers still hit their
    // entries, and only finger 2 is recomputed.
    Entry& e = cache[f];
    if (!e.valid || !same_bits(e.key, key)) {
        e.valid = false;  // stays unset if the computation throws
        e.frames = finger_frames_in_wrist(model, f, angles);
        e.key = key;
        e.valid = true;
    }
    return e.frames;
}

}  // namespace

// Keeps the raw square sums beside the weighted total, so the sigmas affect `total` only. Without
// `theta_ref` its sum stays zero.
PoseCost pose_cost(const HandModel& model, std::span<const FkFrame> targets, std::span<const double> theta,
                   const std::optional<std::span<const double>>& theta_ref, const CostSigmas& sigmas) {
    if (targets.size() != kFingerCount)
        internal_error("assertion `left == right` failed: left: " + std::to_string(targets.size()) + ", right: 5");
    if (theta.size() != kThetaSize) internal_error("expected flat 21-DOF theta slice");
    if (theta_ref && theta_ref->size() != kThetaSize) internal_error("expected flat 21-DOF theta_ref slice");
    PoseCost out;
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const auto fk = finger_fk(model, f, finger_slice(theta, f));
        const Vec3 dp = fk.frames[5].position - targets[f].position;
        const Vec3 dr = so3_log(fk.frames[5].rotation * targets[f].rotation.transpose());
        out.pos_sq_sum += dp.squaredNorm();
        out.rot_sq_sum += dr.squaredNorm();
        // Position and rotation are combined without weights: a position error of 1.5 and a
        // rotation error of 2 rad give 2.5.
        out.per_finger_error[f] = std::sqrt(dp.squaredNorm() + dr.squaredNorm());
    }
    if (theta_ref)
        for (std::size_t j = 0; j < kThetaSize; ++j) out.theta_ref_sq_sum += sq(theta[j] - (*theta_ref)[j]);
    out.total = out.pos_sq_sum / sq(sigmas.sigma_emf_pos) + out.rot_sq_sum / sq(sigmas.sigma_emf_rot) +
                out.theta_ref_sq_sum / sq(sigmas.sigma_theta_ref);
    return out;
}

// Penalises each tip's y in the wrist frame, the thumb included. Tips at 3 and 4 with the rest at
// 0 and sigma 5 give 25 / 25 = 1.
double coplanar_cost(const HandModel& model, std::span<const double> theta, double sigma) {
    double sum = 0.0;
    for (std::size_t f = 0; f < kFingerCount; ++f)
        sum += sq(frames_in_wrist(model, f, theta)[4].position.y());
    return sum / sq(sigma);
}

double orientation_cost(const HandModel& model, std::span<const double> theta, double sigma) {
    double sum = 0.0;
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const Vec3 z = frames_in_wrist(model, f, theta)[4].rotation * Vec3::UnitZ();
        // The cost is the squared angle between the tip's z axis and the wrist's. Rounding can
        // push the component slightly past 1, where `acos` would return NaN, hence the clamp.
        sum += sq(std::acos(std::clamp(z.z(), -1.0, 1.0)));
    }
    return sum / sq(sigma);
}

double mcp_x_zero_cost(const HandModel& model, std::span<const double> theta, double sigma) {
    double sum = 0.0;
    for (std::size_t f = 1; f < kFingerCount; ++f) {
        const auto& frames = frames_in_wrist(model, f, theta);
        // Compares the x of frames 2 and 0, so the cost is zero when the finger does not drift
        // sideways between them. The thumb is skipped.
        sum += sq(frames[2].position.x() - frames[0].position.x());
    }
    return sum / sq(sigma);
}

double tabletop_cost(std::span<const double> theta, double sigma) {
    static constexpr double ref[4] = {std::numbers::pi / 2, 0.0, 0.0, 0.0};
    double sum = 0.0;
    for (std::size_t f = 1; f < kFingerCount; ++f) {
        const auto q = finger_slice(theta, f);
        for (std::size_t j = 0; j < 4; ++j) sum += sq(q[j] - ref[j]);
    }
    return sum / sq(sigma);
}

double pinch_cost(const HandModel& model, std::span<const double> theta, std::size_t finger, double sigma) {
    // Both positions are copied, so the second lookup cannot change the first.
    const Vec3 thumb = frames_in_wrist(model, 0, theta)[4].position;
    const Vec3 tip = frames_in_wrist(model, finger, theta)[4].position;
    return (thumb - tip).squaredNorm() / sq(sigma);
}

double hyperextension_cost(std::span<const double> theta, const JointLimits& limits, double sigma) {
    double sum = 0.0;
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const auto q = finger_slice(theta, f);
        // Squared violations are summed, so the sign that `cost_and_gradient` relies on has no
        // effect here.
        for (const std::size_t r : flexion_rows(f)) sum += sq(lower_limit_violation(limits, f, r, q[r]));
    }
    return sum / sq(sigma);
}

double emf_rx_range_cost(const HandModel& model, const HandModel& reference, double sigma_pos, double sigma_rot) {
    double pos = 0.0, rot = 0.0;
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const auto& g = model.finger(f);
        const auto& r = reference.finger(f);
        pos += (g.emf_rx_pos - r.emf_rx_pos).squaredNorm();
        rot += (g.emf_rx_rpy - r.emf_rx_rpy).squaredNorm();
    }
    return pos / sq(sigma_pos) + rot / sq(sigma_rot);
}

Vec3 emf_base_point(const HandModel& model) {
    // The origin of the parent frame as seen from the transmitter, by inverting its pose. With no
    // rotation and the transmitter at (1, 2, 3), this is (-1, -2, -3).
    return -(rpy_to_rotation(model.emf_tx_rpy).transpose() * model.emf_tx_pos);
}

// Entries 0 to 3 are the distances from the base point to the metacarpals of fingers 1 to 4, and
// entry 4 is its distance to the transmitter origin. They are measured in the x–z plane, so height
// along y does not count.
std::array<double, 5> emf_base_distances(const HandModel& model) {
    const Vec3 b = emf_base_point(model);
    std::array<double, 5> d{};
    for (std::size_t i = 0; i < 4; ++i) {
        const Vec3& m = model.finger(i + 1).meta_pos;
        d[i] = std::sqrt(sq(b.x() - m.x()) + sq(b.z() - m.z()));
    }
    d[4] = std::sqrt(sq(b.x()) + sq(b.z()));
    return d;
}

double emf_base_ratio_cost(const HandModel& model, double sigma) {
    const auto d = emf_base_distances(model);
    const auto& r = kEmfBaseReference;
    double dr = 0.0, rr = 0.0;
    for (std::size_t i = 0; i < 5; ++i) dr += d[i] * r[i], rr += r[i] * r[i];
    // The least-squares scale between measured and reference distances. A base pattern 1.1 times
    // the reference gives s = 1.1 and costs nothing, so only its proportions matter. The guard
    // avoids dividing by a zero reference.
    const double s = rr > 1e-12 ? dr / rr : 1.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < 5; ++i) sum += sq(d[i] - s * r[i]);
    return sum / sq(sigma);
}

double emf_base_abs_cost(const HandModel& model, double sigma) {
    const auto d = emf_base_distances(model);
    double sum = 0.0;
    // Has no scale factor, unlike the ratio cost: distances at 1.1 times the reference are
    // penalised for the extra tenth.
    for (std::size_t i = 0; i < 5; ++i) sum += sq(d[i] - kEmfBaseReference[i]);
    return sum / sq(sigma);
}

double emf_base_lateral_cost(const HandModel& model, double sigma) {
    const Vec3 b = emf_base_point(model);
    double mean = 0.0;
    for (std::size_t f = 1; f < kFingerCount; ++f) mean += model.finger(f).meta_pos.x();
    // Holds the base point's x at the average of the four non-thumb metacarpals, hence the factor
    // 0.25.
    return sq(b.x() - 0.25 * mean) / sq(sigma);
}

double emf_base_wrist_cost(const HandModel& model, double sigma) {
    const Vec3 b = emf_base_point(model);
    // Penalises a distance in the x–z plane other than 50: x = 30 and z = 40 cost nothing.
    return sq(std::sqrt(sq(b.x()) + sq(b.z())) - 50.0) / sq(sigma);
}

double skeleton_ratio_cost(const HandModel& model, const HandModel& reference, bool legacy, double sigma) {
    // The small constant keeps the weight finite when sigma is zero.
    const double w = 1.0 / (sq(sigma) + 1e-12);
    auto inputs = [](const FingerGeometry& g) {
        return std::array<double, 5>{g.bones.proximal, g.bones.middle, g.bones.distal, g.meta_pos.x(), g.meta_pos.z()};
    };
    double sum = 0.0;
    std::array<double, kFingerCount> len{}, len_ref{};
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const auto c = inputs(model.finger(f));
        const auto cr = inputs(reference.finger(f));
        const double l = c[0] + c[1] + c[2];
        const double lr = cr[0] + cr[1] + cr[2];
        len[f] = l;
        len_ref[f] = lr;
        if (l >= 1e-12 && lr >= 1e-12) {
            const std::size_t n = legacy ? 5 : 3;
            // Each value is compared as a share of its finger's bone length: bones of 40, 30 and
            // 30 give 0.4, 0.3 and 0.3. Legacy mode also compares metacarpal x and z this way, and
            // a finger whose bones sum to almost nothing is skipped.
            for (std::size_t k = 0; k < n; ++k) sum += w * sq(c[k] / l - cr[k] / lr);
        }
    }
    double s = 0.0, sr = 0.0;
    for (std::size_t f = 0; f < kFingerCount; ++f) s += len[f], sr += len_ref[f];
    // Compares each finger's share of the total length. Scaling the whole hand evenly leaves both
    // kinds of ratio unchanged, so overall size is not penalised.
    if (s > 1e-12 && sr > 1e-12)
        for (std::size_t f = 0; f < kFingerCount; ++f) sum += w * sq(len[f] / s - len_ref[f] / sr);
    return sum;
}

bool is_pinch_pose(std::string_view name) { return name.starts_with("pinchLoop_"); }

// Returns nothing for a name outside the four, even one that `is_pinch_pose` accepts, so callers
// have to check before using the index.
std::optional<std::size_t> pinch_target_finger(std::string_view name) {
    if (name == "pinchLoop_index") return 1;
    if (name == "pinchLoop_middle") return 2;
    if (name == "pinchLoop_ring") return 3;
    if (name == "pinchLoop_pinky") return 4;
    return std::nullopt;
}

}  // namespace tarsel
