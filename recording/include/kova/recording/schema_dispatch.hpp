// Frame sources of recorded channels: typed subscriptions whose samples become compact JSON
// frames, one forwarder per recordable message type.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kova/recording/quality.hpp"
#include "kova/recording/types.hpp"

namespace kova::sdk {
struct Device;
}

namespace kova::recording {

inline constexpr std::string_view kSchemaDispatchLog = "kova_recording::schema_dispatch";

// Catalogue identifiers that have a message type but are never recorded (firmware upgrade and
// the example device's output).
inline constexpr std::array<std::uint16_t, 4> kNotRecordable = {0x0107, 0x0108, 0x0109, 0x9001};

// Whether an identifier names a recordable type (97 of the catalogue's identifiers).
bool is_recordable(std::uint16_t schema_id) noexcept;

// Opens the device's typed subscription of `path` and wraps it in the type's forwarder. `lost`
// counts the samples the subscription loses to a lag.
Result<FrameSource> create_device_recording_subscription(const sdk::Device& device, std::uint16_t schema_id,
                                                         std::string_view path, const LossCounter& lost = {});

// The same for the stream merged over every device that offers `path` as a global resource.
Result<FrameSource> create_global_recording_subscription(std::uint16_t schema_id, std::string_view path,
                                                         const LossCounter& lost = {});

}  // namespace kova::recording
