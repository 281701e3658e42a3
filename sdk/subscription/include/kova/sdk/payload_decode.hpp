// Typed decoding of one encoded sample by its payload encoding, failing as the SDK's
// deserialization error. decode_payload_<type> are its instances for the named types.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kova/core/schemas.hpp"
#include "kova/json/payload.hpp"
#include "kova/sdk/error.hpp"

namespace kova::sdk {

// Turns one encoded sample into a typed value or an SDK error. The bytes and their encoding tag go
// unexamined to the JSON layer's decoder, and only its outcome is reshaped here: a failure is
// wrapped as a deserialization error, a success is moved out. Subscription<T> calls the template
// directly with its stored encoding, while the named functions forward to it with the type fixed.
template <class T>
SdkResult<T> decode_payload(std::span<const std::uint8_t> payload, std::uint8_t encoding) {
    auto v = json::decode_payload<T>(payload, encoding);
    // Returning here also guards the dereference below, which is undefined when the result holds
    // an error.
    if (!v) return std::unexpected(SdkError::deserialization(std::move(v.error())));
    // Moving hands over a string's or vector's buffer instead of copying it.
    return std::move(*v);
}

namespace schemas = core::schemas;
using Payload = std::span<const std::uint8_t>;

// T appears only in the return type, so it can't be deduced and each wrapper must spell it out.
inline SdkResult<std::uint8_t> decode_payload_u8(Payload p, std::uint8_t e) { return decode_payload<std::uint8_t>(p, e); }
inline SdkResult<std::uint64_t> decode_payload_u64(Payload p, std::uint8_t e) { return decode_payload<std::uint64_t>(p, e); }
inline SdkResult<std::int32_t> decode_payload_i32(Payload p, std::uint8_t e) { return decode_payload<std::int32_t>(p, e); }
inline SdkResult<float> decode_payload_f32(Payload p, std::uint8_t e) { return decode_payload<float>(p, e); }
inline SdkResult<double> decode_payload_f64(Payload p, std::uint8_t e) { return decode_payload<double>(p, e); }
inline SdkResult<std::string> decode_payload_string(Payload p, std::uint8_t e) { return decode_payload<std::string>(p, e); }
// The span only borrows the bytes, so they must stay alive during the call; the returned vector
// owns its elements.
inline SdkResult<std::vector<std::uint16_t>> decode_payload_vec_u16(Payload p, std::uint8_t e) {
    return decode_payload<std::vector<std::uint16_t>>(p, e);
}
inline SdkResult<std::vector<std::int16_t>> decode_payload_vec_i16(Payload p, std::uint8_t e) {
    return decode_payload<std::vector<std::int16_t>>(p, e);
}
inline SdkResult<schemas::EmfPoseArray> decode_payload_emf_pose_array(Payload p, std::uint8_t e) {
    return decode_payload<schemas::EmfPoseArray>(p, e);
}
inline SdkResult<schemas::JointStateFrame> decode_payload_joint_state_frame(Payload p, std::uint8_t e) {
    return decode_payload<schemas::JointStateFrame>(p, e);
}
inline SdkResult<schemas::TactileFrame> decode_payload_tactile_frame(Payload p, std::uint8_t e) {
    return decode_payload<schemas::TactileFrame>(p, e);
}
inline SdkResult<schemas::MitParams> decode_payload_mit_params(Payload p, std::uint8_t e) {
    return decode_payload<schemas::MitParams>(p, e);
}
inline SdkResult<schemas::EffortLimitVec> decode_payload_effort_limit_vec(Payload p, std::uint8_t e) {
    return decode_payload<schemas::EffortLimitVec>(p, e);
}

}  // namespace kova::sdk
