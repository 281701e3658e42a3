#include "kova/core/postcard.hpp"

namespace kova::core {

std::string_view to_string(PostcardError e) noexcept {
    switch (e) {
        case PostcardError::UnexpectedEnd: return "Hit the end of buffer, expected more data";
        case PostcardError::BadVarint:
            return "Found a varint that didn't terminate. Is the usize too big for this platform?";
        case PostcardError::BadBool: return "Found a bool that wasn't 0 or 1";
        case PostcardError::BadUtf8: return "Tried to parse invalid utf-8";
        case PostcardError::BadOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
        case PostcardError::RejectedValue: return "Found an enum discriminant that names no variant";
        case PostcardError::BufferFull: return "The serialize buffer is full";
    }
    return "Unknown postcard error";
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        // Fast path over ASCII, 8 bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const std::uint8_t cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

}  // namespace kova::core
