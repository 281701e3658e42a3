// Text forms of floating-point numbers.
//
// JSON form: shortest round-trip digits in the value's own precision, laid out positionally when the
// decimal exponent lies in [-6, 12] (f32) or [-5, 15] (f64), otherwise as d.ddde+X / d.ddde-X;
// integral values carry ".0", zero is 0.0 and -0.0.
// Display form: always positional (never an exponent), ".0" appended when no point is present,
// "NaN" / "inf" / "-inf" for non-finite values; used in "floating point `...`" texts of the
// parameter-value reader.
#pragma once

#include <cstddef>
#include <string>

namespace kova::json {

// Room that format_f32 / format_f64 may need.
inline constexpr std::size_t kFloatTextMax = 32;

// Write the JSON number text of a finite value at `out` and return one past its end.
// Non-finite values must be handled by the caller (the JSON form writes them as null).
char* format_f32(char* out, float v) noexcept;
char* format_f64(char* out, double v) noexcept;

// Display form of a double (see above); may be long for very large or very small values.
std::string display_f64(double v);

}  // namespace kova::json
