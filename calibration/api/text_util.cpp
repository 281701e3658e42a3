#include "text_util.hpp"

#include "kova/core/debug_text.hpp"

#include <cstdint>
#include <cstdio>

namespace tarsel::detail {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) return std::string(text);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos)).append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; `bad` gets the length of
// the maximal invalid prefix (at least 1).
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t x = b(i + k);
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
        bad = k + 1;
    }
    return len;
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
