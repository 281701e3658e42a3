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

    // Largest rotation rate taken as a measurement: 5000 deg/s, 2.5 times the gyroscope's full
    // scale of 2000 deg/s. Beyond it a sample is as unusable as a non-finite one.
    static constexpr double kMaxRate = 5000.0 * 3.14159265358979323846 / 180.0;  // rad/s

    // The sample with the orientation after it and orientation_covariance[0] = 0; the other fields
    // are copied as received. A sample whose gyroscope or accelerometer is non-finite, or whose rate
    // exceeds kMaxRate, leaves the filter as it was and gives the last output again under its own
    // header, or nothing before the first good sample. The first sample reads the accelerometer
    // only (its gyroscope is copied, not judged); one whose acceleration lies outside the range the
    // later samples take as gravity (1 to 30 m/s^2, an exact zero aside) is held the same way: the
    // tilt is set by the first plausible one.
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
