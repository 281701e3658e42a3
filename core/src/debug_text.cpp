/*
 * Turns floats, strings and enum values into readable debug text. A float is first checked for NaN
 * and infinity, then split by shortest_digits into sign, digits and exponent, and finally laid out
 * in positional or exponent form. Strings go through one escaping routine that runs with or
 * without surrounding quotes. The append functions add to the end of the caller's string and never
 * clear it, so pieces can be chained.
 */
#include "kova/core/debug_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kova::core {

// Returns true for a negative value and leaves digits without a point, exp being the power of ten
// of the first digit. For -1250.0 the text is -1.25e+03, giving true, "125" and 3. The value must
// be finite, so callers run append_nonfinite first.
bool shortest_digits(double v, bool is_f32, std::string& digits, int& exp) {
    // Shortest digits of the value in its own width, in scientific form: d[.ddd]e±X.
    char buf[64];
    // Narrowing back to float matters: 0.1f formatted as a double would show the digits of its
    // widened value instead of a plain 1.
    std::to_chars_result r = is_f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    bool neg = false;
    // Reading the sign from the text also catches -0.0, which v < 0 would miss.
    if (!s.empty() && s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    // atoi accepts the leading sign and zeros, so "+03" gives 3. The copy into a string supplies
    // the terminator that buf lacks.
    exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (digits == "0") exp = 0;
    return neg;
}

// With digits "125", exp -2 gives 0.0125, exp 0 gives 1.25, and exp 3 gives 1250, or 1250.0 when
// integral_point is set. The flag has no effect on values that already show a point.
void append_positional(std::string& out, const std::string& digits, int exp, bool integral_point) {
    // Place the point `exp` digits after the first.
    const int n = static_cast<int>(digits.size());
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else if (exp + 1 >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        if (integral_point) out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
    }
}

// Never uses an exponent, so 1e20 is written as 1 and twenty zeros, and 3.0 as 3.
void append_plain_number(std::string& out, double v, bool is_f32) {
    if (append_nonfinite(out, v)) return;
    std::string digits;
    int exp = 0;
    if (shortest_digits(v, is_f32, digits, exp)) out += '-';
    append_positional(out, digits, exp, false);
}

bool append_nonfinite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

void append_debug_float(std::string& out, double v, bool is_f32) {
    if (append_nonfinite(out, v)) return;
    std::string digits;
    int exp = 0;
    if (shortest_digits(v, is_f32, digits, exp)) out += '-';
    const double mag = std::fabs(v);
    // Zero is excluded because it would pass the small-value test. As doubles, 1e16 becomes 1e16
    // and 0.000015 becomes 1.5e-5, while 0.0001 stays positional.
    if (mag != 0.0 && (mag < 1e-4 || mag >= 1e16)) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exp);
        return;
    }
    append_positional(out, digits, exp, true);
}

namespace {

// The debug form's escapes; quotes and backslashes only inside quotes.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
    static constexpr char hex[] = "0123456789abcdef";
    auto code = [&](unsigned cp) {
        out += "\\u{";
        if (cp >= 0x10) out += hex[cp >> 4];
        out += hex[cp & 15];
        out += '}';
    };
    for (std::size_t k = 0; k < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += quoted ? "\\\"" : "\""; break;
            case '\\': out += quoted ? "\\\\" : "\\"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    code(c);
                } else if (c == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) < 0xA0) {
                    // For these two-byte sequences the second byte equals the code point: C2 85 is
                    // U+0085. The extra step of k keeps that byte from being copied again.
                    code(static_cast<unsigned char>(s[k + 1]));  // C1 control, U+0080..U+009F
                    ++k;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view s) {
    out += '"';
    append_escaped(out, s, true);
    out += '"';
}

// Most of the work is avoided when nothing can need escaping. 0xC2 also starts printable
// characters such as the degree sign, C2 B0; those take the slower path and come out unchanged.
void append_control_escaped(std::string& out, std::string_view s) {
    const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c != 0x7F && c != 0xC2;
    });
    if (plain) out += s;
    else append_escaped(out, s, false);
}

std::string debug_quoted(std::string_view s) {
    std::string out;
    append_debug_str(out, s);
    return out;
}

std::optional<std::string_view> control_mode_name(std::uint8_t value) noexcept {
    static constexpr std::string_view kNames[] = {"Off", "Mit", "Position", "Velocity", "Current"};
    // The bound must match the length of kNames. The views stay valid after return because the
    // array is static.
    if (value < 5) return kNames[value];
    return std::nullopt;
}

std::string_view to_debug(ControlMode m) noexcept {
    auto n = control_mode_name(static_cast<std::uint8_t>(m));
    return n ? *n : std::string_view("Unknown");
}

std::string_view to_debug(HandModel m) noexcept {
    // Any value other than VedoZuvi prints as VedoZuvi2, so a new enumerator needs its own case
    // here.
    return m == HandModel::VedoZuvi ? "VedoZuvi" : "VedoZuvi2";
}

}  // namespace kova::core
