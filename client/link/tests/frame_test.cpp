// Frame codec and DISCOVER helpers of the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <vector>

#include "kova/client/link_frame.hpp"
#include "kova/core/varint.hpp"

namespace kova::client {
namespace {

using core::FrameError;
using FrameBytes = std::vector<std::uint8_t>;

// The 1500-byte buffer holds the largest frame used with it: 1480 payload bytes plus 20 of
// framing. EXPECT is used because ASSERT cannot return from a function with a result; on failure
// the result is empty.
FrameBytes encode(const LinkFrame& f) {
    FrameBytes out(1500);
    auto n = frame_encode(f, out);
    EXPECT_TRUE(n);
    out.resize(n.value_or(0));
    return out;
}

TEST(LinkFrame, DiscoverRequestBytes) {
    auto enc = encode_discover_frame(0);
    ASSERT_TRUE(enc);
    // The result pairs a fixed buffer with the used length, so just that many bytes are compared:
    // 18 of header, 2 of payload and 2 of checksum, 22 in all.
    FrameBytes got(enc->first.begin(), enc->first.begin() + static_cast<std::ptrdiff_t>(enc->second));
    EXPECT_EQ(got, (FrameBytes{0x4B, 0x10, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0x7D, 0xAA}));
    auto f = frame_decode(got);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.seq, 1u);
    EXPECT_EQ(f->payload_len, 2u);
}

TEST(LinkFrame, RoundTripAndTrailingBytes) {
    LinkFrame f = frame_new(MessageType::Get, 0xA1B2C3D4, 0x0102);
    f.header.seq = 77;
    // The reserved bytes must survive the trip too, since the whole header is compared below.
    f.header.reserved[0] = 9;
    FrameBytes payload(1480);
    // Values wrap at 256, so index 37 gives 259 - 256 = 3. Neighbouring bytes differ, which would
    // expose a shifted payload.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(frame_set_payload(f, payload));
    FrameBytes wire = encode(f);
    ASSERT_EQ(wire.size(), 1500u);
    wire.push_back(0xEE);  // ignored
    auto d = frame_decode(wire);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header, f.header);
    EXPECT_EQ(FrameBytes(d->payload_bytes().begin(), d->payload_bytes().end()), payload);
    // An empty payload leaves the bare framing, 20 bytes. The same size is too small for the
    // 1500-byte frame below.
    EXPECT_EQ(encode(frame_new(MessageType::Heartbeat, 0, 0)).size(), 20u);
    FrameBytes small(20);
    EXPECT_EQ(frame_encode(f, small).error(), FrameError::BufferTooSmall);
}

TEST(LinkFrame, DecodeErrorsInOrder) {
    LinkFrame f = frame_new(MessageType::Set, 1, 2);
    FrameBytes p = {1, 2, 3, 4};
    ASSERT_TRUE(frame_set_payload(f, p));
    const FrameBytes good = encode(f);
    // One byte short of the 18-byte header. The next case has the header but lacks the last of the
    // frame's 24 bytes.
    EXPECT_EQ(frame_decode(FrameBytes(good.begin(), good.begin() + 17)).error(), FrameError::InsufficientData);
    EXPECT_EQ(frame_decode(FrameBytes(good.begin(), good.end() - 1)).error(), FrameError::InsufficientData);
    // Every single-bit flip is caught.
    for (std::size_t byte = 0; byte < good.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            FrameBytes b = good;
            b[byte] ^= static_cast<std::uint8_t>(1 << bit);
            auto r = frame_decode(b);
            ASSERT_FALSE(r) << byte << ":" << bit;
            // The expected error follows the decoder's order of checks: magic, version, length,
            // then checksum. In byte 1 just the upper four bits select the version, so a flip in
            // the lower four is left to the checksum.
            FrameError want = FrameError::ChecksumError;
            if (byte == 0) want = FrameError::InvalidMagic;
            else if (byte == 1 && bit >= 4) want = FrameError::UnsupportedVersion;
            else if ((byte == 16 || byte == 17) && b[16] + (b[17] << 8) > 4) want = FrameError::InsufficientData;
            EXPECT_EQ(r.error(), want) << byte << ":" << bit;
        }
    }
    // 1481 announced: too large when the input is long enough, else too short.
    FrameBytes big(1501, 0);
    big[0] = 0x4B;
    big[1] = 0x10;
    // 1481 splits into 0xC9 and 0x05. With 20 bytes of framing it needs 1501, exactly the size of
    // this buffer, so the payload limit is what refuses it. No checksum is filled in, as decoding
    // stops earlier.
    big[16] = 1481 & 0xFF;
    big[17] = 1481 >> 8;
    EXPECT_EQ(frame_decode(big).error(), FrameError::PayloadTooLarge);
    EXPECT_EQ(frame_decode(FrameBytes(big.begin(), big.begin() + 100)).error(), FrameError::InsufficientData);
}

TEST(LinkFrame, PayloadSetAndAppendLimits) {
    LinkFrame f = frame_new(MessageType::Pub, 0, 0);
    // A frame in memory may hold 1500 payload bytes, 20 more than the 1480 that fit a 1500-byte
    // wire buffer.
    EXPECT_TRUE(frame_set_payload(f, FrameBytes(1500, 1)));
    EXPECT_EQ(f.header.payload_len, 1500);
    EXPECT_FALSE(frame_payload_append(f, FrameBytes(1, 1)));
    EXPECT_EQ(frame_set_payload(f, FrameBytes(1501, 1)).error(), FrameError::PayloadTooLarge);
    // A refused set leaves the payload empty; it does not keep the earlier 1500 bytes.
    EXPECT_EQ(f.payload_len, 0u);
    FrameBytes out(1500);
    ASSERT_TRUE(frame_set_payload(f, FrameBytes(1481, 1)));
    // Setting 1481 bytes succeeds, but encoding them needs 1501, so the limit shows up here.
    EXPECT_EQ(frame_encode(f, out).error(), FrameError::BufferTooSmall);
}

FrameBytes discover_reply(std::uint8_t type, std::uint16_t status, std::uint16_t port, std::array<std::uint8_t, 4> ip,
                     std::string sn) {
    // The type is a raw byte so that tests can also build replies of the wrong type.
    LinkFrame f = frame_new(static_cast<MessageType>(type), 0, 0);
    FrameBytes p = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8), 1};
    // As a varint, 0x81 0x02 is 1 + 2 * 128 = 257, which is 0x101.
    p.insert(p.end(), {0x81, 0x02, 1, 2, 3});  // code 0x101, firmware 1.2.3
    // Three bytes are enough for a 16-bit value at seven bits each: 50001 becomes D1 86 03.
    std::uint8_t v[3];
    p.insert(p.end(), v, core::varint::write(v, port));
    // Pads a short serial number with NULs and cuts a long one, because the address must start
    // right after 16 bytes.
    sn.resize(16, '\0');
    p.insert(p.end(), sn.begin(), sn.end());
    p.insert(p.end(), ip.begin(), ip.end());
    (void)frame_set_payload(f, p);
    return encode(f);
}

TEST(LinkFrame, DiscoverReplies) {
    auto r = parse_discover_response(discover_reply(0x01, 0, 50001, {192, 168, 1, 20}, "KV12"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, "KV12");
    EXPECT_EQ(r->second, "192.168.1.20:50001");
    auto no_port = parse_discover_response(discover_reply(0x01, 0, 0, {10, 0, 0, 1}, "KV12"));
    ASSERT_TRUE(no_port);
    // Port 0 still gives a valid reply with a serial number, but no address to connect to.
    EXPECT_FALSE(no_port->second);
    // A non-zero status is refused, and so is a reply of another message type on the next line.
    EXPECT_FALSE(parse_discover_response(discover_reply(0x01, 3, 1, {}, "X")));
    EXPECT_FALSE(parse_discover_response(discover_reply(0x03, 0, 1, {}, "X")));
    std::string bad = "A\xFF";
    EXPECT_EQ(parse_discover_response(discover_reply(0x01, 0, 0, {}, bad))->first, "A\xEF\xBF\xBD");
    EXPECT_EQ(decode_discover_payload(FrameBytes{0, 0}).error(), FrameError::BufferTooSmall);
    EXPECT_EQ(decode_discover_payload(FrameBytes{0, 0, 1}).error(), FrameError::DeserializeError);
    // FF FF 04 encodes 127 + 127 * 128 + 4 * 16384 = 81919, above the 16-bit maximum of 65535.
    EXPECT_EQ(decode_discover_payload(FrameBytes{0, 0, 1, 0xFF, 0xFF, 0x04}).error(), FrameError::DeserializeError);
}

// Serial numbers as text: each maximal invalid subpart is one U+FFFD; trailing NULs go.
TEST(LinkFrame, SerialTextReplacesMaximalInvalidSubparts) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case { std::string bytes; std::string text; };
    // Some literals are split because a hex escape swallows following hex digits: without the
    // break, the C after \x82 would join the escape.
    const Case cases[] = {
        {"KOVA0000SIM00001", "KOVA0000SIM00001"},
        {"KV12", "KV12"},                                  // NUL padded
        {"A\xE2\x82" "C", "A" + R + "C"},                  // truncated 3-byte sequence: one
        {"A\xF0\x9F\x98" "B", "A" + R + "B"},              // truncated 4-byte sequence: one
        {"A\xFF\xFE" "B", "A" + R + R + "B"},              // two bytes never valid: two
        {"\xC0\x80", R + R},                               // overlong NUL
        {"\xED\xA0\x80" "x", R + R + R + "x"},             // surrogate: no valid prefix
        {"\xE2\x82\xAC" "5", "\xE2\x82\xAC" "5"},          // a valid euro sign stays
        {"ABCDEFGHIJKLMNO\xE2", "ABCDEFGHIJKLMNO" + R},     // cut by the field's end
    };
    for (const auto& c : cases) {
        // Zero-filled, so shorter entries arrive NUL padded. The copy has no bound of its own: a
        // table entry must not exceed 16 bytes.
        std::array<std::uint8_t, 16> b{};
        std::copy(c.bytes.begin(), c.bytes.end(), b.begin());
        EXPECT_EQ(serial_text(b), c.text) << c.bytes;
    }
}

// What a DISCOVER reply holds of a serial number: its first 16 bytes, read as the field is read.
TEST(LinkFrame, DiscoverSerialFormIsTheFieldsText) {
    const std::string R = "\xEF\xBF\xBD";
    // The 20-character serial keeps its first 16. The entry with embedded NULs passes its length,
    // since a plain literal would end at the first NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"KV12", "KV12"},
        {"KOVA0000SIM00001", "KOVA0000SIM00001"},
        {"KOVA0123456789ABCDEF", "KOVA0123456789AB"},
        {"KOVA00000000000\xC3\xA9", "KOVA00000000000" + R},      // a character cut by the field's end
        {"KOVA0000000000\xC3\xA9", "KOVA0000000000\xC3\xA9"},   // one that ends with it
        {"KOVA000000000\xF0\x9F\x98\x80", "KOVA000000000" + R},  // a 4-byte one cut
        {std::string("KV\0\0", 4), "KV"},
        {std::string(64, 'K'), std::string(16, 'K')},
    };
    for (const auto& [sn, form] : cases) {
        EXPECT_EQ(discover_serial_form(sn), form) << sn;
        std::array<std::uint8_t, 16> b{};
        std::copy_n(sn.begin(), std::min<std::size_t>(sn.size(), 16), b.begin());
        // Ties both helpers together: cutting to 16 bytes, padding and reading the field must give
        // the same text, so a full serial number can be matched against a discovered one.
        EXPECT_EQ(discover_serial_form(sn), serial_text(b)) << sn;
    }
}

}  // namespace
}  // namespace kova::client
