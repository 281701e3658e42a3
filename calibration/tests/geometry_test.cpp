#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include <Eigen/Geometry>

#include "tarsel/geometry.hpp"
#include "tarsel/small_qp.hpp"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using tarsel::Mat6;
using tarsel::Vec6;

Matrix3d rot(const Vector3d& w) {
    const double th = w.norm();
    if (th == 0) return Matrix3d::Identity();
    return Eigen::AngleAxisd(th, w / th).toRotationMatrix();
}

TEST(So3Log, ReferenceCases) {
    EXPECT_EQ(tarsel::so3_log(Matrix3d::Identity()), Vector3d::Zero());

    // Trace exactly 3 in floating point: zero, not a tiny vector.
    const Matrix3d tiny = rot(Vector3d(0, 0, 1e-9));
    ASSERT_EQ(tiny.trace(), 3.0);
    EXPECT_EQ(tarsel::so3_log(tiny), Vector3d::Zero());

    // Half turn about y: the second column of I + R wins.
    const Matrix3d half_y = Vector3d(-1, 1, -1).asDiagonal();
    const Vector3d w = tarsel::so3_log(half_y);
    EXPECT_EQ(w, Vector3d(0, std::numbers::pi, 0));

    const Vector3d z = tarsel::so3_log(rot(Vector3d(0, 0, 0.5)));
    EXPECT_NEAR((z - Vector3d(0, 0, 0.5)).norm(), 0.0, 1e-15);
}

TEST(So3Log, TraceOutsideRangeIsClamped) {
    const Matrix3d above = Matrix3d::Identity() * (1.0 + 1e-15);
    const Matrix3d below = Vector3d(-1 - 1e-15, 1, -1 - 1e-15).asDiagonal();
    for (const Matrix3d& m : {above, below}) {
        const Vector3d w = tarsel::so3_log(m);
        EXPECT_TRUE(w.allFinite());
    }
}

TEST(Se3Log, TranslationAndRotationOnly) {
    const Vector3d t(0.1, -0.2, 0.3);
    Vec6 e = tarsel::se3_log(Matrix3d::Identity(), t);
    EXPECT_EQ(e.head<3>(), t);
    EXPECT_EQ(e.tail<3>(), Vector3d::Zero());

    const Vector3d w(0.3, -0.1, 0.7);
    e = tarsel::se3_log(rot(w), Vector3d::Zero());
    EXPECT_EQ(e.head<3>(), Vector3d::Zero());
    EXPECT_NEAR((e.tail<3>() - w).norm(), 0.0, 1e-14);
}

TEST(Se3JrInv, IdentityAndPureTranslation) {
    EXPECT_EQ(tarsel::se3_jr_inv(Matrix3d::Identity(), Vector3d::Zero()), Mat6::Identity());
    const Vector3d t(0.1, -0.2, 0.3);
    Mat6 expected = Mat6::Identity();
    expected.topRightCorner<3, 3>() = 0.5 * tarsel::skew(t);
    EXPECT_EQ(tarsel::se3_jr_inv(Matrix3d::Identity(), t), expected);
}

TEST(Se3JrInv, BranchesAgreeAroundSmallAngleThreshold) {
    const Vector3d axis = Vector3d(0.3, -0.5, 0.8).normalized();
    const Vector3d t(0.02, 0.01, -0.03);
    // so3_log reads the angle back from the matrix; build a matrix whose read angle straddles 1e-8.
    for (double a : {0.9e-8, 1.1e-8, 1e-7, 1e-6}) {
        const Mat6 m = tarsel::se3_jr_inv(rot(axis * a), t);
        const Mat6 m0 = tarsel::se3_jr_inv(Matrix3d::Identity(), t);
        EXPECT_TRUE(m.allFinite());
        EXPECT_LT((m - m0).cwiseAbs().maxCoeff(), 1e-6) << a;
    }
}

// se3_jr_inv(P) maps a body perturbation δ of P to the change of se3_log(P·exp(δ)).
TEST(Se3JrInv, MatchesFiniteDifferencesIncludingTinyRotations) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int checked = 0;
    for (double angle : {1e-6, 3e-6, 1e-5, 1e-4, 1e-3, 5e-3, 1e-2, 0.03, 0.07, 0.3, 1.0, 2.0, 3.0}) {
        for (int rep = 0; rep < 4; ++rep) {
            const Vector3d axis = Vector3d(u(rng), u(rng), u(rng)).normalized();
            const Matrix3d r = rot(axis * angle);
            const Vector3d t(0.05 * u(rng), 0.05 * u(rng), 0.05 * u(rng));
            const Mat6 jr = tarsel::se3_jr_inv(r, t);
            ASSERT_TRUE(jr.allFinite()) << angle;
            const double h = std::min(1e-7, angle * 1e-2);
            Mat6 fd;
            for (int k = 0; k < 6; ++k) {
                auto log_at = [&](double s) {
                    Vec6 d = Vec6::Zero();
                    d[k] = s;
                    const Matrix3d dr = rot(d.tail<3>());
                    return tarsel::se3_log(r * dr, r * d.head<3>() + t);
                };
                fd.col(k) = (log_at(h) - log_at(-h)) / (2 * h);
            }
            const double err = (fd - jr).cwiseAbs().maxCoeff();
            EXPECT_LT(err, 1e-5) << "angle " << angle << "\nfd\n" << fd << "\njr\n" << jr;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 52);
}

TEST(Se3Log, SmallRotationsStayAccurate) {
    // V⁻¹ for tiny angles must be close to I - ½K; the closed form used to blow up here.
    const Vector3d t(0.03, -0.01, 0.02);
    for (double a : {2e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2}) {
        const Vector3d w = Vector3d(1, 2, 3).normalized() * a;
        const Vec6 e = tarsel::se3_log(rot(w), t);
        const Vector3d wl = e.tail<3>();
        const Matrix3d k = tarsel::skew(wl);
        const Vector3d approx = t - 0.5 * k * t + (k * k * t) / 12.0;
        EXPECT_LT((e.head<3>() - approx).norm(), 1e-12) << a;
    }
}

struct QpCase {
    const char* name;
    std::size_t n;
    std::vector<std::vector<double>> h;
    std::vector<double> g, lower, upper, expected;
};

TEST(SmallQp, ReferenceExamples) {
    const std::vector<QpCase> cases = {
        {"upper bound active", 1, {{1}}, {-2}, {-1}, {1}, {1}},
        {"lower bound start", 1, {{1}}, {2}, {0.5}, {1}, {0.5}},
        {"one held one free", 2, {{1, 0}, {0, 1}}, {-2, 0}, {-1, -1}, {1, 1}, {1, 0}},
        {"interior minimiser", 2, {{2, 0.5}, {0.5, 1}}, {-1, 0.5}, {-5, -5}, {5, 5}, {}},  // checked below
        {"crossed bounds start at upper", 1, {{0}}, {0}, {1}, {0.5}, {0.5}},
        {"crossed bounds free solution below lower", 1, {{1}}, {0}, {1}, {0.5}, {1}},
        {"zero diagonal returns clamped start", 2, {{0, 0}, {0, 1}}, {-1, -1}, {0.2, -1}, {1, 1}, {0.2, 0}},
        {"negative diagonal", 1, {{-1}}, {-1}, {-2}, {-0.5}, {-0.5}},
    };
    for (const auto& c : cases) {
        tarsel::QpMat h{};
        tarsel::QpVec g{}, lo{}, up{}, x{};
        for (std::size_t i = 0; i < c.n; ++i) {
            for (std::size_t j = 0; j < c.n; ++j) h[i][j] = c.h[i][j];
            g[i] = c.g[i], lo[i] = c.lower[i], up[i] = c.upper[i];
        }
        tarsel::solve_small_qp(c.n, h, g, lo, up, x);
        if (std::string(c.name) == "interior minimiser") {
            // -H⁻¹g for H = [[2, .5], [.5, 1]], g = (-1, .5)
            const Eigen::Matrix2d hm{{2, 0.5}, {0.5, 1}};
            const Eigen::Vector2d xm = -hm.inverse() * Eigen::Vector2d(-1, 0.5);
            EXPECT_NEAR(x[0], xm[0], 1e-14) << c.name;
            EXPECT_NEAR(x[1], xm[1], 1e-14) << c.name;
            continue;
        }
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_DOUBLE_EQ(x[i], c.expected[i]) << c.name << " x" << i;
    }
}

TEST(SmallQp, ZeroVariablesWritesNothing) {
    tarsel::QpMat h{};
    tarsel::QpVec g{}, lo{}, up{}, x{};
    x.fill(42.0);
    tarsel::solve_small_qp(0, h, g, lo, up, x);
    for (double v : x) EXPECT_EQ(v, 42.0);
}

TEST(SmallQp, CrossedBoundsPutLowSolutionOnLower) {
    // lower 1 > upper 0.5: start at 0.5, free solution -3 is below lower, so x = lower.
    tarsel::QpMat h{};
    h[0][0] = 1;
    tarsel::QpVec g{}, lo{}, up{}, x{};
    g[0] = 3, lo[0] = 1, up[0] = 0.5;
    tarsel::solve_small_qp(1, h, g, lo, up, x);
    EXPECT_EQ(x[0], 1.0);
}

TEST(SmallQp, AllHeldStopsWithoutMultiplierCheck) {
    // Both variables hit their bounds in pass 1; pass 2 has no free variable and stops.
    tarsel::QpMat h{};
    h[0][0] = 1, h[1][1] = 1, h[0][1] = h[1][0] = 0.9;
    tarsel::QpVec g{}, lo{}, up{}, x{};
    g[0] = -10, g[1] = -10;
    lo[0] = lo[1] = -1, up[0] = 1, up[1] = 0.01;
    tarsel::solve_small_qp(2, h, g, lo, up, x);
    // Free solve: z = -H⁻¹g, both components exceed their upper bounds.
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], 0.01);
}

}  // namespace
