// Varint and zigzag primitives of the compact binary form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace kova::core::varint {

enum class ReadStatus : std::uint8_t { Ok, End, Bad };

template <class U>
constexpr std::size_t max_len() {
    return (sizeof(U) * 8 + 6) / 7;  // 3, 5, 10
}

// Reads an unsigned varint of U's width from [p, end); advances p on success.
template <class U>
inline ReadStatus read(const std::uint8_t*& p, const std::uint8_t* end, U& out) noexcept {
    static_assert(std::is_unsigned_v<U> && sizeof(U) >= 2);
    constexpr std::size_t L = max_len<U>();
    constexpr unsigned last_max = (1u << (sizeof(U) * 8 - 7 * (L - 1))) - 1;  // 3, 15, 1
    U result = 0;
    const std::uint8_t* q = p;
    for (std::size_t i = 0; i < L; ++i) {
        if (q == end) return ReadStatus::End;
        const std::uint8_t b = *q++;
        result |= static_cast<U>(static_cast<U>(b & 0x7F) << (7 * i));
        if (!(b & 0x80)) {
            if (i == L - 1 && b > last_max) return ReadStatus::Bad;
            out = result;
            p = q;
            return ReadStatus::Ok;
        }
    }
    return ReadStatus::Bad;
}

template <class U>
constexpr std::size_t encoded_len(U v) noexcept {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writes the shortest form; the caller guarantees room for encoded_len(v) bytes.
template <class U>
inline std::uint8_t* write(std::uint8_t* p, U v) noexcept {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

// Appends the shortest form of v.
inline void append(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t buf[max_len<std::uint64_t>()];
    out.insert(out.end(), buf, write(buf, v));
}

// Reads a varint of U's width at in[pos]; advances pos on success.
template <class U>
inline bool read_at(std::span<const std::uint8_t> in, std::size_t& pos, U& out) noexcept {
    if (pos > in.size()) return false;
    const std::uint8_t* p = in.data() + pos;
    if (read(p, in.data() + in.size(), out) != ReadStatus::Ok) return false;
    pos = static_cast<std::size_t>(p - in.data());
    return true;
}

template <class S>
constexpr std::make_unsigned_t<S> zigzag_encode(S n) noexcept {
    using U = std::make_unsigned_t<S>;
    return static_cast<U>((static_cast<U>(n) << 1) ^ static_cast<U>(n >> (sizeof(S) * 8 - 1)));
}

template <class U>
constexpr std::make_signed_t<U> zigzag_decode(U u) noexcept {
    using S = std::make_signed_t<U>;
    return static_cast<S>((u >> 1) ^ static_cast<U>(-static_cast<S>(u & 1)));
}

}  // namespace kova::core::varint
