// The device bridge: shares a device this process is connected to on the Zenoh network (alive
// token, status, capability answers, reads and streams; writes are refused).
//
//   auto [stop_tx, stop_rx] = rt::oneshot::channel<rt::Unit>();
//   auto task = device_runtime(*handle).spawn(device_bridge_start(name, handle, std::move(stop_rx)));
//   stop_tx.send(rt::Unit{});            // or drop stop_tx
//   (void)task.join_blocking();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/rt/oneshot.hpp"
#include "kova/rt/rt.hpp"

namespace kova::client {

class DeviceHandle;
class ZenohSessionCell;

// Runs the whole life of one bridge: start, wait for the stop signal (a value, or the sender
// released), stop. Its outcome is only logged. Spawn it on device_runtime(*device).
rt::Task<void> device_bridge_start(std::string name, std::shared_ptr<DeviceHandle> device,
                                   rt::oneshot::Receiver<rt::Unit> stop);

// The same on a session cell of the caller's (tests keep their sessions on loopback).
rt::Task<void> device_bridge_start_on(ZenohSessionCell& cell, std::string name, std::shared_ptr<DeviceHandle> device,
                                      rt::oneshot::Receiver<rt::Unit> stop);

struct BridgeError {
    enum class Kind : std::uint8_t { Zenoh, Device };
    Kind kind = Kind::Zenoh;
    std::string text;
    std::string to_string() const { return (kind == Kind::Zenoh ? "Zenoh error: " : "Device error: ") + text; }
};

inline constexpr std::string_view kBridgeLog = "kova_client::zenoh::bridge";
inline constexpr std::string_view kManagerLog = "kova_sdk::manager";
inline constexpr std::string_view kDirectOnlyReply =
    "direct_only: device is already controlled by another process. Only one writer allowed \xE2\x80\x94 close that "
    "process and reconnect to take over.";
inline constexpr std::string_view kWriteOnlyReply = "unsupported: resource is write-only";
inline constexpr std::string_view kUnsupportedCapabilityQuery = "unsupported capability query";
// Node-list pages hold at most as many nodes as the page reader takes.
inline constexpr std::size_t kBridgeNodesPerPage = 16;

// Delays between subscribe retries: doubled from the first up to the cap. Tests shorten them.
struct BridgeRetryTiming {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds cap{5000};
};
void set_bridge_retry_timing(BridgeRetryTiming t) noexcept;

// Every answer of the capability key, built once from the full JSON.
struct BridgeCapabilityAnswers {
    std::vector<std::uint8_t> full;
    std::optional<std::vector<std::uint8_t>> summary;
    std::vector<std::vector<std::uint8_t>> node_type_pages;
    std::vector<std::vector<std::uint8_t>> node_pages;
};
BridgeCapabilityAnswers build_capability_answers(std::vector<std::uint8_t> full);
// The reply to a query with these selector parameters: the payload, or nullopt for the error reply.
std::optional<std::vector<std::uint8_t>> capability_answer_for(const BridgeCapabilityAnswers& a,
                                                               std::string_view params);
// The full capability JSON a bridge answers for this device.
std::string bridge_capability_json(const DeviceHandle& device);

}  // namespace kova::client
