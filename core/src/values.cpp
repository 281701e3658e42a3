/*
 * Extracts the payload behind a tactile node's four-byte tag; the result is a view into node.data
 * and must not outlive it.
 */
#include "kova/core/values.hpp"

#include <cstring>

namespace kova::core {

std::optional<std::span<const std::uint8_t>> tactile_node_payload(const schemas::TactileNodeData& node) noexcept {
    if (!node.received) return std::nullopt;
    if (node.data.size() < 4) return std::nullopt;
    if (std::memcmp(node.data.data(), kTactileNodeTag, 4) != 0) return std::nullopt;
    // Cannot wrap below zero, since fewer than four bytes were refused above.
    if (node.data.size() - 4 < kTactilePayloadMin) return std::nullopt;
    return std::span<const std::uint8_t>(node.data.data() + 4, node.data.size() - 4);
}

}  // namespace kova::core
