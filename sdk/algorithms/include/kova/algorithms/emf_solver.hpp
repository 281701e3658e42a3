// Receiver-coil poses from one raw EMF frame of the glove.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "kova/core/schemas.hpp"

namespace kova::algorithms {

using Mat3f = std::array<std::array<float, 3>, 3>;  // [row][column]

class EmfSolver {
public:
    static constexpr std::size_t kMaxChannels = 5;
    static constexpr std::size_t kValuesPerChannel = 18;
    static constexpr std::size_t kFeedbackValues = 6;
    // Consecutive solves of a channel that must agree on its hemisphere before it is published
    // (the field cannot tell p from -p, and one bad frame can solve to the mirror image).
    static constexpr int kHemisphereFrames = 3;
    // A decided channel whose solves lie far behind its finger's rest direction (cosine below
    // kFarSideCosine) for kCorrectionFrames solves in a row (100 ms at 120 Hz) took its side from
    // bad frames: it turns to the near side. No hand goes there: fingertip coils stay within about
    // 66 degrees of their rest directions (cosine 0.41 or more over the simulated glove's script).
    static constexpr float kFarSideCosine = -0.3f;
    static constexpr int kCorrectionFrames = 12;

    EmfSolver(core::schemas::EmfCalibrationData calibration, bool right_hand);

    // One pose per solved channel (at most five), in channel order. Never fails: bad channels
    // come out as the identity pose with confidence 0.
    std::vector<core::schemas::EmfPose> solve(std::span<const float> data);
    // Same, into a caller-owned vector (no allocation once it has capacity).
    void solve_into(std::span<const float> data, std::vector<core::schemas::EmfPose>& out);

    std::size_t channel_count() const noexcept { return n_; }
    bool right_hand() const noexcept { return right_; }

private:
    core::schemas::EmfCalibrationData calibration_;
    std::vector<Mat3f> sgm_;
    std::size_t n_ = 0;
    bool right_ = false;
    std::array<std::optional<std::array<float, 3>>, kMaxChannels> prev_position_{};
    std::array<std::optional<std::array<float, 4>>, kMaxChannels> prev_orientation_{};  // x, y, z, w
    // A channel without a decided side: its last placed solve and how many in a row agreed.
    std::array<std::optional<std::array<float, 3>>, kMaxChannels> candidate_{};
    std::array<int, kMaxChannels> agreeing_{};
    // Per channel: the unit direction of its coil at the hand model's rest, in the memory's frame,
    // and how many solves in a row lay on the far side of it.
    std::array<std::array<float, 3>, kMaxChannels> rest_{};
    std::array<int, kMaxChannels> far_side_{};
    // Per channel: without signal since the last warning, which is given once per such stretch.
    std::array<bool, kMaxChannels> silent_{};
};

}  // namespace kova::algorithms
