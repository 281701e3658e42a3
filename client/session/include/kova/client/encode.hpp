// Typed values to the bytes of a resource's payload encoding (0 postcard, 1 JSON, else refused).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/client/errors.hpp"
#include "kova/client/log.hpp"
#include "kova/core/meta.hpp"
#include "kova/core/postcard.hpp"
#include "kova/json/payload.hpp"
#include "kova/json/writer.hpp"

namespace kova::client {

// Turns a value into payload bytes, with the encoding number picking the path at run time and the
// value's type deciding at compile time whether the raw path exists. Every refusal reaches the
// caller as the same SerializeError; the JSON and raw paths also write the cause to the debug log
// under kStreamLog. Separately, a type is mapped to a numeric schema identifier, and TypedValue
// carries such an identifier together with encoded bytes.
inline constexpr std::size_t kPostcardScratch = 4096;
inline constexpr std::string_view kStreamLog = "kova_client::stream";

// A class template rather than a function, so that a type can be given its own text by partial
// specialisation too. The text goes into the refusal messages below.
template <class T>
struct payload_type_name {
    static std::string get() { return json::payload_type_text<T>(); }
};

template <class T>
std::expected<std::vector<std::uint8_t>, ClientError> encode_payload(const T& value, std::uint8_t encoding) {
    const auto fail = ClientError::of(ClientError::Kind::SerializeError);
    if (encoding == 0) {
        // The postcard writer gets a fixed buffer of kPostcardScratch bytes and no more; when it
        // reports failure, nothing of the buffer is returned.
        std::vector<std::uint8_t> scratch(kPostcardScratch, 0);
        auto n = core::postcard_slice_write(std::span<std::uint8_t>(scratch), value);
        if (!n) return std::unexpected(fail);
        // Only the written part is copied out: with *n = 2 the result holds two bytes, not 4096.
        return std::vector<std::uint8_t>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (encoding == 1) {
        // a device would get null for a non-finite float, a value it did not mean
        if (!json::has_json_form(value)) {
            log(LogLevel::Debug, kStreamLog, "JSON serialize error: {}",
                payload_type_name<T>::get() + " holds a non-finite float, which has no JSON form");
            return std::unexpected(fail);
        }
        std::string text;
        text.reserve(128);
        json::to_json(value, text);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    // This has to be if constexpr: for any other T, returning value as a byte vector would not
    // compile. A byte vector sent with encoding 0 or 1 has already taken the paths above.
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        if (encoding == 2) return value;  // the bytes are the payload
    }
    // Reached for every encoding besides 0 and 1, except a byte vector with encoding 2. The value
    // itself is not looked at.
    const std::string why = payload_type_name<T>::get() + " does not support le_bytes serialization";
    log(LogLevel::Debug, kStreamLog, "LE bytes serialize error: {}", why);
    return std::unexpected(fail);
}

// The refusal text of a raw little-endian payload for every type but the byte vector.
template <class T>
std::string le_bytes_decode_unsupported() {
    return payload_type_name<T>::get() + " does not support le_bytes deserialization";
}

// Schema identifier of a value type (0 for types that have none).
template <class T>
constexpr std::uint16_t schema_id_of() {
    // Records are tested first and bring their own identifier. The other tests match the exact
    // type, so a vector of std::int32_t yields 0 and not the 0x07 of its element.
    if constexpr (core::meta::is_record_v<T>) return core::meta::RecordMeta<T>::schema_id;
    else if constexpr (std::is_same_v<T, bool>) return 0x0B;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return 0x01;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return 0x02;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return 0x03;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return 0x04;
    else if constexpr (std::is_same_v<T, std::int8_t>) return 0x05;
    else if constexpr (std::is_same_v<T, std::int16_t>) return 0x06;
    else if constexpr (std::is_same_v<T, std::int32_t>) return 0x07;
    else if constexpr (std::is_same_v<T, std::int64_t>) return 0x08;
    else if constexpr (std::is_same_v<T, float>) return 0x09;
    else if constexpr (std::is_same_v<T, double>) return 0x0A;
    else if constexpr (std::is_same_v<T, std::string>) return 0x0C;
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return 0x11;
    else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) return 0x12;
    else if constexpr (std::is_same_v<T, std::vector<std::int16_t>>) return 0x13;
    else if constexpr (std::is_same_v<T, std::vector<float>>) return 0x14;
    else if constexpr (std::is_same_v<T, std::vector<double>>) return 0x15;
    else return 0;
}

std::vector<std::uint8_t> postcard_encode_str(std::string_view s);
std::vector<std::uint8_t> postcard_encode_u32(std::uint32_t v);

// The default schema_id of 0 is the same number schema_id_of gives for a type without an
// identifier.
struct TypedValue {
    std::vector<std::uint8_t> data;
    std::uint16_t schema_id = 0;
};
TypedValue postcard_string_payload(std::string s);

}  // namespace kova::client
