// Operations of a Device beside typed GET, SET and SUBSCRIBE: disconnect, raw publishing,
// saving parameters, actions, the listings (device entries first, then the host-computed ones
// the device can offer now) and the second-generation hand's joint handles.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kova/client/raw_publisher.hpp"
#include "kova/sdk/command_checks.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/device_hooks.hpp"
#include "kova/sdk/hand2_error.hpp"

namespace kova::sdk {

// -- listings ------------------------------------------------------------------------------------

struct TopicEntry {
    std::string path;
    std::uint16_t schema_id = 0;
    bool can_sub = false, can_pub = false, global = false;
    client::PayloadEncoding encoding = client::PayloadEncoding::Postcard;
    friend bool operator==(const TopicEntry&, const TopicEntry&) = default;
};

// Whether a name can be met on a device: a real resource, or a record whose dependencies all can
// (a name met again on its own path is a cycle and cannot).
bool dep_available(std::string_view name, const std::unordered_set<std::string>& real_resources,
                   std::span<const VirtualResourceDef> table, std::unordered_set<std::string>& path);
std::vector<TopicEntry> available_virtual_topics(std::string_view device_id, bool include_internal);
std::vector<ResourceEntry> available_virtual_resources(std::string_view device_id, bool include_internal);
std::vector<TopicEntry> collect_topics(const Device& d);
std::vector<ResourceEntry> collect_resources(const Device& d, bool include_internal_device, bool include_internal_virtual);
// The global entries, each path once (first occurrence kept).
std::vector<TopicEntry> unique_global_topics(std::span<const TopicEntry> entries);

struct Param {
    std::string path;
    std::uint16_t schema_id = 0;
    bool can_get = false, can_set = false;
};
std::vector<ResourceEntry> list_resources(const Device& d);
std::vector<std::string> list_node_paths(const Device& d);
std::vector<Param> list_params(const Device& d);

// -- operations ----------------------------------------------------------------------------------

// Empties the device's log replay and hands the device to the SDK manager's disconnect.
SdkResult<> device_disconnect(const Device& d);
SdkResult<client::RawPublisher> publish_raw(const Device& d, std::string_view path);
SdkResult<> save_params(const ParamStorePtr& store);
// A SET of ready-made bytes: no access, schema or store fallback.
SdkResult<> device_action_request(const Device& d, std::string_view path, std::span<const std::uint8_t> payload);

// Publishes one message on a typed publisher; the client error comes back as it is.
template <class T>
std::expected<void, client::ClientError> publisher_send(const client::TypedPublisher<T>& publisher, const T& message) {
    if (auto ok = check_command(message); !ok) return std::unexpected(client::ClientError::protocol(ok.error().to_string()));
    return publisher.send(message);
}

// The text of one execute-feedback field: schema 12 (string) holding a postcard string; any
// other schema or bytes that do not decode give none.
std::optional<std::string> feedback_field_text(std::span<const std::uint8_t> bytes, std::uint16_t schema_id);
// Looks `key` up in a feedback's field map (name -> value with `bytes` and `schema_id`).
template <class FieldMap>
std::optional<std::string> execute_feedback_get_str(const FieldMap& fields, std::string_view key) {
    auto it = fields.find(std::string(key));
    if (it == fields.end()) return std::nullopt;
    return feedback_field_text(std::span<const std::uint8_t>(it->second.bytes), it->second.schema_id);
}

// -- second-generation hand ------------------------------------------------------------------------

struct Hand2Joint {
    Device device;
    std::string path;  // "thumb/S1" .. "pinky/S4"
};
struct Hand2Joints {
    Device device;
    std::vector<Hand2Joint> joints;
};

Hand2Joints hand2_joints_new(Device d);
std::expected<Hand2Joint, Hand2Error> hand2_joint_entry(const Hand2Joints& joints, std::size_t index);
std::string child_path(const Hand2Joint& joint, std::string_view name);
std::expected<void, Hand2Error> validate_mit_param(float kp, float kd);

std::expected<void, Hand2Error> joint_set_origin(const Hand2Joint& j);
std::expected<void, Hand2Error> joint_clear_origin(const Hand2Joint& j);
std::expected<void, Hand2Error> joint_clear_fault(const Hand2Joint& j);
std::expected<void, Hand2Error> joint_motor_enable(const Hand2Joint& j);
std::expected<void, Hand2Error> joint_motor_disable(const Hand2Joint& j);
std::expected<void, Hand2Error> run_device_action(const Device& d, std::string_view action);

}  // namespace kova::sdk
