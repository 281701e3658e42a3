// The two built-in glove hand models (URDF texts), derived at build time from the calibration
// library's base hand: the right hand rerooted at the wrist, the left its mirror image.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "kova/algorithms/frame_math.hpp"

namespace kova::algorithms {

std::string_view builtin_hand_urdf(bool right_hand) noexcept;

// Wrist -> EMF transmitter of a hand model: the origin of its joint "emf_tx_base_fixed".
// Without that joint: identity, with a warning. A text that does not parse gives
// "Failed to parse URDF string: <parser message>".
std::expected<RigidTransform, std::string> wrist_to_emf_tx_from_urdf(std::string_view urdf);

// Unit vectors from the EMF transmitter to the five receiver coils (thumb .. pinky) of the
// built-in model of a side with every joint at zero, in the transmitter frame as the coil poses
// are published. Computed once per side.
const std::array<Vec3f, 5>& builtin_rest_coil_directions(bool right_hand);

}  // namespace kova::algorithms
