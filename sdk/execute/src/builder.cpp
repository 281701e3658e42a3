/*
 * Looks the operation's name up once and lets the optional spec it gets drive both the checks and
 * the dispatch. The parameter names are checked before the device type, and the first failure ends
 * the run. A name with a spec has the device, parameters, token, callback and timings moved or
 * copied into one ExecuteContext, and its executor's result is passed on as it is. A name without
 * a spec is matched to an executable resource and gets one raw write; the token, callback and
 * timings play no part there.
 */
#include "kova/sdk/execute/builder.hpp"

#include <algorithm>
#include <array>

#include "kova/sdk/device_ops.hpp"

namespace kova::sdk {
namespace {

// A spec holds only spans of these arrays, so they need static storage. A required name must be in
// the allowed list too, or supplying it would be refused as unknown.
constexpr std::array<std::string_view, 4> kUpgradeAllowed{"file_path", "device_type", "slave_bitmap", "upgrade_self"};
constexpr std::array<std::string_view, 1> kUpgradeRequired{"file_path"};
constexpr std::array<std::string_view, 2> kCalibrateAllowed{"skip_constraints", "hand_profile"};
constexpr std::array<std::uint8_t, 1> kCalibrateDevices{kDeviceTypeGlove};

// Two names a and b give ["a", "b"]; an empty range gives [].
template <class R>
std::string quoted_list(const R& names) {
    std::string out = "[";
    bool first = true;
    for (const auto& n : names) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += n;
        out += '"';
    }
    return out + "]";
}

SdkError internal(std::string m) { return SdkError::internal(std::move(m)); }

// The validation of a table operation, before any traffic.
SdkResult<> validate(const Device& device, std::string_view name, const std::optional<OperationSpec>& spec,
                     const TypedValueMap& params) {
    if (spec) {
        // Missing names are reported before unknown ones: "upgrade" with only a misspelt "file"
        // fails on the absent file_path. Only keys are checked here, not the values or their
        // schemas.
        for (auto req : spec->required_params) {
            if (!params.contains(req)) {
                return std::unexpected(internal(client::format("Missing required parameter '{}' for operation '{}'", req, name)));
            }
        }
        for (const auto& [key, _] : params) {
            if (std::ranges::find(spec->allowed_params, key) == spec->allowed_params.end()) {
                return std::unexpected(internal(client::format("Unknown parameter '{}' for operation '{}', allowed: {}", key,
                                                               name, quoted_list(spec->allowed_params))));
            }
        }
    } else if (!params.empty()) {
        std::vector<std::string_view> keys;
        for (const auto& [key, _] : params) keys.push_back(key);
        return std::unexpected(
            internal(client::format("Operation '{}' does not accept parameters, got: {}", name, quoted_list(keys))));
    }
    // Device info is needed only when the spec restricts the types, so an operation with an empty
    // list passes without it.
    if (spec && !spec->device_types.empty()) {
        if (!device.handle || !device.handle->device_info) {
            return std::unexpected(internal(
                client::format("Cannot determine device type for operation '{}'. Device info unavailable.", name)));
        }
        // The type is the low byte of the code: 0x0102 would give 0x02.
        const auto type = static_cast<std::uint8_t>(device.handle->device_info->discover_code & 0xFF);
        if (std::ranges::find(spec->device_types, type) == spec->device_types.end()) {
            std::string list = "[";
            for (std::size_t i = 0; i < spec->device_types.size(); ++i) {
                if (i) list += ", ";
                list += std::to_string(spec->device_types[i]);
            }
            list += "]";
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", unsigned(type));
            return std::unexpected(internal(client::format("Operation '{}' is not supported by device {}. Supported devices: {}",
                                                           name, hex, list)));
        }
    }
    return {};
}

SdkResult<> plain_action(const Device& device, std::string_view name) {
    // One leading slash is dropped from the listed path, not from the requested name: "reset"
    // matches "/reset".
    const auto entries = collect_resources(device, true, true);
    auto it = std::ranges::find_if(entries, [&](const ResourceEntry& e) {
        std::string_view n = e.path;
        if (n.starts_with('/')) n.remove_prefix(1);
        return n == name;
    });
    if (it == entries.end()) return std::unexpected(SdkError::path_not_found(std::string(name)));
    if (!it->can_exec) return std::unexpected(SdkError::access_denied(std::string(name), "ACTION"));
    // The postcard form of true, whatever the resource's own encoding.
    static constexpr std::array<std::uint8_t, 1> kTrue{0x01};
    // If the lookup by name finds nothing, the second search uses the matched entry's full path,
    // with any leading slash the name lacks.
    auto res = client::find_resource(*device.handle, name);
    if (!res) {
        for (auto& r : client::device_resources(*device.handle)) {
            if (r.path == it->path) {
                res = std::move(r);
                break;
            }
        }
    }
    if (!res) return std::unexpected(SdkError::path_not_found(std::string(name)));
    return map_client_unit_result(client::detail::set_raw(*device.handle, *res, name, kTrue), name);
}

}  // namespace

std::optional<OperationSpec> find_operation_spec(std::string_view name) {
    if (name == "upgrade") return OperationSpec{new_upgrade_executor_future, kUpgradeAllowed, kUpgradeRequired, {}};
    if (name == "calibrate") return OperationSpec{new_calibrate_executor_future, kCalibrateAllowed, {}, kCalibrateDevices};
    return std::nullopt;
}

SdkResult<> map_client_unit_result(std::expected<void, client::ClientError> r, std::string_view path) {
    if (r) return {};
    return std::unexpected(device_detail::map_client_error(std::move(r.error()), path));
}

ExecutorFuture run_execute_operation(Device device, std::string operation, TypedValueMap params,
                                     rt::CancellationToken cancel, FeedbackCallback on_feedback, CalibrateTiming timing,
                                     UpgradeTiming upgrade_timing) {
    const auto spec = find_operation_spec(operation);
    if (auto ok = validate(device, operation, spec, params); !ok) co_return std::unexpected(std::move(ok.error()));
    if (spec) {
        // The moves must come after validation, which reads device and params.
        ExecuteContext cx{std::move(device), std::move(params), std::move(cancel), std::move(on_feedback), timing, upgrade_timing};
        co_return co_await spec->factory(std::move(cx));
    }
    if (auto r = plain_action(device, operation); !r) co_return std::unexpected(std::move(r.error()));
    // Success without output: the result holds a value, and that value is an empty optional.
    co_return std::optional<ExecuteOutput>{};
}

}  // namespace kova::sdk
