#include "kova/json/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kova::json {
namespace {

// Significant digits (no trailing zeros) and the decimal exponent of the first digit, taken from
// std::to_chars' shortest scientific text "d[.ddd]e±XX". The digits stay in the buffer: the first
// one is moved over the point so that they are contiguous.
struct Digits {
    char buf[48];
    const char* d;
    int n;
    int exp;
};

template <class F>
inline void shortest_digits(F v, Digits& out) noexcept {
    char* buf = out.buf;
    const char* end = std::to_chars(buf, buf + sizeof out.buf, v, std::chars_format::scientific).ptr;
    const char* p;
    if (buf[1] == '.') {
        buf[1] = buf[0];
        p = static_cast<const char*>(std::memchr(buf + 2, 'e', end - buf - 2));
        out.d = buf + 1;
        out.n = static_cast<int>(p - buf - 1);
    } else {
        p = buf + 1;
        out.d = buf;
        out.n = 1;
    }
    while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
    ++p;  // 'e'
    const bool neg = *p++ == '-';
    int e = 0;
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    out.exp = neg ? -e : e;
}

inline char* layout(char* o, bool negative, const Digits& dg, int lo, int hi) noexcept {
    if (negative) *o++ = '-';
    const int n = dg.n, e = dg.exp;
    if (e >= lo && e <= hi) {
        if (e >= n - 1) {
            std::memcpy(o, dg.d, n);
            o += n;
            std::memset(o, '0', e - n + 1);
            o += e - n + 1;
            o[0] = '.';
            o[1] = '0';
            return o + 2;
        }
        if (e >= 0) {
            std::memcpy(o, dg.d, e + 1);
            o += e + 1;
            *o++ = '.';
            std::memcpy(o, dg.d + e + 1, n - e - 1);
            return o + (n - e - 1);
        }
        o[0] = '0';
        o[1] = '.';
        o += 2;
        std::memset(o, '0', -e - 1);
        o += -e - 1;
        std::memcpy(o, dg.d, n);
        return o + n;
    }
    *o++ = dg.d[0];
    if (n > 1) {
        *o++ = '.';
        std::memcpy(o, dg.d + 1, n - 1);
        o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    return std::to_chars(o, o + 8, e < 0 ? -e : e).ptr;
}

template <class F>
inline char* format(char* o, F v, int lo, int hi) noexcept {
    if (v == 0) {
        if (std::signbit(v)) *o++ = '-';
        std::memcpy(o, "0.0", 3);
        return o + 3;
    }
    // Fast path: std::to_chars' own choice, when it is positional with a fraction, has the same
    // digits and lies inside the positional range of both widths.
    char* end = std::to_chars(o, o + kFloatTextMax, v).ptr;
    const std::size_t len = static_cast<std::size_t>(end - o);
    // An exponent, when present, is "e±XX" or "e±XXX" at the end.
    const bool exp = (len >= 4 && end[-4] == 'e') || (len >= 5 && end[-5] == 'e');
    // A plain loop: a library search costs more than the dozen characters it looks at.
    if (!exp)
        for (const char* c = o; c < end; ++c)
            if (*c == '.') return end;
    Digits dg;
    shortest_digits(std::fabs(v), dg);
    return layout(o, std::signbit(v), dg, lo, hi);
}

}  // namespace

char* format_f32(char* out, float v) noexcept { return format(out, v, -6, 12); }
char* format_f64(char* out, double v) noexcept { return format(out, v, -5, 15); }

std::string display_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s;
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    // Positional layout over the whole exponent range.
    Digits dg;
    shortest_digits(std::fabs(v), dg);
    if (std::signbit(v)) s += '-';
    const int n = dg.n, e = dg.exp;
    if (e >= n - 1) {
        s.append(dg.d, n);
        s.append(static_cast<std::size_t>(e - n + 1), '0');
        s += ".0";
    } else if (e >= 0) {
        s.append(dg.d, e + 1);
        s += '.';
        s.append(dg.d + e + 1, n - e - 1);
    } else {
        s += "0.";
        s.append(static_cast<std::size_t>(-e - 1), '0');
        s.append(dg.d, n);
    }
    return s;
}

}  // namespace kova::json
