// The process's Zenoh session: the configurations the system builds, the one-time session cell
// with its 3 s open deadline, and the connect-time choice between router and attached client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client/errors.hpp"
#include "kova/client/zenoh/links.hpp"
#include "kova/rt/rt.hpp"
#include "kova/zenoh/zenoh.hpp"

namespace kova::client {

enum class ZenohSessionMode : std::uint8_t { Auto = 0, Router = 1, ClientAttach = 2 };
// Any byte other than 0 and 1 means ClientAttach.
constexpr ZenohSessionMode zenoh_session_mode_from_byte(std::uint8_t b) noexcept {
    return b == 0 ? ZenohSessionMode::Auto : b == 1 ? ZenohSessionMode::Router : ZenohSessionMode::ClientAttach;
}

template <class T>
using ZenohResult = std::expected<T, ClientError>;

// Link lease of sessions opened from now on (the SDK manager sets link time-out × failure threshold).
std::uint64_t zenoh_lease_ms() noexcept;
void set_zenoh_lease_ms(std::uint64_t ms) noexcept;

// An endpoint we are willing to put into a configuration: zenoh parses it, and it holds no
// whitespace, control or quote characters. The error says why not.
std::expected<void, std::string> check_zenoh_endpoint(std::string_view endpoint);

ZenohResult<zenoh::Config> zenoh_transport_config();
ZenohResult<zenoh::Config> zenoh_client_config(std::optional<std::string_view> router_endpoint);
ZenohResult<zenoh::Config> zenoh_router_config(std::string_view listen_endpoint,
                                               std::span<const std::string> connect_endpoints);

struct ZenohConnectRequest {
    std::optional<std::string> router_endpoint;
    std::string listen_endpoint;
    std::vector<std::string> connect_endpoints;
    std::string serial_number;  // normalised
    ZenohSessionMode mode = ZenohSessionMode::Auto;
};

struct ZenohConnectedSession {
    zenoh::Session session;
    bool attached = false;
};

// A one-time session cell. The process has one (zenoh_process_session_cell); tests make their own.
class ZenohSessionCell {
public:
    struct Options {
        // Opens a session; blocking. Runs on a thread of its own so the deadline can pass first.
        std::function<zenoh::Result<zenoh::Session>(const zenoh::Config&)> open = zenoh::Session::open;
        rt::Duration open_timeout = std::chrono::seconds(3);
        rt::Duration attach_reply_timeout = std::chrono::milliseconds(1500);
        // Applied to every configuration right before it is opened (tests keep sessions on loopback).
        std::function<zenoh::Result<void>(zenoh::Config&)> adjust;
        // The host's links now (blocking, read on the opening thread), and as the process's watch
        // last saw them. Tests play link changes with them.
        std::function<ScoutingLinks()> read_links = read_and_note_scouting_links;
        std::function<LinkView()> watched_links = current_scouting_links;
    };

    ZenohSessionCell() = default;
    explicit ZenohSessionCell(Options o) : opts_(std::move(o)) {}
    ZenohSessionCell(const ZenohSessionCell&) = delete;
    ZenohSessionCell& operator=(const ZenohSessionCell&) = delete;

    // The session, opening it with the transport configuration when the cell is empty.
    rt::Task<ZenohResult<zenoh::Session>> get_or_init();
    // The session, opening it with `config` when the cell is empty (else `config` is dropped).
    rt::Task<ZenohResult<zenoh::Session>> init_timeout(zenoh::Config config);
    // The session for a device connect, with the role the process took (attached or router).
    rt::Task<ZenohResult<ZenohConnectedSession>> connect_session(ZenohConnectRequest req);

    std::optional<zenoh::Session> current() const;
    // As current(), after bringing the session's scouting up to date with the host's links (see
    // renew_if_stale): what a scan looks through.
    rt::Task<std::optional<zenoh::Session>> current_renewed();
    bool attached() const noexcept { return attached_.load(); }

    // The session scouts on links that are no longer the host's (a link came, went or changed its
    // address, the session opened while none was up): it is closed when nothing but the cell
    // holds it, so the next use opens a session on today's links; when devices, bridges or
    // watchers hold it, a new session of the same configuration takes its place in the cell and
    // the old one stays theirs until they let it go. Every accessor of the cell calls it first;
    // nothing happens while the links stay as they were.
    rt::Task<void> renew_if_stale();
    // How many times the cell's session was replaced because the links changed.
    std::uint64_t renewals() const noexcept { return renewals_.load(); }

private:
    struct Opened {
        zenoh::Session session;
        ScoutingLinks links;
        bool scouts = false;
    };
    rt::Task<ZenohResult<Opened>> open_with_timeout(zenoh::Config config);
    rt::Task<ZenohResult<zenoh::Session>> init_with(std::function<ZenohResult<zenoh::Config>()> build);
    rt::Task<std::optional<zenoh::Session>> try_attach(const ZenohConnectRequest& req);
    void store(Opened o, std::function<ZenohResult<zenoh::Config>()> rebuild);

    Options opts_;
    mutable std::mutex mu_;
    std::optional<zenoh::Session> session_;
    // What the cell's session scouts on, and how to build its configuration again.
    ScoutingLinks links_;
    bool scouts_ = false;
    std::function<ZenohResult<zenoh::Config>()> rebuild_;
    std::optional<ScoutingLinks> renew_failed_on_;  // links a renewal could not open on
    std::atomic<std::uint64_t> renewals_{0};
    rt::Semaphore init_permit_{1};
    std::atomic<bool> attached_{false};
};

// The process-wide cell (created on first use, never destroyed).
ZenohSessionCell& zenoh_process_session_cell();

rt::Task<ZenohResult<zenoh::Session>> zenoh_session_get_or_init();
rt::Task<ZenohResult<zenoh::Session>> zenoh_session_init_timeout(zenoh::Config config);
rt::Task<ZenohResult<ZenohConnectedSession>> zenoh_connect_session(ZenohConnectRequest req);

}  // namespace kova::client
