// The two built-in glove hand models (URDF texts), derived at build time from the calibration
// library's base hand: the right hand rerooted at the wrist, the left its mirror image.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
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

// Where the five fingertip coils (thumb .. pinky) of a hand model can be, and how they are turned
// there: each coil's pose over a grid of its finger's joint ranges (those of the hand IK), in the
// transmitter frame as the coil poses are published. The field cannot tell a coil at p from one at
// -p (turned the same way); a hand can: the mirror image of a pose a finger takes lies far from
// every pose it takes. Near the transmitter a thumb's positions reach round to their own mirror
// images, but not with the coil turned as it is at p: the turn tells the side there.
class CoilReach {
public:
    // From a wrist-rooted hand URDF (the built-in model of a side, or a calibrated one).
    static std::expected<CoilReach, std::string> from_urdf(std::string_view urdf);

    // Distance from the pose (p, q) to the nearest sampled pose of finger f's coil: the position's
    // in metres and the turn's chord (2 sin(angle / 2), about the angle) times kTurnLength, together
    // in quadrature. Distances of at least `within` come out as `within` (a search cut short).
    float distance(std::size_t f, const Vec3f& p, const Quatf& q, float within = std::numeric_limits<float>::infinity()) const;

    // Metres one radian of coil turn counts as: a coil turned 30 degrees off its model (a glove
    // worn without calibration, within what calibration fits) counts as 21 mm, while where a
    // thumb's positions reach round to their mirror images the thumb takes them turned far
    // otherwise (by over 70 degrees for a thumb fully opposed or laid across the palm).
    static constexpr float kTurnLength = 0.04f;
    // Joint values sampled per joint: the thumb's five, each other finger's four.
    static constexpr int kThumbSteps = 7, kFingerSteps = 9;

    // A coil pose as the tree holds it: the position, then the rotation matrix's rows times
    // kTurnLength / sqrt(2), whose Euclidean distances are the ones above.
    using Point = std::array<float, 12>;
    static Point point(const Vec3f& p, const Quatf& q);

private:
    // A k-d tree in place: the median of each range splits it on the axis stored at its index.
    struct Tree {
        std::vector<Point> points;
        std::vector<std::uint8_t> axis;
    };
    std::array<Tree, 5> trees_;
};

// The built-in model's, per side; built once.
std::shared_ptr<const CoilReach> builtin_coil_reach(bool right_hand);
// A side's hand model's: the built-in one's for the built-in text, else built from the text.
std::expected<std::shared_ptr<const CoilReach>, std::string> coil_reach_for(std::string_view urdf, bool right_hand);

}  // namespace kova::algorithms
