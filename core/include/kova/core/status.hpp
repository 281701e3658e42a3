// Reply prefix, response status and stream-data prefixes carried inside link payloads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "kova/core/frame.hpp"

namespace kova::core {

enum class ResponseStatus : std::uint16_t {
    Success = 0,
    InternalError = 1,
    InvalidArgument = 2,
    ResourceNotFound = 3,
    AccessDenied = 4,
    Timeout = 5,
    UnsupportedVersion = 6,
    SessionExpired = 7,
    BufferOverflow = 8,
    StreamNotFound = 9,
    RateLimitExceeded = 10,
    SessionLimitExceeded = 11,
    DeviceBusy = 12,
    SerializeFailed = 13,
    DeserializeFailed = 14,
    ChecksumError = 15,
    InvalidMagic = 16,
    SessionNotFound = 17,
    InvalidSession = 18,
    SessionAlreadyExists = 19,
    TooManyStreams = 20,
};

inline constexpr std::uint8_t kHostPayloadVersion = 0x01;

// Display text ("Device busy").
std::string_view to_string(ResponseStatus s) noexcept;
// Debug name ("DeviceBusy").
std::string_view status_name(ResponseStatus s) noexcept;
// Any wire value above 20 reads as InternalError.
ResponseStatus status_from_wire(std::uint16_t raw) noexcept;

struct ReplyPrefix {
    std::uint16_t status = 0;  // raw wire value, kept for logging
    std::uint8_t version = 0;

    ResponseStatus response_status() const noexcept { return status_from_wire(status); }
    bool ok() const noexcept { return status == 0; }
};

inline constexpr std::size_t kReplyPrefixLen = 3;

std::optional<ReplyPrefix> parse_response_status(std::span<const std::uint8_t> payload) noexcept;
std::expected<ReplyPrefix, FrameError> response_status(std::span<const std::uint8_t> payload) noexcept;

inline constexpr std::size_t kStreamDataHeaderLen = 10;
std::array<std::uint8_t, kStreamDataHeaderLen> stream_data_header_encode(std::uint16_t stream_id,
                                                                         std::uint64_t timestamp_us) noexcept;

// Prefix of a stream-data frame sent by a device: two varints, then the data.
struct DeviceStreamPrefix {
    std::uint16_t stream_id = 0;
    std::uint64_t timestamp_us = 0;
    std::size_t data_offset = 0;  // where the reader's cursor stood after the two varints
};
std::expected<DeviceStreamPrefix, FrameError> device_stream_prefix_decode(std::span<const std::uint8_t> payload) noexcept;

}  // namespace kova::core
