/*
 * Holds one process-wide log sink and minimum level in atomics; with no sink set, log_enabled is
 * false and writes are dropped.
 */
#include "kova/client/log.hpp"

namespace kova::client {
namespace {
std::atomic<LogSink> g_sink{nullptr};
std::atomic<std::uint8_t> g_min{static_cast<std::uint8_t>(LogLevel::Debug)};
}  // namespace

void set_log_sink(LogSink sink, LogLevel min_level) noexcept {
    g_min.store(static_cast<std::uint8_t>(min_level));
    g_sink.store(sink);
}

bool log_enabled(LogLevel level) noexcept {
    return g_sink.load(std::memory_order_relaxed) != nullptr &&
           static_cast<std::uint8_t>(level) >= g_min.load(std::memory_order_relaxed);
}

void log_write(LogLevel level, std::string_view target, std::string_view text) {
    // Loaded once, so clearing the sink concurrently cannot null it before the call; level is not
    // checked here.
    if (auto s = g_sink.load()) s(level, target, text);
}

}  // namespace kova::client
