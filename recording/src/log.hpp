// Log targets of the engine, over the link's log hook.
#pragma once

#include "kova/client/log.hpp"

namespace kova::recording::log_target {
inline constexpr std::string_view kRecorder = "kova_recording::recorder";
inline constexpr std::string_view kEncoder = "kova_recording::encoder";
inline constexpr std::string_view kSync = "kova_recording::sync";
inline constexpr std::string_view kAlert = "kova_recording::alert";
inline constexpr std::string_view kSchemaRegistry = "kova_recording::schema_registry";
inline constexpr std::string_view kHandle = "kova_recording::handle";
}  // namespace kova::recording::log_target

namespace kova::recording {
using client::LogLevel;
using client::log;
}  // namespace kova::recording
