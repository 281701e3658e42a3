/*
 * Reads the wrist-to-transmitter transform from a URDF and tells how far a coil pose lies from the
 * poses a finger can reach. For the latter, each finger's joints are swept over a grid, and each
 * resulting pose becomes a 12-number point (position, then weighted rotation matrix) in a k-d tree
 * for that finger. A query turns its pose into the same kind of point and searches that tree for
 * the nearest one. The trees of the built-in hands are built once and shared.
 */
#include "kova/algorithms/hand_models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <Eigen/Geometry>

#include "kova/client/log.hpp"
#include "tarsel/joint_limits.hpp"
#include "tarsel/mirror.hpp"
#include "tarsel/urdf.hpp"

namespace kova::algorithms {

std::expected<RigidTransform, std::string> wrist_to_emf_tx_from_urdf(std::string_view urdf) {
    auto origin = tarsel::joint_origin(urdf, "emf_tx_base_fixed");
    if (!origin) return std::unexpected("Failed to parse URDF string: " + origin.error());
    // The outer result is empty when the URDF cannot be read, the inner one when it has no such
    // joint. Only the first is an error; the second falls back to the identity.
    if (!*origin) {
        client::log(client::LogLevel::Warn, "kova_sdk::algorithms::hand_ik_solver",
                    "hand_ik: URDF missing 'emf_tx_base_fixed' joint, using identity wrist\u2192emf_tx (downstream tf_static / "
                    "tip_poses will be wrong)");
        return RigidTransform{};
    }
    const auto& o = **origin;
    RigidTransform t;
    for (int i = 0; i < 3; ++i) t.translation[i] = static_cast<float>(o.xyz[i]);
    for (int i = 0; i < 4; ++i) t.rotation[i] = static_cast<float>(o.quaternion[i]);
    return t;
}

namespace {

// Positions of the coil at the end of `chain` (root .. coil joint) over a grid of the values of its
// movable joints: the transforms before a joint are reused for every value of the joints after it.
void sample_chain(const tarsel::UrdfIkModel& model, const std::vector<int>& chain, std::size_t at, const tarsel::Transform& t,
                  const std::vector<tarsel::LimitRange>& limits, std::size_t joint, int steps, std::vector<CoilReach::Point>& out) {
    // Fixed joints are folded in by the loop. The first movable joint hands the rest of the chain
    // to the recursion and returns, so a point is stored only at the chain's end: n movable joints
    // give steps to the power n points.
    tarsel::Transform u = t;
    for (; at < chain.size(); ++at) {
        const tarsel::ChainNode& n = model.nodes[static_cast<std::size_t>(chain[at])];
        if (n.kind == tarsel::JointKind::Fixed) {
            u = u * n.origin;
            continue;
        }
        // joint counts movable joints only, so limits must list them in chain order. One without
        // an entry sweeps from -pi to pi.
        const tarsel::LimitRange r = joint < limits.size() ? limits[joint] : tarsel::LimitRange{-3.14159265358979, 3.14159265358979};
        for (int s = 0; s < steps; ++s) {
            // Both ends of the range are sampled: 5 steps over [0, 1] give 0, 0.25, 0.5, 0.75 and
            // 1. steps must be at least 2.
            const double v = r.lower + (r.upper - r.lower) * s / (steps - 1);
            const tarsel::Transform motion = n.kind == tarsel::JointKind::Revolute
                                                 ? tarsel::Transform{Eigen::AngleAxisd(v, n.axis).toRotationMatrix(), tarsel::Vec3::Zero()}
                                                 : tarsel::Transform{tarsel::Mat3::Identity(), n.axis * v};
            sample_chain(model, chain, at + 1, u * n.origin * motion, limits, joint + 1, steps, out);
        }
        return;
    }
    CoilReach::Point pt{};
    for (int i = 0; i < 3; ++i) pt[static_cast<std::size_t>(i)] = static_cast<float>(u.p[i]);
    // Matrices a turn of angle t apart differ by 2 * sqrt(2) * sin(t / 2) in root-sum-square. With
    // this weight that becomes 2 * kTurnLength * sin(t / 2), so a small turn counts as about
    // kTurnLength * t of travel and can be added to the position error.
    const double w = CoilReach::kTurnLength / std::numbers::sqrt2;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) pt[static_cast<std::size_t>(3 + 3 * i + j)] = static_cast<float>(w * u.r(i, j));
    out.push_back(pt);
}

using Point = CoilReach::Point;

float distance_sq(const Point& a, const Point& b) {
    float d = 0.0f;
    for (std::size_t c = 0; c < a.size(); ++c) d += (a[c] - b[c]) * (a[c] - b[c]);
    return d;
}

// Ranges of at most this many points are leaves, scanned through.
constexpr std::size_t kLeafPoints = 8;

// The tree has no links: the middle element of a range is its node, with the halves on either side
// as subtrees. Range [0, 20) has node 10 and subtrees [0, 10) and [11, 20). nearest works out the
// same middles, so the split and the leaf size must agree in both.
void build_tree(std::vector<Point>& pts, std::vector<std::uint8_t>& axis, std::size_t lo, std::size_t hi) {
    if (hi - lo <= kLeafPoints) return;
    Point mn = pts[lo], mx = pts[lo];
    for (std::size_t i = lo; i < hi; ++i)
        for (std::size_t c = 0; c < mn.size(); ++c) mn[c] = std::min(mn[c], pts[i][c]), mx[c] = std::max(mx[c], pts[i][c]);
    // Splitting along the axis with the widest spread keeps cells compact, which lets the search
    // skip more of them.
    std::uint8_t a = 0;
    for (std::uint8_t c = 1; c < mn.size(); ++c)
        if (mx[c] - mn[c] > mx[a] - mn[a]) a = c;
    const std::size_t mid = lo + (hi - lo) / 2;
    // Afterwards the points before mid are no greater along axis a than the one at mid, and those
    // after it no smaller; nearest relies on this to rule out a side.
    std::nth_element(pts.begin() + static_cast<std::ptrdiff_t>(lo), pts.begin() + static_cast<std::ptrdiff_t>(mid),
                     pts.begin() + static_cast<std::ptrdiff_t>(hi), [a](const Point& x, const Point& y) { return x[a] < y[a]; });
    axis[mid] = a;
    build_tree(pts, axis, lo, mid);
    build_tree(pts, axis, mid + 1, hi);
}

// off: per axis, how far p lies outside the range's cell; cell_sq: their squares' sum, the least
// squared distance from p to any point of the range (which makes the search quick in 12 axes).
void nearest(const std::vector<Point>& pts, const std::vector<std::uint8_t>& axis, std::size_t lo, std::size_t hi, const Point& p,
             Point& off, float cell_sq, float& best) {
    if (hi - lo <= kLeafPoints) {
        for (std::size_t i = lo; i < hi; ++i) best = std::min(best, distance_sq(pts[i], p));
        return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    best = std::min(best, distance_sq(pts[mid], p));
    const std::uint8_t a = axis[mid];
    const float d = p[a] - pts[mid][a];
    // The side p lies on goes first, since it is likelier to shrink best before the far side is
    // tested.
    const bool left_first = d < 0;
    nearest(pts, axis, left_first ? lo : mid + 1, left_first ? mid : hi, p, off, cell_sq, best);
    // The far side begins at the splitting plane, so on this axis d replaces the earlier offset
    // and the other axes stay. With cell_sq 25, an old offset of 3 and d of 4, far_sq is 25 - 9 +
    // 16 = 32.
    const float was = off[a], far_sq = cell_sq - was * was + d * d;
    if (far_sq < best) {
        off[a] = d;
        nearest(pts, axis, left_first ? mid + 1 : lo, left_first ? hi : mid, p, off, far_sq, best);
        // off is shared by the whole recursion and has to be put back for the callers' later
        // tests.
        off[a] = was;
    }
}

}  // namespace

std::expected<CoilReach, std::string> CoilReach::from_urdf(std::string_view urdf) {
    auto tx = tarsel::reroot_to_emf_tx(urdf);
    auto model = tx ? tarsel::urdf_chain_from_text(*tx) : std::unexpected(tx.error().message());
    if (!model) return std::unexpected(model.error());
    // The hand IK's joint ranges; a left hand's are the right hand's mirrored.
    tarsel::JointLimits limits = tarsel::default_joint_limits();
    if (tarsel::is_left_hand_urdf(urdf)) limits = tarsel::mirror_joint_limits(limits);
    CoilReach out;
    for (std::size_t f = 0; f < out.trees_.size(); ++f) {
        Tree& t = out.trees_[f];
        const std::vector<tarsel::LimitRange> none;
        sample_chain(*model, model->finger_chains[f], 0, tarsel::Transform{}, f < limits.size() ? limits[f] : none, 0,
                     f == 0 ? kThumbSteps : kFingerSteps, t.points);
        // Entries that belong to leaf points stay 0 and are not read.
        t.axis.assign(t.points.size(), 0);
        build_tree(t.points, t.axis, 0, t.points.size());
    }
    return out;
}

// Must give the same layout and weight as the end of sample_chain: position, then the rotation row
// by row. q is ordered x, y, z, w and may have any length but zero.
CoilReach::Point CoilReach::point(const Vec3f& p, const Quatf& q) {
    const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const float x = q[0] / n, y = q[1] / n, z = q[2] / n, w = q[3] / n;
    const float r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                        2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                        2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    const float k = kTurnLength / std::numbers::sqrt2_v<float>;
    Point out{p[0], p[1], p[2]};
    for (std::size_t i = 0; i < 9; ++i) out[3 + i] = k * r[i];
    return out;
}

// The search starts from within squared, so branches beyond it are skipped and the result is
// capped at within. An empty tree also gives within. The search state is local, so threads can
// share one object.
float CoilReach::distance(std::size_t f, const Vec3f& p, const Quatf& q, float within) const {
    const Tree& t = trees_.at(f);
    float best = within * within;
    Point off{};
    nearest(t.points, t.axis, 0, t.points.size(), point(p, q), off, 0.0f, best);
    return std::min(std::sqrt(best), within);
}

// The first call builds both hands, whichever is asked for. A hand that fails to build is replaced
// by an empty CoilReach, whose distance is the caller's own limit.
std::shared_ptr<const CoilReach> builtin_coil_reach(bool right_hand) {
    auto build = [](bool right) {
        auto r = CoilReach::from_urdf(builtin_hand_urdf(right));
        if (!r) {
            client::log(client::LogLevel::Error, "kova_sdk::algorithms::emf_solver", "built-in hand model unusable for coil reach: {}",
                        r.error());
            return std::make_shared<const CoilReach>();
        }
        return std::make_shared<const CoilReach>(std::move(*r));
    };
    // Never destroyed: handler tasks may outlive exit.
    static const auto* right = new std::shared_ptr<const CoilReach>(build(true));
    static const auto* left = new std::shared_ptr<const CoilReach>(build(false));
    return right_hand ? *right : *left;
}

// Only text identical to the built-in URDF gets the shared trees. Any other is sampled anew on
// each call, so a caller should keep the result.
std::expected<std::shared_ptr<const CoilReach>, std::string> coil_reach_for(std::string_view urdf, bool right_hand) {
    if (urdf == builtin_hand_urdf(right_hand)) return builtin_coil_reach(right_hand);
    auto r = CoilReach::from_urdf(urdf);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::make_shared<const CoilReach>(std::move(*r));
}

}  // namespace kova::algorithms
