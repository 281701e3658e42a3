// Loss terms, gradients and keypoint backoff of the topology optimiser (ChainFit).
// Row-major arrays: points (N,3), Jacobians (N,3,Q), gradients (Q). Every function adds
// its gradient into a caller-zeroed buffer and returns the loss.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kova::retargeting::topo {

// 0.5*w*sum |d_k - s_k|^2 over edges longer than eps; edges (E,2) tail/head.
inline double direction_loss(const double* P, const double* J, std::size_t Q,
                             const std::int64_t* edges, std::size_t E, const double* src,
                             double eps, double weight, double* grad) {
  double sum = 0.0;
  double coeff[3];
  for (std::size_t k = 0; k < E; ++k) {
    const std::int64_t i = edges[2 * k], j = edges[2 * k + 1];
    double e[3] = {P[3 * j] - P[3 * i], P[3 * j + 1] - P[3 * i + 1], P[3 * j + 2] - P[3 * i + 2]};
    const double n = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    // The negated test also skips a NaN length, which n <= eps would let through. A skipped edge
    // adds neither loss nor gradient.
    if (!(n > eps)) continue;
    double d[3], r[3];
    double rd = 0.0;
    for (int a = 0; a < 3; ++a) {
      d[a] = e[a] / n;
      // src is indexed by the edge number k, so it needs a row for every edge, including those
      // skipped as too short.
      r[a] = d[a] - src[3 * k + a];
      sum += r[a] * r[a];
      rd += r[a] * d[a];
    }
    // Turning an edge into a unit vector has the derivative (I - d d^T) / n, so only the part of r
    // across the edge pulls on the points. With e = (2,0,0) and a source direction of (0,1,0), d =
    // (1,0,0), r = (1,-1,0) and rd = 1, which gives weight * (0,-0.5,0).
    for (int a = 0; a < 3; ++a) coeff[a] = weight * (r[a] - rd * d[a]) / n;
    const double* Ji = J + i * 3 * Q;
    const double* Jj = J + j * 3 * Q;
    for (int a = 0; a < 3; ++a) {
      const double c = coeff[a];
      for (std::size_t q = 0; q < Q; ++q) grad[q] += c * (Jj[a * Q + q] - Ji[a * Q + q]);
    }
  }
  return 0.5 * weight * sum;
}

// 0.5*w*sum_r w_r |L_r P - S_r|^2; L dense (R,N); row_w may be null (all ones).
inline double laplacian_loss(const double* L, std::size_t R, std::size_t N, const double* P,
                             const double* J, std::size_t Q, const double* S, const double* row_w,
                             double weight, double* grad, double* scratch /* N*3 */) {
  // scratch gathers the gradient with respect to the points over all rows first, so a point's
  // Jacobian is applied once and not once per row. It is cleared here because rows add into it.
  for (std::size_t n = 0; n < 3 * N; ++n) scratch[n] = 0.0;
  double sum = 0.0;
  for (std::size_t r = 0; r < R; ++r) {
    const double* Lr = L + r * N;
    double res[3] = {-S[3 * r], -S[3 * r + 1], -S[3 * r + 2]};
    for (std::size_t n = 0; n < N; ++n) {
      const double l = Lr[n];
      if (l == 0.0) continue;
      res[0] += l * P[3 * n];
      res[1] += l * P[3 * n + 1];
      res[2] += l * P[3 * n + 2];
    }
    const double w = row_w ? row_w[r] : 1.0;
    sum += w * (res[0] * res[0] + res[1] * res[1] + res[2] * res[2]);
    for (std::size_t n = 0; n < N; ++n) {
      const double l = Lr[n];
      if (l == 0.0) continue;
      // The row weight enters once here and once in sum; the overall weight follows at the end of
      // both. For a row L = (1,-1), x values 3 and 1, target 0.5 and w = 2, the residual is 1.5,
      // sum grows by 4.5 and the two points receive 3 and -3.
      for (int a = 0; a < 3; ++a) scratch[3 * n + a] += l * w * res[a];
    }
  }
  for (std::size_t n = 0; n < N; ++n)
    for (int a = 0; a < 3; ++a) {
      const double c = weight * scratch[3 * n + a];
      if (c == 0.0) continue;
      const double* Jn = J + (n * 3 + a) * Q;
      for (std::size_t q = 0; q < Q; ++q) grad[q] += c * Jn[q];
    }
  return 0.5 * weight * sum;
}

// Moves each node with a parent back along its parent edge by b (in place on copies);
// Jacobians get the exact derivative. Edges are taken from the raw points P_in.
inline void backoff(const double* P_in, const double* J_in, std::size_t N, std::size_t Q,
                    const std::int64_t* parents, double b, double eps, double* P, double* J) {
  for (std::size_t c = 0; c < N; ++c) {
    const std::int64_t p = parents[c];
    // Nodes skipped here or for a short edge are not written, so P and J must already hold copies
    // of the inputs.
    if (p < 0) continue;
    double e[3];
    // Both ends come from P_in, so a parent that has already been moved does not change its
    // child's edge, and the order of nodes does not matter.
    for (int a = 0; a < 3; ++a) e[a] = P_in[3 * c + a] - P_in[3 * p + a];
    const double n = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    if (n <= eps) continue;
    double d[3] = {e[0] / n, e[1] / n, e[2] / n};
    for (int a = 0; a < 3; ++a) P[3 * c + a] = P_in[3 * c + a] - b * d[a];
    const double* Jc = J_in + c * 3 * Q;
    const double* Jp = J_in + p * 3 * Q;
    double* Jo = J + c * 3 * Q;
    for (std::size_t q = 0; q < Q; ++q) {
      double de[3], dd = 0.0;
      for (int a = 0; a < 3; ++a) {
        de[a] = Jc[a * Q + q] - Jp[a * Q + q];
        dd += d[a] * de[a];
      }
      // Only the sideways part of the edge's change turns d. With n = 2 and b = 0.5, moving the
      // child 1 across the edge moves the result 0.75, while moving it 1 along the edge moves the
      // result the full 1.
      for (int a = 0; a < 3; ++a) Jo[a * Q + q] = Jc[a * Q + q] - b * (de[a] - d[a] * dd) / n;
    }
  }
}

// Thumb bend cosine term. Returns the loss; gate_on with s_full/s_off as cosines.
// The caller has already refused a zero-width gate.
inline double thumb_rel_loss(const double* P, const double* J, std::size_t Q, const double* K,
                             const std::int64_t* triples, std::size_t T, double weight, double eps,
                             bool gate_on, double s_full, double s_off, double* grad) {
  double loss = 0.0;
  for (std::size_t t = 0; t < T; ++t) {
    const std::int64_t a = triples[3 * t], b = triples[3 * t + 1], c = triples[3 * t + 2];
    double se1[3], se2[3];
    for (int k = 0; k < 3; ++k) {
      se1[k] = K[3 * b + k] - K[3 * a + k];
      se2[k] = K[3 * c + k] - K[3 * b + k];
    }
    const double sn1 = std::sqrt(se1[0] * se1[0] + se1[1] * se1[1] + se1[2] * se1[2]);
    const double sn2 = std::sqrt(se2[0] * se2[0] + se2[1] * se2[1] + se2[2] * se2[2]);
    if (sn1 <= eps || sn2 <= eps) continue;
    double s0 = 0.0;
    // Cosine between the two successive source segments: 1 when straight, smaller as the bend
    // grows.
    for (int k = 0; k < 3; ++k) s0 += (se1[k] / sn1) * (se2[k] / sn2);
    double w = weight;
    if (gate_on) {
      // The signed division works whichever cosine is larger. With s_full = 0.5, s_off = 0.9 and
      // s0 = 0.8, x is 0.25 and the smooth step gives 0.15625 * weight. The gate depends on K
      // alone, so it adds no gradient term of its own.
      double x = (s0 - s_off) / (s_full - s_off);
      if (x < 0.0) x = 0.0;
      if (x > 1.0) x = 1.0;
      w = weight * x * x * (3.0 - 2.0 * x);
      if (w <= 0.0) continue;
    }
    double e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
      e1[k] = P[3 * b + k] - P[3 * a + k];
      e2[k] = P[3 * c + k] - P[3 * b + k];
    }
    const double n1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    const double n2 = std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
    if (n1 <= eps || n2 <= eps) continue;
    double u[3], v[3], s = 0.0;
    for (int k = 0; k < 3; ++k) {
      u[k] = e1[k] / n1;
      v[k] = e2[k] / n2;
      s += u[k] * v[k];
    }
    const double r = s - s0;
    loss += 0.5 * w * r * r;
    double ga[3], gb[3], gc[3];
    for (int k = 0; k < 3; ++k) {
      const double d1 = (v[k] - s * u[k]) / n1;
      const double d2 = (u[k] - s * v[k]) / n2;
      ga[k] = -d1;
      // Point b ends the first segment and starts the second, so it takes both derivatives. The
      // three vectors sum to zero: shifting all the points together leaves the cosine unchanged.
      gb[k] = d1 - d2;
      gc[k] = d2;
    }
    const double f = w * r;
    const double* Ja = J + a * 3 * Q;
    const double* Jb = J + b * 3 * Q;
    const double* Jc = J + c * 3 * Q;
    for (int k = 0; k < 3; ++k)
      for (std::size_t q = 0; q < Q; ++q)
        grad[q] += f * (ga[k] * Ja[k * Q + q] + gb[k] * Jb[k * Q + q] + gc[k] * Jc[k * Q + q]);
  }
  // Each triple's own weight is already in the sum, so no factor is applied here.
  return loss;
}

}  // namespace kova::retargeting::topo

namespace kova::retargeting::topo {

// Number of edges longer than eps (the direction term's retained edges).
inline std::size_t count_edges(const double* P, const std::int64_t* edges, std::size_t E, double eps) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < E; ++k) {
    const std::int64_t i = edges[2 * k], j = edges[2 * k + 1];
    const double x = P[3 * j] - P[3 * i], y = P[3 * j + 1] - P[3 * i + 1], z = P[3 * j + 2] - P[3 * i + 2];
    // Same strict test as direction_loss, so for equal points and eps this counts exactly the
    // edges that add to that loss; a length equal to eps is left out.
    if (std::sqrt(x * x + y * y + z * z) > eps) ++n;
  }
  return n;
}

}  // namespace kova::retargeting::topo
