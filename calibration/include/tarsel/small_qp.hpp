// Box-constrained QP for at most five variables: minimise ½xᵀHx + gᵀx, lower ≤ x ≤ upper.
#pragma once

#include <array>
#include <cstddef>

namespace tarsel {

inline constexpr std::size_t kMaxQpVars = 5;
using QpMat = std::array<std::array<double, kMaxQpVars>, kMaxQpVars>;
using QpVec = std::array<double, kMaxQpVars>;

// Primal active set with Cholesky on the free set. Writes the first n entries of x; never fails
// (returns the point reached when the reduced matrix is not positive definite).
void solve_small_qp(std::size_t n, const QpMat& h, const QpVec& g, const QpVec& lower, const QpVec& upper,
                    QpVec& x);

}  // namespace tarsel
