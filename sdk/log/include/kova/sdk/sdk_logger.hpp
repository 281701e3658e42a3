// The SDK logger's one-time set-up: standard error and the day's file under ~/.kova/logs, the
// level given before the set-up, and the cleaner that keeps seven dated files per kind.
#pragma once

#include <filesystem>
#include <string>

#include "kova/sdk/log.hpp"

namespace kova::sdk {

// The log-filter and log-style variables, read once by the set-up.
inline constexpr const char* kLogFilterEnv = "KOVA_LOG";
inline constexpr const char* kLogStyleEnv = "KOVA_LOG_STYLE";

inline constexpr std::string_view kLoggerTarget = "kova_sdk::log::sdk_logger";
inline constexpr std::string_view kCleanerTarget = "kova_sdk::log::cleaner";

// Marks the set-up as claimed; true for the first caller in the process only. From then on
// apply_log_level sets the maximum level instead of the pending one.
bool claim_sdk_logger() noexcept;
// Runs the set-up; called once, by the caller that claimed it.
void init_sdk_logger();
void apply_log_level(LogLevel level);

std::string default_log_filter(LogLevel level);
std::filesystem::path sdk_log_dir();
void clean_old_logs(const std::filesystem::path& dir);
// Today's local date, "2026-12-14": the day in the log files' names.
std::string local_date();

}  // namespace kova::sdk
