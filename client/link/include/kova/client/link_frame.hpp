// One link frame in memory, its codec, the message types and the DISCOVER exchange.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kova/core/frame.hpp"

namespace kova::client {

enum class MessageType : std::uint8_t {
    Discover = 0x00, DiscoverResp = 0x01,
    Hello = 0x02, HelloResp = 0x03,
    Heartbeat = 0x04, HeartbeatResp = 0x05,
    Close = 0x06, CloseResp = 0x07,
    NodeTypes = 0x08, NodeTypesResp = 0x09,
    NodeList = 0x0A, NodeListResp = 0x0B,
    TimeSync = 0x0C, TimeSyncResp = 0x0D,
    TimeSyncApply = 0x0E, TimeSyncApplyResp = 0x0F,
    Get = 0x20, GetResp = 0x21,
    Set = 0x22, SetResp = 0x23,
    Pub = 0x30, PubResp = 0x31,
    Sub = 0x32, SubResp = 0x33,
    Cancel = 0x34, CancelResp = 0x35,
    StreamData = 0x50,
    StreamFragment = 0x51,
};

constexpr std::uint8_t to_u8(MessageType t) noexcept { return static_cast<std::uint8_t>(t); }
// Requests the actor retransmits while retransmission is on.
bool is_retransmitted_request(std::uint8_t msg_type) noexcept;
// Types the actor treats as replies (0x05 included).
bool is_reply_type(std::uint8_t msg_type) noexcept;

inline constexpr std::size_t kFramePayloadCapacity = 1500;

struct LinkFrame {
    core::LinkHeader header{};
    std::uint64_t payload_len = 0;
    std::array<std::uint8_t, kFramePayloadCapacity> payload{};

    std::span<const std::uint8_t> payload_bytes() const noexcept { return {payload.data(), payload_len}; }
};

// Header with magic, version 0x10, flags 0, sequence 0, reserved 0.
LinkFrame frame_new(MessageType type, std::uint32_t session_id, std::uint16_t node_id) noexcept;

std::expected<std::size_t, core::FrameError> frame_encode(const LinkFrame& f, std::span<std::uint8_t> out) noexcept;
std::expected<LinkFrame, core::FrameError> frame_decode(std::span<const std::uint8_t> in) noexcept;
std::expected<void, core::FrameError> frame_set_payload(LinkFrame& f, std::span<const std::uint8_t> bytes) noexcept;
// False when the bytes do not fit; nothing is appended then.
bool frame_payload_append(LinkFrame& f, std::span<const std::uint8_t> bytes) noexcept;

struct DiscoverInfo {
    std::uint16_t discover_code = 0;
    std::array<std::uint8_t, 3> firmware_version{};
    std::uint16_t port = 0;
    std::array<std::uint8_t, 16> serial_number{};
    std::array<std::uint8_t, 4> ip{};
};

LinkFrame build_discover_request(std::uint32_t seq, std::uint16_t argument) noexcept;
std::optional<std::pair<std::array<std::uint8_t, 1500>, std::size_t>> encode_discover_frame(std::uint16_t argument);
std::expected<DiscoverInfo, core::FrameError> decode_discover_payload(std::span<const std::uint8_t> payload) noexcept;
// Serial number text and, when the device names a port, "a.b.c.d:port".
std::optional<std::pair<std::string, std::optional<std::string>>> parse_discover_response(
    std::span<const std::uint8_t> frame);
// Serial number bytes as text: invalid UTF-8 replaced by U+FFFD, trailing NULs removed.
std::string serial_text(std::span<const std::uint8_t, 16> bytes);
// The text a DISCOVER reply gives for a device of serial number `sn`: its first 16 bytes (all the
// field holds), read as serial_text reads the field. A serial number of up to 16 bytes that ends
// a character and in no NUL is its own form.
std::string discover_serial_form(std::string_view sn);

}  // namespace kova::client
