// Helpers over message values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kova/core/schemas.hpp"

namespace kova::core {

inline constexpr std::uint8_t kTactileNodeTag[4] = {0x11, 0x00, 0x00, 0x30};
inline constexpr std::size_t kTactilePayloadMin = 212;
inline constexpr std::size_t kTactileReadings = 35;

// The bytes after the four-byte tag, when the node's payload arrived and is complete.
std::optional<std::span<const std::uint8_t>> tactile_node_payload(const schemas::TactileNodeData& node) noexcept;

}  // namespace kova::core
