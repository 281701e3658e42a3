/*
 * Finds devices by asking zenoh which liveliness keys are present and turning each usable key into
 * a result entry. The blocking entry points note the current links, build a one-worker runtime,
 * run a coroutine on it and shut it down. scan_zenoh uses only the session the process already
 * has, while zenoh_scan_session_query opens one of its own when there is none and closes it
 * afterwards. That second path also asks each device for its real serial number, since the key
 * holds it with dots replaced by underscores. Failures are logged or give an empty list, not an
 * error to the caller.
 */
#include "kova/client/zenoh/scan.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/rt/threads.hpp"

namespace kova::client {

namespace {

constexpr std::string_view kScanLog = "kova_client::manager";
constexpr std::string_view kDiscoveryLogTarget = "kova_client::discovery";

// zenoh's blocking calls do not run on a current-thread runtime: one worker, owned by the call.
rt::Runtime scan_runtime() { return rt::Runtime::multi_thread("kova-zenoh-scan", 1); }

// The "serial_number" of a capability reply, when it is a non-empty text.
std::optional<std::string> reply_serial_number(const zenoh::Bytes& payload) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next line treats like a missing serial number.
    auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("serial_number");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

// A peer that never answers costs the whole scan this once: the queries run side by side.
constexpr auto kCapabilityTimeout = std::chrono::seconds(1);

// Asks the device for its capability and returns the serial number in its dotted form. Whatever
// goes wrong, the key segment itself is returned, so a device that was found is not lost from the
// scan.
rt::Task<std::string> resolve_serial_number(zenoh::Session s, std::string segment, rt::Instant deadline) {
    // Named first: gcc 12 mishandles temporaries with destructors inside a co_await expression.
    zenoh::GetOptions options;
    std::string key = capability_key(segment);
    auto get = zenoh_get_first(s, std::move(key), std::move(options));
    // A task that starts after the deadline gets a zero wait instead of a negative one.
    const auto left = std::max(rt::Duration::zero(), deadline - rt::Clock::now());
    auto first = co_await rt::timeout(left, std::move(get));
    // The layers in turn: the wait did not time out, the query started, a reply came before the
    // channel closed, and that reply is not an error.
    if (first && *first && **first && (***first).ok) {
        // Only the serial number the key stands for: another is not this device's answer.
        if (auto sn = reply_serial_number((***first).payload); sn && dots_to_underscores(*sn) == segment) co_return *sn;
    }
    co_return segment;
}

// Opens the scan's own session with multicast scouting, allowing 3 s.
rt::Task<ZenohResult<zenoh::Session>> open_scan_session() {
    auto config = zenoh_transport_config();
    if (!config) co_return std::unexpected(config.error());
    if (auto r = config->insert_json5("scouting/multicast/enabled", "true"); !r) {
        co_return std::unexpected(ClientError::protocol("Failed to enable scouting: " + r.error()));
    }
    auto [tx, rx] = rt::oneshot::channel<zenoh::Result<zenoh::Session>>();
    // zenoh's open cannot be cancelled: a session that arrives late is dropped (closed) there.
    // Without a thread the sender goes unsent: "the opening thread ended" below.
    (void)rt::start_detached([config = std::move(*config), tx = std::move(tx)]() mutable {
        // On the links of now: zenoh's own choice is the one of the process's first session.
        if (auto r = scout_on_links(config, read_scouting_links()); !r) {
            (void)tx.send(std::unexpected(r.error()));
            return;
        }
        (void)tx.send(zenoh::Session::open(config));
    });
    // The 3 s cover the reading of the links as well as the open. An empty outer result means the
    // time ran out, an empty inner one that the sender went without sending, and after that comes
    // zenoh's own error.
    auto r = co_await rt::timeout(std::chrono::seconds(3), rx.recv());
    if (!r) {
        co_return std::unexpected(ClientError::protocol(
            "Zenoh scan session initialization timed out after 3s (possibly no multicast support in this environment)"));
    }
    if (!*r) co_return std::unexpected(ClientError::protocol("Failed to open Zenoh scan session: the opening thread ended"));
    if (!**r) co_return std::unexpected(ClientError::protocol("Failed to open Zenoh scan session: " + (**r).error()));
    co_return std::move(***r);
}

// The serial-number segment of exactly "kova/<sn>/@alive".
std::optional<std::string> alive_segment(std::string_view key) {
    // For "kova/A_1/@alive" a is 4 and b is 8, so the segment is the 3 characters from position 5.
    // Everything after the second slash must equal "@alive", which refuses keys with further
    // levels.
    auto a = key.find('/');
    if (a == std::string_view::npos || key.substr(0, a) != kZenohKeyPrefix) return std::nullopt;
    auto b = key.find('/', a + 1);
    if (b == std::string_view::npos || key.substr(b + 1) != "@alive") return std::nullopt;
    return std::string(key.substr(a + 1, b - a - 1));
}

// The close blocks, so it runs on its own thread while this coroutine waits. If no thread starts,
// the sender is destroyed with the lambda and the wait still ends.
rt::Task<void> close_scan_session(zenoh::Session s) {
    auto [tx, rx] = rt::oneshot::channel<int>();
    (void)rt::start_detached([s = std::move(s), tx = std::move(tx)]() mutable {
        (void)s.close();
        (void)tx.send(0);
    });
    (void)co_await rx.recv();
}

}  // namespace

// Reports devices from their liveliness keys alone, without asking them anything more. The serial
// number is therefore the one parse_alive_key takes from the key.
rt::Task<std::vector<DiscoveredDevice>> scan_zenoh_query(zenoh::Session session) {
    std::vector<DiscoveredDevice> out;
    auto rx = zenoh_start_liveliness_get(session, alive_wildcard_key(), std::chrono::milliseconds(0));
    if (!rx) {
        log(LogLevel::Warn, kDiscoveryLogTarget, "scan_zenoh: liveliness get failed: {}", rx.error());
        co_return out;
    }
    // Ends when the query is over: the callback then releases the sender and recv yields nothing.
    while (auto r = co_await rx->recv()) {
        if (!r->ok) continue;
        auto sn = parse_alive_key(r->key);
        if (!sn || !sn_key_safe(*sn)) continue;
        out.push_back(DiscoveredDevice{"zenoh://" + std::string(*sn), std::string(*sn), std::nullopt, TransportType::Zenoh});
    }
    co_return out;
}

std::vector<DiscoveredDevice> scan_zenoh() {
    (void)read_and_note_scouting_links();
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace(scan_runtime());
    } catch (const std::exception& e) {
        log(LogLevel::Warn, kDiscoveryLogTarget, "scan_zenoh: failed to build runtime: {}", e.what());
        return {};
    }
    // Without a process session the result is empty; this path does not open one.
    auto r = runtime->block_on([]() -> rt::Task<std::vector<DiscoveredDevice>> {
        auto session = co_await zenoh_process_session_cell().current_renewed();
        if (!session) co_return std::vector<DiscoveredDevice>{};
        co_return co_await scan_zenoh_query(*session);
    }());
    runtime->shutdown();
    return r ? std::move(*r) : std::vector<DiscoveredDevice>{};
}

rt::Task<std::vector<ZenohScanEntry>> zenoh_scan_session_query() {
    std::vector<ZenohScanEntry> out;
    // Kept for the whole function, because whether it is set decides at the end who must close the
    // session.
    auto process = co_await zenoh_process_session_cell().current_renewed();
    zenoh::Session session;
    if (process) {
        session = *process;
    } else {
        auto opened = co_await open_scan_session();
        if (!opened) {
            log(LogLevel::Debug, kScanLog, "Zenoh scan session unavailable: {}", opened.error().to_string());
            co_return out;
        }
        session = *opened;
    }

    std::vector<std::string> found;
    auto rx = zenoh_start_liveliness_get(session, alive_wildcard_key(), std::chrono::milliseconds(0));
    // No early return here: the code below copes with an empty list and still has to close a
    // session opened for this scan.
    if (!rx) {
        log(LogLevel::Warn, kScanLog, "Zenoh liveliness query failed: {}", rx.error());
    } else {
        while (auto r = co_await rx->recv()) {
            if (!r->ok) continue;
            auto seg = alive_segment(r->key);
            if (!seg) continue;
            if (!sn_key_safe(*seg)) {
                log(LogLevel::Debug, kScanLog, "Zenoh scan: skipped a device whose key is not key-safe: {}", r->key);
                continue;
            }
            found.push_back(std::move(*seg));
        }
    }
    // Taken once, after discovery, and shared by all the queries: five silent devices cost about
    // one second together, not five.
    const auto deadline = rt::Clock::now() + kCapabilityTimeout;
    std::vector<rt::JoinHandle<std::string>> resolving;
    resolving.reserve(found.size());
    // All tasks are spawned before the first join; joining inside this loop would make the queries
    // run one after another.
    for (const auto& segment : found) resolving.push_back(rt::spawn(resolve_serial_number(session, segment, deadline)));
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& segment = found[i];
        // Joined in the order found, so results match their segments by index. A task that failed
        // to finish leaves the segment as the serial number.
        auto joined = co_await resolving[i].join();
        std::string sn = joined ? std::move(*joined) : segment;
        log(LogLevel::Debug, kScanLog, "Zenoh scan: found device {} (key: {})", sn, segment);
        out.push_back(ZenohScanEntry{sn, "", "", "zenoh://" + segment, std::nullopt, std::nullopt, std::nullopt,
                                     TransportType::Zenoh});
    }
    log(LogLevel::Info, kScanLog, "Zenoh scan: found {} device(s)", out.size());
    // A process session is shared with other users and must stay open; only the scan's own is
    // closed.
    if (!process) co_await close_scan_session(session);
    co_return out;
}

std::vector<ZenohScanEntry> zenoh_scan_blocking() {
    (void)read_and_note_scouting_links();  // as a connect does: the scan looks on the links of now
    std::optional<rt::Runtime> runtime;
    try {
        // Building the runtime may throw, for instance when no thread can be created; the scan
        // then reports no devices.
        runtime.emplace(scan_runtime());
    } catch (const std::exception& e) {
        log(LogLevel::Warn, kScanLog, "Failed to create runtime for Zenoh scan: {}", e.what());
        return {};
    }
    auto r = runtime->block_on(zenoh_scan_session_query());
    runtime->shutdown();
    return r ? std::move(*r) : std::vector<ZenohScanEntry>{};
}

}  // namespace kova::client
