// Link frame header and frame check of the direct device link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace kova::core {

inline constexpr std::size_t kHeaderLen = 18;
inline constexpr std::size_t kCrcLen = 2;
inline constexpr std::size_t kMaxPayload = 1480;
inline constexpr std::size_t kMaxFrame = 1500;
inline constexpr std::uint8_t kMagic = 0x4B;
inline constexpr std::uint8_t kVersion = 0x10;

struct LinkHeader {
    std::uint8_t magic = kMagic;
    std::uint8_t version = kVersion;
    std::uint8_t msg_type = 0;
    std::uint8_t flags = 0;
    std::uint32_t session_id = 0;
    std::uint32_t seq = 0;
    std::uint8_t reserved[2] = {0, 0};
    std::uint16_t node_id = 0;
    std::uint16_t payload_len = 0;

    friend bool operator==(const LinkHeader&, const LinkHeader&) = default;
};

enum class FrameError : std::uint8_t {
    BufferTooSmall = 0,
    InsufficientData = 1,
    InvalidMagic = 2,
    UnsupportedVersion = 3,
    ChecksumError = 4,
    PayloadTooLarge = 5,
    SerializeError = 6,
    DeserializeError = 7,
};

std::string_view to_string(FrameError e) noexcept;

LinkHeader header_new(std::uint8_t msg_type, std::uint32_t session_id, std::uint16_t node_id) noexcept;
std::expected<std::size_t, FrameError> header_encode(const LinkHeader& h, std::span<std::uint8_t> out) noexcept;
std::expected<LinkHeader, FrameError> header_decode(std::span<const std::uint8_t> in) noexcept;

// CRC-16/IBM-3740 of everything but the last two bytes, followed by two zero bytes.
// The content of the last two bytes (the check field) never enters the value.
std::uint16_t frame_crc16(std::span<const std::uint8_t> frame) noexcept;

// Plain CRC-16/IBM-3740 update over `data` (used by frame_crc16; exposed for tests and peers).
std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> data) noexcept;

}  // namespace kova::core
