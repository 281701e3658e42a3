/*
 * Turns raw tactile readings and hand joint angles into per-cell residuals, scores and a contact
 * map. step() estimates joint velocities from the previous call, feeds the normalised hand state
 * to the network, subtracts the predicted baseline and smooths the result over time.
 * contact_decision() thresholds such scores, asks neighbouring cells for support and counts
 * consecutive supported frames in the caller's state. Both keep state between calls, so frames
 * must be passed in order. A negative raw reading leaves as -1 instead of a measurement.
 */
#include "kova/algorithms/contact_baseline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kova::algorithms {

ContactCalibration ContactCalibration::defaults() {
    ContactCalibration c;
    // No score is greater than infinity, so these thresholds keep contact_decision from marking a
    // cell, while the zero mask holds the residuals at 0.
    c.z_threshold.assign(kTactileCells, std::numeric_limits<float>::infinity());
    c.valid_mask.assign(kTactileCells, 0);
    c.state_mean.assign(2 * kHandStateJoints, 0.0);
    c.state_std.assign(2 * kHandStateJoints, 1.0);
    c.bias_offset.assign(kTactileCells, 0.0f);
    c.thr_scale_user = 1.0f;
    return c;
}

ContactBaseline::ContactBaseline(ContactCalibration calibration, std::shared_ptr<const BaselineMlp> mlp)
    : cal_(std::move(calibration)), mlp_(std::move(mlp)), res_(kTactileCells), score_(kTactileCells) {
    // The default net answers its biases whatever the hand state: its 1.8 MB of zero weights are
    // read once here instead of on every frame.
    fixed_output_ = mlp_output_is_fixed(*mlp_);
    // The input values do not matter here; work_ keeps this mu and sigma for later step() calls,
    // which then skip the forward pass.
    if (fixed_output_) mlp_forward(*mlp_, std::array<float, BaselineMlp::kInputs>{}, work_);
}

ContactBaseline ContactBaseline::defaults() { return {ContactCalibration::defaults(), BaselineMlp::zeros()}; }

void ContactBaseline::reset_hand_state_history() noexcept {
    has_history_ = false;
    has_smoothed_ = false;
    smoothed_.clear();
}

std::pair<std::vector<float>, std::vector<float>> ContactBaseline::step(std::span<const float> raw,
                                                                        std::span<const double> q, double t) {
    constexpr std::size_t J = kHandStateJoints;
    std::array<double, J> v{};
    if (has_history_) {
        const double dt = t - prev_t_;
        const double div = dt > 1e-6 ? dt : 1.0;  // equal or backward timestamps
        // A joint moving 0.02 in 0.01 s gives 2.0. With a divisor of 1.0 the plain difference
        // stands in for the velocity, and the first frame after a reset uses zeros.
        for (std::size_t j = 0; j < J; ++j) v[j] = std::clamp((q[j] - prev_q_[j]) / div, -50.0, 50.0);
    }
    std::copy_n(q.begin(), J, prev_q_.begin());
    prev_t_ = t;
    has_history_ = true;

    std::array<float, BaselineMlp::kInputs> x{};
    auto norm = [&](double value, std::size_t k) {
        const double sd = cal_.state_std[k];
        // The NaN test is needed because std::max(NaN, 0.001) returns NaN. The floor also prevents
        // division by zero.
        const double d = std::isnan(sd) ? 0.001 : std::max(sd, 0.001);
        return std::clamp(static_cast<float>((value - cal_.state_mean[k]) / d), -5.0f, 5.0f);
    };
    for (std::size_t j = 0; j < J; ++j) {
        x[j] = norm(q[j], j);
        x[J + j] = norm(v[j], J + j);
    }
    if (!fixed_output_) mlp_forward(*mlp_, x, work_);

    for (std::size_t i = 0; i < kTactileCells; ++i) {
        const float mu = work_.mu[i];
        const float m = std::isfinite(mu) ? std::clamp(mu, -2.0f, 2.0f) : 0.0f;
        const float r = raw[i];
        // A masked, non-finite or negative reading gives 0 here, so it cannot put NaN into the
        // smoothing history, where it would stay.
        res_[i] = (cal_.valid_mask[i] != 0 && std::isfinite(r) && r >= 0.0f) ? std::clamp(r - m, -2.0f, 2.0f) : 0.0f;
    }
    // The first frame seeds the filter directly, so the scores do not have to climb from zero.
    if (!has_smoothed_) {
        smoothed_.resize(kTactileCells);
        for (std::size_t i = 0; i < kTactileCells; ++i) smoothed_[i] = res_[i] - cal_.bias_offset[i];
        has_smoothed_ = true;
    } else {
        // Each new frame weighs 0.4: after a jump from 0 to a steady 1.0 the value reads 0.4, then
        // 0.64.
        for (std::size_t i = 0; i < kTactileCells; ++i)
            smoothed_[i] = 0.4f * (res_[i] - cal_.bias_offset[i]) + 0.6f * smoothed_[i];
    }
    std::vector<float> residual(kTactileCells), scores(kTactileCells);
    for (std::size_t i = 0; i < kTactileCells; ++i) {
        if (raw[i] < 0.0f) {
            residual[i] = scores[i] = -1.0f;
            continue;
        }
        scores[i] = std::max(smoothed_[i], 0.0f) / std::max(work_.sigma[i], 1e-6f);
        residual[i] = cal_.valid_mask[i] != 0 ? res_[i] - cal_.bias_offset[i] : 0.0f;
    }
    return {std::move(residual), std::move(scores)};
}

std::optional<std::array<double, kHandStateJoints>> current_hand_state(const core::schemas::HandJointAngles* a,
                                                                       std::uint64_t frame_ts) {
    const auto now = HeldClock::now();
    // Passing one instant as both stored and now makes the arrival age zero, leaving the header
    // stamp to decide.
    return current_hand_state(a, frame_ts, now, now);
}

std::optional<std::array<double, kHandStateJoints>> current_hand_state(const core::schemas::HandJointAngles* a,
                                                                       std::uint64_t frame_ts, HeldClock::time_point stored,
                                                                       HeldClock::time_point now) {
    if (!a || a->fingers.size() < 5) return std::nullopt;
    if (!held_is_current({a->header.timestamp_us, stored}, frame_ts, now,
                         {.stamp_within_us = kHandStateStaleUs, .arrival_within_us = kHandStateStaleUs}))
        return std::nullopt;
    std::array<double, kHandStateJoints> q{};
    for (std::size_t f = 0; f < 5; ++f)
        for (std::size_t k = 0; k < 4; ++k) q[4 * f + k] = a->fingers[f].angles[k];
    return q;
}

std::vector<float> no_hand_state_output(std::span<const float> raw) {
    std::vector<float> out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) out[i] = raw[i] < 0.0f ? -1.0f : 0.0f;
    return out;
}

std::vector<float> contact_decision(std::span<const float> scores, std::span<const float> z_threshold,
                                    float thr_scale_user, float sensitivity, ContactDecisionState& st) {
    constexpr int R = kTactileRows, C = kTactileCols;
    // Higher sensitivity lowers the threshold: a user scale of 1.0 with sensitivity 2.0 halves it.
    const float scale = thr_scale_user / std::max(sensitivity, 0.001f);
    for (std::size_t i = 0; i < kTactileCells; ++i)
        st.candidate[i] = (scores[i] >= 0.0f && scores[i] > z_threshold[i] * scale) ? 1 : 0;
    st.supported.fill(0);
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            if (!st.candidate[r * C + c]) continue;
            const int r0 = std::max(r - 1, 0), r1 = std::min(r + 1, R - 1);
            const int c0 = std::max(c - 1, 0), c1 = std::min(c + 1, C - 1);
            // The window is cut at the borders and includes the cell itself: 9 cells inside, 6 on
            // an edge, 4 in a corner.
            const int n = (r1 - r0 + 1) * (c1 - c0 + 1);
            int count = 0;
            for (int rr = r0; rr <= r1; ++rr)
                for (int cc = c0; cc <= c1; ++cc) count += st.candidate[rr * C + cc];
            // This needs 4 of 9, 3 of 6 or 2 of 4 candidates, so a lone cell is dropped.
            const int need = std::min(std::max((4 * n + 8) / 9, 1), n);  // ceil(4n / 9)
            st.supported[r * C + c] = count >= need ? 1 : 0;
        }
    }
    std::vector<float> out(kTactileCells);
    for (std::size_t i = 0; i < kTactileCells; ++i) {
        // One unsupported frame resets the count; the cap at 255 stops the byte from wrapping to 0
        // during a long contact.
        st.counter[i] = st.supported[i] ? static_cast<std::uint8_t>(std::min(st.counter[i] + 1, 255)) : 0;
        st.contact[i] = st.counter[i] >= 2 ? 1 : 0;
        out[i] = scores[i] < 0.0f ? -1.0f : (st.contact[i] ? 1.0f : 0.0f);
    }
    return out;
}

}  // namespace kova::algorithms
