// Receiver-coil poses from one raw EMF frame of the glove.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kova/algorithms/flicker_log.hpp"
#include "kova/algorithms/hand_models.hpp"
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
    // A side is the one whose pose (the position, and the coil's turn, which is the same at the
    // mirror image) lies nearer the poses the channel's finger takes (CoilReach), by at least this
    // much; a solve without such a margin is ambiguous. A hand holds its coils where they reach:
    // the mirror image of such a pose lies 70 mm or more farther from the four fingers' reach, and
    // for the thumb, whose positions near the transmitter reach round to their own mirror images,
    // its turn there puts it more than this margin farther, in the poses a hand takes (fists and a
    // fully opposed thumb included), for the built-in, calibrated and other-sized hands alike.
    static constexpr float kSideMargin = 0.01f;  // metres
    // A decided channel whose mirror image lies that much nearer its reach than its position, for
    // kCorrectionFrames solves in a row (100 ms at 120 Hz), took its side from bad frames: it turns.
    static constexpr int kCorrectionFrames = 12;

    // Sides are told by the side's built-in hand model until set_hand_model names another.
    EmfSolver(core::schemas::EmfCalibrationData calibration, bool right_hand);

    // The wearer's hand model (a calibrated one), whose reach tells the sides from now on.
    void set_hand_model(std::shared_ptr<const CoilReach> reach) { reach_ = std::move(reach); }

    // One pose per solved channel (at most five), in channel order. Never fails: bad channels
    // come out as the identity pose with confidence 0.
    std::vector<core::schemas::EmfPose> solve(std::span<const float> data);
    // Same, into a caller-owned vector (no allocation once it has capacity).
    void solve_into(std::span<const float> data, std::vector<core::schemas::EmfPose>& out);

    // A channel whose signal comes and goes is warned about when it first goes, then at most once
    // per interval with the count, and with what is still counted when the solver ends.
    static constexpr auto kLossLogInterval = FlickerLog::kInterval;
    // Time source of the per-channel warning limits (the monotonic clock by default).
    void set_clock(FlickerLog::Clock clock) { loss_log_.set_clock(std::move(clock)); }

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
    // Where the coils can be, and per channel how many solves in a row its mirror image lay
    // nearer there than its position.
    std::shared_ptr<const CoilReach> reach_;
    std::array<int, kMaxChannels> far_side_{};
    // Why a channel was last without a solved pose. Each time it goes (a stretch begins) its line
    // is logged once, and a channel that keeps coming and going only gets a summary now and then.
    enum class Loss : std::uint8_t { None, Incomplete, NearZero, Implausible };
    static constexpr std::size_t loss_key(std::size_t k, Loss why) { return 3 * k + std::size_t(why) - 1; }
    template <class Line>
    void lost(std::size_t k, Loss why, Line&& line) {
        if (loss_[k] != why && loss_log_.went(loss_key(k, why))) line();
        loss_[k] = why;
    }
    static void write_losses(std::size_t key, const FlickerLog::Summary& s);
    std::array<Loss, kMaxChannels> loss_{};
    FlickerLog loss_log_{&EmfSolver::write_losses};
};

}  // namespace kova::algorithms
