// Rotation and pose-error geometry used by the QP inverse kinematics and the calibration costs.
#pragma once

#include <Eigen/Core>

namespace tarsel {

using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;

// Rotation matrix to rotation vector.
Eigen::Vector3d so3_log(const Eigen::Matrix3d& r);
// Pose (R, t) to pose error (rho, omega), translation first.
Vec6 se3_log(const Eigen::Matrix3d& r, const Eigen::Vector3d& t);
// Inverse right Jacobian of se3_log at (R, t).
Mat6 se3_jr_inv(const Eigen::Matrix3d& r, const Eigen::Vector3d& t);

Eigen::Matrix3d skew(const Eigen::Vector3d& v);

inline constexpr double sq(double v) { return v * v; }
// Radians to degrees.
inline constexpr double kDeg = 57.29577951308232;

}  // namespace tarsel
