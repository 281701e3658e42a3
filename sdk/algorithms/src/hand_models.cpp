#include "kova/algorithms/hand_models.hpp"

#include "kova/client/log.hpp"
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

// The coils where the hand IK places them: its own transmitter-rooted form of the model.
std::array<Vec3f, 5> rest_coil_directions(bool right_hand) {
    std::array<Vec3f, 5> out{};
    auto tx = tarsel::reroot_to_emf_tx(builtin_hand_urdf(right_hand));
    auto model = tx ? tarsel::urdf_chain_from_text(*tx) : std::unexpected(tx.error().message());
    if (!model) {
        client::log(client::LogLevel::Error, "kova_sdk::algorithms::emf_solver", "built-in hand model unusable for coil rest directions: {}",
                    model.error());
        return out;
    }
    for (std::size_t f = 0; f < out.size(); ++f) {
        const tarsel::Vec3 p = model->end_pose(f).p;
        const double n = p.norm();
        for (int i = 0; i < 3; ++i) out[f][i] = static_cast<float>(p[i] / n);
    }
    return out;
}

}  // namespace

const std::array<Vec3f, 5>& builtin_rest_coil_directions(bool right_hand) {
    static const std::array<Vec3f, 5> right = rest_coil_directions(true), left = rest_coil_directions(false);
    return right_hand ? right : left;
}

}  // namespace kova::algorithms
