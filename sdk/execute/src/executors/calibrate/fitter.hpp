// The library fit behind finish_calibration. Not installed: only the tests replace it, where a
// real fit would cost minutes (sanitizer builds) and what they check comes after the fit.
#pragma once

#include <cstdint>
#include <expected>

#include "tarsel/calibrate.hpp"

namespace kova::sdk::calibrate::detail {

using Fitter = std::expected<tarsel::CalibrationResult, tarsel::CalibrationError> (*)(
    tarsel::Recordings recordings, bool mirror_left, std::uint8_t hand_profile, const tarsel::CalibrateOptions& options);

// Replaces the fit for the calls that start after it; null restores tarsel::calibrate.
void set_fitter(Fitter fitter);

}  // namespace kova::sdk::calibrate::detail
