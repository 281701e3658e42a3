/*
 * Checks the rotation and rigid-motion logarithms, the inverse right Jacobian of the rigid-motion
 * logarithm and the small box-constrained QP solver against references that do not share their
 * code. The geometry tests build rotations with the local rot helper and compare with exact
 * values, a series expansion and central differences. The QP tests copy each problem into zeroed
 * fixed-capacity arrays, pass the number of variables in use separately and read the answer from
 * the last argument. Random inputs come from fixed seeds, so a failing state can be reproduced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "tarsel/geometry.hpp"
#include "tarsel/small_qp.hpp"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using tarsel::Mat6;
using tarsel::Vec6;

Matrix3d rot(const Vector3d& w) {
    const double th = w.norm();
    // Without this exit w / th would be 0/0 and fill the matrix with NaN. The finite-difference
    // test relies on it, because its translation columns ask for a zero rotation.
    if (th == 0) return Matrix3d::Identity();
    return Eigen::AngleAxisd(th, w / th).toRotationMatrix();
}

TEST(So3Log, ReferenceCases) {
    EXPECT_EQ(tarsel::so3_log(Matrix3d::Identity()), Vector3d::Zero());

    // Trace exactly 3 in floating point: zero, not a tiny vector.
    const Matrix3d tiny = rot(Vector3d(0, 0, 1e-9));
    // Guards the premise of the case: cos(1e-9) is 1 - 5e-19, which rounds to 1 in a double, so
    // the diagonal no longer holds the angle.
    ASSERT_EQ(tiny.trace(), 3.0);
    EXPECT_EQ(tarsel::so3_log(tiny), Vector3d::Zero());

    // Half turn about y: the second column of I + R wins.
    const Matrix3d half_y = Vector3d(-1, 1, -1).asDiagonal();
    // At a half turn R equals its transpose, so the antisymmetric part gives no axis. Here I + R
    // is diag(0, 2, 0), and its only non-zero column gives the y axis with a positive sign.
    const Vector3d w = tarsel::so3_log(half_y);
    EXPECT_EQ(w, Vector3d(0, std::numbers::pi, 0));

    const Vector3d z = tarsel::so3_log(rot(Vector3d(0, 0, 0.5)));
    EXPECT_NEAR((z - Vector3d(0, 0, 0.5)).norm(), 0.0, 1e-15);
}

TEST(So3Log, TraceOutsideRangeIsClamped) {
    // The trace is about 3 + 3e-15, so (trace - 1) / 2 lands just above 1. In the other matrix it
    // lands just below -1. An unclamped acos returns NaN for both.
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
    // Fixes the layout of the 6-vector: translation in the first three entries, rotation in the
    // last three. With no rotation the translation passes through bit for bit.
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
    // With zero rotation the series for the inverse Jacobian ends after its linear term, because
    // the translation block squared is zero. The result is therefore exactly the identity plus
    // half the skew matrix in the upper right, and EXPECT_EQ is justified.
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
        // The true change is about half the rotation vector's entries, at most roughly 0.4e-6 for
        // a = 1e-6. The bound leaves room for that but not for a jump between the two branches.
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
            // The step must stay small against the rotation itself: at 1e-6 rad it is 1e-8, a
            // hundredth of the angle. From 1e-5 rad upwards it is fixed at 1e-7.
            const double h = std::min(1e-7, angle * 1e-2);
            Mat6 fd;
            for (int k = 0; k < 6; ++k) {
                // Evaluates the logarithm of P·exp(d) with d non-zero in one entry only. Such a d
                // is a pure translation or a pure rotation, so its exponential is exactly the pair
                // used here and needs no coupling matrix between the two parts.
                auto log_at = [&](double s) {
                    Vec6 d = Vec6::Zero();
                    d[k] = s;
                    const Matrix3d dr = rot(d.tail<3>());
                    return tarsel::se3_log(r * dr, r * d.head<3>() + t);
                };
                // The symmetric difference cancels the even-order error terms, which a one-sided
                // step of this size would keep.
                fd.col(k) = (log_at(h) - log_at(-h)) / (2 * h);
            }
            const double err = (fd - jr).cwiseAbs().maxCoeff();
            EXPECT_LT(err, 1e-5) << "angle " << angle << "\nfd\n" << fd << "\njr\n" << jr;
            ++checked;
        }
    }
    // 13 angles times 4 repetitions; the count fails if the loops are changed without a matching
    // update here.
    EXPECT_EQ(checked, 52);
}

TEST(Se3Log, SmallRotationsStayAccurate) {
    // V⁻¹ for tiny angles must be close to I - ½K; the closed form used to blow up here.
    const Vector3d t(0.03, -0.01, 0.02);
    for (double a : {2e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2}) {
        const Vector3d w = Vector3d(1, 2, 3).normalized() * a;
        const Vec6 e = tarsel::se3_log(rot(w), t);
        // The expansion uses the rotation read back from the logarithm, not w, so rounding of a
        // tiny angle in the matrix does not count as a translation error.
        const Vector3d wl = e.tail<3>();
        const Matrix3d k = tarsel::skew(wl);
        // The first dropped term is at most angle⁴/720 times |t|. For 1e-2 rad and |t| ≈ 0.037
        // that is about 5e-13, still under the 1e-12 bound.
        const Vector3d approx = t - 0.5 * k * t + (k * k * t) / 12.0;
        EXPECT_LT((e.head<3>() - approx).norm(), 1e-12) << a;
    }
}

// One problem of the form ½xᵀHx + gᵀx with a bound pair per variable. The vectors hold n entries,
// except that expected may be empty when the test computes the answer itself.
struct QpCase {
    const char* name;
    std::size_t n;
    std::vector<std::vector<double>> h;
    std::vector<double> g, lower, upper, expected;
};

TEST(SmallQp, ReferenceExamples) {
    // Traced for the first row: the free minimiser is 2 and the upper bound cuts it to 1. Rows
    // with a zero or negative diagonal expect the starting point, which is 0 clamped into the box:
    // 0.2 for [0.2, 1] and -0.5 for [-2, -0.5]. Crossed bounds are accepted input with a defined
    // result.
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
        // The std::string makes this a comparison of text; two const char pointers would compare
        // addresses. The branch must end in continue, since expected is empty for this row and the
        // loop below would index past its end.
        if (std::string(c.name) == "interior minimiser") {
            // -H⁻¹g for H = [[2, .5], [.5, 1]], g = (-1, .5)
            const Eigen::Matrix2d hm{{2, 0.5}, {0.5, 1}};
            // Works out to about (0.714, -0.857), well inside the ±5 box, so no bound takes part.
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
    // The marker value differs from the zeroed inputs, so even a write of 0 into x would show.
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

TEST(SmallQp, AllHeldKeepsBoundsWhoseMultipliersAgree) {
    // Both variables hit their bounds in pass 1; both gradients push further past the upper bounds,
    // so the pass without free variables keeps them there.
    tarsel::QpMat h{};
    h[0][0] = 1, h[1][1] = 1, h[0][1] = h[1][0] = 0.9;
    tarsel::QpVec g{}, lo{}, up{}, x{};
    // The free solve gives 10 / 1.9 ≈ 5.26 for both variables. At (1, 0.01) the gradients are
    // about -8.99 and -9.09, and a negative gradient at an upper bound means the bound must stay
    // active.
    g[0] = -10, g[1] = -10;
    lo[0] = lo[1] = -1, up[0] = 1, up[1] = 0.01;
    tarsel::solve_small_qp(2, h, g, lo, up, x);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], 0.01);
}

TEST(SmallQp, AllHeldReleasesABoundWithTheWrongMultiplier) {
    // The free solve (-6.4, -5.6) puts both on their lower bounds; at (-1, -1) the gradient of x1 is
    // -0.1 + 0.9 - 1 = -0.2 < 0, so x1 must leave its bound: x1 = -(g1 + H10·x0) = -0.8.
    tarsel::QpMat h{};
    h[0][0] = 1, h[1][1] = 1, h[0][1] = h[1][0] = -0.9;
    tarsel::QpVec g{}, lo{}, up{}, x{};
    g[0] = 1.3, g[1] = -0.1;
    lo[0] = lo[1] = -1, up[0] = up[1] = 1;
    tarsel::solve_small_qp(2, h, g, lo, up, x);
    // x0 stays held after x1 is released: at (-1, -0.8) its gradient is -1 + 0.72 + 1.3 = 1.02,
    // which is positive and presses it against the lower bound.
    EXPECT_EQ(x[0], -1.0);
    EXPECT_NEAR(x[1], -0.8, 1e-15);
}

// Brute force: the optimum of a strictly convex box QP is the best feasible point among the
// unconstrained minimisers of every choice of free / lower / upper per variable.
std::vector<double> box_qp_oracle(std::size_t n, const Eigen::MatrixXd& h, const Eigen::VectorXd& g,
                                  const Eigen::VectorXd& lo, const Eigen::VectorXd& up) {
    // There are three choices per variable, so 3ⁿ combinations; the cost is fine for the at most
    // five variables used here.
    std::size_t combos = 1;
    for (std::size_t i = 0; i < n; ++i) combos *= 3;
    double best_f = std::numeric_limits<double>::infinity();
    Eigen::VectorXd best;
    for (std::size_t c = 0; c < combos; ++c) {
        Eigen::VectorXd x = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
        std::vector<int> free;
        // Reads c as base-3 digits, lowest first: 0 is free, 1 is lower, 2 is upper. With n = 2, c
        // = 5 has digits 2 and 1, so x0 sits on its upper bound and x1 on its lower.
        for (std::size_t i = 0, r = c; i < n; ++i, r /= 3) {
            const auto k = static_cast<Eigen::Index>(i);
            if (r % 3 == 0) free.push_back(static_cast<int>(i));
            else x[k] = r % 3 == 1 ? lo[k] : up[k];
        }
        if (!free.empty()) {
            const auto m = static_cast<Eigen::Index>(free.size());
            Eigen::MatrixXd hr(m, m);
            Eigen::VectorXd b(m);
            for (Eigen::Index a = 0; a < m; ++a) {
                for (Eigen::Index d = 0; d < m; ++d) hr(a, d) = h(free[a], free[d]);
                // The reduced right-hand side is the free part of g plus the pull of the held
                // variables through H, so the held entries of x must already be set.
                b[a] = g[free[a]];
                for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(n); ++k)
                    if (std::find(free.begin(), free.end(), k) == free.end()) b[a] += h(free[a], k) * x[k];
            }
            // Cholesky needs a positive definite matrix; each principal submatrix of a positive
            // definite H is one too.
            const Eigen::VectorXd z = -hr.llt().solve(b);
            for (Eigen::Index a = 0; a < m; ++a) x[free[a]] = z[a];
        }
        // The slack keeps a free solution that lies on a bound from being rejected for rounding.
        // With lo ≤ up the combinations that hold every variable are feasible, so best is never
        // left empty.
        bool feasible = true;
        for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(n); ++k)
            feasible = feasible && x[k] >= lo[k] - 1e-12 && x[k] <= up[k] + 1e-12;
        const double f = 0.5 * x.dot(h * x) + g.dot(x);
        if (feasible && f < best_f) best_f = f, best = x;
    }
    return {best.data(), best.data() + best.size()};
}

// Random states shaped like the IK's: H = AᵀA + μI of a 6-row Jacobian, a box around zero.
TEST(SmallQp, MatchesBruteForceOnRandomStates) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.0, 0.5);
    int all_held = 0;
    for (int t = 0; t < 400; ++t) {
        // Sizes cycle through 2 to 5 and gradient scales through three values, so every pairing
        // recurs each 12 states.
        const std::size_t n = 2 + static_cast<std::size_t>(t % 4);
        const auto en = static_cast<Eigen::Index>(n);
        Eigen::MatrixXd a(6, en);
        for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = normal(rng);
        const Eigen::MatrixXd h = a.transpose() * a + 1e-3 * Eigen::MatrixXd::Identity(en, en);
        // A large gradient throws the free minimiser far outside the box and makes bounds active;
        // a small one leaves more solutions inside.
        const double scale = std::array{0.1, 1.0, 10.0}[static_cast<std::size_t>(t) % 3];
        Eigen::VectorXd g(en), lo(en), up(en);
        for (Eigen::Index i = 0; i < en; ++i) g[i] = scale * normal(rng), lo[i] = -unit(rng), up[i] = unit(rng);
        tarsel::QpMat hq{};
        tarsel::QpVec gq{}, lq{}, uq{}, x{};
        for (std::size_t i = 0; i < n; ++i) {
            const auto k = static_cast<Eigen::Index>(i);
            for (std::size_t j = 0; j < n; ++j) hq[i][j] = h(k, static_cast<Eigen::Index>(j));
            gq[i] = g[k], lq[i] = lo[k], uq[i] = up[k];
        }
        tarsel::solve_small_qp(n, hq, gq, lq, uq, x);
        const auto want = box_qp_oracle(n, h, g, lo, up);
        bool held = true;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(x[i], want[i], 1e-9) << "state " << t << " x" << i;
            // Exact comparison works because the oracle copies the bound itself into a held
            // variable.
            held = held && (want[i] == lq[i] || want[i] == uq[i]);
        }
        all_held += held;
    }
    EXPECT_GT(all_held, 10);  // the table reaches the every-variable-held corner
}

}  // namespace
