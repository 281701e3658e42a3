// The two built-in glove hand models (URDF texts), derived at build time from the calibration
// library's base hand: the right hand rerooted at the wrist, the left its mirror image.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kova/algorithms/frame_math.hpp"

namespace kova::algorithms {

std::string_view builtin_hand_urdf(bool right_hand) noexcept;

// Wrist -> EMF transmitter of a hand model: the origin of its joint "emf_tx_base_fixed".
// Without that joint: identity, with a warning. A text that does not parse gives
// "Failed to parse URDF string: <parser message>".
std::expected<RigidTransform, std::string> wrist_to_emf_tx_from_urdf(std::string_view urdf);

// Where the five fingertip coils (thumb .. pinky) of a hand model can be: each coil's positions
// over a grid of its finger's joint ranges (those of the hand IK), in the transmitter frame as the
// coil poses are published. The field cannot tell a coil at p from one at -p; a hand can: the
// mirror image of a position a finger reaches lies far from every position it reaches.
class CoilReach {
public:
    // From a wrist-rooted hand URDF (the built-in model of a side, or a calibrated one).
    static std::expected<CoilReach, std::string> from_urdf(std::string_view urdf);

    // Distance (metres) from p to the nearest sampled position of finger f's coil.
    float distance(std::size_t f, const Vec3f& p) const;

    // Joint values sampled per joint: the thumb's five, each other finger's four.
    static constexpr int kThumbSteps = 7, kFingerSteps = 9;

private:
    // A k-d tree in place: the median of each range splits it on the axis stored at its index.
    struct Tree {
        std::vector<Vec3f> points;
        std::vector<std::uint8_t> axis;
    };
    std::array<Tree, 5> trees_;
};

// The built-in model's, per side; built once.
std::shared_ptr<const CoilReach> builtin_coil_reach(bool right_hand);
// A side's hand model's: the built-in one's for the built-in text, else built from the text.
std::expected<std::shared_ptr<const CoilReach>, std::string> coil_reach_for(std::string_view urdf, bool right_hand);

}  // namespace kova::algorithms
