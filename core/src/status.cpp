/*
 * Converts 16-bit status codes to enum values and text, and reads or writes the short prefixes
 * that stand in front of a payload. Both text lookups go through status_from_wire first, which
 * keeps the table index in range. Fixed-width fields are put together with shifts, low byte first,
 * so the host byte order does not matter. The device stream prefix uses varints instead, so its
 * length varies and has to be reported.
 */
#include "kova/core/status.hpp"

#include "kova/core/varint.hpp"

namespace kova::core {
namespace {
struct StatusText {
    std::string_view name;
    std::string_view text;
};
// Indexed by the numeric status, so the row order is the wire numbering, 0 to 20. A new row must
// go at the end, together with a higher bound in status_from_wire.
constexpr StatusText kStatus[] = {
    {"Success", "Success"},
    {"InternalError", "Internal error"},
    {"InvalidArgument", "Invalid argument"},
    {"ResourceNotFound", "Resource not found"},
    {"AccessDenied", "Access denied"},
    {"Timeout", "Timeout"},
    {"UnsupportedVersion", "Unsupported version"},
    {"SessionExpired", "Session expired"},
    {"BufferOverflow", "Buffer overflow"},
    {"StreamNotFound", "Stream not found"},
    {"RateLimitExceeded", "Rate limit exceeded"},
    {"SessionLimitExceeded", "Session limit exceeded"},
    {"DeviceBusy", "Device busy"},
    {"SerializeFailed", "Serialization failed"},
    {"DeserializeFailed", "Deserialization failed"},
    {"ChecksumError", "Checksum error"},
    {"InvalidMagic", "Invalid magic number"},
    {"SessionNotFound", "Session not found"},
    {"InvalidSession", "Invalid session"},
    {"SessionAlreadyExists", "Session already exists"},
    {"TooManyStreams", "Too many streams"},
};
}  // namespace

ResponseStatus status_from_wire(std::uint16_t raw) noexcept {
    // Everything above 20 becomes InternalError: 21 and 65535 give the same result.
    return raw <= 20 ? static_cast<ResponseStatus>(raw) : ResponseStatus::InternalError;
}

std::string_view to_string(ResponseStatus s) noexcept {
    // Clamping again covers an enum value that was cast from an unchecked number.
    return kStatus[static_cast<std::uint16_t>(status_from_wire(static_cast<std::uint16_t>(s)))].text;
}

std::string_view status_name(ResponseStatus s) noexcept {
    return kStatus[static_cast<std::uint16_t>(status_from_wire(static_cast<std::uint16_t>(s)))].name;
}

std::optional<ReplyPrefix> parse_response_status(std::span<const std::uint8_t> payload) noexcept {
    if (payload.size() < kReplyPrefixLen) return std::nullopt;
    // Low byte first: 0x05 0x01 gives 5 + 256 = 261. The code stays raw here, so numbers with no
    // enum value are still visible to the caller.
    return ReplyPrefix{static_cast<std::uint16_t>(payload[0] | (payload[1] << 8)), payload[2]};
}

std::expected<ReplyPrefix, FrameError> response_status(std::span<const std::uint8_t> payload) noexcept {
    auto p = parse_response_status(payload);
    if (!p) return std::unexpected(FrameError::DeserializeError);
    return *p;
}

std::array<std::uint8_t, kStreamDataHeaderLen> stream_data_header_encode(std::uint16_t stream_id,
                                                                         std::uint64_t timestamp_us) noexcept {
    std::array<std::uint8_t, kStreamDataHeaderLen> out{};
    out[0] = static_cast<std::uint8_t>(stream_id);
    out[1] = static_cast<std::uint8_t>(stream_id >> 8);
    // Byte i carries bits 8i to 8i+7, so a timestamp of 0x0102 puts 02 in out[2], 01 in out[3] and
    // zeros after them.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(timestamp_us >> (8 * i));
    return out;
}

std::expected<DeviceStreamPrefix, FrameError> device_stream_prefix_decode(
    std::span<const std::uint8_t> payload) noexcept {
    const std::uint8_t* p = payload.data();
    const std::uint8_t* end = p + payload.size();
    DeviceStreamPrefix out;
    // Each read moves p past its varint, so the order of the two reads is the field order. Bytes
    // 05 80 01 give stream 5, timestamp 128 and data_offset 3.
    if (varint::read(p, end, out.stream_id) != varint::ReadStatus::Ok)
        return std::unexpected(FrameError::DeserializeError);
    if (varint::read(p, end, out.timestamp_us) != varint::ReadStatus::Ok)
        return std::unexpected(FrameError::DeserializeError);
    // The data starts where the cursor stands, so a longer-than-needed varint cannot shift it.
    out.data_offset = static_cast<std::size_t>(p - payload.data());
    return out;
}

}  // namespace kova::core
