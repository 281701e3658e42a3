/*
 * Packs a hand model into a flat parameter vector and back, and computes forward kinematics one
 * finger at a time. to_vec and from_vec must agree on the vector layout, while finger_offset and
 * finger_joint_count define a separate layout for joint angles. finger_fk chains the emf_tx pose,
 * joints and bones into six frames, and finger_frames_in_wrist removes the emf_tx pose again.
 * Finger 0 is the thumb throughout, and a bad index or size throws InternalError.
 */
#include "tarsel/hand_model.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include <Eigen/Geometry>

namespace tarsel {

void internal_error(const std::string& message) { throw InternalError(message); }

const FingerGeometry& HandModel::finger(std::size_t f) const {
    if (f == 0) return thumb;
    if (f >= kFingerCount || f - 1 >= fingers.size())
        internal_error("index out of range: finger " + std::to_string(f));
    return fingers[f - 1];
}

// Layout: three emf_tx position values, three emf_tx angles, then 11 values per finger with the
// thumb first. That makes 6 + 5·11 = 61. The y of meta_pos is left out, so the vector alone cannot
// rebuild a model.
std::vector<double> to_vec(const HandModel& m) {
    std::vector<double> v;
    v.reserve(kModelVecSize);
    for (int i = 0; i < 3; ++i) v.push_back(m.emf_tx_pos[i]);
    for (int i = 0; i < 3; ++i) v.push_back(m.emf_tx_rpy[i]);
    auto push_finger = [&](const FingerGeometry& g) {
        v.push_back(g.meta_pos.x());
        v.push_back(g.meta_pos.z());
        v.push_back(g.bones.proximal);
        v.push_back(g.bones.middle);
        v.push_back(g.bones.distal);
        for (int i = 0; i < 3; ++i) v.push_back(g.emf_rx_pos[i]);
        for (int i = 0; i < 3; ++i) v.push_back(g.emf_rx_rpy[i]);
    };
    push_finger(m.thumb);
    for (const auto& g : m.fingers) push_finger(g);
    return v;
}

// Inverse of to_vec; tmpl supplies the meta_pos y values that the vector does not carry.
HandModel from_vec(const HandModel& tmpl, const double* v, std::size_t n) {
    if (n != kModelVecSize)
        internal_error("assertion `left == right` failed: left: " + std::to_string(n) + ", right: 61");
    if (tmpl.fingers.size() < 4) internal_error("index out of range: template has fewer than four fingers");
    HandModel m;
    m.emf_tx_pos = Vec3(v[0], v[1], v[2]);
    m.emf_tx_rpy = Vec3(v[3], v[4], v[5]);
    auto read_finger = [&](std::size_t f, double meta_y) {
        // Finger 2 starts at 6 + 22 = 28, so its meta_pos x and z are at 28 and 29 and its bones
        // at 30 to 32.
        const double* b = v + 6 + 11 * f;
        FingerGeometry g;
        g.meta_pos = Vec3(b[0], meta_y, b[1]);
        g.bones = {b[2], b[3], b[4]};
        g.emf_rx_pos = Vec3(b[5], b[6], b[7]);
        g.emf_rx_rpy = Vec3(b[8], b[9], b[10]);
        return g;
    };
    m.thumb = read_finger(0, tmpl.thumb.meta_pos.y());
    for (std::size_t f = 1; f < kFingerCount; ++f) m.fingers.push_back(read_finger(f, tmpl.fingers[f - 1].meta_pos.y()));
    return m;
}

std::size_t finger_offset(std::size_t f) {
    // Start of each finger in the packed angle vector: five thumb angles, then four per finger, 21
    // in total. Finger 2 therefore owns entries 9 to 12. Keep this in step with
    // finger_joint_count.
    static constexpr std::size_t offsets[kFingerCount] = {0, 5, 9, 13, 17};
    if (f >= kFingerCount) internal_error("index out of range: finger " + std::to_string(f));
    return offsets[f];
}

std::size_t finger_joint_count(std::size_t f) { return f == 0 ? 5 : 4; }

std::span<const double> finger_slice(std::span<const double> theta, std::size_t f) {
    const std::size_t start = finger_offset(f), count = finger_joint_count(f);
    if (theta.size() < start + count)
        internal_error("range end index " + std::to_string(start + count) + " out of range for slice of length " +
                       std::to_string(theta.size()));
    return theta.subspan(start, count);
}

// Builds Rz(y)·Ry(p)·Rx(r), so roll is applied first, about the fixed x axis.
Mat3 rpy_to_rotation(double r, double p, double y) {
    const double cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p), cy = std::cos(y),
                 sy = std::sin(y);
    Mat3 m;
    m.col(0) << cp * cy, cp * sy, -sp;
    m.col(1) << sr * sp * cy - cr * sy, cr * cy + sr * sp * sy, sr * cp;
    m.col(2) << sr * sy + cr * sp * cy, cr * sp * sy - sr * cy, cr * cp;
    return m;
}

// Inverts rpy_to_rotation using m(2,0) = -sin p. In the regular case c is positive, so dividing by
// it leaves the atan2 quadrants unchanged.
Vec3 rotation_to_rpy(const Mat3& m) {
    const double r20 = m(2, 0);
    if (std::abs(r20) < 1.0) {
        const double a = std::asin(r20);
        const double c = std::cos(a);
        return {std::atan2(m(2, 1) / c, m(2, 2) / c), -a, std::atan2(m(1, 0) / c, m(0, 0) / c)};
    }
    // At a pitch of ±π/2, roll and yaw turn about the same line and cannot be separated. Yaw is
    // set to zero and roll takes the whole turn.
    if (r20 <= -1.0) return {std::atan2(m(0, 1), m(0, 2)), std::numbers::pi / 2, 0.0};
    // r20 >= 1 or NaN
    return {-std::atan2(m(0, 1), -m(0, 2)), -std::numbers::pi / 2, 0.0};
}

namespace {

struct Pose {
    Mat3 r = Mat3::Identity();
    Vec3 p = Vec3::Zero();
};

Mat3 axis_rotation(const Vec3& axis, double angle) {
    if (angle == 0.0) return Mat3::Identity();
    return Eigen::AngleAxisd(angle, axis).toRotationMatrix();
}

}  // namespace

// Walks one running pose from the emf_tx frame to the emf_rx frame. Bones extend along the local
// negative z axis. Both branches below push the same number of frames, so a frame index means the
// same stage for the thumb and the other fingers.
FingerFk finger_fk(const HandModel& model, std::size_t f, std::span<const double> a) {
    if (f >= kFingerCount) internal_error("index out of range: finger " + std::to_string(f));
    if (f == 0 && a.size() < 5) internal_error("thumb FK requires 5 DOF");
    if (f != 0 && a.size() < 4) internal_error("four-finger FK requires 4 DOF");
    const FingerGeometry& g = model.finger(f);
    const Vec3 ex = Vec3::UnitX(), ey = Vec3::UnitY(), ez = Vec3::UnitZ();

    FingerFk out;
    const std::size_t joints = finger_joint_count(f);
    out.axes.reserve(joints);
    out.origins.reserve(joints);
    Pose t;
    t.r = rpy_to_rotation(model.emf_tx_rpy);
    t.p = model.emf_tx_pos + t.r * g.meta_pos;
    int frame = 0;
    auto push = [&] { out.frames[frame++] = {t.p, t.r}; };
    // Axis and origin are recorded before the joint turns and before the next bone shift, so they
    // describe the joint where it sits. Turning about an axis leaves that axis unchanged, so
    // recording it first loses nothing.
    auto joint = [&](const Vec3& axis, double angle) {
        out.axes.push_back(t.r * axis);
        out.origins.push_back(t.p);
        t.r = t.r * axis_rotation(axis, angle);
    };
    auto tz = [&](double d) { t.p += t.r.col(2) * d; };

    push();
    if (f == 0) {
        joint(ez, a[0]);
        joint(ex, a[1]);
        push();
        joint(ey, a[2]);
        tz(-g.bones.proximal);
        push();
    } else {
        joint(ex, a[0]);
        joint(ey, a[1]);
        push();
        tz(-g.bones.proximal);
        push();
    }
    // The thumb has used three angles by now and the other fingers two; both have two x-axis
    // joints left.
    const std::size_t k = f == 0 ? 3 : 2;
    joint(ex, a[k]);
    tz(-g.bones.middle);
    push();
    joint(ex, a[k + 1]);
    tz(-g.bones.distal);
    push();
    t.p += t.r * g.emf_rx_pos;
    t.r = t.r * rpy_to_rotation(g.emf_rx_rpy);
    push();
    return out;
}

// Applies the inverse emf_tx pose to the finger_fk frames. The first position becomes Rᵀ(p +
// R·meta_pos) - Rᵀp, which is meta_pos up to rounding.
std::array<FkFrame, 6> finger_frames_in_wrist(const HandModel& model, std::size_t f, std::span<const double> angles) {
    const FingerFk fk = finger_fk(model, f, angles);
    const Mat3 rt = rpy_to_rotation(model.emf_tx_rpy).transpose();
    const Vec3 t_inv = -(rt * model.emf_tx_pos);
    const Mat3 r_inv = rpy_to_rotation(rotation_to_rpy(rt));
    std::array<FkFrame, 6> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].position = r_inv * fk.frames[i].position + t_inv;
        out[i].rotation = r_inv * fk.frames[i].rotation;
    }
    return out;
}

// Returns the matching table entry rather than the argument, so the result does not depend on the
// caller's buffer.
std::string_view finger_label(std::string_view name) {
    for (auto n : kFingerNames)
        if (n == name) return n;
    return "?";
}

}  // namespace tarsel
