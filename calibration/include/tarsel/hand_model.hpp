// Parametric hand model of the calibration library and its finger forward kinematics.
// Lengths in millimetres, angles in radians, results in the emf_tx frame.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <Eigen/Core>

namespace tarsel {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

// A broken contract of the library's own callers (wrong vector length, finger index out of range).
// Plays the role of a panic: it is not a result callers are expected to handle.
struct InternalError : std::logic_error {
    using std::logic_error::logic_error;
};
[[noreturn]] void internal_error(const std::string& message);

inline constexpr std::size_t kFingerCount = 5;
inline constexpr std::size_t kThetaSize = 21;
inline constexpr std::size_t kModelVecSize = 61;
inline constexpr std::array<std::string_view, kFingerCount> kFingerNames = {"thumb", "index", "middle", "ring",
                                                                          "pinky"};

struct Bones {
    double proximal = 0.0;
    double middle = 0.0;
    double distal = 0.0;
    bool operator==(const Bones&) const = default;
};

struct FingerGeometry {
    Vec3 meta_pos = Vec3::Zero();
    Bones bones;
    Vec3 emf_rx_pos = Vec3::Zero();
    Vec3 emf_rx_rpy = Vec3::Zero();
    bool operator==(const FingerGeometry&) const = default;
};

struct HandModel {
    Vec3 emf_tx_pos = Vec3::Zero();
    Vec3 emf_tx_rpy = Vec3::Zero();
    FingerGeometry thumb;
    std::vector<FingerGeometry> fingers;  // index, middle, ring, pinky

    const FingerGeometry& finger(std::size_t f) const;
    bool operator==(const HandModel&) const = default;
};

struct FkFrame {
    Vec3 position = Vec3::Zero();
    Mat3 rotation = Mat3::Identity();
};

struct FingerFk {
    std::array<FkFrame, 6> frames;
    std::vector<Vec3> axes;     // one per joint, emf_tx frame
    std::vector<Vec3> origins;  // one per joint, emf_tx frame
};

std::vector<double> to_vec(const HandModel& model);
HandModel from_vec(const HandModel& tmpl, const double* values, std::size_t n);
inline HandModel from_vec(const HandModel& tmpl, std::span<const double> values) {
    return from_vec(tmpl, values.data(), values.size());
}

std::size_t finger_offset(std::size_t f);
std::size_t finger_joint_count(std::size_t f);  // 5 for the thumb, 4 otherwise
std::span<const double> finger_slice(std::span<const double> theta, std::size_t f);

FingerFk finger_fk(const HandModel& model, std::size_t f, std::span<const double> angles);
std::array<FkFrame, 6> finger_frames_in_wrist(const HandModel& model, std::size_t f, std::span<const double> angles);

// R = Rz(yaw)·Ry(pitch)·Rx(roll).
Mat3 rpy_to_rotation(double roll, double pitch, double yaw);
inline Mat3 rpy_to_rotation(const Vec3& rpy) { return rpy_to_rotation(rpy.x(), rpy.y(), rpy.z()); }
Vec3 rotation_to_rpy(const Mat3& r);  // (roll, pitch, yaw)

std::string_view finger_label(std::string_view name);

}  // namespace tarsel
