// Analytic loss of the adaptive optimiser: fingertip position and direction terms and the
// full-hand segment terms, blended per finger by the pinch weights. Lengths in cm.
// P (L,3) link positions, J (L,3,Q) their Jacobians; index sets give rows per finger.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kova::retargeting::adaptive {

inline double huber(double d, double delta) {
  const double a = std::fabs(d);
  return a <= delta ? 0.5 * a * a : delta * (a - 0.5 * delta);
}
inline double huber_grad(double d, double delta) {
  if (std::fabs(d) <= delta) return d;
  return d > 0.0 ? delta : (d < 0.0 ? -delta : 0.0);
}

struct Weights {
  double huber_delta, huber_delta_dir, w_pos, w_dir, w_full_hand;
  bool thumb_skip_pip;
};

namespace detail {
// grad += c * (g . (J[a] - J[b])), g a 3-vector; b < 0 means no subtraction.
inline void add_row(double* grad, std::size_t Q, const double* J, std::int64_t a, std::int64_t b,
                    const double g[3], double c) {
  const double* Ja = J + a * 3 * Q;
  const double* Jb = J + b * 3 * Q;
  for (int k = 0; k < 3; ++k) {
    const double f = c * g[k];
    if (f == 0.0) continue;
    for (std::size_t q = 0; q < Q; ++q) grad[q] += f * (Ja[k * Q + q] - Jb[k * Q + q]);
  }
}
inline double norm3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
}  // namespace detail

// Returns the blended loss of the five fingers; adds its gradient into grad (zeroed by caller).
inline double hand_loss(const double* P, const double* J, std::size_t Q, const std::int64_t* origin,
                        const std::int64_t* task, const std::int64_t* link3, const std::int64_t* link4,
                        const double* tip_vec, const double* tip_dir, const double* full,
                        const double* alphas, const Weights& w, double* grad) {
  using detail::add_row;
  using detail::norm3;
  double loss_pos[5], loss_dir[5], loss_full[5];
  // Fingertip position: origin link -> tip against the target vector.
  for (int i = 0; i < 5; ++i) {
    double e[3];
    for (int k = 0; k < 3; ++k) e[k] = P[3 * task[i] + k] - P[3 * origin[i] + k] - tip_vec[3 * i + k];
    const double d = norm3(e);
    loss_pos[i] = huber(d, w.huber_delta);
    const double c = alphas[i] * w.w_pos * huber_grad(d, w.huber_delta);
    for (int k = 0; k < 3; ++k) e[k] /= (d + 1e-8);
    add_row(grad, Q, J, task[i], origin[i], e, c);
  }
  // Fingertip direction: link4 -> tip, normalised, against the target direction.
  for (int i = 0; i < 5; ++i) {
    double v[3], u[3], e[3];
    for (int k = 0; k < 3; ++k) v[k] = P[3 * task[i] + k] - P[3 * link4[i] + k];
    const double n = norm3(v);
    for (int k = 0; k < 3; ++k) {
      u[k] = v[k] / (n + 1e-8);
      e[k] = u[k] - tip_dir[3 * i + k];
    }
    const double d = norm3(e);
    loss_dir[i] = huber(d, w.huber_delta_dir);
    const double c = alphas[i] * w.w_dir * huber_grad(d, w.huber_delta_dir);
    double en[3];
    for (int k = 0; k < 3; ++k) en[k] = e[k] / (d + 1e-8);
    // en . (I - u u^T) / (n + eps)
    const double eu = en[0] * u[0] + en[1] * u[1] + en[2] * u[2];
    double g[3];
    for (int k = 0; k < 3; ++k) g[k] = (en[k] - eu * u[k]) / (n + 1e-8);
    add_row(grad, Q, J, task[i], link4[i], g, c);
  }
  // Full hand: wrist -> link3, link4, tip against the target vectors.
  const std::int64_t wrist = origin[0];
  for (int i = 0; i < 5; ++i) {
    const bool skip_pip = (i == 0 && w.thumb_skip_pip);
    const double n_terms = skip_pip ? 2.0 : 3.0;
    const double c = ((1.0 - alphas[i]) * w.w_full_hand) / n_terms;
    const std::int64_t rows[3] = {link3[i], link4[i], task[i]};
    double sum = 0.0;
    for (int s = 0; s < 3; ++s) {
      double e[3];
      for (int k = 0; k < 3; ++k) e[k] = P[3 * rows[s] + k] - P[3 * wrist + k] - full[3 * (5 * s + i) + k];
      const double d = norm3(e);
      const double h = huber(d, w.huber_delta);
      if (s == 0 && skip_pip) continue;
      sum += h;
      for (int k = 0; k < 3; ++k) e[k] /= (d + 1e-8);
      add_row(grad, Q, J, rows[s], wrist, e, c * huber_grad(d, w.huber_delta));
    }
    loss_full[i] = w.w_full_hand * (sum / n_terms);
  }
  double total = 0.0;
  for (int i = 0; i < 5; ++i)
    total += alphas[i] * (w.w_pos * loss_pos[i] + w.w_dir * loss_dir[i]) + (1.0 - alphas[i]) * loss_full[i];
  return total;
}

}  // namespace kova::retargeting::adaptive
