/*
 * Builds a Device from a client handle and provides the path checks and topic opening that its
 * typed operations share. device_new settles the device type, opens the parameter store, registers
 * both with the hub under the serial number, and then starts the log task. Later calls find the
 * hub's data again through that serial number. Parameter paths are written with dots and converted
 * to the slash form of the resource table, while errors keep the caller's spelling.
 */
#include "kova/sdk/device.hpp"

#include <unordered_map>

#include "kova/sdk/storage.hpp"
#include "kova/sdk/users.hpp"

namespace kova::sdk {

using client::LogLevel;
using client::log;

namespace {

// Without device info a CppNative backend counts as the native hand, and other backends get the
// default type with a warning.
std::uint8_t settle_device_type(const client::DeviceHandle& h) {
    if (!h.device_info) {
        if (h.kind() == client::BackendKind::CppNative) return kDeviceTypeNativeHand;
        log(LogLevel::Warn, kDeviceLog,
            "Device info unavailable; using default device class. Virtual resources may not be available.");
        return kDeviceTypeDefault;
    }
    const std::uint16_t reported = h.device_info->discover_code;
    if (reported > 0xFF) {
        log(LogLevel::Warn, kDeviceLog, "Device type value exceeds supported range; virtual resource routing may be limited.");
    }
    // Just the low byte is kept: a reported 0x0105 is logged above and becomes 0x05.
    return static_cast<std::uint8_t>(reported & 0xFF);
}

// Does not fail: a store that cannot be loaded is replaced by an empty one, bound to the current
// user if that user can be resolved and to no user otherwise. The warning collects the load error
// and what became of the file.
ParamStorePtr open_param_store(const std::string& sn, std::uint8_t type) {
    auto loaded = load_device_param_store(sn, type);
    if (loaded) return std::move(*loaded);
    std::string why = loaded.error().to_string();
    auto user = current_sdk_user_id();
    // The empty store would save over the file it could not read: keep the file first.
    // Only a damaged file is moved; one that failed for a passing reason stays, and the empty
    // store's save merges with it.
    if (user) {
        auto kept = set_aside_param_file(sn, *user);
        if (!kept) why += "; " + kept.error().to_string();
        else if (*kept) why += "; the file was moved to " + (*kept)->string();
    }
    log(LogLevel::Warn, kDeviceLog, "Failed to load SdkParamStore for {}: {}, using empty store for current user", sn,
        why);
    if (user) return param_store_new(sn, type, std::move(*user), {});
    log(LogLevel::Error, kDeviceLog,
        "Failed to resolve current SDK user for {}: {}. Param persistence is disabled until user switch succeeds.", sn,
        user.error().to_string());
    // Without a user there is no owner to save for, so the store starts with none.
    return param_store_new(sn, type, std::nullopt, {});
}

}  // namespace

// The handle must not be null, since it is read at once. The type comes first because loading the
// store depends on it, and registration needs both.
Device device_new(std::shared_ptr<client::DeviceHandle> handle) {
    std::string sn = handle->sn;
    const std::uint8_t type = settle_device_type(*handle);
    ParamStorePtr store = open_param_store(sn, type);

    register_device(sn, type, store);
    // Passes a copy of the pointer, because the handle is still read below and then moved into the
    // Device.
    set_device(sn, handle);
    std::unordered_set<std::string> topics, resources;
    for (auto& r : client::device_resources(*handle)) {
        // Topics are the subset of resources that can be subscribed; the second pass records each
        // path whatever its access.
        if (r.can_sub()) topics.insert(r.path);
    }
    set_real_topics(sn, std::move(topics));
    for (auto& r : client::device_resources(*handle)) resources.insert(std::move(r.path));
    set_real_resources(sn, std::move(resources));

    Device d{sn, std::move(handle), std::move(store), device_log_state(sn)};
    // Comes last because the task reads the handle and the log state out of the finished Device.
    start_device_log_task(d);
    return d;
}

// Asks the hub by serial number, so a device the hub does not know reports the default type.
std::uint8_t device_type_of(const Device& d) { return hub_device_type(d.sn).value_or(kDeviceTypeDefault); }

// Refuses just an empty path or a leading slash; whether the parameter exists is left to the later
// lookup.
SdkResult<> validate_param_path(std::string_view path) {
    if (path.starts_with('/')) {
        return std::unexpected(SdkError::invalid_path(
            std::string(path),
            "param path must not start with '/'. Use '.' to separate node levels, e.g., 'sensor.gain' instead of '/sensor/gain'."));
    }
    if (path.empty()) return std::unexpected(SdkError::invalid_path("", "path cannot be empty"));
    return {};
}

SdkResult<> validate_topic_path(std::string_view path) {
    if (path.starts_with('/')) {
        return std::unexpected(SdkError::invalid_path(
            std::string(path),
            "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'."));
    }
    if (path.empty()) return std::unexpected(SdkError::invalid_path("", "path cannot be empty"));
    return {};
}

// Purely advisory: the operation goes on with the path the caller gave.
void warn_deprecated_param(const Device& d, std::string_view path) {
    struct Deprecated {
        std::string_view path, replacement;
    };
    static constexpr Deprecated kTable[] = {{"calibration.tip_offsets", "calibration.hand_model_path"}};
    for (const auto& e : kTable) {
        if (e.path == path) {
            log(LogLevel::Warn, kDeviceLog, "[{}] Param '{}' is deprecated and no longer consumed by SDK; use '{}' instead", d.sn,
                path, e.replacement);
            return;
        }
    }
}

// Turns the dotted form into the table's form: "sensor.gain" becomes "sensor/gain". Slashes
// already present stay as they are.
std::string to_resource_path(std::string_view path) {
    std::string out(path);
    for (auto& c : out) {
        if (c == '.') c = '/';
    }
    return out;
}

std::optional<ResourceEntry> lookup_node_info(const client::DeviceHandle& h, std::string_view path) {
    auto r = client::find_resource(h, path);
    if (!r) return std::nullopt;
    // Moving the path out leaves the other fields of r intact, so they can still be read after it.
    return ResourceEntry{std::move(r->path), r->schema_id, r->can_get(), r->can_set(), r->can_sub(), r->can_pub(),
                         r->can_exec(), r->encoding};
}

namespace device_detail {

// Common start of a parameter operation. The deprecation warning comes after validation, so a
// malformed path yields its error alone.
SdkResult<> begin_param_op(const Device& d, std::string_view op, std::string_view path) {
    log(LogLevel::Info, kDeviceLog, "[{}] {} {}", d.handle->name, op, path);
    if (auto ok = validate_param_path(path); !ok) return ok;
    warn_deprecated_param(d, path);
    return {};
}

// A missing path is reported in the caller's spelling: someone who asked for "sensor.gain" sees
// that, not the "sensor/gain" sent to the client. Other kinds are converted unchanged.
SdkError map_client_error(client::ClientError e, std::string_view caller_path) {
    if (e.kind() == client::ClientError::Kind::PathNotFound) return SdkError::path_not_found(std::string(caller_path));
    return into_sdk_error(std::move(e));
}

std::string conversion_failed(std::string_view path, std::string_view why) {
    // The reader's text form ends each of its lines; the message must not end with a line break.
    while (why.ends_with('\n')) why.remove_suffix(1);
    return client::format("SdkParamStore type conversion failed for '{}': {}", path, why);
}

// Tries the host-computed resources first and then the device's own table. Access and schema are
// checked here for device topics, while subscribe_virtual receives the wanted schema and type name
// itself.
SdkResult<TopicOpen> open_device_topic(const Device& d, std::string_view path, std::uint16_t schema,
                                       std::string_view type_name) {
    log(LogLevel::Info, kDeviceLog, "[{}] SUBSCRIBE {}", d.handle->name, path);
    if (auto ok = validate_topic_path(path); !ok) return std::unexpected(ok.error());
    if (is_virtual_resource(d.sn, path)) {
        auto opened = subscribe_virtual(d.sn, path, d.handle, schema, type_name);
        if (!opened) return std::unexpected(std::move(opened.error()));
        // There is no table entry to copy for a host-computed topic, so one is made up with the
        // requested schema and subscribe access alone.
        ResourceEntry entry{.path = std::string(path), .schema_id = schema, .can_sub = true};
        return TopicOpen{std::move(entry), std::move(*opened)};
    }
    auto entry = lookup_node_info(*d.handle, path);
    if (!entry) {
        // A host-computed resource leaves with its device: after a disconnect it is not "not found".
        if (!client::device_is_connected(*d.handle)) return std::unexpected(SdkError::of(SdkError::Kind::Disconnected));
        return std::unexpected(SdkError::path_not_found(std::string(path)));
    }
    if (!entry->can_sub) return std::unexpected(SdkError::access_denied(std::string(path), "SUB"));
    // A schema id of 0 in the table matches any requested type; other ids must be equal.
    if (entry->schema_id != 0 && entry->schema_id != schema) {
        return std::unexpected(SdkError::schema_mismatch(std::string(path), schema, entry->schema_id));
    }
    auto opened = subscribe_topic(d.sn, path, d.handle);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return TopicOpen{std::move(*entry), std::move(*opened)};
}

}  // namespace device_detail

}  // namespace kova::sdk
