/*
 * Converts link headers to and from a fixed little-endian byte layout and computes the 16-bit
 * checksum of a frame. Encoding and decoding use the same offsets, so a layout change must be made
 * in both. Neither touches the checksum: the caller assembles the frame and calls frame_crc16 on
 * all of it. That function feeds crc16_update, which reads lookup tables built at compile time.
 * Header failures come back as FrameError values.
 */
#include "kova/core/frame.hpp"

#include <array>
#include <cstring>

namespace kova::core {
namespace {

// tables[k][b]: contribution of byte b followed by k zero bytes (MSB-first, poly 0x1021).
// tables[0] is the classic bytewise table; the others drive the slicing-by-8 loop.
constexpr auto make_tables() {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte starts in the top half and is shifted out over eight steps. For i = 1 the bit
        // reaches 0x8000 after seven, and the eighth leaves 0x1021.
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        for (int s = 0; s < 8; ++s) {
            c = static_cast<std::uint16_t>((c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1));
        }
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            // Feeding one more zero byte turns row k - 1 into row k, so rows must be filled in
            // ascending order. For example, t[1][1] is 0x2100 ^ t[0][0x10], or 0x2100 ^ 0x1231 =
            // 0x3331.
            std::uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr auto kTables = make_tables();

inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_le32(const std::uint8_t* p) {
    // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

}  // namespace

std::string_view to_string(FrameError e) noexcept {
    switch (e) {
        case FrameError::BufferTooSmall: return "Buffer too small";
        case FrameError::InsufficientData: return "Insufficient data";
        case FrameError::InvalidMagic: return "Invalid magic number";
        case FrameError::UnsupportedVersion: return "Unsupported protocol version";
        case FrameError::ChecksumError: return "Checksum error";
        case FrameError::PayloadTooLarge: return "Payload too large";
        case FrameError::SerializeError: return "Serialization error";
        case FrameError::DeserializeError: return "Deserialization error";
    }
    // Reached only for a value outside the listed enumerators. With no default label, compilers
    // can warn when a new one is not handled.
    return "Unknown frame error";
}

// Sets three fields only; the others keep what LinkHeader starts with, so the caller fills in seq
// and payload_len as needed.
LinkHeader header_new(std::uint8_t msg_type, std::uint32_t session_id, std::uint16_t node_id) noexcept {
    LinkHeader h;
    h.msg_type = msg_type;
    h.session_id = session_id;
    h.node_id = node_id;
    return h;
}

std::expected<std::size_t, FrameError> header_encode(const LinkHeader& h, std::span<std::uint8_t> out) noexcept {
    // The writes below cover offsets 0 to 17, so kHeaderLen must be at least 18. On failure
    // nothing is written.
    if (out.size() < kHeaderLen) return std::unexpected(FrameError::BufferTooSmall);
    std::uint8_t* p = out.data();
    p[0] = h.magic;
    p[1] = h.version;
    p[2] = h.msg_type;
    p[3] = h.flags;
    put_le32(p + 4, h.session_id);
    put_le32(p + 8, h.seq);
    p[12] = h.reserved[0];
    p[13] = h.reserved[1];
    put_le16(p + 14, h.node_id);
    put_le16(p + 16, h.payload_len);
    return kHeaderLen;
}

std::expected<LinkHeader, FrameError> header_decode(std::span<const std::uint8_t> in) noexcept {
    // This covers the header alone. A caller must compare payload_len with the bytes it holds
    // before reading a payload.
    if (in.size() < kHeaderLen) return std::unexpected(FrameError::InsufficientData);
    const std::uint8_t* p = in.data();
    if (p[0] != kMagic) return std::unexpected(FrameError::InvalidMagic);
    // Only the high four bits are compared, so 0x10 to 0x1F pass and 0x20 is refused. The full
    // byte is kept in h.version.
    if ((p[1] & 0xF0) != 0x10) return std::unexpected(FrameError::UnsupportedVersion);
    LinkHeader h;
    h.magic = p[0];
    h.version = p[1];
    h.msg_type = p[2];
    h.flags = p[3];
    h.session_id = get_le32(p + 4);
    h.seq = get_le32(p + 8);
    h.reserved[0] = p[12];
    h.reserved[1] = p[13];
    h.node_id = get_le16(p + 14);
    h.payload_len = get_le16(p + 16);
    return h;
}

// The result can be passed back as crc for the next piece, and splitting the data differently
// gives the same value.
std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> data) noexcept {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    const auto& t = kTables;
    while (n >= 8) {
        // The running value is 16 bits wide, so it overlaps only the first two of the eight bytes.
        // The first byte has seven after it and therefore uses t[7].
        const std::uint8_t b0 = static_cast<std::uint8_t>(p[0] ^ (crc >> 8));
        const std::uint8_t b1 = static_cast<std::uint8_t>(p[1] ^ (crc & 0xFF));
        crc = static_cast<std::uint16_t>(t[7][b0] ^ t[6][b1] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                                         t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
        p += 8;
        n -= 8;
    }
    while (n--) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p++]);
    }
    return crc;
}

// The trailing checksum field counts as two zero bytes whatever it holds, so the sender can call
// this before filling it in and the receiver after. A frame too short for the field returns 0,
// which is also a possible checksum, so check the length separately.
std::uint16_t frame_crc16(std::span<const std::uint8_t> frame) noexcept {
    if (frame.size() < kCrcLen) return 0;
    static constexpr std::uint8_t kZeros[2] = {0, 0};
    std::uint16_t crc = crc16_update(0xFFFF, frame.first(frame.size() - kCrcLen));
    return crc16_update(crc, kZeros);
}

}  // namespace kova::core
