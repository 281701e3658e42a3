/*
 * Builds zenoh configurations and keeps one shared session in a cell, opening it on demand and
 * replacing it when the network links change. A request first renews a stale session, then returns
 * the held one, or else takes the permit, builds a configuration, opens it on a separate thread
 * and stores the result. init_permit_ is held whenever the held session is replaced or dropped, so
 * two initialisations cannot overwrite each other. mu_ guards the session and the facts stored
 * with it, and is not held across a co_await. Each stored session comes with a function that
 * rebuilds its configuration, which renewal needs.
 */
#include "kova/client/zenoh/session.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "kova/client/log.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/rt/process.hpp"
#include "kova/rt/threads.hpp"

namespace kova::client {

namespace {

// Read when a configuration is built, so a new value reaches later configurations and leaves open
// sessions and finished configurations as they are.
std::atomic<std::uint64_t> g_lease_ms{3000};

constexpr std::string_view kSessionLog = "kova_client::zenoh::session";

constexpr std::string_view kOpenTimedOut =
    "Zenoh session initialization timed out after 3s (possibly no multicast support in this environment)";

std::unexpected<ClientError> fail(std::string_view prefix, const std::string& why) {
    return std::unexpected(ClientError::protocol(std::string(prefix) + why));
}

// Texts reach the configuration only as JSON string literals, never spliced in raw.
std::string json_string(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> endpoint_list(std::span<const std::string> endpoints) {
    auto arr = nlohmann::json::array();
    for (const auto& e : endpoints) {
        if (auto ok = check_zenoh_endpoint(e); !ok) return std::unexpected(ok.error());
        arr.push_back(e);
    }
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The length limit comes first so that v stays at 99999 or below and cannot overflow. "65535"
// passes, "65536" does not; "0" and leading zeros are accepted.
bool is_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

// Starts from the common transport settings and lets the callable edit them in place. If it fails,
// the half-edited configuration is thrown away and only the error comes back.
ZenohResult<zenoh::Config> with_transport(auto&& more) {
    auto c = zenoh_transport_config();
    if (!c) return c;
    if (auto r = more(*c); !r) return std::unexpected(r.error());
    return c;
}

// Closes a session off the runtime's threads (zenoh's close blocks until the links are down).
rt::Task<void> close_elsewhere(zenoh::Session s) {
    auto [tx, rx] = rt::oneshot::channel<zenoh::Result<void>>();
    // Without a thread the session goes with the lambda, which closes it here.
    (void)rt::start_detached([s = std::move(s), tx = std::move(tx)]() mutable { (void)tx.send(s.close()); });
    (void)co_await rx.recv();  // the outcome does not matter, only that the close is over
}

}  // namespace

std::uint64_t zenoh_lease_ms() noexcept { return g_lease_ms.load(); }
void set_zenoh_lease_ms(std::uint64_t ms) noexcept { g_lease_ms.store(ms); }

// Checks the shape first, for messages that name the exact problem, and asks zenoh last. The text
// quoted in an error goes through json_string, so control characters in it come out escaped.
std::expected<void, std::string> check_zenoh_endpoint(std::string_view e) {
    auto bad = [&](std::string_view why) {
        return std::unexpected("invalid endpoint " + json_string(e) + ": " + std::string(why));
    };
    // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and fall
    // under the first test, refusing UTF-8 names.
    for (unsigned char c : e) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\') return bad("it contains a space, control or quote character");
    }
    const std::size_t slash = e.find('/');
    if (slash == std::string_view::npos || slash == 0) return bad("expected <protocol>/<address>, e.g. tcp/192.168.1.20:7447");
    const std::string_view proto = e.substr(0, slash);
    for (char c : proto) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return bad("the protocol may hold only letters, digits, '-' and '_'");
    }
    std::string_view address = e.substr(slash + 1);
    address = address.substr(0, address.find_first_of("?#"));
    if (address.empty()) return bad("the address is empty");
    std::string lower(proto);
    // Lowered only for the comparison below, so "TCP/host" must carry a port too.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // These protocols need a host and a port. Others need only a non-empty address here and are
    // left to zenoh's check.
    if (lower == "tcp" || lower == "udp" || lower == "tls" || lower == "quic" || lower == "ws") {
        // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:7447"
        // splits at position 5.
        const std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || !is_port(address.substr(colon + 1))) {
            return bad("expected <host>:<port> after the protocol");
        }
    }
    if (auto z = zenoh::check_endpoint(e); !z) return bad(z.error());
    return {};
}

ZenohResult<zenoh::Config> zenoh_transport_config() {
    auto c = zenoh::Config::defaults();
    if (auto r = c.insert_json5("transport/unicast/lowlatency", "true"); !r) return fail("Failed to set lowlatency config: ", r.error());
    // zenoh's low-latency transport does not work together with QoS, so the two settings must
    // change together.
    if (auto r = c.insert_json5("transport/unicast/qos/enabled", "false"); !r) return fail("Failed to set qos config: ", r.error());
    // Express samples take a batch each: with zenoh's 2-batch data queue and dropping congestion
    // control, a bursty 1 kHz stream loses most of its samples whenever the sender is late.
    if (auto r = c.insert_json5("transport/link/tx/queue/size/data", "16"); !r) {
        return fail("Failed to set data queue config: ", r.error());
    }
    if (auto r = c.insert_json5("transport/link/tx/lease", std::to_string(zenoh_lease_ms())); !r) {
        return fail("Failed to set lease config: ", r.error());
    }
    return c;
}

// The endpoint adds to scouting and does not replace it: with none given, multicast is the way
// this configuration finds its peers.
ZenohResult<zenoh::Config> zenoh_client_config(std::optional<std::string_view> router_endpoint) {
    return with_transport([&](zenoh::Config& c) -> std::expected<void, ClientError> {
        if (auto r = c.insert_json5("scouting/multicast/enabled", "true"); !r) return fail("Failed to enable scouting: ", r.error());
        if (router_endpoint) {
            const std::string one[] = {std::string(*router_endpoint)};
            auto list = endpoint_list(one);
            if (!list) return fail("Failed to set router endpoint: ", list.error());
            if (auto r = c.insert_json5("connect/endpoints", *list); !r) return fail("Failed to set router endpoint: ", r.error());
        }
        return {};
    });
}

ZenohResult<zenoh::Config> zenoh_router_config(std::string_view listen_endpoint, std::span<const std::string> connect_endpoints) {
    return with_transport([&](zenoh::Config& c) -> std::expected<void, ClientError> {
        if (auto r = c.insert_json5("mode", json_string("router")); !r) return fail("Failed to set router mode: ", r.error());
        const std::string one[] = {std::string(listen_endpoint)};
        auto listen = endpoint_list(one);
        if (!listen) return fail("Failed to set listen endpoints: ", listen.error());
        if (auto r = c.insert_json5("listen/endpoints", *listen); !r) return fail("Failed to set listen endpoints: ", r.error());
        // With no endpoints to connect to, the key keeps zenoh's default instead of being set to
        // an empty array.
        if (!connect_endpoints.empty()) {
            auto list = endpoint_list(connect_endpoints);
            if (!list) return fail("Failed to set connect endpoints: ", list.error());
            if (auto r = c.insert_json5("connect/endpoints", *list); !r) return fail("Failed to set connect endpoints: ", r.error());
        }
        if (auto r = c.insert_json5("scouting/multicast/enabled", "true"); !r) return fail("Failed to enable scouting: ", r.error());
        return {};
    });
}

// ---------------------------------------------------------------------------------------------

std::optional<zenoh::Session> ZenohSessionCell::current() const {
    // Returns a handle of its own, which keeps the session open for the caller even if the cell
    // drops or replaces it meanwhile. Such handles are also what renew_if_stale counts.
    std::lock_guard l(mu_);
    return session_;
}

rt::Task<std::optional<zenoh::Session>> ZenohSessionCell::current_renewed() {
    co_await renew_if_stale();
    co_return current();
}

// Everything that describes the session changes under one lock, so a staleness check cannot
// compare new links with an old session. Callers must hold the init permit. A remembered renewal
// failure is cleared because it belonged to the session before.
void ZenohSessionCell::store(Opened o, std::function<ZenohResult<zenoh::Config>()> rebuild) {
    std::lock_guard l(mu_);
    session_ = std::move(o.session);
    links_ = std::move(o.links);
    scouts_ = o.scouts;
    rebuild_ = std::move(rebuild);
    renew_failed_on_.reset();
}

// Replaces a session opened on links that are no longer the current ones. If nobody else uses it,
// it is closed and the cell left empty for the next initialisation; if it is in use, a new one is
// opened first and the old one lives on with its holders. Problems are only logged, so callers
// must look at current() afterwards.
rt::Task<void> ZenohSessionCell::renew_if_stale() {
    const LinkView now = opts_.watched_links();
    // To be called with mu_ held. The watched links are read once above, so both checks and a
    // recorded failure refer to the same reading. A session that does not scout by multicast is
    // never stale.
    const auto stale = [&] {
        // Links gone, with none in their place, leave nothing better to scout on.
        return session_ && scouts_ && now.known && !now.links.empty() && now.links != links_ &&
               renew_failed_on_ != now.links;
    };
    {
        // A cheap test without the permit: in the usual case of unchanged links, callers do not
        // queue behind an opening in progress.
        std::lock_guard l(mu_);
        if (!stale()) co_return;
    }
    auto permit = co_await init_permit_.acquire();
    if (!permit) co_return;
    std::optional<zenoh::Session> old;
    std::function<ZenohResult<zenoh::Config>()> rebuild;
    {
        std::lock_guard l(mu_);
        if (!stale()) co_return;  // renewed while we waited
        old = session_;
        rebuild = rebuild_;
    }
    // Our copy and the cell's: nobody else holds it.
    if (old->use_count() <= 2) {
        {
            // The session itself stays open here, since old still holds it; the close follows
            // outside the lock. The permit is kept until that close is over, so no initialisation
            // can open in between.
            std::lock_guard l(mu_);
            session_.reset();
            links_.clear();
            scouts_ = false;
        }
        attached_.store(false);
        renewals_.fetch_add(1);
        log(LogLevel::Info, kSessionLog, "Zenoh session closed for a new one: the network links changed");
        // Over before the next open: a listener on a fixed port is free again by then.
        co_await close_elsewhere(*old);
        co_return;
    }
    // Repeats the configuration the session was first opened with, such as its router mode and
    // endpoints. The plain transport configuration serves only when no function was stored.
    auto config = rebuild ? rebuild() : zenoh_transport_config();
    // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
    ZenohResult<Opened> opened = std::unexpected(ClientError());
    if (config) {
        opened = co_await open_with_timeout(std::move(*config));
    } else {
        opened = std::unexpected(config.error());
    }
    if (!opened) {
        log(LogLevel::Warn, kSessionLog, "Zenoh session kept on its old links: a new one did not open: {}",
            opened.error().to_string());
        std::lock_guard l(mu_);
        // Keeps each later call from waiting through another failed open on the same links. A
        // different set of links makes the session stale again.
        renew_failed_on_ = now.links;
        co_return;
    }
    store(std::move(*opened), std::move(rebuild));
    renewals_.fetch_add(1);
    log(LogLevel::Info, kSessionLog, "Zenoh session renewed for the new network links; its users move as they reconnect");
}

// Opens a session on a thread of its own and waits for it until the deadline. The result carries
// the links it was opened on and whether it scouts, both of which later staleness checks need.
rt::Task<ZenohResult<ZenohSessionCell::Opened>> ZenohSessionCell::open_with_timeout(zenoh::Config config) {
    const auto deadline = rt::Clock::now() + opts_.open_timeout;
    auto [tx, rx] = rt::oneshot::channel<ZenohResult<Opened>>();
    // zenoh's open blocks and cannot be cancelled: it runs on a thread of its own (as does the
    // read of the links), and a session that arrives after the deadline is dropped there, which
    // closes it.
    auto started = rt::try_start_thread([open = opts_.open, adjust = opts_.adjust, read = opts_.read_links,
                                         config = std::move(config),
                                         tx = std::move(tx)]() mutable {
        ZenohResult<Opened> r = std::unexpected(ClientError());
        // An exception must not leave the thread, as that would end the process. Caught here, it
        // becomes an ordinary error and is sent like any other result.
        try {
            Opened o;
            // Read before the open: if the links change while it runs, the stored reading is the
            // older one and the next check sees the session as stale.
            o.links = read();
            auto scouts = scout_on_links(config, o.links);
            // Runs after the links were written in, so the adjustment has the last word, also on
            // the interfaces and on scouting itself.
            if (scouts && adjust) {
                if (auto a = adjust(config); !a) scouts = std::unexpected(a.error());
            }
            if (scouts) scouts = scout_on_links(config, {});  // what the adjusted configuration does
            if (!scouts) {
                r = fail("Failed to open Zenoh session: ", scouts.error());
            } else if (auto s = open(config); !s) {
                r = fail("Failed to open Zenoh session: ", s.error());
            } else {
                o.scouts = *scouts;
                o.session = std::move(*s);
                r = std::move(o);
            }
        } catch (const std::exception& e) {
            r = fail("Failed to open Zenoh session: ", e.what());
        }
        (void)tx.send(std::move(r));
    });
    if (!started) co_return fail("Failed to open Zenoh session: ", started.error());
    started->detach();
    // Three outcomes are told apart below: the deadline passed, the sender went away unsent, or
    // the thread delivered a session or an error.
    auto r = co_await rt::timeout_at(deadline, rx.recv());
    if (!r) co_return std::unexpected(ClientError::protocol(std::string(kOpenTimedOut)));
    if (!*r) co_return fail("Failed to open Zenoh session: ", "the opening thread ended without a result");
    co_return std::move(**r);
}

// Returns the held session or opens one, with the permit held from the second check to the store.
// Callers arriving meanwhile wait and then get that same session, and their own build is never
// called.
rt::Task<ZenohResult<zenoh::Session>> ZenohSessionCell::init_with(std::function<ZenohResult<zenoh::Config>()> build) {
    co_await renew_if_stale();
    if (auto s = current()) co_return *s;
    auto permit = co_await init_permit_.acquire();
    if (!permit) co_return fail("Failed to open Zenoh session: ", "the session cell is closed");
    if (auto s = current()) co_return *s;  // filled while we waited
    auto config = build();
    if (!config) co_return std::unexpected(config.error());
    auto s = co_await open_with_timeout(std::move(*config));
    if (!s) co_return std::unexpected(s.error());
    // Copied first, because the next line moves the opened result into the cell.
    zenoh::Session session = s->session;
    store(std::move(*s), std::move(build));
    co_return session;
}

rt::Task<ZenohResult<zenoh::Session>> ZenohSessionCell::get_or_init() {
    return init_with([] { return zenoh_transport_config(); });
}

rt::Task<ZenohResult<zenoh::Session>> ZenohSessionCell::init_timeout(zenoh::Config config) {
    // Returns a copy each time, as the function is stored and called again at a renewal.
    return init_with([config = std::move(config)]() -> ZenohResult<zenoh::Config> { return config; });
}

// Opens a client session as a probe and keeps it only if the wanted device answers on its
// liveliness key. Each failure gives an empty result instead of an error, which lets Auto mode go
// on to open a router.
rt::Task<std::optional<zenoh::Session>> ZenohSessionCell::try_attach(const ZenohConnectRequest& req) {
    auto config = zenoh_client_config(req.router_endpoint);
    if (!config) co_return std::nullopt;
    auto probe = co_await open_with_timeout(std::move(*config));
    if (!probe) co_return std::nullopt;

    bool replied = false;
    if (auto rx = zenoh_start_liveliness_get(probe->session, alive_key(req.serial_number), std::chrono::milliseconds(0))) {
        auto first = co_await rt::timeout(opts_.attach_reply_timeout, rx->recv());
        replied = first && first->has_value();
    }
    if (!replied) {
        // Waited for, so the probe's links are down before the caller opens its router session.
        co_await close_elsewhere(probe->session);
        co_return std::nullopt;
    }
    {
        // Never waits for the permit: when another initialisation runs, the probe is given up.
        auto permit = init_permit_.try_acquire();
        bool empty = false;
        {
            std::lock_guard l(mu_);
            empty = !session_;
        }
        if (permit && empty) {
            store(*probe, [endpoint = req.router_endpoint] { return zenoh_client_config(endpoint); });
        }
    }
    probe = std::unexpected(ClientError());  // our handle goes; an unstored probe closes here
    // This may be a session another task stored meanwhile, which serves as well as the probe. If
    // that task is still opening, the cell is empty and the caller's next initialisation waits for
    // it.
    if (auto s = current()) {
        attached_.store(true);
        co_return s;
    }
    co_return std::nullopt;
}

// A held session is returned whatever mode was asked for. Otherwise Auto probes as a client and
// falls back to a router, Router opens one at once, and what remains connects as a client. The
// flag in the result is true for a client attachment and false for a router of our own.
rt::Task<ZenohResult<ZenohConnectedSession>> ZenohSessionCell::connect_session(ZenohConnectRequest req) {
    co_await renew_if_stale();
    if (auto s = current()) co_return ZenohConnectedSession{*s, attached_.load()};

    if (req.mode == ZenohSessionMode::Auto) {
        if (auto s = co_await try_attach(req)) co_return ZenohConnectedSession{*s, true};
    }
    if (req.mode == ZenohSessionMode::Auto || req.mode == ZenohSessionMode::Router) {
        auto config = zenoh_router_config(req.listen_endpoint, req.connect_endpoints);
        if (!config) co_return std::unexpected(config.error());
        auto s = co_await init_timeout(std::move(*config));
        if (!s) co_return std::unexpected(s.error());
        attached_.store(false);
        co_return ZenohConnectedSession{*s, false};
    }
    // Reached only in the remaining mode. Unlike the probe in try_attach, this session is kept
    // without waiting for the device to answer.
    auto config = zenoh_client_config(req.router_endpoint);
    if (!config) co_return std::unexpected(config.error());
    auto s = co_await init_timeout(std::move(*config));
    if (!s) co_return std::unexpected(s.error());
    attached_.store(true);
    co_return ZenohConnectedSession{*s, true};
}

// ---------------------------------------------------------------------------------------------

ZenohSessionCell& zenoh_process_session_cell() {
    // Leaked on purpose: static destruction at exit must not race tasks still using it.
    static auto* cell = new rt::PerProcess<ZenohSessionCell>();  // a forked child opens its own
    return cell->get([] { return new ZenohSessionCell(); });
}

rt::Task<ZenohResult<zenoh::Session>> zenoh_session_get_or_init() { return zenoh_process_session_cell().get_or_init(); }

rt::Task<ZenohResult<zenoh::Session>> zenoh_session_init_timeout(zenoh::Config config) {
    return zenoh_process_session_cell().init_timeout(std::move(config));
}

rt::Task<ZenohResult<ZenohConnectedSession>> zenoh_connect_session(ZenohConnectRequest req) {
    return zenoh_process_session_cell().connect_session(std::move(req));
}

}  // namespace kova::client
