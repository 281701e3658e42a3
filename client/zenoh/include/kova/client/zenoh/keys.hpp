// Key expressions of a device on the Zenoh network: "kova/<sn>/..." with the serial number in
// its key form (dots replaced by underscores). Pure text functions: no Zenoh call; the builders
// take a serial number already found key-safe (sn_key_safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova::client {

inline constexpr std::string_view kZenohKeyPrefix = "kova";

std::string status_key(std::string_view sn);
std::string node_wildcard_key(std::string_view sn);
std::string time_sync_key(std::string_view sn);
std::string capability_key(std::string_view sn);
std::string alive_key(std::string_view sn);
// Held beside "@alive" by a device bridge: the device is another process's, not on the network
// by itself (a device of its own declares "@alive" alone).
std::string bridge_key(std::string_view sn);
// "kova/<sn>/<path>" with the path's leading '/' characters dropped.
std::string resource_key(std::string_view sn, std::string_view path);
constexpr std::string_view alive_wildcard_key() noexcept { return "kova/*/@alive"; }

// The serial-number segment of "kova/<sn>/@alive" (a view into `key`), else nullopt.
std::optional<std::string_view> parse_alive_key(std::string_view key) noexcept;
// The node id of "kova/<sn>/@node/<id>", else nullopt.
std::optional<std::uint32_t> parse_node_key(std::string_view key) noexcept;

// The serial number's key form: every '.' becomes '_'.
std::string dots_to_underscores(std::string_view s);

// The key-safe rule: a serial number may stand in a key only when it is valid UTF-8, non-empty,
// does not start with '@' and holds none of '*', '$', '?', '#', '/', Unicode whitespace or control
// code points; any other would read as a wildcard or as more than one segment and claim other
// devices' keys, or (with '@') be a segment no wildcard matches, so scans would miss it.
bool sn_key_safe(std::string_view sn) noexcept;
// The refusal of a serial number that breaks the key-safe rule.
std::string sn_not_key_safe_text(std::string_view sn);

}  // namespace kova::client
