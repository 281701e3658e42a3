/*
 * Checks the helpers that turn a palm orientation and roll, pitch, yaw offsets into wrist
 * transforms. Expected values are either literal constants or a second calculation with Eigen,
 * mostly in double precision. The library's quaternions are indexed x, y, z, w while Eigen's
 * constructor takes w first, so components are reordered wherever the two meet.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <Eigen/Geometry>

#include "kova/algorithms/frame_math.hpp"

namespace {

using namespace kova::algorithms;

// Compares component by component, so q and -q fail against each other although they are the same
// rotation. Callers therefore fix the sign as well, and a tolerance of 0 asks for exact values.
void expect_quat(const Quatf& got, const Quatf& want, float tol = 1e-6f) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

TEST(WaistToWrist, IdentityPalmWithDefaults) {
    const kova::core::schemas::Quaternion<double> identity{0, 0, 0, 1};
    const auto right = waist_to_wrist(identity, true, std::nullopt, std::nullopt);
    // With an identity palm only the default offset and the alignment remain: a quarter turn of
    // +90 degrees about z applied after -90 degrees about x. The left hand reverses both signs.
    expect_quat(right.rotation, {-0.5f, -0.5f, 0.5f, 0.5f});
    EXPECT_EQ(right.translation, (Vec3f{0.1f, -0.15f, 0.05f}));
    const auto left = waist_to_wrist(identity, false, std::nullopt, std::nullopt);
    expect_quat(left.rotation, {0.5f, -0.5f, -0.5f, 0.5f});
    EXPECT_EQ(left.translation, (Vec3f{0.1f, 0.15f, 0.05f}));
}

TEST(WaistToWrist, PalmTiltAndOffsetsCompose) {
    // Independent evaluation with Eigen: offset * (palm, mirrored for the left) * alignment.
    const Eigen::Quaterniond palm(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, -2, 0.5).normalized()));
    for (bool right : {true, false}) {
        const Eigen::Vector3d rpy_deg(10, -20, 30);
        const auto got = waist_to_wrist({palm.x(), palm.y(), palm.z(), palm.w()}, right, Vec3f{1, 2, 3},
                                        Vec3f{float(rpy_deg[0]), float(rpy_deg[1]), float(rpy_deg[2])});
        auto rpy_q = [](double r, double p, double y) {
            return Eigen::AngleAxisd(y, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(p, Eigen::Vector3d::UnitY()) *
                   Eigen::AngleAxisd(r, Eigen::Vector3d::UnitX());
        };
        const Eigen::Vector3d e = palm.toRotationMatrix().eulerAngles(2, 1, 0);  // yaw, pitch, roll
        const double s = right ? 1 : -1;
        // Negating roll and pitch but not yaw equals turning the rotation half way about z, which
        // is how the left palm is mirrored.
        const Eigen::Quaterniond imu(rpy_q(s * e[2], s * e[1], e[0]));
        const Eigen::Quaterniond align(rpy_q(right ? -std::numbers::pi / 2 : std::numbers::pi / 2, 0, 0));
        const double k = std::numbers::pi / 180;
        const Eigen::Quaterniond want = Eigen::Quaterniond(rpy_q(rpy_deg[0] * k, rpy_deg[1] * k, rpy_deg[2] * k)) * imu * align;
        const Eigen::Quaterniond g(got.rotation[3], got.rotation[0], got.rotation[1], got.rotation[2]);
        // angularDistance ignores the overall sign of a quaternion, so unlike expect_quat this
        // accepts either q or -q.
        EXPECT_LT(g.angularDistance(want), 1e-5) << right;
        EXPECT_EQ(got.translation, (Vec3f{1, 2, 3}));
    }
}

TEST(FrameMath, PitchSaturatesAtAQuarterTurn) {
    // Straight up and down: |s| reaches 1 through rounding.
    for (float sign : {1.0f, -1.0f}) {
        // One float step above sqrt(0.5) makes 2 * h * h about 1.00000013. The arcsine of that is
        // NaN, so the pitch has to be limited to a quarter turn first.
        const float h = std::nextafter(std::sqrt(0.5f), 1.0f);
        const Vec3f e = euler_from_quaternion({0.0f, sign * h, 0.0f, h});
        EXPECT_EQ(e[1], sign * 1.5707964f);
    }
}

TEST(FrameMath, RpyConventionAndPalmImuRotations) {
    expect_quat(quaternion_from_rpy_deg(0, 0, 90), {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)});
    expect_quat(quaternion_from_rpy(std::numbers::pi_v<float>, 0, 0), {1, 0, 0, 0});
    // Rz(yaw) Ry(pitch) Rx(roll): roll acts first.
    const Quatf q = quaternion_from_rpy(0.1f, 0.2f, 0.3f);
    const Eigen::Quaterniond want = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX());
    expect_quat(q, {float(want.x()), float(want.y()), float(want.z()), float(want.w())});
    // Zero tolerance: these are fixed constants, a quarter turn about x for the right and a half
    // turn about (0, 1, 1) for the left.
    expect_quat(palm_imu_rotation(true), {0.70710677f, 0, 0, 0.70710677f}, 0);
    expect_quat(palm_imu_rotation(false), {0, 0.70710677f, 0.70710677f, 0}, 0);
}

TEST(FrameMath, WristStaticTransformsShareTheTranslation) {
    const RigidTransform tx{{0.0f, -0.03f, -0.045f}, {0.1f, 0.2f, 0.3f, 0.927f}};
    const auto left = wrist_static_transforms(1'000'000, "l_wrist", "l_hand_emf_tx", "l_palm_imu_link", tx, false);
    // The squared norm of this rotation is about 0.9993. Exact equality therefore also shows that
    // it is passed through without being normalised.
    EXPECT_EQ(left[0], (kova::core::schemas::FrameTransform{1'000'000, "l_wrist", "l_hand_emf_tx", tx.translation,
                                                            {0.1f, 0.2f, 0.3f, 0.927f}}));
    EXPECT_EQ(left[1], (kova::core::schemas::FrameTransform{1'000'000, "l_wrist", "l_palm_imu_link", tx.translation,
                                                            {0.0f, 0.70710677f, 0.70710677f, 0.0f}}));
    const auto right = wrist_static_transforms(5, "r_wrist", "r_hand_emf_tx", "r_palm_imu_link", tx, true);
    EXPECT_EQ(right[1].rotation, (kova::core::schemas::Quaternion<float>{0.70710677f, 0.0f, 0.0f, 0.70710677f}));
    EXPECT_EQ(right[1].translation, tx.translation);
}

}  // namespace
