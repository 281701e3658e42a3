/*
 * Checks the frame checksum and the 18-byte link header against worked bytes. The checksum is also
 * compared with a simple reference on random frames, and the header tests cover layout, order of
 * checks and behaviour on failure. The random generator has a fixed seed, so a failing frame comes
 * up again on the next run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "kova/core/frame.hpp"
#include "kova/core/status.hpp"

using namespace kova::core;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reference that shifts one bit at a time, highest bit first, with polynomial 0x1021 and start
// value 0xFFFF. It covers all bytes it is given, so callers must zero the check field themselves.
std::uint16_t crc_bytewise(const std::vector<std::uint8_t>& d) {
    std::uint16_t crc = 0xFFFF;
    for (auto b : d) {
        // The byte enters at the top because the register shifts left.
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}
}  // namespace

TEST(FrameCrc, WorkedValues) {
    // 0x29B1 is the well-known check value of this CRC variant for the digits 1 to 9.
    EXPECT_EQ(crc16_update(0xFFFF, bytes("123456789")), 0x29B1);
    auto f = bytes("123456789");
    // The last two bytes of a frame are its check field, and they count as zero whatever they
    // hold.
    f.push_back(0x12);
    f.push_back(0x34);
    EXPECT_EQ(frame_crc16(f), 0x0B84);
    f[9] = 0x0B;
    f[10] = 0x84;  // the check field may hold the check itself
    EXPECT_EQ(frame_crc16(f), 0x0B84);
    // This frame is nothing but a check field, so the result is the CRC of two zero bytes.
    EXPECT_EQ(frame_crc16(bytes("\xAA\x55")), 0x1D0F);
    // Frames too short to hold a check field give 0 instead of an error.
    EXPECT_EQ(frame_crc16(std::span<const std::uint8_t>{}), 0);
    EXPECT_EQ(frame_crc16(bytes("x")), 0);
}

TEST(FrameCrc, SlicedMatchesBitwiseOnRandomFrames) {
    std::mt19937 rng(7);
    for (int n = 0; n < 400; ++n) {
        // Lengths run from 0 to 1500, so the short frames handled below can occur too.
        std::vector<std::uint8_t> f(rng() % 1501);
        for (auto& b : f) b = static_cast<std::uint8_t>(rng());
        if (f.size() < 2) {
            EXPECT_EQ(frame_crc16(f), 0);
            continue;
        }
        // Same length as the frame, with the check field replaced by zeros, as the reference
        // needs.
        std::vector<std::uint8_t> body(f.begin(), f.end() - 2);
        body.push_back(0);
        body.push_back(0);
        EXPECT_EQ(frame_crc16(f), crc_bytewise(body));
        // Any single change outside the check field changes the value; inside it does not.
        auto g = f;
        // Picks an index before the check field. For a two-byte frame the divisor would be 0, so 1
        // is added; the flipped byte then lies in the check field, and the next line skips the
        // comparison.
        g[rng() % (g.size() - 2 + (g.size() == 2))] ^= 0x01;
        // A CRC detects every single-bit change, so this holds for certain and not just with high
        // probability.
        if (f.size() > 2) EXPECT_NE(frame_crc16(g), frame_crc16(f));
        g = f;
        g[g.size() - 1] ^= 0xFF;
        EXPECT_EQ(frame_crc16(g), frame_crc16(f));
    }
}

TEST(LinkHeader, EncodeDecode) {
    // Each multi-byte value has distinct bytes, so a swapped order would show: 0xDEADBEEF must
    // appear as EF BE AD DE.
    LinkHeader h = header_new(0x21, 0xDEADBEEF, 0x0102);
    h.seq = 0x01020304;
    h.payload_len = 60000;  // only the frame reader applies the payload limit
    h.flags = 0x80;
    h.reserved[0] = 9;
    std::array<std::uint8_t, 20> buf{};
    // The filler makes a write past the 18 header bytes visible at buf[18].
    buf.fill(0xCC);
    ASSERT_EQ(header_encode(h, buf).value(), 18u);
    const std::array<std::uint8_t, 18> expect = {0x4B, 0x10, 0x21, 0x80, 0xEF, 0xBE, 0xAD, 0xDE, 0x04,
                                                 0x03, 0x02, 0x01, 0x09, 0x00, 0x02, 0x01, 0x60, 0xEA};
    EXPECT_EQ(std::memcmp(buf.data(), expect.data(), 18), 0);
    EXPECT_EQ(buf[18], 0xCC);
    // The buffer is two bytes longer than the header, which decoding has to accept.
    EXPECT_EQ(header_decode(buf).value(), h);

    std::array<std::uint8_t, 17> small{};
    small.fill(0x77);
    EXPECT_EQ(header_encode(h, small).error(), FrameError::BufferTooSmall);
    // A failed encode must leave the buffer as it was, with no partial header.
    for (auto b : small) EXPECT_EQ(b, 0x77);
}

TEST(LinkHeader, DecodeChecksInOrder) {
    struct Case {
        std::size_t len;
        std::uint8_t magic, version;
        std::optional<FrameError> err;
    };
    // Length is checked first, then magic, then version: 18 zero bytes have a wrong magic and a
    // wrong version, and the magic is reported. Only the upper half of the version byte must
    // match, so 0x1F passes while 0x0F and 0x20 fail.
    const Case cases[] = {
        {17, 0x4B, 0x10, FrameError::InsufficientData}, {18, 0x00, 0x00, FrameError::InvalidMagic},
        {18, 0x4B, 0x0F, FrameError::UnsupportedVersion}, {18, 0x4B, 0x20, FrameError::UnsupportedVersion},
        {18, 0x4B, 0x00, FrameError::UnsupportedVersion}, {18, 0x4B, 0x10, std::nullopt},
        {18, 0x4B, 0x1F, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> b(c.len, 0);
        b[0] = c.magic;
        b[1] = c.version;
        auto r = header_decode(b);
        if (c.err) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.err);
        } else {
            EXPECT_TRUE(r.has_value());
        }
    }
    // Writing never checks: a bad magic or version is written as held.
    LinkHeader h;
    h.magic = 0;
    h.version = 0x20;
    std::array<std::uint8_t, 18> out{};
    ASSERT_TRUE(header_encode(h, out));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0x20);
}

TEST(FrameError, Texts) {
    const std::pair<FrameError, std::string_view> t[] = {
        {FrameError::BufferTooSmall, "Buffer too small"},
        {FrameError::InsufficientData, "Insufficient data"},
        {FrameError::InvalidMagic, "Invalid magic number"},
        {FrameError::UnsupportedVersion, "Unsupported protocol version"},
        {FrameError::ChecksumError, "Checksum error"},
        {FrameError::PayloadTooLarge, "Payload too large"},
        {FrameError::SerializeError, "Serialization error"},
        {FrameError::DeserializeError, "Deserialization error"},
    };
    for (auto [e, s] : t) EXPECT_EQ(to_string(e), s);
}
