/*
 * Formats numbers, checks and repairs UTF-8, and escapes or replaces text. The functions share no
 * state. utf8_lossy and utf8_error walk the bytes in the same way through utf8_seq and differ at
 * an invalid sequence: one substitutes and goes on, the other stops and describes it.
 */
#include "text_util.hpp"

#include "kova/core/debug_text.hpp"
#include "kova/core/utf8.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tarsel::detail {

std::string fixed_text(double v, int decimals, bool plus) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? (plus ? "+inf" : "inf") : "-inf";
    const char* fmt = plus ? "%+.*f" : "%.*f";
    const int n = std::snprintf(nullptr, 0, fmt, decimals, v);
    // The first snprintf only measures. The second may write size() + 1 bytes because its
    // terminator lands on the one the string already holds: 2.5 with two decimals and plus gives n
    // = 5 and "+2.50".
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, decimals, v);
    return out;
}

void err_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    // An empty pattern would match at pos without moving it, and the loop would never end.
    if (from.empty()) return std::string(text);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos)).append(to);
        // The search resumes behind the match in the source, so inserted text is not searched
        // again: "aaa" with "aa" replaced by "b" gives "ba".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

namespace {

// A result of 0 means the bytes at i are invalid, and bad then tells the caller how many to step
// over.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
    return kova::core::utf8_sequence(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), i, bad);
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        const std::size_t n = utf8_seq(s, i, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        const std::size_t n = utf8_seq(s, i, bad);
        if (!n) {
            std::string seq;
            for (std::size_t k = 0; k < bad && i + k < s.size(); ++k) {
                char h[8];
                // The cast through an unsigned byte prints 0xFF as 255 even where char is signed.
                std::snprintf(h, sizeof h, "%s%u", k ? ", " : "", static_cast<unsigned>(static_cast<std::uint8_t>(s[i + k])));
                seq += h;
            }
            return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i) +
                   " ([" + seq + "])";
        }
        i += n;
    }
    return std::nullopt;
}

std::string xml_escape(std::string_view t) {
    std::string out;
    for (char c : t) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string quoted(std::string_view t) { return kova::core::debug_quoted(t); }

}  // namespace tarsel::detail
