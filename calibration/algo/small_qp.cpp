#include "tarsel/small_qp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tarsel {

namespace {
enum Status : std::uint8_t { kFree = 0, kAtLower = 1, kAtUpper = 2 };
}

void solve_small_qp(std::size_t n, const QpMat& h, const QpVec& g, const QpVec& lower, const QpVec& upper,
                    QpVec& x) {
    if (n > kMaxQpVars) n = kMaxQpVars;
    std::array<Status, kMaxQpVars> status{};
    for (std::size_t i = 0; i < n; ++i) {
        // fmin/fmax: a NaN bound is ignored rather than poisoning the start point.
        x[i] = std::fmin(upper[i], std::fmax(lower[i], 0.0));
        status[i] = kFree;
    }
    // Releasing bounds after an all-held pass costs passes; 3n + 2 lets every sequence seen on
    // random IK-shaped problems finish (n + 2 cut some short of the optimum).
    for (std::size_t pass = 0; pass < 3 * n + 2; ++pass) {
        std::array<std::size_t, kMaxQpVars> free{};
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (status[i] == kFree) free[m++] = i;
        // With every variable held there is nothing to solve, but the multiplier check below still
        // runs: a bound pushed the wrong way must be released, or the corner passes for the optimum.
        if (m > 0) {
            QpVec b{};
            for (std::size_t j = 0; j < m; ++j) {
                double v = g[free[j]];
                for (std::size_t k = 0; k < n; ++k)
                    if (status[k] != kFree) v += h[free[j]][k] * x[k];
                b[j] = v;
            }
            QpMat l{};
            for (std::size_t j = 0; j < m; ++j) {
                double d = h[free[j]][free[j]];
                for (std::size_t k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
                if (d <= 1e-12) return;
                l[j][j] = std::sqrt(d);
                for (std::size_t i = j + 1; i < m; ++i) {
                    double v = h[free[i]][free[j]];
                    for (std::size_t k = 0; k < j; ++k) v -= l[i][k] * l[j][k];
                    l[i][j] = v / l[j][j];
                }
            }
            QpVec y{}, z{};
            for (std::size_t i = 0; i < m; ++i) {
                double v = -b[i];
                for (std::size_t k = 0; k < i; ++k) v -= l[i][k] * y[k];
                y[i] = v / l[i][i];
            }
            for (std::size_t i = m; i-- > 0;) {
                double v = y[i];
                for (std::size_t k = i + 1; k < m; ++k) v -= l[k][i] * z[k];
                z[i] = v / l[i][i];
            }

            bool clamped = false;
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t i = free[j];
                const double v = z[j];
                if (lower[i] > v) {
                    x[i] = lower[i];
                    status[i] = kAtLower;
                    clamped = true;
                } else if (v > upper[i]) {
                    x[i] = upper[i];
                    status[i] = kAtUpper;
                    clamped = true;
                } else {
                    x[i] = v;
                }
            }
            if (clamped) continue;
        }

        bool freed = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (status[i] == kFree) continue;
            double grad = g[i];
            for (std::size_t k = 0; k < n; ++k) grad += h[i][k] * x[k];
            if ((status[i] == kAtLower && grad < -1e-10) || (status[i] == kAtUpper && grad > 1e-10)) {
                status[i] = kFree;
                freed = true;
            }
        }
        if (!freed) return;
    }
}

}  // namespace tarsel
