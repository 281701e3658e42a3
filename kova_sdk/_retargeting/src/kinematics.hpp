// Forward kinematics and translational Jacobians of a URDF-style kinematic tree.
// Links are stored parents first; each link hangs from its parent by one joint
// (fixed, revolute or prismatic) with a fixed origin transform.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace kova::retargeting {

enum class JointType : int { fixed = 0, revolute = 1, prismatic = 2 };

struct TreeLink {
  int parent = -1;               // link index, -1 for the root
  JointType type = JointType::fixed;
  int q_index = -1;              // position in the joint vector, -1 when not actuated
  double origin[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // 3x4 row-major, in the parent frame
  double axis[3] = {1, 0, 0};    // unit axis in the joint frame
};

class KinematicTree {
 public:
  KinematicTree() = default;

  // Returns false when a parent does not come before its child or a joint index is out of range.
  bool init(std::vector<TreeLink> links, int dof) {
    links_ = std::move(links);
    dof_ = dof;
    const std::size_t n = links_.size();
    poses_.assign(n * 12, 0.0);
    axis_world_.assign(n * 3, 0.0);
    chains_.assign(n, {});
    for (std::size_t i = 0; i < n; ++i) {
      const TreeLink& l = links_[i];
      if (l.parent >= static_cast<int>(i)) return false;
      if (l.type != JointType::fixed && (l.q_index < 0 || l.q_index >= dof)) return false;
      if (l.parent >= 0) chains_[i] = chains_[l.parent];
      if (l.type != JointType::fixed) chains_[i].push_back(static_cast<int>(i));
    }
    return true;
  }

  int dof() const { return dof_; }
  std::size_t size() const { return links_.size(); }
  const double* pose(std::size_t i) const { return &poses_[i * 12]; }

  void forward(const double* q) {
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const TreeLink& l = links_[i];
      double* out = &poses_[i * 12];
      double joint[12];
      joint_frame(l, q, joint);
      if (l.parent < 0) {
        std::memcpy(out, joint, sizeof joint);
      } else {
        compose(&poses_[l.parent * 12], joint, out);
      }
      if (l.type != JointType::fixed) {
        // The axis is fixed in the joint frame: world axis = R_parent_origin * axis.
        const double* r = out;  // rotation about the axis leaves the axis unchanged
        for (int k = 0; k < 3; ++k)
          axis_world_[i * 3 + k] = r[k * 4 + 0] * l.axis[0] + r[k * 4 + 1] * l.axis[1] + r[k * 4 + 2] * l.axis[2];
      }
    }
  }

  // Translational Jacobians (3 x dof, row-major) of the listed links' origins, after forward(q).
  void jacobians(const long* indices, std::size_t count, double* out) const {
    std::memset(out, 0, count * 3 * static_cast<std::size_t>(dof_) * sizeof(double));
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t k = static_cast<std::size_t>(indices[c]);
      const double p[3] = {poses_[k * 12 + 3], poses_[k * 12 + 7], poses_[k * 12 + 11]};
      double* jac = out + c * 3 * dof_;
      for (int j : chains_[k]) {
        const TreeLink& l = links_[j];
        const double* a = &axis_world_[j * 3];
        const int col = l.q_index;
        if (l.type == JointType::revolute) {
          // Joint origin = origin of the joint's child link (a rotation does not move it).
          const double d[3] = {p[0] - poses_[j * 12 + 3], p[1] - poses_[j * 12 + 7], p[2] - poses_[j * 12 + 11]};
          jac[0 * dof_ + col] += a[1] * d[2] - a[2] * d[1];
          jac[1 * dof_ + col] += a[2] * d[0] - a[0] * d[2];
          jac[2 * dof_ + col] += a[0] * d[1] - a[1] * d[0];
        } else {
          jac[0 * dof_ + col] += a[0];
          jac[1 * dof_ + col] += a[1];
          jac[2 * dof_ + col] += a[2];
        }
      }
    }
  }

 private:
  static void compose(const double* a, const double* b, double* out) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c)
        out[r * 4 + c] = a[r * 4 + 0] * b[0 * 4 + c] + a[r * 4 + 1] * b[1 * 4 + c] + a[r * 4 + 2] * b[2 * 4 + c];
      out[r * 4 + 3] += a[r * 4 + 3];
    }
  }

  static void joint_frame(const TreeLink& l, const double* q, double* out) {
    if (l.type == JointType::fixed) {
      std::memcpy(out, l.origin, sizeof l.origin);
      return;
    }
    const double v = q[l.q_index];
    double m[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const double x = l.axis[0], y = l.axis[1], z = l.axis[2];
    if (l.type == JointType::revolute) {
      const double c = std::cos(v), s = std::sin(v), t = 1.0 - c;
      m[0] = t * x * x + c;     m[1] = t * x * y - s * z; m[2] = t * x * z + s * y;
      m[4] = t * x * y + s * z; m[5] = t * y * y + c;     m[6] = t * y * z - s * x;
      m[8] = t * x * z - s * y; m[9] = t * y * z + s * x; m[10] = t * z * z + c;
    } else {
      m[3] = x * v;
      m[7] = y * v;
      m[11] = z * v;
    }
    compose(l.origin, m, out);
  }

  std::vector<TreeLink> links_;
  int dof_ = 0;
  std::vector<double> poses_;       // 3x4 world pose per link
  std::vector<double> axis_world_;  // world joint axis per actuated link
  std::vector<std::vector<int>> chains_;  // actuated links from the root to each link
};

}  // namespace kova::retargeting
