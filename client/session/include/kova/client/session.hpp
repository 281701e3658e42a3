// Device session over a direct link: DISCOVER/HELLO, heartbeat, time synchronisation, GET/SET
// and CLOSE.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client/errors.hpp"
#include "kova/client/link_frame.hpp"
#include "kova/client/message.hpp"
#include "kova/client/stream.hpp"
#include "kova/client/transport.hpp"
#include "kova/rt/rt.hpp"

namespace kova::client {

enum class SessionPhase : std::uint8_t { Idle = 0, Discovered = 1, Established = 2, Closing = 3 };

enum class CloseReason : std::uint8_t { UserInitiated = 0, HeartbeatTimeout = 1, TransportError = 2, SessionInvalid = 3 };
std::string_view to_string(CloseReason r) noexcept;

struct ClientConnectOptions {
    std::optional<std::chrono::milliseconds> auto_time_sync_interval = std::chrono::seconds(30);
    std::uint64_t timeout_ms = 3500;
    std::uint32_t retry_count = 3;  // resends of an unanswered request within `timeout_ms`
    std::uint16_t link_timeout_ms = 1000;  // heartbeat interval asked in HELLO
    std::uint8_t heartbeat_failure_threshold = 3;
};

// What registering a new connection does to a connected device already held under its name:
// refuse the new one, or take the name over and close the old one (a reconnect that must not lose
// the working device before the new one is open).
enum class OnHeld : std::uint8_t { Refuse, Replace };

struct DeviceIdentity {
    std::string serial_number;
    std::string firmware_version;
    std::string protocol = "kova-proto";
    std::optional<std::string> ip;
    std::uint16_t discover_code = 0;
    std::uint16_t port = 0;
};

struct SessionState {
    std::uint64_t established_at_ms = 0;
    std::uint32_t session_id = 0;
    std::optional<std::pair<core::ReplyPrefix, DiscoverInfo>> discovery;
    std::uint16_t heartbeat_interval_ms = 1000;
    SessionPhase phase = SessionPhase::Idle;
    std::uint8_t session_timeout_count = 3;
};

struct TimeSyncResult {
    std::int64_t offset_us = 0;
    std::int64_t round_trip_us = 0;
    std::int64_t synced_at_us = 0;
};

// Called with the CloseReason code when the heartbeat task gives the session up.
using DisconnectHandler = std::function<void(std::uint8_t)>;

// Payload builders and parsers (public for tests).
std::vector<std::uint8_t> get_payload(std::uint16_t resource_id);
std::expected<std::vector<std::uint8_t>, ClientError> set_payload(std::uint16_t resource_id,
                                                                  std::span<const std::uint8_t> value);
// ((t1 + t4) - (t2 + t3)) / 2, wrapping sums, truncated toward zero.
std::int64_t time_sync_drift(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4) noexcept;
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;

// Told who the device is (from its DISCOVER reply) before HELLO: an error ends the connect there,
// so a device that already has a session with this host never sees a second one.
using BeforeHello = std::function<std::expected<void, ClientError>(const DeviceIdentity&)>;

class DeviceSession {
public:
    struct Shared;

    // Connect, DISCOVER and HELLO (with the first time synchronisation). Refused inside a
    // current-thread runtime.
    static std::expected<std::unique_ptr<DeviceSession>, ClientError> connect_udp(
        const std::string& address, const std::optional<std::string>& local_address, ClientConnectOptions options,
        BeforeHello before_hello = {});
    static std::expected<std::unique_ptr<DeviceSession>, ClientError> connect_usb(const std::string& path,
                                                                                  ClientConnectOptions options,
                                                                                  UsbOptions usb = {},
                                                                                  BeforeHello before_hello = {});
    // Same handshake over a transport the caller made (an in-process device for benchmarks).
    static std::expected<std::unique_ptr<DeviceSession>, ClientError> connect_transport(std::unique_ptr<Transport> t,
                                                                                       ClientConnectOptions options);
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    std::expected<void, ClientError> handshake();
    std::expected<void, ClientError> hello();
    // Orderly end: CLOSE when established, state reset, message layer stopped. Calls no handler.
    // Without the goodbye no CLOSE is sent: the device's session stays for another connection
    // that joined it (a reconnect of the same device opened before this one ends).
    std::expected<void, ClientError> close(bool goodbye = true);

    std::optional<std::uint32_t> session_id_if_established() const;
    bool is_connected() const;
    SessionState state() const;
    const std::optional<DeviceIdentity>& identity() const noexcept { return identity_; }
    const ClientConnectOptions& options() const noexcept { return options_; }

    std::expected<std::vector<std::uint8_t>, ClientError> get_raw(std::uint16_t resource_id, std::uint16_t node_id);
    std::expected<void, ClientError> set_raw(std::uint16_t resource_id, std::uint16_t node_id,
                                             std::span<const std::uint8_t> value);
    // One request with the blocking rule of session operations; fails unless the reply has the type.
    std::expected<LinkFrame, ClientError> request(const LinkFrame& frame, std::uint8_t expected_reply);
    // The runtime the session was created on.
    rt::Handle runtime_handle() const;

    // Replaces the handler; restarts the heartbeat of an established session that has one.
    void set_disconnect_handler(DisconnectHandler h);
    // Heartbeat failure threshold; 0 is refused with InvalidConfig.
    std::expected<void, ClientError> set_session_timeout_count(std::uint32_t count);
    std::uint32_t session_timeout_count() const noexcept;

    std::expected<TimeSyncResult, ClientError> sync_time_blocking();
    std::int64_t applied_offset_us() const noexcept;
    // True while the heartbeat or auto time-sync task runs.
    bool tasks_running() const noexcept;

    // Streams (the manager exists once HELLO succeeded).
    std::optional<StreamManager> stream_manager() const;
    std::expected<std::uint16_t, ClientError> publish_raw(const std::string& path, std::uint16_t resource_id,
                                                          std::uint16_t node_id);
    std::expected<StreamSubscription, ClientError> subscribe(const std::string& path, std::uint16_t resource_id,
                                                             std::uint16_t node_id);
    // The same to await in a task: the session is read now, and the task holds only its stream
    // layer, so nothing that guards the session is held while the device answers.
    rt::Task<std::expected<StreamSubscription, ClientError>> subscribe_task(std::string path, std::uint16_t resource_id,
                                                                            std::uint16_t node_id) const;
    std::optional<rt::mpsc::Sender<std::uint16_t>> message_manager_sender() const;
    template <class T>
    std::expected<TypedPublisher<T>, ClientError> typed_publisher(const std::string& path, std::uint16_t resource_id,
                                                                  std::uint16_t node_id, std::uint8_t encoding) {
        auto id = publish_raw(path, resource_id, node_id);
        if (!id) return std::unexpected(id.error());
        auto m = stream_manager();
        if (!m) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
        return TypedPublisher<T>(*m, *id, encoding);
    }

    // The message layer's front (stream layers build on it).
    const MessageManager& message_manager() const noexcept;

private:
    DeviceSession() = default;
    static std::expected<std::unique_ptr<DeviceSession>, ClientError> open(
        std::function<rt::Task<std::expected<MessageManager, TransportError>>()> opener, ClientConnectOptions options,
        const BeforeHello& before_hello = {});
    void start_heartbeat();
    void stop_heartbeat();
    void stop_auto_time_sync();
    const rt::Runtime* own() const noexcept { return own_rt_ ? &*own_rt_ : nullptr; }

    std::optional<rt::Runtime> own_rt_;
    std::shared_ptr<Shared> s_;
    std::optional<DeviceIdentity> identity_;
    ClientConnectOptions options_;
};

}  // namespace kova::client
