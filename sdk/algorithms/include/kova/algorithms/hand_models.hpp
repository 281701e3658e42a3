// The two built-in glove hand models (URDF texts), derived at build time from the calibration
// library's base hand: the right hand rerooted at the wrist, the left its mirror image.
#pragma once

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

}  // namespace kova::algorithms
