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

}  // namespace kova::algorithms
