/*
 * Computes the poses of the hand's joints and fingertips from joint angles. from_urdf walks from
 * each fingertip joint up to the root and records the finger's chain, its movable joints and the
 * nodes to report. compute then clamps the angles, sets them in the model and reads those nodes'
 * poses. It changes the model held in the object, so one HandFk must not run compute on two
 * threads at once.
 */
#include "kova/algorithms/hand_solver.hpp"

#include <algorithm>

#include <Eigen/Geometry>

#include "hand_solver_impl.hpp"
#include "kova/core/debug_text.hpp"

namespace kova::algorithms {

namespace {

// Debug list of the joint names: ["a", "b"].
std::string debug_list(const std::vector<tarsel::ChainNode>& nodes) {
    std::string out = "[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += ", ";
        out += core::debug_quoted(nodes[i].joint_name);
    }
    return out + "]";
}

// Chain positions (0 = the chain's root link) of the three inner named joints of each finger:
// the thumb's metacarpal joint (at the CMC), thumb_mcp and thumb_ip; for the other fingers
// F_mcp_abd, F_pip and F_dip.
constexpr std::array<std::array<std::size_t, 3>, kHandFingers> kNamedChainPositions = {
    {{1, 5, 6}, {3, 4, 5}, {3, 4, 5}, {3, 4, 5}, {3, 4, 5}}};

}  // namespace

core::schemas::Pose pose_from(const tarsel::Transform& t) {
    core::schemas::Pose p;
    const Eigen::Quaterniond q(t.r);
    p.orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()), static_cast<float>(q.w())};
    for (int i = 0; i < 3; ++i) p.position[i] = static_cast<float>(t.p[i]);
    return p;
}

core::schemas::Pose identity_pose() {
    core::schemas::Pose p;
    p.orientation.w = 1.0f;
    return p;
}

HandFk::HandFk() : impl_(std::make_unique<Impl>()) {}
HandFk::HandFk(HandFk&&) noexcept = default;
HandFk& HandFk::operator=(HandFk&&) noexcept = default;
HandFk::~HandFk() = default;

sdk::SdkResult<HandFk> HandFk::from_urdf(std::string_view urdf) {
    auto tree = tarsel::urdf_tree_from_text(urdf);
    if (!tree) return std::unexpected(sdk::SdkError::internal("Failed to parse URDF string: " + tree.error()));
    HandFk fk;
    Impl& m = *fk.impl_;
    m.model = std::move(*tree);
    const auto& nodes = m.model.nodes;
    for (std::size_t f = 0; f < kHandFingers; ++f) {
        const auto it = std::find_if(nodes.begin(), nodes.end(),
                                     [&](const tarsel::ChainNode& n) { return n.joint_name == kFingerTipJoints[f]; });
        if (it == nodes.end())
            return std::unexpected(sdk::SdkError::internal("URDF missing expected joint '" + std::string(kFingerTipJoints[f]) +
                                                           "'; available: " + debug_list(nodes)));
        std::vector<int> chain;
        // Collected from the tip upwards until a negative parent, then reversed, because the
        // positions and angles below count from the root.
        for (int i = static_cast<int>(it - nodes.begin()); i >= 0; i = nodes[i].parent) chain.push_back(i);
        std::reverse(chain.begin(), chain.end());
        for (int i : chain) {
            // Fixed joints take no angle. Leaving them out makes index j here the angle slot j
            // that compute and the limit check in hand_ik_solve use.
            if (nodes[i].kind == tarsel::JointKind::Fixed) continue;
            FingerJoint j{nodes[i].joint_name, std::nullopt};
            if (nodes[i].limits) j.limits = JointRange{nodes[i].limits->lower, nodes[i].limits->upper};
            m.joints[f].push_back(std::move(j));
        }
        for (std::size_t k = 0; k < 3; ++k) {
            // Position 0 is the root link, which chain does not hold, so position 5 is chain[4]. A
            // position past the end of a short chain gives -1, which compute reports as an
            // identity pose.
            const std::size_t pos = kNamedChainPositions[f][k];
            m.named[f][k] = pos >= 1 && pos <= chain.size() ? chain[pos - 1] : -1;
        }
        // Has to be read before chain is moved into the model.
        m.tip[f] = chain.back();
        m.model.finger_chains[f] = std::move(chain);
    }
    return fk;
}

const std::vector<FingerJoint>& HandFk::finger_joints(std::size_t f) const { return impl_->joints.at(f); }

HandPoses HandFk::compute(const FingerAngles& angles) {
    Impl& m = *impl_;
    for (std::size_t f = 0; f < kHandFingers; ++f) {
        const auto& joints = m.joints[f];
        std::array<double, kFingerAngleSlots> v{};
        // Joints beyond the slots get no angle, and slots beyond the joints are ignored.
        const std::size_t n = std::min(joints.size(), kFingerAngleSlots);
        for (std::size_t j = 0; j < n; ++j) {
            v[j] = angles[f][j];
            // Only the poses see the clamped value: with limits [0, 1.5], an angle of 1.6 is posed
            // at 1.5, while the caller's angles keep 1.6.
            if (joints[j].limits) v[j] = std::clamp(v[j], joints[j].limits->lower, joints[j].limits->upper);
        }
        m.model.set_angles(f, std::span<const double>(v.data(), n));
    }
    HandPoses out;
    out.joints[0] = identity_pose();
    for (std::size_t f = 0; f < kHandFingers; ++f) {
        out.tips[f] = pose_from(m.model.world(m.tip[f]));
        for (std::size_t k = 0; k < 3; ++k) {
            const int node = m.named[f][k];
            // Entry 0 is the root and each finger takes the next four, tip last: finger 2 fills 9,
            // 10 and 11 here and 12 with its tip.
            out.joints[1 + 4 * f + k] = node >= 0 ? pose_from(m.model.world(node)) : identity_pose();
        }
        out.joints[1 + 4 * f + 3] = out.tips[f];
    }
    return out;
}

}  // namespace kova::algorithms
