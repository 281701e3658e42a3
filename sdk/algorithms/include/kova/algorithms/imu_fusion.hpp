// Orientation of one glove IMU: gyroscope integration with a small gravity correction of roll
// and pitch. Yaw is never corrected and starts at 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kova/core/schemas.hpp"

namespace kova::algorithms {

using Quatd = std::array<double, 4>;  // x, y, z, w

class ImuComplementaryFilter {
public:
    static constexpr double kDefaultAlpha = 0.98;

    ImuComplementaryFilter() : ImuComplementaryFilter(kDefaultAlpha) {}
    // alpha outside [0, 1] is clamped (with a warning).
    explicit ImuComplementaryFilter(double alpha);

    // Samples further apart than this (or going back in time) restart the time reference
    // instead of integrating the gyroscope across the gap: ten periods of the 100 Hz stream.
    static constexpr std::uint64_t kMaxGapUs = 100'000;

    // The sample with the orientation after it and orientation_covariance[0] = 0. A sample with a
    // non-finite value leaves the filter as it was and gives the last output again under its own
    // header, or nothing before the first good sample.
    std::optional<core::schemas::ImuData> update(const core::schemas::ImuData& sample);

    const Quatd& orientation() const noexcept { return q_; }
    double alpha() const noexcept { return alpha_; }
    bool initialised() const noexcept { return initialised_; }

    // Unit quaternion, or identity (with a warning) when the length is below 1e-10.
    static Quatd normalise(const Quatd& q);

private:
    double alpha_;
    Quatd q_{0.0, 0.0, 0.0, 1.0};
    std::uint64_t last_us_ = 0;
    bool initialised_ = false;
    std::optional<core::schemas::ImuData> last_out_;
};

}  // namespace kova::algorithms
