// Plain value types of the device library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vedozuvicpp::data {

// Four version bytes as the hand and its joint boards report them.
struct FirmwareVersionData {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::int8_t tag = 0;

    // Packed as the device stores it: major in the low byte.
    static FirmwareVersionData from_word(std::uint32_t w) noexcept {
        return {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w >> 16),
                static_cast<std::int8_t>(static_cast<std::uint8_t>(w >> 24))};
    }
    std::uint32_t to_word() const noexcept {
        return std::uint32_t{major} | std::uint32_t{minor} << 8 | std::uint32_t{patch} << 16 |
               std::uint32_t{static_cast<std::uint8_t>(tag)} << 24;
    }

    // Text form "major.minor.patch", with "-<tag>" when the tag is set (a letter when printable).
    std::size_t string_length() const;
    // Writes string_length() characters and a terminating zero.
    void write_to_string(char* buffer) const;

    friend bool operator==(const FirmwareVersionData&, const FirmwareVersionData&) = default;
};

}  // namespace vedozuvicpp::data
