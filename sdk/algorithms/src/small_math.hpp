// 3x3 single-precision linear algebra of the EMF solver.
#pragma once

#include <array>
#include <cmath>

#include "kova/algorithms/emf_solver.hpp"

namespace kova::algorithms::detail {

inline float det3(const Mat3f& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Eigenvectors (columns) of a symmetric matrix by cyclic Jacobi rotations. The sweep count is
// bounded, so non-finite input ends with whatever it produced.
inline Mat3f symmetric_eigenvectors(Mat3f a) {
    Mat3f v{{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
    constexpr int kMaxSweeps = 8;
    constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        const float off = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
        if (!(off > 0.0f)) break;
        for (const auto& pq : pairs) {
            const int p = pq[0], q = pq[1];
            const float apq = a[p][q];
            if (!(std::fabs(apq) > 1e-9f * (std::fabs(a[p][p]) + std::fabs(a[q][q])))) {
                a[p][q] = a[q][p] = 0.0f;  // below rounding of the diagonal
                continue;
            }
            const float theta = (a[q][q] - a[p][p]) / (2.0f * apq);
            const float t = std::fabs(theta) > 1e15f ? 0.5f / theta
                                                      : std::copysign(1.0f, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0f));
            const float c = 1.0f / std::sqrt(t * t + 1.0f);
            const float s = t * c;
            // A <- J^T A J with J the rotation in the (p, q) plane.
            for (int k = 0; k < 3; ++k) {
                const float akp = a[k][p], akq = a[k][q];
                a[k][p] = c * akp - s * akq;
                a[k][q] = s * akp + c * akq;
            }
            for (int k = 0; k < 3; ++k) {
                const float apk = a[p][k], aqk = a[q][k];
                a[p][k] = c * apk - s * aqk;
                a[q][k] = s * apk + c * aqk;
            }
            a[p][q] = a[q][p] = 0.0f;  // what the rotation was chosen for; drop the rounding
            for (int k = 0; k < 3; ++k) {
                const float vkp = v[k][p], vkq = v[k][q];
                v[k][p] = c * vkp - s * vkq;
                v[k][q] = s * vkp + c * vkq;
            }
        }
    }
    return v;
}

// W = Q R by Gram-Schmidt on the columns in order, R with a non-negative diagonal d. A column
// with nothing left after the projections gets a unit vector orthogonal to the earlier ones.
inline void qr_columns(const Mat3f& w, Mat3f& q, std::array<float, 3>& d) {
    auto col = [&](int k) { return std::array<float, 3>{w[0][k], w[1][k], w[2][k]}; };
    auto dot = [](const std::array<float, 3>& x, const std::array<float, 3>& y) {
        return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
    };
    auto cross = [](const std::array<float, 3>& x, const std::array<float, 3>& y) {
        return std::array<float, 3>{x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
    };
    std::array<std::array<float, 3>, 3> qc{};
    for (int k = 0; k < 3; ++k) {
        auto r = col(k);
        for (int j = 0; j < k; ++j) {
            const float proj = dot(qc[j], r);
            for (int i = 0; i < 3; ++i) r[i] -= proj * qc[j][i];
        }
        const float n = std::sqrt(dot(r, r));
        d[k] = n;
        if (n > 1e-30f) {
            for (int i = 0; i < 3; ++i) qc[k][i] = r[i] / n;
        } else if (k == 2) {
            qc[2] = cross(qc[0], qc[1]);
        } else {
            // Any direction orthogonal to the previous column (or the x axis for the first).
            const auto& prev = k == 0 ? std::array<float, 3>{0.0f, 0.0f, 1.0f} : qc[0];
            auto o = std::fabs(prev[0]) < 0.9f ? cross(prev, {1.0f, 0.0f, 0.0f}) : cross(prev, {0.0f, 1.0f, 0.0f});
            const float on = std::sqrt(dot(o, o));
            for (int i = 0; i < 3; ++i) qc[k][i] = o[i] / on;
        }
    }
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) q[r][k] = qc[k][r];
}

}  // namespace kova::algorithms::detail
