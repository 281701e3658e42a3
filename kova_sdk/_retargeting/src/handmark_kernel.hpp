// Landmark wrist frame and transformation kernels (double precision, row-major 3-vectors).
#pragma once
#include <cmath>
#include <cstddef>

namespace kova::retargeting {

enum class LandmarkStatus : int { ok = 0, non_finite = 1, all_zero = 2, degenerate = 3, out_of_range = 4 };

// Coordinates beyond these magnitudes overflow or underflow the squares and cross products of
// the frame construction, which would then read as a wrist on the knuckle.
inline constexpr double kMaxLandmarkMagnitude = 1e50;
inline constexpr double kMinLandmarkMagnitude = 1e-50;

struct StridedRows {
  const char* base;
  std::ptrdiff_t row_stride;  // bytes
  std::ptrdiff_t col_stride;  // bytes
  double at(std::ptrdiff_t r, std::ptrdiff_t c) const {
    return *reinterpret_cast<const double*>(base + r * row_stride + c * col_stride);
  }
};

namespace detail {
inline double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline void cross(const double* a, const double* b, double* o) {
  o[0] = a[1] * b[2] - a[2] * b[1];
  o[1] = a[2] * b[0] - a[0] * b[2];
  o[2] = a[0] * b[1] - a[1] * b[0];
}
inline double norm(const double* a) { return std::sqrt(dot(a, a)); }
// The largest magnitude of a nonzero set of values is out of range.
inline bool out_of_range(double largest) {
  return largest > kMaxLandmarkMagnitude || (largest > 0.0 && largest < kMinLandmarkMagnitude);
}
inline bool coincide(const double* a, const double* b) {
  // Relative test: a wrist within rounding of the knuckle gives no usable direction. Scaled by
  // the largest component first, so huge or tiny coordinates neither overflow nor underflow.
  double s = 0.0;
  for (int i = 0; i < 3; ++i) s = std::fmax(s, std::fmax(std::fabs(a[i]), std::fabs(b[i])));
  if (s == 0.0) return true;
  const double as[3] = {a[0] / s, a[1] / s, a[2] / s};
  const double bs[3] = {b[0] / s, b[1] / s, b[2] / s};
  const double d[3] = {as[0] - bs[0], as[1] - bs[1], as[2] - bs[2]};
  const double scale = std::fmax(norm(as), norm(bs));
  return norm(d) <= 1e-12 * scale || norm(d) == 0.0;
}
}  // namespace detail

// Checks every row for finiteness, then for all zeros, then the magnitudes, then the wrist
// (row 0) against the middle-finger knuckle (row 9). Needs at least 10 rows.
inline LandmarkStatus check_landmarks(const StridedRows& rows, std::ptrdiff_t n) {
  double largest = 0.0;
  for (std::ptrdiff_t r = 0; r < n; ++r)
    for (int c = 0; c < 3; ++c) {
      const double v = rows.at(r, c);
      if (!std::isfinite(v)) return LandmarkStatus::non_finite;
      largest = std::fmax(largest, std::fabs(v));
    }
  if (largest == 0.0) return LandmarkStatus::all_zero;
  if (detail::out_of_range(largest)) return LandmarkStatus::out_of_range;
  const double w[3] = {rows.at(0, 0), rows.at(0, 1), rows.at(0, 2)};
  const double m[3] = {rows.at(9, 0), rows.at(9, 1), rows.at(9, 2)};
  return detail::coincide(w, m) ? LandmarkStatus::degenerate : LandmarkStatus::ok;
}

// Wrist frame from the wrist, index knuckle and middle knuckle; columns x, normal, z,
// stored row-major in frame[9]. Same construction as the NumPy reference: x from the
// middle knuckle towards the wrist, projected into the palm plane; z = x cross normal,
// oriented towards the index knuckle.
inline LandmarkStatus wrist_frame(const double* p0, const double* p5, const double* p9, double* frame) {
  using namespace detail;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(p0[i]) || !std::isfinite(p5[i]) || !std::isfinite(p9[i])) return LandmarkStatus::non_finite;
  if (coincide(p0, p9)) return LandmarkStatus::degenerate;
  double largest = 0.0;
  for (int i = 0; i < 3; ++i) largest = std::fmax(largest, std::fmax(std::fabs(p0[i]), std::fmax(std::fabs(p5[i]), std::fabs(p9[i]))));
  if (out_of_range(largest)) return LandmarkStatus::out_of_range;
  const double xv[3] = {p0[0] - p9[0], p0[1] - p9[1], p0[2] - p9[2]};
  const double a[3] = {p5[0] - p0[0], p5[1] - p0[1], p5[2] - p0[2]};
  double n[3];
  cross(a, xv, n);
  double nn = norm(n);
  if (!(nn > 1e-12 * norm(a) * norm(xv))) {
    // Collinear palm points: any unit vector perpendicular to x serves.
    const double axis[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    int k = 0;
    for (int i = 1; i < 3; ++i)
      if (std::fabs(xv[i]) < std::fabs(xv[k])) k = i;
    cross(xv, axis[k], n);
    nn = norm(n);
  }
  for (double& v : n) v /= nn;
  double x[3];
  const double proj = dot(xv, n);
  for (int i = 0; i < 3; ++i) x[i] = xv[i] - proj * n[i];
  const double xn = norm(x);
  for (double& v : x) v /= xn;
  double z[3];
  cross(x, n, z);
  const double d59[3] = {p5[0] - p9[0], p5[1] - p9[1], p5[2] - p9[2]};
  if (dot(z, d59) < 0.0)
    for (int i = 0; i < 3; ++i) {
      n[i] = -n[i];
      z[i] = -z[i];
    }
  for (int r = 0; r < 3; ++r) {
    frame[r * 3 + 0] = x[r];
    frame[r * 3 + 1] = n[r];
    frame[r * 3 + 2] = z[r];
  }
  return LandmarkStatus::ok;
}

// out (n x 3, contiguous) = (rows - row0) . frame . op, with op a 3x3 row-major matrix.
inline void transform_landmarks(const StridedRows& rows, std::ptrdiff_t n, const double* frame, const double* op,
                                double* out) {
  double m[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      m[r * 3 + c] = frame[r * 3 + 0] * op[0 * 3 + c] + frame[r * 3 + 1] * op[1 * 3 + c] + frame[r * 3 + 2] * op[2 * 3 + c];
  const double w0 = rows.at(0, 0), w1 = rows.at(0, 1), w2 = rows.at(0, 2);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double p0 = rows.at(i, 0) - w0, p1 = rows.at(i, 1) - w1, p2 = rows.at(i, 2) - w2;
    for (int c = 0; c < 3; ++c) out[i * 3 + c] = p0 * m[0 * 3 + c] + p1 * m[1 * 3 + c] + p2 * m[2 * 3 + c];
  }
}

}  // namespace kova::retargeting
