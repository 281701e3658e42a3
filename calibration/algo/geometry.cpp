/*
 * Maps a rigid transform to its six-number logarithm and computes the 6x6 inverse right Jacobian
 * of that logarithm. so3_log supplies the rotation vector to both se3 functions, and
 * coefficients() supplies the scalar factors they share. Translation comes first and rotation
 * last, in the vector as in the Jacobian blocks, so callers must index both the same way.
 */
#include "tarsel/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace tarsel {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// Below this angle the closed forms of c1, c2 and c3 cancel catastrophically (1 - cos θ loses
// all but a few digits around 1e-6 rad); their Taylor series are exact to double precision here.
constexpr double kSeriesAngle = 0.05;

// The three are tied: c2 equals 1 - θ²·c1 and c3 equals c1'(θ)/θ. A change to one must carry over
// to the others, in the series and the closed forms alike.
struct Coeffs {
    double c1, c2, c3;
};

Coeffs coefficients(double th) {
    if (th < kSeriesAngle) {
        const double t2 = th * th, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
        return {
            1.0 / 12.0 + t2 / 720.0 + t4 / 30240.0 + t6 / 1209600.0 + t8 / 47900160.0,
            1.0 - t2 / 12.0 - t4 / 720.0 - t6 / 30240.0 - t8 / 1209600.0,
            1.0 / 360.0 + t2 / 7560.0 + t4 / 201600.0 + t6 / 5987520.0 + 691.0 * t8 / 130767436800.0,
        };
    }
    const double s = std::sin(th), c = std::cos(th);
    const double omc = 1.0 - c, t2 = th * th;
    return {
        1.0 / t2 - s / (2.0 * th * omc),
        th * s / (2.0 * omc),
        (1.0 + s / th) / (2.0 * t2 * omc) - 2.0 / (t2 * t2),
    };
}

}  // namespace

Matrix3d skew(const Vector3d& v) {
    Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

Vector3d so3_log(const Matrix3d& r) {
    // Rounding can push the cosine slightly past ±1, where acos would return NaN.
    const double c = std::clamp((r(0, 0) + r(1, 1) + r(2, 2) - 1.0) * 0.5, -1.0, 1.0);
    const double th = std::acos(c);
    if (std::abs(th) < 1e-10) return Vector3d::Zero();
    // Near π, sin θ is too small to divide by. There I + R is close to 2aaᵀ, so each column is a
    // multiple of the axis a, and the longest one loses the least precision. Its sign is
    // arbitrary, since at π both directions give the same rotation.
    if (th > 3.141591653589793) {
        const Matrix3d b = Matrix3d::Identity() + r;
        int best = 0;
        double best_sq = b.col(0).squaredNorm();
        for (int j = 1; j < 3; ++j) {
            const double sq = b.col(j).squaredNorm();
            if (sq > best_sq) {
                best = j;
                best_sq = sq;
            }
        }
        const double len = std::sqrt(best_sq);
        if (len < 1e-12) return Vector3d::Zero();
        return b.col(best) / len * th;
    }
    const double k = th / (2.0 * std::sin(th));
    return {(r(2, 1) - r(1, 2)) * k, (r(0, 2) - r(2, 0)) * k, (r(1, 0) - r(0, 1)) * k};
}

Vec6 se3_log(const Matrix3d& r, const Vector3d& t) {
    const Vector3d w = so3_log(r);
    const double th = w.norm();
    const Matrix3d k = skew(w);
    const Matrix3d kk = k * k;
    Matrix3d wm;
    if (th < 1e-8) {
        wm = Matrix3d::Identity() - 0.5 * k + kk / 12.0;
    } else {
        wm = Matrix3d::Identity() - 0.5 * k + coefficients(th).c1 * kk;
    }
    Vec6 e;
    e.head<3>() = wm * t;
    e.tail<3>() = w;
    return e;
}

Mat6 se3_jr_inv(const Matrix3d& r, const Vector3d& t) {
    const Vector3d w = so3_log(r);
    const double th = w.norm();
    const Matrix3d k = skew(w);
    Matrix3d a, b;
    if (th < 1e-8) {
        a = Matrix3d::Identity() + 0.5 * k + k * k / 12.0;
        b = 0.5 * skew(t);
    } else {
        const Coeffs c = coefficients(th);
        const double s = w.dot(t);
        // Because k² = wwᵀ - θ²I, this equals I + k/2 + c1·k², the small-angle form above with c1
        // in place of 1/12.
        a = c.c2 * Matrix3d::Identity() + c.c1 * (w * w.transpose()) + 0.5 * k;
        const Vector3d u = c.c3 * s * w - (2.0 * c.c1 + c.c3 * th * th) * t;
        b = 0.5 * skew(t) + c.c1 * s * Matrix3d::Identity() + c.c1 * (w * t.transpose()) + u * w.transpose();
    }
    Mat6 m = Mat6::Zero();
    m.topLeftCorner<3, 3>() = a;
    m.topRightCorner<3, 3>() = b * a;
    m.bottomRightCorner<3, 3>() = a;
    return m;
}

}  // namespace tarsel
