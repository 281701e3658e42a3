// Orientation of one glove IMU: gyroscope integration with a small gravity correction of roll
// and pitch. Yaw is never corrected and starts at 0.
#pragma once

#include <array>
#include <cstdint>

#include "kova/core/schemas.hpp"

namespace kova::algorithms {

using Quatd = std::array<double, 4>;  // x, y, z, w

class ImuComplementaryFilter {
public:
    static constexpr double kDefaultAlpha = 0.98;

    ImuComplementaryFilter() : ImuComplementaryFilter(kDefaultAlpha) {}
    // alpha outside [0, 1] is clamped (with a warning).
    explicit ImuComplementaryFilter(double alpha);

    // The sample with the orientation after it and orientation_covariance[0] = 0.
    core::schemas::ImuData update(const core::schemas::ImuData& sample);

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
};

}  // namespace kova::algorithms
