/*
 * Checks command values and words the refusals, with two ways of writing a number as text. An
 * accepted value gives an empty text from cutoff_refusal or a successful result from the check
 * functions. The cutoff text is built apart from its error because bridge_open_controller puts its
 * own invalid_arg tag before it, while check_cutoff_hz wraps it as an InvalidArg error.
 */
#include "kova/hand_native/command_checks.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kova::hand_native {

std::string number_text(double v) {
    // NaN is handled first so that its text does not depend on the sign bit.
    if (std::isnan(v)) return "NaN";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

namespace {

NativeResult<void> refused(std::string text) {
    return std::unexpected(NativeError::with_message(NativeError::Kind::InvalidArg, std::move(text)));
}

}  // namespace

std::string python_float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Scientific form gives the shortest digits that read back to the same value, plus an
    // exponent: 1500 becomes 1.5e+03, so digits is "15" and exp is 3.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, r.ptr);
    const auto e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e))
        if (ch >= '0' && ch <= '9') digits += ch;
    int exp = 0;
    // std::from_chars accepts a minus but no plus, so only a plus is skipped.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    std::string out = sci[0] == '-' ? "-" : "";
    // Positional for exponents -4 to 15 (whole numbers with ".0"), else d.ddde+XX.
    if (exp >= -4 && exp < 16) {
        // For 0.00025, digits is "25" and exp is -4, so three zeros go in between.
        if (exp < 0) {
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else {
            const auto whole = static_cast<std::size_t>(exp) + 1;
            // For 1500, whole is 4 and "15" is padded to "1500", giving "1500.0".
            if (digits.size() < whole) digits.append(whole - digits.size(), '0');
            out += digits.substr(0, whole) + "." + (digits.size() > whole ? digits.substr(whole) : "0");
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int mag = exp < 0 ? -exp : exp;
    return out + (exp < 0 ? "e-" : "e+") + (mag < 10 ? "0" : "") + std::to_string(mag);
}

std::string cutoff_refusal(double cutoff_hz) {
    // NaN fails both comparisons and is refused without a test of its own.
    if (cutoff_hz >= kMinCutoffHz && cutoff_hz <= kMaxCutoffHz) return {};
    return "realtime controller cutoff_hz must be a finite frequency from " + python_float_text(kMinCutoffHz) +
           " to " + python_float_text(kMaxCutoffHz) + " Hz, got " + python_float_text(cutoff_hz);
}

NativeResult<void> check_cutoff_hz(double cutoff_hz) {
    if (auto text = cutoff_refusal(cutoff_hz); !text.empty()) return refused(std::move(text));
    return {};
}

NativeResult<void> check_targets(const Joints& targets) {
    for (std::size_t n = 0; n < targets.size(); ++n) {
        if (!std::isfinite(targets[n]))
            return refused("target position " + std::to_string(n) + " must be finite, got " + number_text(targets[n]));
    }
    return {};
}

NativeResult<void> check_target_count(std::size_t count) {
    if (count == 20) return {};
    return refused("expected 20 position values, got " + std::to_string(count));
}

NativeResult<void> check_effort_limit(double amps) {
    // Zero is an accepted limit.
    if (!std::isfinite(amps) || amps < 0)
        return refused("effort limit must be a finite non-negative number, got " + number_text(amps));
    return {};
}

}  // namespace kova::hand_native
