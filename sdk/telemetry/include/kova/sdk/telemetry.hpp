// Anonymous usage telemetry: events are queued on disk under the home directory and, when an
// analytics key and address are configured, uploaded by one background thread. Nothing here ever
// fails its caller; failures are logged and telemetry carries on in a reduced form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kova::sdk {

// The SDK's release, as the Python module reports it in __version__.
inline constexpr std::string_view kSdkVersion = "2026.7.2";

// Environment variables read by telemetry_config_from_env. The key and the address have no
// built-in value: unless both are set, events are queued but never uploaded.
inline constexpr const char* kTelemetryDisableEnv = "KOVA_TELEMETRY_DISABLE";
inline constexpr const char* kTelemetryApiKeyEnv = "KOVA_TELEMETRY_API_KEY";
inline constexpr const char* kTelemetryHostEnv = "KOVA_TELEMETRY_HOST";

struct TelemetryConfig {
    std::string api_key;  // empty: upload off
    std::string host;     // base address of the analytics service's ingestion endpoint
    std::string client = "sdk";
    std::string environment = "production";
    std::optional<std::string> distinct_id;  // replaces the stored installation id when not blank
};

// True for "1" and for "true" in any letter case.
bool telemetry_switch_off(std::string_view value) noexcept;

// What module initialisation hands to telemetry_init: key and address from the environment,
// both empty when the disable switch is on.
TelemetryConfig telemetry_config_from_env();

// Creates the process-wide telemetry state once (identity, queue directory, worker thread), then
// records "sdk.init". Blocks at most 5 seconds for the worker's start. Never fails.
void telemetry_init(TelemetryConfig config);

// Records one usage event. Properties other than a JSON object are dropped. Before telemetry_init
// nothing is recorded. Callable from any thread; with a running worker it does no file access.
void telemetry_capture(std::string_view event, nlohmann::json properties);

}  // namespace kova::sdk
