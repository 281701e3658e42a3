// Retargeting kernels: robot-hand FK + batched Jacobians, and the landmark transformation.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "handmark_kernel.hpp"
#include "kinematics.hpp"

namespace {

using kova::retargeting::JointType;
using kova::retargeting::KinematicTree;
using kova::retargeting::TreeLink;

// A 20-joint hand shaped like the package's models: per finger a spread joint, three flexion
// joints and a fixed tip. Returns the tree and the 21 keypoint link indices.
KinematicTree make_hand(std::vector<long>& keypoints) {
  // Link 0 is the root: each finger's chain starts from it, and it is the first keypoint.
  std::vector<TreeLink> links(1);  // base
  keypoints = {0};
  const double knuckles[5][3] = {{0.012, 0.024, 0.032}, {0, 0.022, 0.095}, {0, 0, 0.1}, {0, -0.02, 0.094}, {0, -0.038, 0.084}};
  int q = 0;
  for (int f = 0; f < 5; ++f) {
    int parent = 0;
    for (int k = 0; k < 5; ++k) {
      TreeLink l;
      l.parent = parent;
      l.type = k < 4 ? JointType::revolute : JointType::fixed;
      // Finger f takes joint indices 4f to 4f+3, so finger 2 has 8 to 11; the fixed tip has no
      // joint variable and gets -1.
      l.q_index = k < 4 ? q++ : -1;
      if (k == 0) {
        // Entries 3, 7 and 11 are the x, y and z offsets, the last column of a row-major
        // transform.
        l.origin[3] = knuckles[f][0];
        l.origin[7] = knuckles[f][1];
        l.origin[11] = knuckles[f][2];
        l.axis[0] = 1, l.axis[1] = 0, l.axis[2] = 0;
      } else {
        // The first flexion joint sits on the spread joint; the next three links add 0.03 each,
        // putting the tip 0.09 from the knuckle.
        l.origin[11] = k == 1 ? 0.0 : 0.03;
        l.axis[0] = 0, l.axis[1] = 1, l.axis[2] = 0;
      }
      parent = static_cast<int>(links.size());
      links.push_back(l);
      // The spread link shares its position with the next one and is skipped, which gives 1 + 5 *
      // 4 = 21 keypoints.
      if (k >= 1) keypoints.push_back(parent);
    }
  }
  KinematicTree tree;
  tree.init(links, 20);
  return tree;
}

void BM_RetargetingFkJacobians21(benchmark::State& state) {
  std::vector<long> idx;
  KinematicTree tree = make_hand(idx);
  // Room for a 3 by 20 block per keypoint: 21 * 3 * 20 = 1260 values.
  std::vector<double> q(20, 0.3), out(idx.size() * 3 * 20);
  for (auto _ : state) {
    // Must run before jacobians, which is given no joint angles and relies on the pose held in the
    // tree.
    tree.forward(q.data());
    tree.jacobians(idx.data(), idx.size(), out.data());
    benchmark::DoNotOptimize(out.data());
    // A tiny change gives each pass a new input.
    q[3] += 1e-9;
  }
}
BENCHMARK(BM_RetargetingFkJacobians21);

void BM_RetargetingHandmarkTransform(benchmark::State& state) {
  std::mt19937 gen(1);
  std::normal_distribution<double> nd(0.0, 0.05);
  std::array<double, 63> kp{};
  for (double& v : kp) v = nd(gen);
  const double op[9] = {0, 0, -1, -1, 0, 0, 0, 1, 0};
  std::array<double, 63> out{};
  // Strides are in bytes: 24 from one landmark to the next, 8 between coordinates.
  const kova::retargeting::StridedRows rows{reinterpret_cast<const char*>(kp.data()), 3 * sizeof(double), sizeof(double)};
  for (auto _ : state) {
    double frame[9];
    const double p0[3] = {0, 0, 0};
    // Landmark i starts at kp[3 * i], so 5 is at 15 and 9 at 27; both are taken relative to
    // landmark 0, hence the zero p0.
    const double p5[3] = {kp[15] - kp[0], kp[16] - kp[1], kp[17] - kp[2]};
    const double p9[3] = {kp[27] - kp[0], kp[28] - kp[1], kp[29] - kp[2]};
    benchmark::DoNotOptimize(kova::retargeting::check_landmarks(rows, 21));
    kova::retargeting::wrist_frame(p0, p5, p9, frame);
    kova::retargeting::transform_landmarks(rows, 21, frame, op, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RetargetingHandmarkTransform);

}  // namespace
