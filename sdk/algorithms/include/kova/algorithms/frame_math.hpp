// Quaternion helpers and the glove's visualisation transforms (waist -> wrist, wrist -> coils).
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "kova/core/schemas.hpp"

namespace kova::algorithms {

// Quaternions as x, y, z, w.
template <class T>
std::array<T, 4> hamilton(const std::array<T, 4>& a, const std::array<T, 4>& b) {
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}
template <class T>
std::array<T, 4> conjugate(const std::array<T, 4>& q) {
    return {-q[0], -q[1], -q[2], q[3]};
}

using Quatf = std::array<float, 4>;
using Vec3f = std::array<float, 3>;

// Rz(yaw) Ry(pitch) Rx(roll), evaluated in double from single-precision angles (radians).
Quatf quaternion_from_rpy(float roll, float pitch, float yaw);
Quatf quaternion_from_rpy_deg(float roll, float pitch, float yaw);
// Roll, pitch, yaw of a unit quaternion, single precision; pitch saturates at +-pi/2.
Vec3f euler_from_quaternion(const Quatf& q);

// Shortest decimal text of a number, for log lines.
std::string number_text(double v);

struct RigidTransform {
    Vec3f translation{0.0f, 0.0f, 0.0f};
    Quatf rotation{0.0f, 0.0f, 0.0f, 1.0f};
    friend bool operator==(const RigidTransform&, const RigidTransform&) = default;
};

// Waist -> wrist for the visualisation: the fused palm orientation mirrored for a left hand,
// aligned to the wrist frame, then turned by the user offset. Missing offsets take the side's
// default (position in metres, rpy in degrees).
RigidTransform waist_to_wrist(const core::schemas::Quaternion<double>& palm, bool right_hand,
                              const std::optional<Vec3f>& position, const std::optional<Vec3f>& rpy_deg);
Vec3f default_wrist_position(bool right_hand);
Vec3f default_wrist_rpy_deg(bool right_hand);

// Fixed rotation wrist -> palm IMU link of each side.
Quatf palm_imu_rotation(bool right_hand);

// The two fixed transforms from the wrist frame: to the EMF transmitter, and to the palm IMU
// link (the same translation, the side's fixed rotation); both stamped with timestamp_us.
std::array<core::schemas::FrameTransform, 2> wrist_static_transforms(std::uint64_t timestamp_us, std::string_view wrist_frame,
                                                                     std::string_view emf_tx_frame, std::string_view palm_imu_link,
                                                                     const RigidTransform& wrist_to_emf_tx, bool right_hand);

}  // namespace kova::algorithms
