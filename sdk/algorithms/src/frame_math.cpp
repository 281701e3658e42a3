/*
 * Builds and decodes the rotations that place the wrist and its sensors, with quaternions held as
 * x, y, z, w. Angles become quaternions through one shared helper, and the wrist pose combines the
 * palm reading with a mounting offset that defaults by hand side.
 */
#include "kova/algorithms/frame_math.hpp"

#include <charconv>
#include <cmath>

namespace kova::algorithms {

namespace {

// Applies roll about x, then pitch about y, then yaw about z, all about fixed axes. Work is in
// double and narrowed at the end; a roll of pi/2 alone gives about {0.7071, 0, 0, 0.7071}.
Quatf rpy_quaternion(double r, double p, double y) {
    const double sr = std::sin(r / 2), cr = std::cos(r / 2);
    const double sp = std::sin(p / 2), cp = std::cos(p / 2);
    const double sy = std::sin(y / 2), cy = std::cos(y / 2);
    return {static_cast<float>(sr * cp * cy - cr * sp * sy), static_cast<float>(cr * sp * cy + sr * cp * sy),
            static_cast<float>(cr * cp * sy - sr * sp * cy), static_cast<float>(cr * cp * cy + sr * sp * sy)};
}

}  // namespace

Quatf quaternion_from_rpy(float roll, float pitch, float yaw) { return rpy_quaternion(roll, pitch, yaw); }

Quatf quaternion_from_rpy_deg(float roll, float pitch, float yaw) {
    constexpr double kDeg = 0.017453292519943295;
    return rpy_quaternion(roll * kDeg, pitch * kDeg, yaw * kDeg);
}

// Expects a unit quaternion, as nothing here normalises it.
Vec3f euler_from_quaternion(const Quatf& q) {
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    const float roll = std::atan2(2.0f * (w * x + y * z), 1.0f - 2.0f * (x * x + y * y));
    const float s = 2.0f * (w * y - x * z);
    // Rounding can push the sine slightly past 1, where asin would return NaN, so the pitch is
    // pinned to a quarter turn with the sign of s.
    const float pitch = std::fabs(s) >= 1.0f ? std::copysign(1.5707964f, s) : std::asin(s);
    const float yaw = std::atan2(2.0f * (w * z + x * y), 1.0f - 2.0f * (y * y + z * z));
    return {roll, pitch, yaw};
}

std::string number_text(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminator, so the length comes from r.ptr.
    return std::string(buf, r.ptr);
}

Vec3f default_wrist_position(bool right_hand) {
    return right_hand ? Vec3f{0.1f, -0.15f, 0.05f} : Vec3f{0.1f, 0.15f, 0.05f};
}

Vec3f default_wrist_rpy_deg(bool right_hand) { return right_hand ? Vec3f{0.0f, 0.0f, 90.0f} : Vec3f{0.0f, 0.0f, -90.0f}; }

// The right side is a quarter turn about x, the left a half turn about the axis midway between y
// and z.
Quatf palm_imu_rotation(bool right_hand) {
    return right_hand ? Quatf{0.70710677f, 0.0f, 0.0f, 0.70710677f} : Quatf{0.0f, 0.70710677f, 0.70710677f, 0.0f};
}

// Position and angles fall back to the side's defaults independently, so a caller may override
// just one. The position is passed through unrotated.
RigidTransform waist_to_wrist(const core::schemas::Quaternion<double>& palm, bool right_hand,
                              const std::optional<Vec3f>& position, const std::optional<Vec3f>& rpy_deg) {
    const Quatf q{static_cast<float>(palm.x), static_cast<float>(palm.y), static_cast<float>(palm.z),
                  static_cast<float>(palm.w)};
    const Vec3f e = euler_from_quaternion(q);
    // A left glove is the mirror image: roll and pitch turn the other way.
    const Quatf q_imu = right_hand ? quaternion_from_rpy(e[0], e[1], e[2]) : quaternion_from_rpy(-e[0], -e[1], e[2]);
    const Quatf q_align = quaternion_from_rpy(right_hand ? -1.5707964f : 1.5707964f, 0.0f, 0.0f);
    const Vec3f rpy = rpy_deg.value_or(default_wrist_rpy_deg(right_hand));
    const Quatf q_offset = quaternion_from_rpy_deg(rpy[0], rpy[1], rpy[2]);
    // Quaternion products do not commute: the alignment sits innermost, next to the palm reading,
    // and the mounting offset outermost.
    return {position.value_or(default_wrist_position(right_hand)), hamilton(q_offset, hamilton(q_imu, q_align))};
}

std::array<core::schemas::FrameTransform, 2> wrist_static_transforms(std::uint64_t timestamp_us, std::string_view wrist_frame,
                                                                     std::string_view emf_tx_frame, std::string_view palm_imu_link,
                                                                     const RigidTransform& wrist_to_emf_tx, bool right_hand) {
    // Both children share the parent, time stamp and translation; only their rotations differ.
    auto entry = [&](std::string_view child, const Quatf& q) {
        return core::schemas::FrameTransform{timestamp_us, std::string(wrist_frame), std::string(child),
                                             wrist_to_emf_tx.translation, {q[0], q[1], q[2], q[3]}};
    };
    return {entry(emf_tx_frame, wrist_to_emf_tx.rotation), entry(palm_imu_link, palm_imu_rotation(right_hand))};
}

}  // namespace kova::algorithms
