/*
 * Pins the wire format with hand-written bytes: the reply prefix, the mapping of raw statuses to
 * enum values and texts, and the stream headers of both directions. Fixed two-byte fields travel
 * low byte first, while the device's stream prefix is made of varints. The tests share no state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kova/core/status.hpp"

using namespace kova::core;

TEST(ReplyPrefix, ReadsStatusAndVersion) {
    const std::vector<std::uint8_t> p = {0x05, 0x00, 0x10};
    auto r = response_status(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 5);
    EXPECT_EQ(r->response_status(), ResponseStatus::Timeout);
    EXPECT_EQ(to_string(r->response_status()), "Timeout");
    EXPECT_EQ(r->version, 0x10);
    // Three bytes are the minimum, so lengths 0, 1 and 2 must fail through both entry points.
    for (std::size_t n = 0; n < 3; ++n) {
        std::vector<std::uint8_t> s(n, 0);
        EXPECT_EQ(response_status(s).error(), FrameError::DeserializeError);
        EXPECT_FALSE(parse_response_status(s));
    }
}

TEST(ReplyPrefix, WireStatusMapping) {
    struct Case {
        std::uint8_t lo, hi;
        std::uint16_t raw;
        ResponseStatus status;
    };
    // Bytes 00 0C read as 0x0C00 = 3072; swapped they would pass for DeviceBusy, and cut to the
    // low byte for status 0. 20 is the last known status, so 21 already falls back to
    // InternalError.
    const Case cases[] = {
        {0x0C, 0x00, 12, ResponseStatus::DeviceBusy},     {0x00, 0x0C, 3072, ResponseStatus::InternalError},
        {20, 0, 20, ResponseStatus::TooManyStreams},      {21, 0, 21, ResponseStatus::InternalError},
        {0x00, 0x01, 0x0100, ResponseStatus::InternalError}, {0xFF, 0xFF, 0xFFFF, ResponseStatus::InternalError},
        {0x30, 0x00, 0x30, ResponseStatus::InternalError},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> p = {c.lo, c.hi, 1};
        auto r = response_status(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.raw) << "raw value stays available";
        EXPECT_EQ(r->response_status(), c.status);
    }
}

TEST(ResponseStatus, Texts) {
    const char* texts[] = {"Success", "Internal error", "Invalid argument", "Resource not found", "Access denied",
                           "Timeout", "Unsupported version", "Session expired", "Buffer overflow",
                           "Stream not found", "Rate limit exceeded", "Session limit exceeded", "Device busy",
                           "Serialization failed", "Deserialization failed", "Checksum error",
                           "Invalid magic number", "Session not found", "Invalid session",
                           "Session already exists", "Too many streams"};
    // The index is the wire value, so the order of texts matters.
    for (std::uint16_t i = 0; i < 21; ++i) EXPECT_EQ(to_string(status_from_wire(i)), texts[i]);
    EXPECT_EQ(status_name(ResponseStatus::TooManyStreams), "TooManyStreams");
}

TEST(StreamData, HostHeader) {
    auto h = stream_data_header_encode(0x1234, 1);
    // 0x1234 goes out as 34 12, then the 1 lands in byte 2.
    const std::array<std::uint8_t, 10> expect = {0x34, 0x12, 0x01, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(h, expect);
}

TEST(StreamData, DevicePrefix) {
    // 05 is the id; 80 01 gives 0 + (1 << 7) = 128, so data starts at 1 + 2 = 3.
    const std::vector<std::uint8_t> p = {0x05, 0x80, 0x01, 0xAB};
    auto r = device_stream_prefix_decode(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stream_id, 5);
    EXPECT_EQ(r->timestamp_us, 128u);
    EXPECT_EQ(r->data_offset, 3u);
    // A longer-than-needed but valid varint must not shift the data.
    const std::vector<std::uint8_t> q = {0x85, 0x00, 0x80, 0x81, 0x00, 0xAB};
    // 85 00 is still 5 and 80 81 00 still 128, but they take 2 + 3 bytes: the offset must count
    // bytes consumed, not the shortest encoding.
    auto s = device_stream_prefix_decode(q);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stream_id, 5);
    EXPECT_EQ(s->timestamp_us, 128u);
    EXPECT_EQ(s->data_offset, 5u);
    EXPECT_EQ(q[s->data_offset], 0xAB);
    // Truncated or overlong prefixes are refused.
    EXPECT_FALSE(device_stream_prefix_decode(std::vector<std::uint8_t>{0x05}));
    // FF FF 04 decodes to 127 + (127 << 7) + (4 << 14) = 81919, above the 65535 that two bytes
    // hold.
    EXPECT_FALSE(device_stream_prefix_decode(std::vector<std::uint8_t>{0xFF, 0xFF, 0x04, 0x00}));
}
