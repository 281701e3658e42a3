/*
 * Checks the parametric hand: angle conversion, the flat parameter vector, forward kinematics of
 * each finger and the joint limit tables. Most model tests start from one sample hand and rebuild
 * the expected result by another route, such as Eigen's axis rotations or a chain of homogeneous
 * transforms. Finger 0 is the thumb with five joints and fingers 1 to 4 have four each, an
 * asymmetry that shapes the offsets, slices and limit tables. Wrong sizes or indices are expected
 * to raise InternalError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include <Eigen/Geometry>

#include "tarsel/hand_model.hpp"
#include "tarsel/joint_limits.hpp"

namespace {

using tarsel::Mat3;
using tarsel::Vec3;

// The first finger's meta y of -5.123 equals no other number in the model.
// VectorRoundTripKeepsTemplateMetaY depends on this when it searches the flat vector for that
// value, so keep it unique when editing.
tarsel::HandModel sample_model() {
    tarsel::HandModel m;
    m.emf_tx_pos = Vec3(1.5, 30, 45);
    m.emf_tx_rpy = Vec3(0.1, -0.2, 0.3);
    m.thumb = {Vec3(20.587, 8.44, -28.893), {40, 34, 30}, Vec3(-2, -3, 15), Vec3(0, 0, -0.4)};
    const double xs[4] = {29.434, 7.462, -13.712, -34.001};
    for (int i = 0; i < 4; ++i)
        m.fingers.push_back({Vec3(xs[i], -5.123 - i, -90 + 4 * i), {44.1 + i, 22.8, 26}, Vec3(0, -5, 15), Vec3(0.01 * i, 0, 0)});
    return m;
}

TEST(Rpy, RoundTripInsideGimbalRange) {
    std::mt19937 rng(3);
    // Pitch stays short of ±π/2 ≈ 1.5708, where roll and yaw can no longer be told apart, and roll
    // and yaw stay inside ±π. Only in these ranges does the same triple come back rather than an
    // equivalent one.
    std::uniform_real_distribution<double> ang(-3.1, 3.1), pitch(-1.55, 1.55);
    for (int i = 0; i < 200; ++i) {
        const Vec3 rpy(ang(rng), pitch(rng), ang(rng));
        const Vec3 back = tarsel::rotation_to_rpy(tarsel::rpy_to_rotation(rpy));
        EXPECT_LT((back - rpy).cwiseAbs().maxCoeff(), 1e-12) << rpy.transpose();
    }
}

TEST(Rpy, MatchesFixedAxisComposition) {
    const double r = 0.3, p = -0.4, y = 1.1;
    // Roll about X acts first, then pitch about Y, then yaw about Z, all about fixed axes, so the
    // matrices multiply in the order Z, Y, X.
    const Mat3 expected = (Eigen::AngleAxisd(y, Vec3::UnitZ()) * Eigen::AngleAxisd(p, Vec3::UnitY()) *
                           Eigen::AngleAxisd(r, Vec3::UnitX()))
                              .toRotationMatrix();
    EXPECT_LT((tarsel::rpy_to_rotation(r, p, y) - expected).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(Rpy, GimbalLockBranches) {
    struct Case {
        double r, p, y;
    };
    // At a pitch of +π/2 the matrix depends only on roll minus yaw. The convention checked here
    // puts the whole difference into roll and returns a yaw of exactly 0.
    for (const Case c : {Case{0.4, std::numbers::pi / 2, 0.1}, Case{-2.0, std::numbers::pi / 2, 2.5}}) {
        const Mat3 m = tarsel::rpy_to_rotation(c.r, c.p, c.y);
        const Vec3 rpy = tarsel::rotation_to_rpy(m);
        // Wraps the difference into [-π, π]. For the second case -2.0 - 2.5 = -4.5 becomes about
        // 1.783.
        double expected_roll = std::remainder(c.r - c.y, 2 * std::numbers::pi);
        EXPECT_EQ(rpy.y(), std::numbers::pi / 2);
        EXPECT_EQ(rpy.z(), 0.0);
        EXPECT_NEAR(rpy.x(), expected_roll, 1e-12);
        // The branch reproduces the rotation.
        EXPECT_LT((tarsel::rpy_to_rotation(rpy) - m).cwiseAbs().maxCoeff(), 1e-12);
    }
    const Mat3 down = tarsel::rpy_to_rotation(0.2, -std::numbers::pi / 2, 0.0);
    const Vec3 d = tarsel::rotation_to_rpy(down);
    EXPECT_EQ(d.y(), -std::numbers::pi / 2);
    EXPECT_LT((tarsel::rpy_to_rotation(d) - down).cwiseAbs().maxCoeff(), 1e-12);

    Mat3 nan = Mat3::Identity();
    // This entry carries -sin(pitch). With a NaN there the result is still a defined pitch, -π/2,
    // and not NaN.
    nan(2, 0) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(tarsel::rotation_to_rpy(nan).y(), -std::numbers::pi / 2);
}

TEST(HandModel, VectorRoundTripKeepsTemplateMetaY) {
    const tarsel::HandModel m = sample_model();
    const auto v = tarsel::to_vec(m);
    // 6 transmitter values plus 5 fingers of 11: meta x and z, three bone lengths, three receiver
    // position and three receiver angle values. That makes 6 + 55 = 61 and puts the first finger
    // after the thumb at 6 + 11 = 17.
    ASSERT_EQ(v.size(), 61u);
    EXPECT_EQ(tarsel::from_vec(m, v), m);
    for (double x : v) EXPECT_NE(x, m.fingers[0].meta_pos.y());  // meta y never in the vector

    // A template whose meta y differs from the source model shows where the missing component
    // comes from: from_vec takes it from the template and everything else from the vector.
    tarsel::HandModel other = m;
    other.thumb.meta_pos.y() = 111;
    for (auto& g : other.fingers) g.meta_pos.y() = 222;
    const tarsel::HandModel rebuilt = tarsel::from_vec(other, v);
    EXPECT_EQ(rebuilt.thumb.meta_pos.y(), 111);
    EXPECT_EQ(rebuilt.fingers[3].meta_pos.y(), 222);
    EXPECT_EQ(rebuilt.thumb.bones, m.thumb.bones);
    // Block layout: index finger starts at 17.
    EXPECT_EQ(v[17], m.fingers[0].meta_pos.x());
    EXPECT_EQ(v[18], m.fingers[0].meta_pos.z());
    EXPECT_EQ(v[19], m.fingers[0].bones.proximal);
    EXPECT_EQ(v[60], m.fingers[3].emf_rx_rpy.z());
}

TEST(HandModel, ContractViolationsStop) {
    const tarsel::HandModel m = sample_model();
    const std::vector<double> four(4, 0.0), three(3, 0.0);
    EXPECT_THROW(tarsel::finger_fk(m, 0, four), tarsel::InternalError);
    // Too few angles are an error, but surplus ones are not: the FK tests below pass five angles
    // to four-joint fingers.
    EXPECT_THROW(tarsel::finger_fk(m, 1, three), tarsel::InternalError);
    EXPECT_THROW(tarsel::finger_fk(m, 5, four), tarsel::InternalError);
    EXPECT_THROW(tarsel::from_vec(m, std::vector<double>(60, 0.0)), tarsel::InternalError);
    // Finger 4 occupies entries 17 to 20, so a 20-entry vector is one short.
    EXPECT_THROW(tarsel::finger_slice(std::vector<double>(20, 0.0), 4), tarsel::InternalError);
    // EXPECT_THROW cannot look at the message, so the call is repeated to compare the text. That
    // it throws at all is asserted above.
    try {
        tarsel::finger_fk(m, 0, four);
    } catch (const tarsel::InternalError& e) {
        EXPECT_STREQ(e.what(), "thumb FK requires 5 DOF");
    }
}

TEST(FingerFk, ZeroAnglesHangStraightDown) {
    const tarsel::HandModel m = sample_model();
    const Mat3 r = tarsel::rpy_to_rotation(m.emf_tx_rpy);
    const auto fk = tarsel::finger_fk(m, 0, std::vector<double>(5, 0.0));
    // At zero angles the bones hang along -z of the transmitter-rotated frame, so the tip lies 40
    // + 34 + 30 = 104 below the meta position before that rotation is applied.
    const Vec3 tip = m.emf_tx_pos + r * (m.thumb.meta_pos - Vec3(0, 0, 40 + 34 + 30));
    EXPECT_LT((fk.frames[4].position - tip).norm(), 1e-12);
    // Frame 4 is the fingertip and frame 5 the receiver coil. The coil offset is given in the last
    // bone's frame, which at zero angles has the orientation r.
    EXPECT_LT((fk.frames[5].position - (tip + r * m.thumb.emf_rx_pos)).norm(), 1e-12);
    EXPECT_LT((fk.frames[5].rotation - r * tarsel::rpy_to_rotation(m.thumb.emf_rx_rpy)).norm(), 1e-12);
    for (std::size_t f = 0; f < 5; ++f) {
        const auto k = tarsel::finger_fk(m, f, std::vector<double>(5, 0.1));
        // One axis and one origin per joint, while the number of frames is six for the thumb and
        // the other fingers alike.
        EXPECT_EQ(k.axes.size(), f == 0 ? 5u : 4u);
        EXPECT_EQ(k.origins.size(), k.axes.size());
        EXPECT_EQ(k.frames.size(), 6u);
    }
}

// Reference FK written from the joint table with explicit homogeneous matrices.
TEST(FingerFk, MatchesHomogeneousMatrixChain) {
    const tarsel::HandModel m = sample_model();
    using Iso = Eigen::Isometry3d;
    auto rx = [](double a) { return Iso(Eigen::AngleAxisd(a, Vec3::UnitX())); };
    auto ry = [](double a) { return Iso(Eigen::AngleAxisd(a, Vec3::UnitY())); };
    auto rz = [](double a) { return Iso(Eigen::AngleAxisd(a, Vec3::UnitZ())); };
    auto tz = [](double d) { return Iso(Eigen::Translation3d(0, 0, d)); };
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int rep = 0; rep < 20; ++rep) {
        for (std::size_t f = 0; f < 5; ++f) {
            const auto& g = m.finger(f);
            // Five angles are drawn for every finger. The reference chain ignores the fifth for
            // fingers 1 to 4, and finger_fk must do the same to match.
            std::vector<double> a(5);
            for (double& x : a) x = u(rng);
            Iso t = Iso::Identity();
            t.linear() = tarsel::rpy_to_rotation(m.emf_tx_rpy);
            t.translation() = m.emf_tx_pos;
            t = t * Eigen::Translation3d(g.meta_pos);
            // The thumb turns about Z, X and Y before its first bone, the other fingers about X
            // and Y only. The later joints all bend about X, and each bone moves along -z of the
            // frame turned so far, so the order of the factors matters.
            if (f == 0)
                t = t * rz(a[0]) * rx(a[1]) * ry(a[2]) * tz(-g.bones.proximal) * rx(a[3]) * tz(-g.bones.middle) * rx(a[4]) *
                    tz(-g.bones.distal);
            else
                t = t * rx(a[0]) * ry(a[1]) * tz(-g.bones.proximal) * rx(a[2]) * tz(-g.bones.middle) * rx(a[3]) *
                    tz(-g.bones.distal);
            Iso coil = Iso::Identity();
            coil.linear() = tarsel::rpy_to_rotation(g.emf_rx_rpy);
            coil.translation() = g.emf_rx_pos;
            t = t * coil;
            const auto fk = tarsel::finger_fk(m, f, a);
            EXPECT_LT((fk.frames[5].position - t.translation()).norm(), 1e-10);
            EXPECT_LT((fk.frames[5].rotation - t.linear()).norm(), 1e-12);
            // Frames in the wrist frame: undo the transmitter transform.
            const auto w = tarsel::finger_frames_in_wrist(m, f, a);
            // The inverse of a rigid transform: subtract the translation first, then apply the
            // transposed rotation.
            const Mat3 rt = tarsel::rpy_to_rotation(m.emf_tx_rpy).transpose();
            EXPECT_LT((w[5].position - rt * (t.translation() - m.emf_tx_pos)).norm(), 1e-10);
        }
    }
}

TEST(FingerLabel, ExactNamesOnly) {
    EXPECT_EQ(tarsel::finger_label("ring"), "ring");
    EXPECT_EQ(tarsel::finger_label("Ring"), "?");
    EXPECT_EQ(tarsel::finger_label("thumb"), "thumb");
    EXPECT_EQ(tarsel::finger_label(""), "?");
    // 5 thumb joints plus three fingers of 4 put the last finger at 17.
    EXPECT_EQ(tarsel::finger_offset(4), 17u);
    const std::vector<double> theta = [] {
        std::vector<double> t(21);
        for (int i = 0; i < 21; ++i) t[i] = i;
        return t;
    }();
    // Finger 2 starts at 5 + 4 = 9. The vector holds its own indices as values, so the first
    // element of the slice shows the offset directly.
    const auto s = tarsel::finger_slice(theta, 2);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0], 9);
}

TEST(JointLimits, DefaultRadians) {
    const auto l = tarsel::default_joint_limits();
    ASSERT_EQ(l.size(), 5u);
    ASSERT_EQ(l[0].size(), 5u);
    for (std::size_t f = 1; f < 5; ++f) {
        ASSERT_EQ(l[f].size(), 4u);
        EXPECT_EQ(l[f], l[1]);
    }
    using R = tarsel::LimitRange;
    // These are whole or half degrees in radians, for example -35° and 50° in the second row. They
    // are compared exactly, so a change in how the conversion is rounded can fail the test.
    const std::vector<R> thumb = {{-0.7853981633974483, 0.7853981633974483},
                                  {-0.6108652381980153, 0.8726646259971648},
                                  {-1.1344640137963142, 1.0471975511965976},
                                  {-0.2617993877991494, 1.7453292519943295},
                                  {-0.2617993877991494, 1.6580627893946132}};
    const std::vector<R> finger = {{-0.17453292519943295, 1.562069680534925},
                                   {-0.6108652381980153, 0.7853981633974483},
                                   {0.008726646259971648, 1.562069680534925},
                                   {0.008726646259971648, 1.562069680534925}};
    EXPECT_EQ(l[0], thumb);
    EXPECT_EQ(l[1], finger);
}

TEST(JointLimits, CmcRotFallbackWhenMissing) {
    // The thumb entry leaves out its rotation joint, which falls back to ±45°. Input is in
    // degrees: an upper value of 1 becomes 0.01745 rad.
    const auto l = tarsel::joint_limits_from_json(R"({
      "four_finger": {"mcp_flex": {"lower": 0, "upper": 1}, "mcp_abd": {"lower": 0, "upper": 1},
                      "pip": {"lower": 0, "upper": 1}, "dip": {"lower": 0, "upper": 1}},
      "thumb": {"cmc_flex": {"lower": 0, "upper": 1}, "cmc_abd": {"lower": 0, "upper": 1},
                "mcp": {"lower": 0, "upper": 1}, "ip": {"lower": 0, "upper": 1}}})");
    EXPECT_EQ(l[0][0], (tarsel::LimitRange{-0.7853981633974483, 0.7853981633974483}));
    EXPECT_EQ(l[0][1], (tarsel::LimitRange{0, 0.017453292519943295}));
    EXPECT_THROW(tarsel::joint_limits_from_json(R"({"thumb": {}})"), tarsel::InternalError);
}

TEST(JointLimits, LowerLimitViolation) {
    const auto l = tarsel::default_joint_limits();
    struct Case {
        std::size_t f, j;
        double angle, expected;
    };
    // The result is the signed amount below the lower limit, so it is negative or zero. For thumb
    // joint 3 at -0.5 it is -0.5 + 0.2618 = -0.2382. An angle past the upper limit gives 0, as
    // does NaN.
    const Case cases[] = {
        {1, 2, 0.0, -0.008726646259971648},
        {1, 2, 0.008726646259971648, 0.0},
        {1, 2, 1.0, 0.0},
        {0, 3, -0.5, -0.2382006122008506},
        {2, 0, std::numeric_limits<double>::quiet_NaN(), 0.0},
        {4, 3, 3.0, 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(tarsel::lower_limit_violation(l, c.f, c.j, c.angle), c.expected);
    EXPECT_EQ(tarsel::lower_limit_violation(l, 0, 3, -0.5), -0.5 - (-0.2617993877991494));
    EXPECT_THROW(tarsel::lower_limit_violation(l, 5, 0, 0.0), tarsel::InternalError);
    // Joint 4 exists only on the thumb, so the valid range of j depends on the finger.
    EXPECT_THROW(tarsel::lower_limit_violation(l, 1, 4, 0.0), tarsel::InternalError);
}

TEST(JointLimits, MirrorForLeftHand) {
    const auto left = tarsel::mirror_joint_limits(tarsel::default_joint_limits());
    const double d = 0.017453292519943295;
    auto deg = [&](const tarsel::LimitRange& r) { return std::pair{r.lower / d, r.upper / d}; };
    // Mirroring across Y reverses turns about X and Z, so their range [l, u] becomes [-u, -l]:
    // -35..50 turns into -50..35. The ends must also swap, or lower would exceed upper. Turns
    // about Y keep their range, which is index 2 on the thumb and index 1 on the other fingers.
    const std::vector<std::pair<double, double>> thumb = {{-45, 45}, {-50, 35}, {-65, 60}, {-100, 15}, {-95, 15}};
    const std::vector<std::pair<double, double>> finger = {{-89.5, 10}, {-35, 45}, {-89.5, -0.5}, {-89.5, -0.5}};
    for (std::size_t j = 0; j < 5; ++j) {
        EXPECT_NEAR(deg(left[0][j]).first, thumb[j].first, 1e-9);
        EXPECT_NEAR(deg(left[0][j]).second, thumb[j].second, 1e-9);
    }
    for (std::size_t f = 1; f < 5; ++f)
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_NEAR(deg(left[f][j]).first, finger[j].first, 1e-9);
            EXPECT_NEAR(deg(left[f][j]).second, finger[j].second, 1e-9);
        }
    // Asymmetric ranges on the Y-axis joints as well, so a wrong sign flip there would show. The
    // table has only two fingers, and the mirror must cope with that length.
    tarsel::JointLimits custom = {{{-0.5, 1.0}, {0, 0}, {-0.3, 0.2}, {0, 0}, {0, 0}}, {{0, 0}, {-0.2, 0.4}, {0.1, 1.6}, {0, 0}}};
    const auto m = tarsel::mirror_joint_limits(custom);
    EXPECT_EQ(m[0][0], (tarsel::LimitRange{-1.0, 0.5}));
    EXPECT_EQ(m[0][2], (tarsel::LimitRange{-0.3, 0.2}));
    EXPECT_EQ(m[1][1], (tarsel::LimitRange{-0.2, 0.4}));
    EXPECT_EQ(m[1][2], (tarsel::LimitRange{-1.6, -0.1}));
}

}  // namespace
