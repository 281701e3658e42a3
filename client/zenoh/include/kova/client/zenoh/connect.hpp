// Connecting a device over Zenoh: the device endpoint derived from an address, the capability
// query (summary, fallback and pages) and the registration of a handle of backend kind Zenoh.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client/capability.hpp"
#include "kova/client/zenoh/backend.hpp"
#include "kova/client/zenoh/capability_records.hpp"
#include "kova/client/zenoh/session.hpp"

namespace kova::client {

class ClientManager;
class DeviceHandle;

inline constexpr std::uint16_t kZenohDevicePort = 7447;
inline constexpr std::string_view kZenohListenEndpoint = "tcp/[::]:7447";

// True when the address names the device's Zenoh port: "host:7447" or "udp/host:7447".
bool zenoh_device_endpoint_flag(std::string_view address);
// The locator protocol of device endpoints: KOVA_ZENOH_PROTO, else "udp".
std::string zenoh_locator_protocol();
// The connect endpoints for an address: none for "zenoh://<sn>", whatever the protocol (reached through the process
// session), "udp/<host>:7447" for the protocol "udp", else "<proto>/<address>". A protocol this
// build has no link for is refused before any session is opened.
std::expected<std::vector<std::string>, ClientError> zenoh_connect_endpoints(std::string_view address,
                                                                             std::string_view protocol);

// "Zenoh capability <kind> page index mismatch: requested <i>, got <j>".
std::expected<void, ClientError> check_page_index(std::string_view kind, std::uint8_t requested, std::uint8_t received);

using ZenohPayloads = std::vector<zenoh::Bytes>;
rt::Task<std::expected<ZenohPayloads, ZenohProxyError>> zenoh_proxy_capability_query(ZenohProxy proxy,
                                                                                     std::optional<std::string> params);
rt::Task<std::expected<ZenohPayloads, ZenohProxyError>> zenoh_proxy_summary_query(ZenohProxy proxy);
rt::Task<std::expected<zenoh::Bytes, ZenohProxyError>> zenoh_proxy_query(ZenohProxy proxy, std::string kind,
                                                                         std::uint8_t index);

struct ZenohCapabilityRequest {
    std::string serial_number;  // normalised
    std::optional<std::vector<std::string>> connect_endpoints;
    std::optional<std::string> router_endpoint;
    ZenohSessionMode mode = ZenohSessionMode::Auto;
    unsigned summary_attempts = 10;
    std::chrono::milliseconds attempt_pause{1500};
};

struct ZenohCapabilityOutcome {
    rt::Runtime runtime;
    zenoh::Session session;
    bool attached = false;
    ZenohProxy proxy;
    ZenohCapabilityResponse response;  // identity with the resources and nodes of every summary page
    Capability capability;
};

// Blocking; must not run on a runtime thread (it builds and drives a runtime of its own).
std::expected<ZenohCapabilityOutcome, ClientError> zenoh_capability_query(ZenohCapabilityRequest request);
// The capability of a merged summary (no pages).
Capability zenoh_capability_from_summary(const ZenohCapabilityResponse& merged);

struct ZenohConnectOptions {
    std::optional<std::string> address;
    ZenohSessionMode mode = ZenohSessionMode::Auto;
    std::optional<std::string> router_endpoint;
    unsigned summary_attempts = 10;
    std::chrono::milliseconds attempt_pause{1500};
    OnHeld on_held = OnHeld::Refuse;  // see ClientManager::register_device
};

// Connects, registers the handle under `name` and announces DeviceConnected.
std::expected<std::shared_ptr<DeviceHandle>, ClientError> zenoh_connect(ClientManager& manager, const std::string& name,
                                                                        const std::string& sn,
                                                                        ZenohConnectOptions options = {});
inline std::expected<std::shared_ptr<DeviceHandle>, ClientError> connect_zenoh(ClientManager& manager,
                                                                               const std::string& name,
                                                                               const std::string& sn) {
    return zenoh_connect(manager, name, sn);
}

}  // namespace kova::client
