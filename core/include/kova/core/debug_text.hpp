// Debug text forms of records ("Name { field: value, ... }") and a few enumerations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kova/core/meta.hpp"

namespace kova::core {

// Shortest round-trip digits, at least one after the point; exponent form below 1e-4 or
// from 1e16 on ("1e-5", "1.5e16"); NaN, inf, -inf.
void append_debug_float(std::string& out, double v, bool is_f32);

// "NaN", "inf" or "-inf" for a non-finite value (true), nothing for a finite one (false).
bool append_nonfinite(std::string& out, double v);
// Shortest round-trip digits of a finite value in its own width, without trailing zeros ("0" for
// zero), and the decimal exponent of the first digit; returns whether the value is negative.
bool shortest_digits(double v, bool is_f32, std::string& digits, int& exp);
// Those digits written positionally; an integral value gets ".0" only with integral_point.
void append_positional(std::string& out, const std::string& digits, int exp, bool integral_point);
// Shortest round-trip digits written positionally, no ".0" on integral values ("5", "2.5",
// "100000000000000000000"); NaN, inf, -inf.
void append_plain_number(std::string& out, double v, bool is_f32);

// A string in double quotes with the escapes of the debug form: \" \\ \n \r \t \0, and \u{hex}
// for the other C0 and C1 control characters and DEL.
void append_debug_str(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);
// The same escapes of control characters alone, without quotes (quotes and backslashes stay as
// they are): text from a device or the network can then never start a line of a log.
void append_control_escaped(std::string& out, std::string_view s);

template <class T>
void append_debug(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        append_debug_float(out, static_cast<double>(v), std::is_same_v<T, float>);
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(+v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_debug_str(out, v);
    } else if constexpr (meta::is_vector<T>::value || meta::is_std_array<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            append_debug(out, e);
        }
        out += ']';
    } else if constexpr (meta::is_optional<T>::value) {
        if (v) {
            out += "Some(";
            append_debug(out, *v);
            out += ')';
        } else {
            out += "None";
        }
    } else if constexpr (meta::is_enum_v<T>) {
        const auto idx = static_cast<std::size_t>(v);
        const auto& names = meta::EnumMeta<T>::names;
        if (idx < names.size()) out += names[idx];
        else out += std::to_string(idx);
    } else if constexpr (meta::is_record_v<T>) {
        out += meta::RecordMeta<T>::name;
        out += " {";
        bool first = true;
        meta::for_each_field<T>([&](const auto& f) {
            out += first ? " " : ", ";
            first = false;
            out += f.name;
            out += ": ";
            append_debug(out, f.get(v));
        });
        out += " }";
    } else {
        static_assert(sizeof(T) == 0, "type has no debug text");
    }
}

template <class T>
std::string debug_text(const T& v) {
    std::string out;
    append_debug(out, v);
    return out;
}

// A joint's control mode; the raw byte travels, values above 4 have no name.
enum class ControlMode : std::uint8_t { Off = 0, Mit = 1, Position = 2, Velocity = 3, Current = 4 };
std::optional<std::string_view> control_mode_name(std::uint8_t value) noexcept;
std::string_view to_debug(ControlMode m) noexcept;

// The hand model that retargeting targets.
enum class HandModel : std::uint8_t { VedoZuvi = 0, VedoZuvi2 = 1 };
std::string_view to_debug(HandModel m) noexcept;

}  // namespace kova::core
