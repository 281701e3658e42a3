// Payload decode step of a record by its resource's payload encoding (0 compact, 1 JSON, other
// values including 2 le_bytes refused). The error is the text of the SDK's deserialization error
// (callers show it after "Deserialization error: ").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/core/meta.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/json/reader.hpp"

namespace kova::json {

inline constexpr std::uint8_t kEncodingPostcard = 0;
inline constexpr std::uint8_t kEncodingJson = 1;
inline constexpr std::uint8_t kEncodingLeBytes = 2;

// The text by which decoding errors name a value type: the qualified name of a message record,
// the short name of a scalar, the container's qualified name for the text and vector types.
template <class T>
std::string payload_type_text() {
    if constexpr (core::meta::is_record_v<T>) return std::string(core::meta::RecordMeta<T>::qualified);
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, std::string>) return "alloc::string::String";
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return "alloc::vec::Vec<u8>";
    else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) return "alloc::vec::Vec<u16>";
    else if constexpr (std::is_same_v<T, std::vector<std::int16_t>>) return "alloc::vec::Vec<i16>";
    else if constexpr (std::is_same_v<T, std::vector<float>>) return "alloc::vec::Vec<f32>";
    else if constexpr (std::is_same_v<T, std::vector<double>>) return "alloc::vec::Vec<f64>";
    else return "value";
}

// One payload into one value of T: a record, a scalar, the text type or a vector. Only the byte
// vector accepts le_bytes (the payload bytes are its value).
template <class T>
std::expected<T, std::string> decode_payload(std::span<const std::uint8_t> payload, std::uint8_t encoding) {
    if (encoding == kEncodingPostcard) {
        auto v = core::decode_postcard<T>(payload);
        if (!v) return std::unexpected("Failed to deserialize " + payload_type_text<T>() + ": " + std::string(core::to_string(v.error())));
        return std::move(*v);
    }
    if (encoding == kEncodingJson) {
        std::expected<T, std::string> out{std::in_place};
        Error err;
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!from_json_into(text, *out, &err))
            return std::unexpected("Failed to deserialize " + payload_type_text<T>() + " from JSON: " + err.to_string());
        return out;
    }
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        if (encoding == kEncodingLeBytes) return std::vector<std::uint8_t>(payload.begin(), payload.end());
    }
    const std::string name = payload_type_text<T>();
    return std::unexpected("Failed to deserialize " + name + " from LE bytes: " + name +
                           " does not support le_bytes deserialization");
}

inline std::expected<core::schemas::EmfPoseArray, std::string> decode_payload_emf_pose_array(
    std::span<const std::uint8_t> payload, std::uint8_t encoding) {
    return decode_payload<core::schemas::EmfPoseArray>(payload, encoding);
}

}  // namespace kova::json
