// Telemetry start-up pieces that tests drive directly: the host properties of "sdk.init" and an
// initialiser with an explicit home directory and worker timing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kova/sdk/telemetry.hpp"
#include "kova/sdk/telemetry/worker.hpp"

namespace kova::sdk::telemetry {

// "sdk" or "studio" unchanged; anything else is logged and becomes "sdk".
std::string normalize_client_kind(std::string_view name);

// The first of LANGUAGE's entries, LC_ALL, LC_MESSAGES and LANG, cut at '.' or '@' with '_'
// turned into '-'; "" when none is set.
std::string locale_from_env();
// Release version of the running distribution: "12.0.0", "Rolling Release", its own text, or
// "Unknown". `os_release` is the content of os-release.
std::string os_version_from(std::string_view os_release);
std::string os_version();
// IANA name of the system time zone, "" when unknown.
std::string system_timezone();

// The installation id: the override, else <home>/.kova/telemetry/telemetry_id (created when
// missing or blank), else a fresh unsaved id.
std::string installation_id(const std::optional<std::string>& override_id, const std::optional<path>& home);

struct InitOptions {
    // Home directory as home_dir() would give it; unset: look it up.
    std::optional<std::optional<path>> home;
    WorkerTiming timing;
};
void telemetry_init_with(TelemetryConfig config, InitOptions options);

}  // namespace kova::sdk::telemetry
