// Minimal log hook of the device link. The SDK's logger installs a sink; without one nothing is written.
#pragma once

#include <atomic>
#include <string_view>

#include "kova/client/text.hpp"

namespace kova::client {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view text);

void set_log_sink(LogSink sink, LogLevel min_level = LogLevel::Debug) noexcept;
bool log_enabled(LogLevel level) noexcept;
void log_write(LogLevel level, std::string_view target, std::string_view text);

template <class... A>
void log(LogLevel level, std::string_view target, std::string_view fmt, A&&... args) {
    if (!log_enabled(level)) return;
    log_write(level, target, format_log(fmt, args...));
}

namespace log_target {
inline constexpr std::string_view kActor = "kova_client::message::actor";
inline constexpr std::string_view kReassembler = "kova_client::message::reassembler";
inline constexpr std::string_view kUdp = "kova_client::transport::udp";
inline constexpr std::string_view kUsb = "kova_client::transport::usb";
}  // namespace log_target

}  // namespace kova::client
