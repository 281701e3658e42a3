#include "kova/algorithms/hand_models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "kova/client/log.hpp"
#include "tarsel/joint_limits.hpp"
#include "tarsel/mirror.hpp"
#include "tarsel/urdf.hpp"

namespace kova::algorithms {

std::expected<RigidTransform, std::string> wrist_to_emf_tx_from_urdf(std::string_view urdf) {
    auto origin = tarsel::joint_origin(urdf, "emf_tx_base_fixed");
    if (!origin) return std::unexpected("Failed to parse URDF string: " + origin.error());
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
                  const std::vector<tarsel::LimitRange>& limits, std::size_t joint, int steps, std::vector<Vec3f>& out) {
    tarsel::Transform u = t;
    for (; at < chain.size(); ++at) {
        const tarsel::ChainNode& n = model.nodes[static_cast<std::size_t>(chain[at])];
        if (n.kind == tarsel::JointKind::Fixed) {
            u = u * n.origin;
            continue;
        }
        const tarsel::LimitRange r = joint < limits.size() ? limits[joint] : tarsel::LimitRange{-3.14159265358979, 3.14159265358979};
        for (int s = 0; s < steps; ++s) {
            const double v = r.lower + (r.upper - r.lower) * s / (steps - 1);
            const tarsel::Transform motion = n.kind == tarsel::JointKind::Revolute
                                                 ? tarsel::Transform{Eigen::AngleAxisd(v, n.axis).toRotationMatrix(), tarsel::Vec3::Zero()}
                                                 : tarsel::Transform{tarsel::Mat3::Identity(), n.axis * v};
            sample_chain(model, chain, at + 1, u * n.origin * motion, limits, joint + 1, steps, out);
        }
        return;
    }
    out.push_back({static_cast<float>(u.p.x()), static_cast<float>(u.p.y()), static_cast<float>(u.p.z())});
}

float distance_sq(const Vec3f& a, const Vec3f& b) {
    const float x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return x * x + y * y + z * z;
}

void build_tree(std::vector<Vec3f>& pts, std::vector<std::uint8_t>& axis, std::size_t lo, std::size_t hi) {
    if (hi - lo < 2) return;
    Vec3f mn = pts[lo], mx = pts[lo];
    for (std::size_t i = lo; i < hi; ++i)
        for (int c = 0; c < 3; ++c) mn[c] = std::min(mn[c], pts[i][c]), mx[c] = std::max(mx[c], pts[i][c]);
    std::uint8_t a = 0;
    for (std::uint8_t c = 1; c < 3; ++c)
        if (mx[c] - mn[c] > mx[a] - mn[a]) a = c;
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(pts.begin() + static_cast<std::ptrdiff_t>(lo), pts.begin() + static_cast<std::ptrdiff_t>(mid),
                     pts.begin() + static_cast<std::ptrdiff_t>(hi), [a](const Vec3f& x, const Vec3f& y) { return x[a] < y[a]; });
    axis[mid] = a;
    build_tree(pts, axis, lo, mid);
    build_tree(pts, axis, mid + 1, hi);
}

void nearest(const std::vector<Vec3f>& pts, const std::vector<std::uint8_t>& axis, std::size_t lo, std::size_t hi, const Vec3f& p,
             float& best) {
    if (lo >= hi) return;
    const std::size_t mid = lo + (hi - lo) / 2;
    best = std::min(best, distance_sq(pts[mid], p));
    if (hi - lo == 1) return;
    const float d = p[axis[mid]] - pts[mid][axis[mid]];
    const bool left_first = d < 0;
    nearest(pts, axis, left_first ? lo : mid + 1, left_first ? mid : hi, p, best);
    if (d * d < best) nearest(pts, axis, left_first ? mid + 1 : lo, left_first ? hi : mid, p, best);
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
        t.axis.assign(t.points.size(), 0);
        build_tree(t.points, t.axis, 0, t.points.size());
    }
    return out;
}

float CoilReach::distance(std::size_t f, const Vec3f& p) const {
    const Tree& t = trees_.at(f);
    float best = std::numeric_limits<float>::infinity();
    nearest(t.points, t.axis, 0, t.points.size(), p, best);
    return std::sqrt(best);
}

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

std::expected<std::shared_ptr<const CoilReach>, std::string> coil_reach_for(std::string_view urdf, bool right_hand) {
    if (urdf == builtin_hand_urdf(right_hand)) return builtin_coil_reach(right_hand);
    auto r = CoilReach::from_urdf(urdf);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::make_shared<const CoilReach>(std::move(*r));
}

}  // namespace kova::algorithms
