/*
 * Validates UTF-8 and reports where the valid part ends. The scan skips ASCII in blocks of eight
 * and passes the rest to utf8_sequence, whose result of 0 stops it.
 */
#include "kova/core/utf8.hpp"

#include <cstring>

namespace kova::core {

// Needs i < n. On a result of 0, bad is the length of the broken piece: E2 82 41 gives 2, because
// 82 was still acceptable.
std::size_t utf8_sequence(const std::uint8_t* s, std::size_t n, std::size_t i, std::size_t& bad) noexcept {
    const std::uint8_t c = s[i];
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5 upwards cannot start a sequence.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) return 0;
        const std::uint8_t x = s[i + k];
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
        bad = k + 1;
    }
    return len;
}

std::size_t utf8_valid_up_to(const std::uint8_t* s, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs, 8 bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            // A set top bit in one of the eight bytes means non-ASCII, so the next sequence is
            // checked singly.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        std::size_t bad;
        const std::size_t len = utf8_sequence(s, n, i, bad);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

}  // namespace kova::core
