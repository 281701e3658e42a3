/*
 * Builds, encodes and decodes the link's binary frames, and reads the answer to a DISCOVER
 * request. A frame is 18 header bytes, the payload and a two-byte check, so its size is the
 * payload plus 20. For a search, encode_discover_frame() gives the bytes to send, and
 * parse_discover_response() takes received bytes through frame_decode(), a status check and
 * decode_discover_payload() to a serial number and an address. Failures come back as values, and
 * the calls share no state.
 */
#include "kova/client/link_frame.hpp"

#include "kova/core/utf8.hpp"

#include <algorithm>
#include <cstring>
#include "kova/client/text.hpp"

#include "kova/core/status.hpp"
#include "kova/core/varint.hpp"

namespace kova::client {

bool is_retransmitted_request(std::uint8_t t) noexcept {
    switch (t) {
    // DISCOVER and TIME_SYNC_APPLY too: a connect survives a lost datagram as any request does. TIME_SYNC
    // is sent again by its exchange, as a request of its own (its round trip is the answered copy's);
    // a heartbeat is never resent (the next one follows).
    case 0x00: case 0x02: case 0x06: case 0x08: case 0x0A: case 0x0E: case 0x20: case 0x22: case 0x30: case 0x32:
    case 0x34:
        return true;
    default:
        return false;
    }
}

// Each code resent above has its successor here, as 0x02 has 0x03. The reverse does not hold: 0x05
// and 0x0D are replies although 0x04 and 0x0C are not resent, so neither list can be derived from
// the other.
bool is_reply_type(std::uint8_t t) noexcept {
    switch (t) {
    case 0x01: case 0x03: case 0x05: case 0x07: case 0x09: case 0x0B: case 0x0D: case 0x0F:
    case 0x21: case 0x23: case 0x31: case 0x33: case 0x35:
        return true;
    default:
        return false;
    }
}

LinkFrame frame_new(MessageType type, std::uint32_t session_id, std::uint16_t node_id) noexcept {
    LinkFrame f;
    f.header = core::header_new(to_u8(type), session_id, node_id);
    f.header.flags = 0;
    f.header.seq = 0;
    f.header.payload_len = 0;
    return f;
}

std::expected<std::size_t, core::FrameError> frame_encode(const LinkFrame& f, std::span<std::uint8_t> out) noexcept {
    const std::size_t n = f.payload_len;
    if (out.size() < n + 20) return std::unexpected(core::FrameError::BufferTooSmall);
    // The length sent comes from f.payload_len and goes into a copy of the header, because
    // frame_payload_append() does not update the header's own field.
    core::LinkHeader h = f.header;
    h.payload_len = static_cast<std::uint16_t>(n);
    if (auto r = core::header_encode(h, out); !r) return std::unexpected(r.error());
    if (n) std::memcpy(out.data() + 18, f.payload.data(), n);
    // The check is computed while its own two bytes are zero, so nothing left over in out can
    // enter it. It is stored low byte first: 0x1234 goes out as 0x34, 0x12.
    out[18 + n] = 0;
    out[19 + n] = 0;
    const std::uint16_t crc = core::frame_crc16(out.first(n + 20));
    out[18 + n] = static_cast<std::uint8_t>(crc);
    out[19 + n] = static_cast<std::uint8_t>(crc >> 8);
    return n + 20;
}

std::expected<LinkFrame, core::FrameError> frame_decode(std::span<const std::uint8_t> in) noexcept {
    auto h = core::header_decode(in);
    if (!h) return std::unexpected(h.error());
    const std::size_t n = h->payload_len;
    // Must come before the check bytes are read. A payload of 5 needs 25 bytes, with the check at
    // 23 and 24; bytes after the frame are ignored.
    if (in.size() < n + 20) return std::unexpected(core::FrameError::InsufficientData);
    if (n > core::kMaxPayload) return std::unexpected(core::FrameError::PayloadTooLarge);
    const std::uint16_t stored = static_cast<std::uint16_t>(in[18 + n] | (in[19 + n] << 8));
    if (stored != core::frame_crc16(in.first(n + 20))) return std::unexpected(core::FrameError::ChecksumError);
    LinkFrame f;
    f.header = *h;
    f.payload_len = 0;
    frame_payload_append(f, in.subspan(18, n));
    return f;
}

// Adds the bytes whole or not at all: when they do not fit, the frame stays as it was.
bool frame_payload_append(LinkFrame& f, std::span<const std::uint8_t> bytes) noexcept {
    if (f.payload_len + bytes.size() > kFramePayloadCapacity) return false;
    // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(f.payload.data() + f.payload_len, bytes.data(), bytes.size());
    f.payload_len += bytes.size();
    return true;
}

// The old payload is dropped first, so after a failure the frame holds no payload.
std::expected<void, core::FrameError> frame_set_payload(LinkFrame& f, std::span<const std::uint8_t> bytes) noexcept {
    f.payload_len = 0;
    if (!frame_payload_append(f, bytes)) return std::unexpected(core::FrameError::PayloadTooLarge);
    f.header.payload_len = static_cast<std::uint16_t>(f.payload_len);
    return {};
}

LinkFrame build_discover_request(std::uint32_t seq, std::uint16_t argument) noexcept {
    LinkFrame f = frame_new(MessageType::Discover, 0, 0);
    f.header.seq = seq;
    std::uint8_t buf[4] = {0x01};
    // Three bytes are left for the varint, enough for 16 bits at seven bits a byte.
    std::uint8_t* end = core::varint::write(buf + 1, argument);
    (void)frame_set_payload(f, {buf, static_cast<std::size_t>(end - buf)});
    return f;
}

std::optional<std::pair<std::array<std::uint8_t, 1500>, std::size_t>> encode_discover_frame(std::uint16_t argument) {
    std::pair<std::array<std::uint8_t, 1500>, std::size_t> out{};
    auto n = frame_encode(build_discover_request(1, argument), out.first);
    if (!n) return std::nullopt;
    out.second = *n;
    return out;
}

std::expected<DiscoverInfo, core::FrameError> decode_discover_payload(std::span<const std::uint8_t> payload) noexcept {
    if (payload.size() < 3) return std::unexpected(core::FrameError::BufferTooSmall);
    // The first three bytes are skipped unread; parse_discover_response() has checked the status
    // by then.
    const std::uint8_t* p = payload.data() + 3;
    const std::uint8_t* end = payload.data() + payload.size();
    DiscoverInfo info;
    auto raw = [&](std::uint8_t* dst, std::size_t n) {
        if (static_cast<std::size_t>(end - p) < n) return false;
        std::memcpy(dst, p, n);
        p += n;
        return true;
    };
    using core::varint::ReadStatus;
    // Each read moves p on, so the order of these terms is the field order of the payload, and the
    // first short field ends the chain. Bytes after the IP are ignored.
    if (core::varint::read(p, end, info.discover_code) != ReadStatus::Ok ||
        !raw(info.firmware_version.data(), 3) ||
        core::varint::read(p, end, info.port) != ReadStatus::Ok ||
        !raw(info.serial_number.data(), 16) || !raw(info.ip.data(), 4)) {
        return std::unexpected(core::FrameError::DeserializeError);
    }
    return info;
}

// Trailing NULs are padding and are cut, while NULs further in stay. The result can exceed 16
// bytes, as each replacement takes three.
std::string serial_text(std::span<const std::uint8_t, 16> b) {
    // Each maximal invalid subpart becomes one U+FFFD, as UTF-8 decoders replace them.
    std::string out;
    std::size_t i = 0;
    while (i < b.size()) {
        std::size_t bad = 1;
        const std::size_t len = core::utf8_sequence(b.data(), b.size(), i, bad);
        if (len) {
            out.append(reinterpret_cast<const char*>(&b[i]), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// Gives a serial number the form a device's reply would have, so the two can be compared: cut to
// 16 bytes, zero-padded and passed through serial_text(). A 20-character number keeps its first
// 16.
std::string discover_serial_form(std::string_view sn) {
    std::array<std::uint8_t, 16> field{};
    std::memcpy(field.data(), sn.data(), std::min(sn.size(), field.size()));
    return serial_text(field);
}

std::optional<std::pair<std::string, std::optional<std::string>>> parse_discover_response(
    std::span<const std::uint8_t> bytes) {
    auto f = frame_decode(bytes);
    if (!f || f->header.msg_type != to_u8(MessageType::DiscoverResp)) return std::nullopt;
    auto prefix = core::response_status(f->payload_bytes());
    if (!prefix || prefix->status != 0) return std::nullopt;
    auto info = decode_discover_payload(f->payload_bytes());
    if (!info) return std::nullopt;
    std::optional<std::string> addr;
    // Port 0 means no usable address: the device is still reported, by its serial number alone.
    if (info->port != 0) {
        addr = format("{}.{}.{}.{}:{}", info->ip[0], info->ip[1], info->ip[2], info->ip[3], info->port);
    }
    return std::pair{serial_text(info->serial_number), std::move(addr)};
}

}  // namespace kova::client
