// Values the first-generation hand must never receive. Every road that carries one toward the hand
// (the Python classes, the device backend, the hand session and the bridge itself) runs the same
// check, so each refusal has one text whichever road it came by.
#pragma once

#include <cfloat>
#include <cstddef>
#include <string>

#include "kova/hand_native/bridge.hpp"
#include "kova/hand_native/error.hpp"

namespace kova::hand_native {

// Realtime controller cutoffs. The cutoff reaches firmware-filtering joints as an f32, and the
// filter steps by alpha = dt / (1 / (2*pi*f) + dt) at the 1 kHz realtime loop. Below
// 1000 / (2*pi * (2^23 - 1)) = 1.897e-5 Hz alpha falls under FLT_EPSILON (2^-23), the f32 rounding
// step at 1.0: a filter keeping its state in f32 stalls short of its targets, one in f64 needs
// hours per radian, and the joints look frozen while every call succeeds. The bound is that
// cutoff rounded up; being a normal f32 itself, it makes every accepted cutoff narrow to a
// normal, finite f32 (never 0, a subnormal or infinity).
inline constexpr double kMinCutoffHz = 2e-5;
inline constexpr double kMaxCutoffHz = FLT_MAX;

// The refusal of a cutoff outside [kMinCutoffHz, kMaxCutoffHz] (NaN included), without the
// "invalid argument: " of its kind; empty for a usable cutoff.
std::string cutoff_refusal(double cutoff_hz);
NativeResult<void> check_cutoff_hz(double cutoff_hz);

// Joint targets: finite numbers only.
NativeResult<void> check_targets(const Joints& targets);
// A joint command: one target per joint, counted before it is encoded or its values are read.
NativeResult<void> check_target_count(std::size_t count);

// The whole-hand effort limit: a finite number of at least 0.
NativeResult<void> check_effort_limit(double amps);

// A number in the hand's refusals: the shortest form that reads back ("1e+39", "-inf", "NaN").
std::string number_text(double v);

// A number as Python's repr() of a float writes it ("1e-300", "0.0", "inf", "nan").
std::string python_float_text(double v);

}  // namespace kova::hand_native
