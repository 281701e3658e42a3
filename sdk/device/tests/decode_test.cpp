// Typed payload decoding across record, scalar, text and vector types: one table of texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "kova/core/schemas.hpp"
#include "kova/sdk/payload_decode.hpp"

// Allocations of the calling thread, so the hub's idle workers never count.
thread_local std::size_t g_allocations = 0;

// Replaces the global allocator for the whole test program, which is how a test can count what a
// decoder allocates. A request for 0 bytes is raised to 1 because malloc(0) may return null, while
// operator new must return a usable pointer or throw.
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The memory came from malloc, so both forms of delete have to hand it to free; the sized form is
// the one a compiler may call when it knows the object's size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kova::sdk {
namespace {

using Bytes8 = std::vector<std::uint8_t>;
constexpr std::uint8_t kPostcard = 0, kJson = 1, kLe = 2;

// Copies the characters without a terminator, so the end of the payload is the end of the JSON
// text and the columns in the expected messages count from real characters.
Bytes8 text(std::string_view s) { return Bytes8(s.begin(), s.end()); }

// Returns the error text of a decode that should fail. An unexpected success gives "decoded",
// which matches no expected text, so the row fails by name instead of reading an error that is not
// there.
template <class T>
std::string error_of(const Bytes8& payload, std::uint8_t encoding) {
    auto r = decode_payload<T>(payload, encoding);
    if (r) return "decoded";
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Deserialization);
    return r.error().to_string();
}

TEST(DecodePayload, ErrorTexts) {
    using core::schemas::JointStateFrame;
    const std::string jsf = "kova_core::schemas::generated::joint_state_frame::JointStateFrame";
    struct Case {
        const char* what;
        std::string got;
        std::string want;
    };
    // A u64 varint carries 7 bits per byte and needs at most 10 bytes. Eleven bytes with the
    // continuation bit set therefore fail as unterminated, not as a short buffer.
    const Bytes8 varint11(11, 0xff);
    // The u16 row holds a count of 1 and then a three-byte varint: two bytes give 14 bits, so the
    // third may add only 2 more, and 0x04 is too large although it ends the varint. In the
    // missing-field row, column 63 is the closing brace of the object, where the absence becomes
    // known.
    const std::vector<Case> cases{
        {"record, end of buffer", error_of<JointStateFrame>({}, kPostcard),
         "Deserialization error: Failed to deserialize " + jsf + ": Hit the end of buffer, expected more data"},
        {"f32, end of buffer", error_of<float>({1, 2, 3}, kPostcard),
         "Deserialization error: Failed to deserialize f32: Hit the end of buffer, expected more data"},
        {"u64, varint", error_of<std::uint64_t>(varint11, kPostcard),
         "Deserialization error: Failed to deserialize u64: Found a varint that didn't terminate. Is the usize too big for "
         "this platform?"},
        {"u16 vector, varint", error_of<std::vector<std::uint16_t>>({1, 0xff, 0xff, 0x04}, kPostcard),
         "Deserialization error: Failed to deserialize alloc::vec::Vec<u16>: Found a varint that didn't terminate. Is the "
         "usize too big for this platform?"},
        {"bool", error_of<bool>({2}, kPostcard), "Deserialization error: Failed to deserialize bool: Found a bool that wasn't 0 or 1"},
        {"text, UTF-8", error_of<std::string>({1, 0xc3}, kPostcard),
         "Deserialization error: Failed to deserialize alloc::string::String: Tried to parse invalid utf-8"},
        {"json, trailing", error_of<std::int32_t>(text("5 6"), kJson),
         "Deserialization error: Failed to deserialize i32 from JSON: trailing characters at line 1 column 3"},
        {"json, empty", error_of<double>({}, kJson),
         "Deserialization error: Failed to deserialize f64 from JSON: EOF while parsing a value at line 1 column 0"},
        {"json, missing field", error_of<JointStateFrame>(text(R"({"header":{"seq":1,"timestamp_us":2,"frame_id":""},"joints":[]})"), kJson),
         "Deserialization error: Failed to deserialize " + jsf + " from JSON: missing field `num_joints` at line 1 column 63"},
        {"json, u8 out of range", error_of<std::uint8_t>(text("300"), kJson),
         "Deserialization error: Failed to deserialize u8 from JSON: invalid value: integer `300`, expected u8 at line 1 column 3"},
        {"le_bytes, record", error_of<JointStateFrame>({1, 2, 3}, kLe),
         "Deserialization error: Failed to deserialize " + jsf + " from LE bytes: " + jsf + " does not support le_bytes deserialization"},
        {"le_bytes, i32", error_of<std::int32_t>({}, kLe),
         "Deserialization error: Failed to deserialize i32 from LE bytes: i32 does not support le_bytes deserialization"},
        {"le_bytes, u16 vector", error_of<std::vector<std::uint16_t>>({1, 0}, kLe),
         "Deserialization error: Failed to deserialize alloc::vec::Vec<u16> from LE bytes: alloc::vec::Vec<u16> does not "
         "support le_bytes deserialization"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(DecodePayload, Values) {
    // Signed integers are zigzag coded: 0 is 0, 1 is -1, 2 is 1, so small negative numbers stay
    // one byte long.
    EXPECT_EQ(decode_payload_i32(Bytes8{0x01}, kPostcard), -1);
    EXPECT_EQ(decode_payload_i32(Bytes8{0x02}, kPostcard), 1);
    EXPECT_EQ(decode_payload_u8(Bytes8{7, 99}, kPostcard), 7);  // bytes after the value are ignored
    EXPECT_EQ(decode_payload_string(Bytes8{2, 'h', 'i'}, kPostcard), std::string("hi"));
    EXPECT_EQ(decode_payload_string(text(" \"hi\"\n"), kJson), std::string("hi"));
    // The leading 2 is the element count; the elements 0x01 and 0x02 are zigzag coded like the
    // single integers above.
    EXPECT_EQ(decode_payload_vec_i16(Bytes8{2, 0x01, 0x02}, kPostcard), (std::vector<std::int16_t>{-1, 1}));
    EXPECT_EQ(decode_payload_vec_u16(text("[1, 2]"), kJson), (std::vector<std::uint16_t>{1, 2}));
    // Our JSON writes NaN as null, but a float field does not read null back (as serde peers).
    auto nan = decode_payload_f32(text("null"), kJson);
    // Stops here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(nan);
    EXPECT_NE(nan.error().to_string().find("invalid type: null, expected f32"), std::string::npos) << nan.error().to_string();
    EXPECT_EQ(decode_payload<std::vector<std::uint8_t>>(Bytes8{9, 8, 7}, kLe), (Bytes8{9, 8, 7}));  // the byte vector alone
    // 1 and 2 are the sequence number and timestamp, the three zeros fill the rest of the record,
    // and 0xaa lies behind it and is ignored.
    auto frame = decode_payload_joint_state_frame(Bytes8{1, 2, 0, 0, 0, 0xaa}, kPostcard);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.seq, 1u);
    EXPECT_EQ(frame->header.timestamp_us, 2u);
}

TEST(DecodePayload, ForgedCountAllocatesNothing) {
    // A count of one million (0xC0 0x84 0x3D) followed by seven bytes: nothing is reserved for it.
    const Bytes8 payload{0xc0, 0x84, 0x3d, 1, 2, 3, 4, 5, 6, 7};
    // The payload is built before this reading and the error texts after the second one, since
    // both allocate; only the two decodes are measured. Seven bytes would hold one f32, so a total
    // of zero also shows that no first element was stored before the count was refused.
    const auto before = g_allocations;
    auto floats = core::decode_postcard<std::vector<float>>(payload);
    auto bytes = core::decode_postcard<std::vector<std::uint8_t>>(payload);
    const auto allocations = g_allocations - before;
    ASSERT_FALSE(floats);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(error_of<std::vector<float>>(payload, kPostcard),
              "Deserialization error: Failed to deserialize alloc::vec::Vec<f32>: Hit the end of buffer, expected more data");
}

}  // namespace
}  // namespace kova::sdk
