// UTF-8 validation shared by the codecs and the text tools.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova::core {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid; `bad` gets the
// length of the maximal invalid prefix there (at least 1).
std::size_t utf8_sequence(const std::uint8_t* s, std::size_t n, std::size_t i, std::size_t& bad) noexcept;

// Index of the first byte that is not part of valid UTF-8 (n when all of it is valid).
std::size_t utf8_valid_up_to(const std::uint8_t* s, std::size_t n) noexcept;

inline bool valid_utf8(const std::uint8_t* s, std::size_t n) noexcept { return utf8_valid_up_to(s, n) == n; }

}  // namespace kova::core
