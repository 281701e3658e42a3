// Encoding and decoding of the glove handlers' samples.
#pragma once

#include <expected>
#include <span>

#include "kova/core/postcard.hpp"
#include "kova/sdk/virtual_handler.hpp"

namespace kova::sdk::glove::detail {

// A null sample is reported as UnexpectedEnd, so callers handle it along with other decode errors
// and it is not dereferenced.
template <class T>
std::expected<T, core::PostcardError> decode(const EncodedSample& s) {
    if (!s) return std::unexpected(core::PostcardError::UnexpectedEnd);
    return core::decode_postcard<T>(std::span<const std::uint8_t>(*s));
}

// Each call allocates a new buffer; nothing is shared with v afterwards.
template <class T>
EncodedSample encode(const T& v) {
    return make_sample(core::postcard_to_vec(v));
}

}  // namespace kova::sdk::glove::detail
