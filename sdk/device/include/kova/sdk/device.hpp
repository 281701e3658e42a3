// The SDK's object for one connected device, its path rules, and the typed GET, SET and
// SUBSCRIBE that start from it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/client/device_handle.hpp"
#include "kova/client/encode.hpp"
#include "kova/client/log.hpp"
#include "kova/json/param_value.hpp"
#include "kova/json/reader.hpp"
#include "kova/sdk/command_checks.hpp"
#include "kova/sdk/device_log.hpp"
#include "kova/sdk/error.hpp"
#include "kova/sdk/param_store.hpp"
#include "kova/sdk/subscription.hpp"
#include "kova/sdk/subscription_hub.hpp"

namespace kova::sdk {

inline constexpr std::string_view kDeviceLog = "kova_sdk::device";

inline constexpr std::uint8_t kDeviceTypeDefault = 0;
inline constexpr std::uint8_t kDeviceTypeHand2 = 2;
inline constexpr std::uint8_t kDeviceTypeNativeHand = 3;
inline constexpr std::uint8_t kDeviceTypeExample = 254;

struct Device {
    std::string sn;
    std::shared_ptr<client::DeviceHandle> handle;
    ParamStorePtr param_store;
    std::shared_ptr<DeviceLogState> log_state;
};

// Never fails: what cannot be had is logged and replaced by a fallback.
Device device_new(std::shared_ptr<client::DeviceHandle> handle);
// The device type as the hub holds it (0 when the device is not registered).
std::uint8_t device_type_of(const Device& d);
inline bool is_hand2(const Device& d) { return device_type_of(d) == kDeviceTypeHand2; }
// Starts (or restarts) the device's log task when the device has a subscribable "log" topic:
// the earlier task of the same serial number is cancelled and the replay emptied.
void start_device_log_task(const Device& d);
// Replaces the device's log decoder with one built from a firmware symbol file; the error is
// "Failed to set ELF: ..." and leaves the decoder as it was.
std::expected<void, std::string> set_device_log_elf(const Device& d, const std::filesystem::path& elf);
std::expected<void, std::string> set_device_log_elf(DeviceLogState& st, const std::filesystem::path& elf);

struct ResourceEntry {
    std::string path;
    std::uint16_t schema_id = 0;
    bool can_get = false, can_set = false, can_sub = false, can_pub = false, can_exec = false;
    client::PayloadEncoding encoding = client::PayloadEncoding::Postcard;
};

SdkResult<> validate_param_path(std::string_view path);
SdkResult<> validate_topic_path(std::string_view path);
void warn_deprecated_param(const Device& d, std::string_view path);
std::string to_resource_path(std::string_view path);
std::optional<ResourceEntry> lookup_node_info(const client::DeviceHandle& h, std::string_view path);

namespace device_detail {
// The common steps 1 to 5 of GET and SET: the log line, the path check, the deprecation warning.
SdkResult<> begin_param_op(const Device& d, std::string_view op, std::string_view path);
SdkError map_client_error(client::ClientError e, std::string_view caller_path);
std::string conversion_failed(std::string_view path, std::string_view why);
}  // namespace device_detail

// Which paths without a device resource the parameter store answers. The store holds the SDK's
// own parameters only: a device path ('/' paths, and the paths a device class names) that the
// device lacks is not found, never answered or taken by the store.
enum class StoreFallback : std::uint8_t { SdkParams, Never };

namespace device_detail {
inline bool store_answers(std::string_view path, StoreFallback fallback) {
    return fallback == StoreFallback::SdkParams && path.find('/') == std::string_view::npos;
}
}  // namespace device_detail

// Reads one value of T: a device resource through the backend, an SDK parameter from the store.
template <class T>
SdkResult<T> get_typed(const Device& d, std::string_view path, StoreFallback fallback = StoreFallback::SdkParams) {
    if (auto ok = device_detail::begin_param_op(d, "GET", path); !ok) return std::unexpected(ok.error());
    const std::string rpath = to_resource_path(path);
    auto entry = lookup_node_info(*d.handle, rpath);
    if (!entry) {
        if (!device_detail::store_answers(path, fallback)) return std::unexpected(SdkError::path_not_found(std::string(path)));
        auto stored = param_store_get(*d.param_store, path);
        if (!stored) return std::unexpected(SdkError::path_not_found(std::string(path)));
        auto v = param::decode<T>(*stored);
        if (!v) return std::unexpected(SdkError::internal(device_detail::conversion_failed(path, v.error().to_string())));
        return std::move(*v);
    }
    if (!entry->can_get) return std::unexpected(SdkError::access_denied(std::string(path), "GET"));
    auto res = client::find_resource(*d.handle, rpath);
    if (!res) return std::unexpected(device_detail::map_client_error(client::ClientError::path_not_found(rpath), path));
    constexpr std::uint16_t schema = client::schema_id_of<T>();
    if (res->schema_id != 0 && res->schema_id != schema) {
        return std::unexpected(SdkError::schema_mismatch(rpath, schema, res->schema_id));
    }
    auto bytes = client::detail::get_raw(*d.handle, *res, rpath);
    if (!bytes) return std::unexpected(device_detail::map_client_error(std::move(bytes.error()), path));
    const auto fail = [] { return SdkError::deserialization("from client"); };
    switch (res->encoding) {
    case client::PayloadEncoding::LeBytes:
        // Raw little-endian payloads carry bytes only: a byte list takes them as they are.
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            return std::move(*bytes);
        } else {
            client::log(client::LogLevel::Debug, client::kStreamLog, "LE bytes deserialize error: {}",
                        client::le_bytes_decode_unsupported<T>());
            return std::unexpected(fail());
        }
    case client::PayloadEncoding::Json: {
        json::Error err;
        T out{};
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!json::from_json_into(text, out, &err)) {
            client::log(client::LogLevel::Debug, client::kStreamLog, "JSON deserialize error: {}", err.to_string());
            return std::unexpected(fail());
        }
        return out;
    }
    default: {
        auto v = core::decode_postcard<T>(std::span<const std::uint8_t>(*bytes));
        if (!v) return std::unexpected(fail());
        return std::move(*v);
    }
    }
}

namespace device_detail {
// A resource takes T when it declares no schema or T's own; a raw little-endian resource takes
// bytes whatever it declares.
template <class T>
bool schema_accepts(const client::ResourceInfo& res) {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        if (res.encoding == client::PayloadEncoding::LeBytes) return true;
    }
    return res.schema_id == 0 || res.schema_id == client::schema_id_of<T>();
}
}  // namespace device_detail

// Writes one value of T: a device resource through the backend, an SDK parameter into the store.
template <class T>
SdkResult<> set_typed(const Device& d, std::string_view path, T value, StoreFallback fallback = StoreFallback::SdkParams) {
    if (auto ok = device_detail::begin_param_op(d, "SET", path); !ok) return std::unexpected(ok.error());
    if (auto ok = check_command_at(is_hand2(d), path, value); !ok) {
        return std::unexpected(SdkError::invalid_config(ok.error().to_string()));
    }
    const std::string rpath = to_resource_path(path);
    auto entry = lookup_node_info(*d.handle, rpath);
    if (!entry) {
        if (!device_detail::store_answers(path, fallback)) return std::unexpected(SdkError::path_not_found(std::string(path)));
        auto v = param::encode<T>(value);
        if (!v) return std::unexpected(SdkError::internal(device_detail::conversion_failed(path, v.error())));
        return param_store_set(*d.param_store, path, std::move(*v));
    }
    if (!entry->can_set) return std::unexpected(SdkError::access_denied(std::string(path), "SET"));
    auto res = client::find_resource(*d.handle, rpath);
    if (!res) return std::unexpected(device_detail::map_client_error(client::ClientError::path_not_found(rpath), path));
    if (!device_detail::schema_accepts<T>(*res)) {
        return std::unexpected(SdkError::schema_mismatch(rpath, client::schema_id_of<T>(), res->schema_id));
    }
    auto bytes = client::encode_payload<T>(value, static_cast<std::uint8_t>(res->encoding));
    if (!bytes) return std::unexpected(device_detail::map_client_error(std::move(bytes.error()), path));
    auto sent = client::detail::set_raw(*d.handle, *res, rpath, *bytes);
    if (!sent) return std::unexpected(device_detail::map_client_error(std::move(sent.error()), path));
    return {};
}

// Opens a typed publish stream on a device topic, the path looked up as given: a direct stream on
// a direct session, a put publisher on Zenoh; the native backend only publishes raw bytes.
template <class T>
SdkResult<client::TypedPublisher<T>> publish_typed(const Device& d, std::string_view path) {
    client::log(client::LogLevel::Info, kDeviceLog, "[{}] PUBLISH {}", d.handle->name, path);
    if (auto ok = validate_topic_path(path); !ok) return std::unexpected(ok.error());
    if (!client::device_is_connected(*d.handle)) return std::unexpected(SdkError::of(SdkError::Kind::Disconnected));
    auto entry = lookup_node_info(*d.handle, path);
    if (!entry) return std::unexpected(SdkError::path_not_found(std::string(path)));
    if (!entry->can_pub) return std::unexpected(SdkError::access_denied(std::string(path), "PUB"));
    auto res = client::find_resource(*d.handle, path);
    if (!res) return std::unexpected(SdkError::path_not_found(std::string(path)));
    if (!device_detail::schema_accepts<T>(*res)) {
        return std::unexpected(SdkError::schema_mismatch(std::string(path), client::schema_id_of<T>(), res->schema_id));
    }
    const auto enc = static_cast<std::uint8_t>(res->encoding);
    const auto& h = *d.handle;
    if (h.native()) {
        return std::unexpected(device_detail::map_client_error(
            client::ClientError::protocol(std::string(client::kNativeTypedPublishRefused)), path));
    }
    if (h.zenoh()) {
        auto raw = client::open_raw_publisher(h, path);
        if (!raw) return std::unexpected(device_detail::map_client_error(std::move(raw.error()), path));
        return client::TypedPublisher<T>(std::move(*raw), enc);
    }
    auto* direct = h.direct();
    std::shared_lock l(direct->lock);
    if (!direct->session) return std::unexpected(SdkError::of(SdkError::Kind::Disconnected));
    auto p = direct->session->template typed_publisher<T>(std::string(path), res->resource_id, res->node_id, enc);
    if (!p) return std::unexpected(device_detail::map_client_error(std::move(p.error()), path));
    return std::move(*p);
}

namespace device_detail {
// The device-topic branch of SUBSCRIBE after the path check: (entry, hub result).
struct TopicOpen {
    ResourceEntry entry;
    TopicSubscribeResult result;
};
// A host-computed resource of the device's type goes to the hub's virtual subscriptions.
SdkResult<TopicOpen> open_device_topic(const Device& d, std::string_view path, std::uint16_t schema,
                                       std::string_view type_name);
}  // namespace device_detail

// Subscribes a device topic or a host-computed resource of the device's type.
template <class T>
SdkResult<Subscription<T>> subscribe_typed(const Device& d, std::string_view path) {
    auto open = device_detail::open_device_topic(d, path, client::schema_id_of<T>(), client::payload_type_name<T>::get());
    if (!open) return std::unexpected(std::move(open.error()));
    return Subscription<T>(std::string(path), d.sn, std::move(open->result.receiver), open->result.stream_id,
                           static_cast<std::uint8_t>(open->entry.encoding), std::move(open->result.reference));
}

// The merged subscription of a global resource over every device that offers it.
template <class T>
SdkResult<Subscription<T>> subscribe_global_typed(std::string_view resource) {
    auto opened = subscribe_virtual_global_typed(resource, client::schema_id_of<T>(), client::payload_type_name<T>::get());
    if (!opened) return std::unexpected(std::move(opened.error()));
    return Subscription<T>(std::string(resource), std::string(kGlobalDeviceId), std::move(opened->receiver), 0,
                           static_cast<std::uint8_t>(client::PayloadEncoding::Postcard), std::move(opened->reference));
}

}  // namespace kova::sdk
