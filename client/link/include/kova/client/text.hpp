// Small "{}" formatter for the link's texts (the toolchain has no <format>).
// Supports {}, {:X}, {:02X}, {:04X} (zero-padded upper-case hex), {:.2f} (fixed decimals) and the
// escapes {{ and }}.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "kova/core/debug_text.hpp"

namespace kova::client {

namespace text_detail {

inline void put(std::string& out, std::string_view, std::string_view v) { out += v; }
inline void put(std::string& out, std::string_view, const std::string& v) { out += v; }
inline void put(std::string& out, std::string_view, const char* v) { out += v; }

template <class T>
    requires std::integral<T> && (!std::same_as<T, bool>)
void put(std::string& out, std::string_view spec, T v) {
    char buf[32];
    if (!spec.empty() && spec.back() == 'X') {
        std::size_t width = 0;
        for (char c : spec.substr(0, spec.size() - 1)) {
            if (c >= '0' && c <= '9') width = width * 10 + static_cast<std::size_t>(c - '0');
        }
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::make_unsigned_t<T>>(v), 16);
        std::string s(buf, r.ptr);
        for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
        if (s.size() < width) out.append(width - s.size(), '0');
        out += s;
        return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
    out.append(buf, r.ptr);
}
inline void put(std::string& out, std::string_view, bool v) { out += v ? "true" : "false"; }
// Without this a float would convert to bool. {} gives the shortest decimal text that reads back as the
// same value, never an exponent (1000.0 is "1000", 1e-7 "0.0000001"); {:.Nf} gives N decimals.
template <class T>
    requires std::floating_point<T>
void put(std::string& out, std::string_view spec, T v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[400];  // the longest fixed text of a double
    std::to_chars_result r;
    if (spec.size() >= 3 && spec.front() == '.' && spec.back() == 'f') {
        int decimals = 0;
        for (char c : spec.substr(1, spec.size() - 2)) {
            if (c >= '0' && c <= '9' && decimals < 60) decimals = decimals * 10 + (c - '0');
        }
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    }
    out.append(buf, r.ptr);
}

inline void run(std::string& out, std::string_view f) {
    for (std::size_t i = 0; i < f.size(); ++i) {
        if ((f[i] == '{' || f[i] == '}') && i + 1 < f.size() && f[i + 1] == f[i]) ++i;
        out += f[i];
    }
}

template <class A, class... R>
void run(std::string& out, std::string_view f, const A& a, const R&... rest) {
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '{' && i + 1 < f.size() && f[i + 1] == '{') {
            out += '{';
            ++i;
        } else if (f[i] == '}' && i + 1 < f.size() && f[i + 1] == '}') {
            out += '}';
            ++i;
        } else if (f[i] == '{') {
            const std::size_t close = f.find('}', i);
            std::string_view spec = f.substr(i + 1, close - i - 1);
            if (!spec.empty() && spec.front() == ':') spec.remove_prefix(1);
            put(out, spec, a);
            run(out, f.substr(close + 1), rest...);
            return;
        } else {
            out += f[i];
        }
    }
}

// A text argument of a log line: serial numbers, keys, paths and messages often come from a device
// or the network, so their control characters are written escaped and never start a line.
struct LogText {
    std::string_view s;
};
inline void put(std::string& out, std::string_view, LogText t) { core::append_control_escaped(out, t.s); }
template <class T>
decltype(auto) log_arg(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) return LogText{std::string_view(v)};
    else return (v);
}

}  // namespace text_detail

template <class... A>
std::string format(std::string_view f, const A&... args) {
    std::string out;
    out.reserve(f.size() + 16 * sizeof...(A));
    text_detail::run(out, f, args...);
    return out;
}

// As format, with the control characters of every text argument escaped: for log lines.
template <class... A>
std::string format_log(std::string_view f, const A&... args) {
    return format(f, text_detail::log_arg(args)...);
}

}  // namespace kova::client
