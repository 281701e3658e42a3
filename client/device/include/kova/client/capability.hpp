// A device's capability: node types, nodes and the flat resource table built from them, the
// payload-encoding rule, and the decoding of the NODE_TYPES and NODE_LIST pages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kova::client {

enum class PayloadEncoding : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

inline constexpr std::uint8_t kAccessGet = 1, kAccessSet = 2, kAccessSub = 4, kAccessPub = 8, kAccessExec = 16;

struct ResourceInfo {
    std::string path;
    std::uint16_t resource_id = 0;
    std::uint16_t node_id = 0;
    std::uint16_t schema_id = 0;
    std::uint8_t access = 0;
    PayloadEncoding encoding = PayloadEncoding::Postcard;
    std::uint8_t default_priority = 2;
    bool internal = false;
    std::optional<std::string> json_schema;  // JSON text, only from a Zenoh summary

    bool can_get() const noexcept { return access & kAccessGet; }
    bool can_set() const noexcept { return access & kAccessSet; }
    bool can_sub() const noexcept { return access & kAccessSub; }
    bool can_pub() const noexcept { return access & kAccessPub; }
    bool can_exec() const noexcept { return access & kAccessExec; }
    friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

struct NodeTypeResource {
    std::string path;
    std::uint16_t resource_id = 0;
    std::uint16_t schema_id = 0;
    std::uint8_t access = 0;
    std::uint8_t default_priority = 2;
    bool internal = false;
    friend bool operator==(const NodeTypeResource&, const NodeTypeResource&) = default;
};

struct NodeType {
    std::uint8_t type_id = 0;
    std::vector<NodeTypeResource> resources;
    friend bool operator==(const NodeType&, const NodeType&) = default;
};

struct CapabilityNode {
    std::string path;
    std::uint16_t node_id = 0;
    std::uint8_t type_id = 0;
    friend bool operator==(const CapabilityNode&, const CapabilityNode&) = default;
};

struct Capability {
    std::vector<ResourceInfo> resource_list;
    std::unordered_map<std::uint8_t, NodeType> node_types;
    std::unordered_map<std::uint16_t, CapabilityNode> nodes;
    std::unordered_map<std::string, std::uint16_t> path_index;
};

Capability build_capability(std::vector<NodeType> node_types, std::vector<CapabilityNode> nodes);
// Node path and resource path joined with one '/', leading slashes of each dropped.
std::string join_resource_path(std::string_view node_path, std::string_view resource_path);
std::pair<std::uint16_t, PayloadEncoding> resolve_payload_encoding(std::string_view path, std::uint16_t schema_id,
                                                                   std::string_view encoding);
std::vector<const CapabilityNode*> capability_nodes(const Capability& c);

// One page of a paged capability (the bytes after the 3-byte reply prefix).
struct PageHeader {
    std::uint8_t total_count = 0;
    std::uint8_t current_index = 0;
};
struct NodeTypesPage {
    PageHeader page;
    std::vector<NodeType> node_types;
};
struct NodeListPage {
    PageHeader page;
    std::vector<CapabilityNode> nodes;
};
inline constexpr std::size_t kMaxResourcePathLen = 32;
inline constexpr std::size_t kMaxNodePathLen = 24;
inline constexpr std::size_t kMaxNodesPerPage = 16;

// Nothing: the page does not decode. Bytes after the page are ignored.
std::optional<NodeTypesPage> decode_node_types_page(std::span<const std::uint8_t> page);
std::optional<NodeListPage> decode_node_list_page(std::span<const std::uint8_t> page);
// True when the page at current_index is the last of total_count (8-bit arithmetic).
constexpr bool is_last_page(PageHeader h) noexcept {
    return static_cast<std::uint8_t>(h.current_index + 1) >= h.total_count;
}

}  // namespace kova::client
