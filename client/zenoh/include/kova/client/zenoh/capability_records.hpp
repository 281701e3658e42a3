// The JSON records a device (or a bridge sharing one) answers on "kova/<sn>/@capability": the full
// response or summary, and the JSON node-type and node-list pages. Read in object or array form
// with exact reader texts; written compactly with the keys in declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/reader.hpp"

namespace kova::client {

struct ZenohCapabilityEntry {
    std::string path;
    std::uint16_t schema_id = 0;
    bool can_get = false;
    bool can_set = false;
    bool can_sub = false;
    bool can_pub = false;
    bool can_exec = false;
    bool internal = false;
    std::string serde_format;                // read from "serde_format" or "encoding"
    std::optional<std::string> json_schema;  // the JSON value's text; null reads as none
    friend bool operator==(const ZenohCapabilityEntry&, const ZenohCapabilityEntry&) = default;
};

struct ZenohNodeEntry {
    std::string path;
    friend bool operator==(const ZenohNodeEntry&, const ZenohNodeEntry&) = default;
};

struct ZenohCapabilityResponse {
    std::uint16_t device_id = 0;
    std::string firmware_version;
    std::string serial_number;
    std::optional<std::uint64_t> uptime_s;
    std::optional<std::uint8_t> flag;  // 1: JSON pages follow, 2: postcard pages
    std::vector<ZenohCapabilityEntry> resources;
    std::vector<ZenohNodeEntry> nodes;
    friend bool operator==(const ZenohCapabilityResponse&, const ZenohCapabilityResponse&) = default;
};

struct ZenohResourceInfo {
    std::uint16_t resource_id = 0;
    std::string path;
    std::uint8_t access = 0;
    std::uint16_t schema_id = 0;
    std::uint8_t default_priority = 2;
    bool internal = false;
    friend bool operator==(const ZenohResourceInfo&, const ZenohResourceInfo&) = default;
};

struct ZenohNodeTypeEntry {
    std::uint8_t type_id = 0;
    std::vector<ZenohResourceInfo> resources;
    friend bool operator==(const ZenohNodeTypeEntry&, const ZenohNodeTypeEntry&) = default;
};

struct ZenohNodeTypePage {
    std::uint8_t current_index = 0;
    std::uint8_t total_count = 0;
    std::vector<ZenohNodeTypeEntry> node_types;
    friend bool operator==(const ZenohNodeTypePage&, const ZenohNodeTypePage&) = default;
};

struct ZenohNodeInfo {
    std::uint16_t node_id = 0;
    std::uint8_t type_id = 0;
    std::string path;
    friend bool operator==(const ZenohNodeInfo&, const ZenohNodeInfo&) = default;
};

struct ZenohNodeListPage {
    std::uint8_t current_index = 0;
    std::uint8_t total_count = 0;
    std::vector<ZenohNodeInfo> nodes;
    friend bool operator==(const ZenohNodeListPage&, const ZenohNodeListPage&) = default;
};

std::expected<ZenohCapabilityResponse, json::Error> decode_capability_response(std::span<const std::uint8_t> bytes);
std::expected<ZenohNodeTypePage, json::Error> decode_node_type_page(std::span<const std::uint8_t> bytes);
std::expected<ZenohNodeListPage, json::Error> decode_node_list_page_json(std::span<const std::uint8_t> bytes);
// Single records, for tests and tools.
std::expected<ZenohCapabilityEntry, json::Error> decode_capability_entry(std::string_view text);
std::expected<ZenohResourceInfo, json::Error> decode_resource_info(std::string_view text);
std::expected<ZenohNodeInfo, json::Error> decode_node_info(std::string_view text);

std::string encode_capability_response(const ZenohCapabilityResponse& r);
// The page writers serve test peers and bridges that page in JSON.
std::string encode_node_type_page(const ZenohNodeTypePage& p);
std::string encode_node_list_page(const ZenohNodeListPage& p);

// The value of the first '&'-separated "name=value" piece named exactly `name`.
std::optional<std::string_view> query_param(std::string_view params, std::string_view name);

}  // namespace kova::client
