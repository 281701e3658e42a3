// Payload decode step of a record by its resource's payload encoding (0 compact, 1 JSON, other
// values including 2 le_bytes refused). The error is the text of the SDK's deserialization error
// (callers show it after "Deserialization error: ").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kova/core/meta.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/json/reader.hpp"

namespace kova::json {

inline constexpr std::uint8_t kEncodingPostcard = 0;
inline constexpr std::uint8_t kEncodingJson = 1;

template <class T>
std::expected<T, std::string> decode_payload(std::span<const std::uint8_t> payload, std::uint8_t encoding) {
    static_assert(core::meta::is_record_v<T>, "payload decode step of a record type");
    const std::string_view path = core::meta::RecordMeta<T>::qualified;
    if (encoding == kEncodingPostcard) {
        auto v = core::decode_postcard<T>(payload);
        if (!v) return std::unexpected("Failed to deserialize " + std::string(path) + ": " + std::string(core::to_string(v.error())));
        return std::move(*v);
    }
    if (encoding == kEncodingJson) {
        std::expected<T, std::string> out{std::in_place};
        Error err;
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!from_json_into(text, *out, &err))
            return std::unexpected("Failed to deserialize " + std::string(path) + " from JSON: " + err.to_string());
        return out;
    }
    return std::unexpected("Failed to deserialize " + std::string(path) + " from LE bytes: " + std::string(path) +
                           " does not support le_bytes deserialization");
}

inline std::expected<core::schemas::EmfPoseArray, std::string> decode_payload_emf_pose_array(
    std::span<const std::uint8_t> payload, std::uint8_t encoding) {
    return decode_payload<core::schemas::EmfPoseArray>(payload, encoding);
}

}  // namespace kova::json
