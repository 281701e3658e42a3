/*
 * Turns typed values into bytes tagged with a schema id and back, for execute parameters and
 * feedback records alike. Each getter looks the key up under the one schema it expects, then
 * requires the payload to be well formed to its last byte; a missing key, another type and
 * malformed bytes all come back as nullopt. The record builders take the feedback by value, set a
 * field and hand it back, so a record is built by moving it from call to call.
 */
#include "kova/sdk/execute/feedback.hpp"

#include <bit>
#include <cstring>

namespace kova::sdk {
namespace {

constexpr std::uint16_t kSchemaU8 = 1, kSchemaU32 = 3, kSchemaF32 = 9, kSchemaBool = 11, kSchemaString = 12;

// Unsigned LEB128 of at most `max_bytes` bytes that must end exactly at `end`.
std::optional<std::uint64_t> read_varint(const std::uint8_t*& p, const std::uint8_t* end, int max_bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes && p < end; ++i) {
        const std::uint8_t b = *p++;
        // Each byte carries seven bits, lowest group first: 0xAC 0x02 reads as 0x2C + (2 << 7) =
        // 300.
        v |= std::uint64_t(b & 0x7F) << (7 * i);
        // p now stands just past the number, which lets callers tell leftover bytes from a clean
        // end.
        if (!(b & 0x80)) return v;
    }
    // Empty input, or a continuation bit still set when the bytes or max_bytes run out.
    return std::nullopt;
}

// The pointer leads into the map and is good only while that entry stays. Widths are not
// converted: a value stored as u16 is absent to feedback_get_u32.
const TypedValue* field(const TypedValueMap& m, std::string_view key, std::uint16_t schema) {
    auto it = m.find(key);
    if (it == m.end() || it->second.schema_id != schema) return nullptr;
    return &it->second;
}

ExecuteFeedback with(ExecuteFeedback f, std::string_view key, TypedValue v) {
    // A key set twice keeps the later value.
    f.fields.insert_or_assign(std::string(key), std::move(v));
    return f;
}

}  // namespace

TypedValue typed_u8(std::uint8_t v) { return TypedValue{{v}, kSchemaU8}; }
TypedValue typed_u32(std::uint32_t v) { return TypedValue{client::postcard_encode_u32(v), kSchemaU32}; }
TypedValue typed_f32(float v) {
    // Lowest byte first whatever the host's byte order: 1.0f is 0x3F800000 and becomes 00 00 80
    // 3F.
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return TypedValue{{std::uint8_t(bits), std::uint8_t(bits >> 8), std::uint8_t(bits >> 16), std::uint8_t(bits >> 24)},
                      kSchemaF32};
}
TypedValue typed_bool(bool v) { return TypedValue{{std::uint8_t(v ? 1 : 0)}, kSchemaBool}; }
TypedValue typed_str(std::string_view v) { return TypedValue{client::postcard_encode_str(v), kSchemaString}; }

std::optional<std::uint32_t> feedback_get_u32(const TypedValueMap& m, std::string_view key) {
    const auto* v = field(m, key, kSchemaU32);
    if (!v) return std::nullopt;
    const std::uint8_t* p = v->data.data();
    const std::uint8_t* end = p + v->data.size();
    auto n = read_varint(p, end, 5);
    // Five groups hold 35 bits, so a varint of legal length can still exceed 32 bits and must be
    // refused before the cast.
    if (!n || p != end || *n > 0xFFFFFFFFull) return std::nullopt;
    return std::uint32_t(*n);
}

std::optional<std::uint16_t> feedback_get_u16(const TypedValueMap& m, std::string_view key) {
    const auto* v = field(m, key, 2);
    if (!v) return std::nullopt;
    const std::uint8_t* p = v->data.data();
    const std::uint8_t* end = p + v->data.size();
    // Three bytes are enough for 16 bits: 65535 is FF FF 03.
    auto n = read_varint(p, end, 3);
    if (!n || p != end || *n > 0xFFFFull) return std::nullopt;
    return std::uint16_t(*n);
}

TypedValue typed_u16(std::uint16_t v) {
    // A varint's bytes depend on the value and not on its width, so the u32 encoding serves and
    // only the schema id changes.
    auto t = typed_u32(v);
    t.schema_id = 2;
    return t;
}

std::optional<float> feedback_get_f32(const TypedValueMap& m, std::string_view key) {
    const auto* v = field(m, key, kSchemaF32);
    if (!v || v->data.size() != 4) return std::nullopt;
    std::uint32_t bits = 0;
    // Starts from the highest byte, undoing the order typed_f32 wrote.
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | v->data[std::size_t(i)];
    return std::bit_cast<float>(bits);
}

std::optional<bool> feedback_get_bool(const TypedValueMap& m, std::string_view key) {
    const auto* v = field(m, key, kSchemaBool);
    if (!v || v->data.size() != 1 || v->data[0] > 1) return std::nullopt;
    return v->data[0] == 1;
}

std::optional<std::string> feedback_get_string(const TypedValueMap& m, std::string_view key) {
    const auto* v = field(m, key, kSchemaString);
    if (!v) return std::nullopt;
    const std::uint8_t* p = v->data.data();
    const std::uint8_t* end = p + v->data.size();
    auto n = read_varint(p, end, 10);
    // After the prefix, p is at the text, and the stated length must equal what remains. This also
    // keeps the copy below inside the payload. A length of 0 with nothing after it gives an empty
    // string, not nullopt.
    if (!n || *n != std::uint64_t(end - p)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), std::size_t(*n));
}

ExecuteFeedback execute_feedback_new(std::string_view operation) { return ExecuteFeedback{std::string(operation), {}}; }
ExecuteFeedback execute_feedback_with_str(ExecuteFeedback f, std::string_view key, std::string_view v) {
    return with(std::move(f), key, typed_str(v));
}
ExecuteFeedback execute_feedback_with_u32(ExecuteFeedback f, std::string_view key, std::uint32_t v) {
    return with(std::move(f), key, typed_u32(v));
}
ExecuteFeedback execute_feedback_with_int(ExecuteFeedback f, std::string_view key, std::uint8_t v) {
    return with(std::move(f), key, typed_u8(v));
}
ExecuteFeedback execute_feedback_with_f32(ExecuteFeedback f, std::string_view key, float v) {
    return with(std::move(f), key, typed_f32(v));
}
ExecuteFeedback execute_feedback_with_bool(ExecuteFeedback f, std::string_view key, bool v) {
    return with(std::move(f), key, typed_bool(v));
}
ExecuteFeedback execute_feedback_with_range(ExecuteFeedback f, std::string_view key, float v,
                                            std::optional<std::pair<float, float>> range) {
    f = execute_feedback_with_f32(std::move(f), key, v);
    if (!range) return f;
    const auto [lo, hi] = *range;
    // Distance outside the range, never negative: with 0 to 10, a value of 12 gives 2, -3 gives 3
    // and 7 gives 0. Without a range only the value itself is written, with no _min, _max or
    // _error field.
    const float error = v < lo ? lo - v : v > hi ? v - hi : 0.0f;
    const std::string k(key);
    f = execute_feedback_with_f32(std::move(f), k + "_min", lo);
    f = execute_feedback_with_f32(std::move(f), k + "_max", hi);
    return execute_feedback_with_f32(std::move(f), k + "_error", error);
}

}  // namespace kova::sdk
