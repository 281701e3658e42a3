// The manager's background work: presence tokens, the DeviceBridge task, the bridge watcher with
// its takeover, the disconnect-only watcher, the disconnect-event watcher, and bridge shutdown.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "kova/client/zenoh/bridge.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/client/zenoh/watcher.hpp"
#include "kova/rt/time.hpp"
#include "manager_state.hpp"
#include "kova/rt/threads.hpp"

namespace kova::sdk::manager_detail {

using client::log;
using namespace std::chrono_literals;

namespace {

// Aborts the held task when the owning frame goes (an aborted owner ends what it started).
struct AbortOnDrop {
    rt::JoinHandle<void> h;
    ~AbortOnDrop() {
        if (h.valid()) h.abort();
    }
};

// Never completes while the frame that awaits it is alive.
rt::Task<void> pending_forever() {
    auto [tx, rx] = rt::oneshot::channel<rt::Unit>();
    (void)co_await rx.recv();
    co_return;
}

// Ids of the "@node" tokens present for the device (the query's default time-out).
rt::Task<std::vector<std::uint32_t>> node_ids(zenoh::Session session, std::string key_sn) {
    std::vector<std::uint32_t> ids;
    auto rx = client::zenoh_start_liveliness_get(session, client::node_wildcard_key(key_sn), 0ms);
    if (!rx) co_return ids;
    while (auto r = co_await rx->recv()) {
        if (!r->ok) continue;
        // Only keys of this device with exactly four segments count.
        if (!r->key.starts_with("kova/" + key_sn + "/@node/")) continue;
        if (auto id = client::parse_node_key(r->key)) ids.push_back(*id);
    }
    co_return ids;
}

// True when a first reply (sample or error) to "kova/<key_sn>/@alive" arrives.
rt::Task<bool> alive_present(zenoh::Session session, std::string key_sn) {
    auto rx = client::zenoh_start_liveliness_get(session, client::alive_key(key_sn), 0ms);
    if (!rx) co_return false;
    co_return static_cast<bool>(co_await rx->recv());
}

// `fixed`: declares that priority rather than the one after the largest present.
rt::Task<void> node_token_task(rt::oneshot::Sender<std::optional<std::uint32_t>> tx, std::string sn,
                               std::optional<std::uint32_t> fixed = std::nullopt) {
    const std::string key_sn = client::dots_to_underscores(sn);
    if (!client::sn_key_safe(key_sn)) {
        log(LogLevel::Warn, kManagerLog, "Failed to declare @node token: {}", client::sn_not_key_safe_text(sn));
        (void)tx.send(std::nullopt);
        co_return;
    }
    auto session = co_await client::zenoh_session_get_or_init();
    if (!session) {
        log(LogLevel::Error, kManagerLog, "Failed to get Zenoh session for @node token: {}", session.error().to_string());
        (void)tx.send(std::nullopt);
        co_return;
    }
    const std::uint32_t priority = fixed ? *fixed : next_node_priority(co_await node_ids(*session, key_sn));
    auto token = session->declare_liveliness_token("kova/" + key_sn + "/@node/" + std::to_string(priority));
    if (!token) {
        log(LogLevel::Warn, kManagerLog, "Failed to declare @node token: {}", token.error());
        (void)tx.send(std::nullopt);
        co_return;
    }
    log(LogLevel::Info, kManagerLog, "[{}] Declared @node token (priority={})", key_sn, priority);
    (void)tx.send(priority);
    co_await pending_forever();
}

// Runs the callback-driven liveliness watcher until this task is aborted.
rt::Task<void> hold_watcher(zenoh::Session session, client::WatcherCallback on_down, std::string fail_fmt_name,
                            bool disconnect_only, std::string started_line) {
    auto w = co_await client::liveliness_watcher_task(std::move(session), std::move(on_down));
    if (!w) {
        if (disconnect_only) {
            log(LogLevel::Error, kManagerLog, "Failed to start disconnect-only watcher for '{}': {}", fail_fmt_name, w.error());
        } else {
            log(LogLevel::Error, kManagerLog, "Failed to start bridge watcher for '{}': {}", fail_fmt_name, w.error());
        }
        co_return;
    }
    AbortOnDrop guard{std::move(*w)};
    log(LogLevel::Info, kManagerLog, "{}", started_line);
    co_await pending_forever();
}

// A blocking wait on the manager's runtime from a plain thread.
template <class T>
std::optional<T> run_on_manager(rt::Task<T> t) {
    auto h = manager_runtime().spawn(std::move(t));
    auto r = h.join_blocking();
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::string seconds_text(std::uint64_t ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.ends_with('0')) frac.pop_back();
    return std::to_string(ms / 1000) + "." + frac + "s";
}

// Lock-free: a child forked while a takeover thread read the times must not find a lock held.
struct TimingCell {
    std::atomic<std::uint64_t> settle_ms{TakeoverTiming{}.settle_ms}, base_delay_ms{TakeoverTiming{}.base_delay_ms},
        per_rank_ms{TakeoverTiming{}.per_rank_ms}, jitter_ms{TakeoverTiming{}.jitter_ms},
        retry_first_ms{TakeoverTiming{}.retry_first_ms}, retry_max_ms{TakeoverTiming{}.retry_max_ms};
};
TimingCell& timing_cell() {
    static auto* c = new TimingCell;  // leaked: takeover threads may read it at exit
    return *c;
}

// The election's wait for `rank`: the hosts before it get their turn first.
std::uint64_t election_wait_ms(const TakeoverTiming& t, std::uint64_t base_delay_ms, std::uint64_t rank) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t sub_ms =
        since.count() < 0 ? 0 : static_cast<std::uint64_t>((std::chrono::duration_cast<std::chrono::nanoseconds>(since) % 1s).count());
    const std::uint64_t jitter = t.jitter_ms == 0 ? 0 : sub_ms % t.jitter_ms;
    return t.settle_ms + base_delay_ms + t.per_rank_ms * rank + jitter;
}

// Sleeps `ms` in steps of at most 100 ms; false as soon as `stop()` holds (checked first).
template <class Stop>
bool pause_unless(std::uint64_t ms, const Stop& stop) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); !stop(); now = std::chrono::steady_clock::now()) {
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, 100ms));
    }
    return false;
}

// This host's rank among the presence tokens of the device (0 without a session).
std::uint64_t election_rank(const std::string& key_sn, std::uint32_t priority) {
    auto session = run_on_manager(client::zenoh_session_get_or_init());
    if (!session || !*session) {
        log(LogLevel::Error, kManagerLog, "Failed to get Zenoh session for rank query: {}",
            session ? session->error().to_string() : std::string("runtime refused"));
        return 0;
    }
    return node_rank(run_on_manager(node_ids(**session, key_sn)).value_or(std::vector<std::uint32_t>{}), priority);
}

// Whether a bridge of the device answers (false without a session).
bool bridge_present(const std::string& key_sn) {
    auto session = run_on_manager(client::zenoh_session_get_or_init());
    if (!session || !*session) {
        log(LogLevel::Error, kManagerLog, "Failed to get Zenoh session for bridge check: {}",
            session ? session->error().to_string() : std::string("runtime refused"));
        return false;
    }
    return run_on_manager(alive_present(**session, key_sn)).value_or(false);
}

// What a takeover's connect made: "Takeover succeeded" only when this host now holds the device.
void log_reconnected(const std::string& name, std::uint32_t priority, const client::DeviceHandle& h) {
    if (h.kind() != client::BackendKind::Zenoh) {
        log(LogLevel::Info, kManagerLog, "[{}] Takeover succeeded (priority={})", name, priority);
    } else if (h.reached_at_device_endpoint) {
        log(LogLevel::Info, kManagerLog, "[{}] Reconnected at the device's own Zenoh endpoint", name);
    } else {
        log(LogLevel::Info, kManagerLog, "[{}] Reconnected through another host's bridge", name);
    }
}

// Every connect of a name after its bridge went away, by what the election found:
//   takeover, a bridge found after the wait        through that bridge
//   takeover, no bridge after the wait             by serial number: this host takes the device
//   watching, a bridge present when the try starts through that bridge
//   watching, a bridge come during the wait        through that bridge
//   watching, no bridge after the wait             by serial number: this host takes the device
// Through the bridge means the Zenoh road only: a device in direct reach as well would otherwise be
// opened a second time, by a host that lost the election, and bridged twice.
SdkResult<Device> connect_after_election(const std::string& name, const std::string& sn, bool bridge) {
    return connect_named(ConnectTarget::sn(sn), name, std::nullopt, false, bridge);
}

// The longest pause between two tries of the watching.
std::uint64_t retry_pause_bound(const TakeoverTiming& t) {
    return std::max(std::max<std::uint64_t>(t.retry_first_ms, 10), t.retry_max_ms);
}

// The watching's wait before it takes a device in sight: the election's wait for the rank, and per
// host ahead one longest pause more. The hosts watch on pauses of their own, so a host ahead may
// see the device up to one pause later than this one; without the pause it would lose its turn.
std::uint64_t watching_wait_ms(const TakeoverTiming& t, std::uint64_t base_delay_ms, std::uint64_t rank) {
    return election_wait_ms(t, base_delay_ms, rank) + rank * retry_pause_bound(t);
}

// Wakes a pause of the watching when a bridge of the device appears.
struct BridgeUp {
    std::atomic<std::uint64_t> seen{0};
};

rt::Task<void> watch_bridge_up(std::string key_sn, std::shared_ptr<BridgeUp> up) {
    auto session = co_await client::zenoh_session_get_or_init();
    if (!session) co_return;  // the pauses then simply run out
    // Named, not temporaries of the co_await: g++ 12 may destroy those twice.
    client::WatcherCallback on_down = [](const std::string&) {};
    client::WatcherCallback on_up = [key_sn, up](const std::string& segment) {
        if (segment == key_sn) up->seen.fetch_add(1);
    };
    auto w = co_await client::liveliness_watcher_task(std::move(*session), std::move(on_down), std::move(on_up));
    if (!w) co_return;
    AbortOnDrop guard{std::move(*w)};
    co_await pending_forever();
}

struct Try {
    bool abandoned = false;
    std::shared_ptr<client::DeviceHandle> made;
    std::string error;
};

// Whether a road other than a bridge shows the device: the scan cache, a discovery, the native
// listing. Cheap next to a connect, whose Zenoh road alone waits some 15 s for an answer.
bool device_in_sight(const std::string& sn) {
    const client::AskedSerial asked(sn);
    const auto has = [&](const std::vector<client::DiscoveredDevice>& list) {
        return std::ranges::any_of(list, [&](const client::DiscoveredDevice& d) { return d.sn && asked.record_may_be(*d.sn); });
    };
    if (has(sdk_manager_scan_cache()) || has(client::discover_devices())) return true;
    auto native = scan_cpp_native();
    return native && std::ranges::any_of(*native, [&](const client::ZenohScanEntry& e) { return asked.record_may_be(e.sn); });
}

// One try of the watching, by the takeover's rules: a bridge present is joined at once; a device
// that another road shows waits this host's turn in the election (under the name's turn), then
// joins a bridge that came meanwhile or takes the device.
Try restore_try(const TakeoverContext& cx, const std::shared_ptr<NameSlot>& slot, const TakeoverTiming& t) {
    const auto gone = [&] { return name_epoch(cx.name) != cx.epoch; };
    Try out;
    // Nothing shows the device: no connect (and no turn taken from the application's connects).
    const bool bridge = bridge_present(cx.key_sn);
    if (!bridge && !device_in_sight(cx.sn)) {
        out.abandoned = gone();
        out.error = SdkError::of(SdkError::Kind::DeviceNotFound).to_string();
        return out;
    }
    {
        std::lock_guard l(state().slots_mu);
        slot->takeover = true;
    }
    struct End {
        const std::shared_ptr<NameSlot>& slot;
        Try& out;
        std::optional<rt::Permit> turn;
        ~End() {
            {
                std::lock_guard l(state().slots_mu);
                slot->takeover = false;
                ++slot->takeovers_ended;
                slot->taken = out.made;
            }
            turn.reset();
        }
    } end{slot, out, std::nullopt};
    end.turn.emplace(take_turn(*slot));
    out.abandoned = gone();
    if (out.abandoned) return out;
    bool via_bridge = bridge;
    if (!bridge) {
        const std::uint64_t rank = election_rank(cx.key_sn, cx.priority);
        const std::uint64_t wait_ms = watching_wait_ms(t, cx.base_delay_ms, rank);
        log(LogLevel::Info, kManagerLog, "[{}] Device in sight, priority={}, rank={}, waiting {}", cx.name, cx.priority,
            rank, seconds_text(wait_ms));
        out.abandoned = !pause_unless(wait_ms, gone);
        if (out.abandoned) return out;
        via_bridge = bridge_present(cx.key_sn);
        if (via_bridge) log(LogLevel::Info, kManagerLog, "[{}] New bridge already exists, reconnecting via Zenoh", cx.name);
    }
    auto d = connect_after_election(cx.name, cx.sn, via_bridge);
    if (d && gone()) {
        cleanup_lost_device(cx.name, d->handle);
        out.abandoned = true;
    } else if (d) {
        out.made = d->handle;
    } else {
        out.error = d.error().to_string();
    }
    return out;
}

// After a takeover that could not reconnect: the name stays the manager's to restore until the
// application disconnects or connects it. Tries by the takeover's rules, with a pause that grows
// to `retry_max_ms`, the host's presence token held meanwhile so that the elections keep its order.
void watch_for_device(const TakeoverContext& cx, const std::shared_ptr<NameSlot>& slot) {
    const TakeoverTiming t = takeover_timing();
    const auto gone = [&] { return name_epoch(cx.name) != cx.epoch; };
    auto up = std::make_shared<BridgeUp>();
    AbortOnDrop up_watch, token;
    // The watch for the bridge and the presence token live on the process session; when that is
    // renewed for new network links they follow it, or they would watch and announce on a session
    // that reaches nobody.
    auto& cell = client::zenoh_process_session_cell();
    std::string held_on;  // the session's id: a handle kept here would hold the session itself
    const auto follow_session = [&] {
        const std::string now = [&] {
            auto s = cell.current();
            return s ? s->zid() : std::string();
        }();
        if (up_watch.h.valid() && (now.empty() || now == held_on)) return;
        if (up_watch.h.valid()) up_watch.h.abort();
        if (token.h.valid()) token.h.abort();
        held_on = now;
        up_watch.h = manager_runtime().spawn(watch_bridge_up(cx.key_sn, up));
        auto [tx, rx] = rt::oneshot::channel<std::optional<std::uint32_t>>();
        (void)rx;  // the priority is this host's already
        token.h = manager_runtime().spawn(node_token_task(std::move(tx), cx.sn, cx.priority));
    };
    follow_session();
    const std::uint64_t first = std::max<std::uint64_t>(t.retry_first_ms, 10);
    const std::uint64_t most = retry_pause_bound(t);
    log(LogLevel::Info, kManagerLog, "[{}] Watching for the device (sn: {}) to reconnect it, first try in {}", cx.name,
        cx.sn, seconds_text(first));
    std::uint64_t pause = first;
    std::uint64_t seen = 0;
    for (std::uint64_t n = 1;; ++n) {
        if (!pause_unless(pause, [&] { return gone() || up->seen.load() != seen; }) && gone()) break;
        seen = up->seen.load();
        pause = pause > most / 2 ? most : pause * 2;
        (void)run_on_manager(cell.current_renewed());
        follow_session();
        Try r = restore_try(cx, slot, t);
        if (r.abandoned) break;
        if (r.made) {
            log_reconnected(cx.name, cx.priority, *r.made);
            return;
        }
        log(LogLevel::Warn, kManagerLog, "[{}] Reconnect try {} failed: {}; next try in {}", cx.name, n, r.error,
            seconds_text(pause));
    }
    log(LogLevel::Info, kManagerLog, "[{}] Stopped watching for the device: the name was disconnected or connected", cx.name);
}

}  // namespace

// Cleans up a directly held device that the client layer lost. Only this connection's own entries
// go: a newer connection may take the name at any moment, and once the handle is gone no table
// holds anything of this one.
void cleanup_lost_device(const std::string& name, const std::weak_ptr<client::DeviceHandle>& mine) {
    auto h = mine.lock();
    if (!h) return;
    if (auto r = state().clients.disconnect(name, h.get()); !r) {
        log(LogLevel::Debug, kManagerLog, "[{}] inner.disconnect during cleanup returned: {}", name, r.error().to_string());
    }
    remove_device_entry_of(name, h);
}

// The clean-up closes sessions and waits for the bridge: off the runtime's workers. Without a
// thread it is left undone (logged); the device's next disconnect or a reconnect tries again.
void start_cleanup(const std::string& name, const std::weak_ptr<client::DeviceHandle>& mine) {
    if (!rt::start_detached([name, mine] { cleanup_lost_device(name, mine); }))
        log(LogLevel::Error, kManagerLog, "[{}] No thread for the clean-up of a lost device", name);
}

void run_bridge_takeover(TakeoverContext cx) {
    // The flag is cleared on every way out, so later bridge-down events are still handled; the
    // name's slot learns the outcome before its turn is given back.
    const auto slot = name_slot(cx.name);
    struct End {
        std::shared_ptr<std::atomic<bool>> f;
        std::shared_ptr<NameSlot> slot;
        std::optional<rt::Permit> turn;
        std::shared_ptr<client::DeviceHandle> made;
        ~End() {
            {
                std::lock_guard l(state().slots_mu);
                slot->takeover = false;
                ++slot->takeovers_ended;
                slot->taken = made;
            }
            turn.reset();
            f->store(false);
        }
    };
    try {
        End end{cx.in_progress, slot, std::move(cx.turn), nullptr};
        const TakeoverTiming timing = takeover_timing();
        {
            std::lock_guard l(state().slots_mu);
            slot->takeover = true;
        }
        if (!end.turn) end.turn.emplace(take_turn(*slot));
        const std::uint64_t rank = election_rank(cx.key_sn, cx.priority);
        const std::uint64_t wait_ms = election_wait_ms(timing, cx.base_delay_ms, rank);
        log(LogLevel::Info, kManagerLog, "[{}] Bridge down, priority={}, rank={}, waiting {}", cx.name, cx.priority, rank,
            seconds_text(wait_ms));
        // Only the connection it was started for is replaced, and only while the application has
        // not disconnected the name: its disconnect ends the wait (and the turn) at once.
        const auto gone = [&] {
            const auto mine = cx.mine.lock();
            return !mine || name_epoch(cx.name) != cx.epoch || state().clients.get_device(cx.name) != mine;
        };
        (void)pause_unless(wait_ms, gone);
        const bool bridge = !gone() && bridge_present(cx.key_sn);
        const auto mine = cx.mine.lock();
        if (gone()) {
            log(LogLevel::Info, kManagerLog, "[{}] Takeover abandoned: the connection it was for is gone", cx.name);
            return;
        }
        if (bridge) log(LogLevel::Info, kManagerLog, "[{}] New bridge already exists, reconnecting via Zenoh", cx.name);
        cleanup_lost_device(cx.name, mine);
        auto d = connect_after_election(cx.name, cx.sn, bridge);
        if (d && name_epoch(cx.name) != cx.epoch) {
            // The application disconnected the name while this connect ran: its choice stands.
            cleanup_lost_device(cx.name, d->handle);
            log(LogLevel::Info, kManagerLog, "[{}] Takeover abandoned: the name was disconnected or connected meanwhile", cx.name);
            return;
        }
        if (d) end.made = d->handle;
        if (d && !bridge) log_reconnected(cx.name, cx.priority, *d->handle);
        if (!d && !bridge) log(LogLevel::Warn, kManagerLog, "[{}] Takeover failed: {}", cx.name, d.error().to_string());
        if (!d && bridge) {
            log(LogLevel::Warn, kManagerLog, "[{}] Reconnect through the new bridge failed: {}", cx.name, d.error().to_string());
        }
    } catch (const std::exception& e) {
        log(LogLevel::Warn, kManagerLog, "[{}] Takeover failed: {}", cx.name, e.what());
    }
    // A name the application connected stays the manager's to restore until the application
    // disconnects it (or connects it anew). However the takeover ended:
    //   connected, here or through a bridge         the name holds the device
    //   the application disconnected or connected   its choice stands: nothing more
    //   the connect failed, with a bridge or not    the name holds nothing: watched for
    //   the connection it was for gone meanwhile    watched for when the name holds nothing
    //   an exception                                 watched for when the name holds nothing
    // so the one test, on what the name holds, covers every way out.
    if (name_epoch(cx.name) != cx.epoch || state().clients.get_device(cx.name)) return;
    try {
        watch_for_device(cx, slot);
    } catch (const std::exception& e) {
        log(LogLevel::Warn, kManagerLog, "[{}] Stopped watching for the device: {}", cx.name, e.what());
    }
}

namespace {

void run_disconnect_recheck(std::string key_sn, std::string name, std::shared_ptr<std::atomic<bool>> in_progress,
                            std::weak_ptr<client::DeviceHandle> mine) {
    bool keep_flag = false;
    try {
        std::this_thread::sleep_for(2s);
        bool back = false;
        if (auto session = run_on_manager(client::zenoh_session_get_or_init()); session && *session) {
            back = run_on_manager(alive_present(**session, key_sn)).value_or(false);
        }
        if (back) {
            log(LogLevel::Info, kManagerLog, "[{}] @alive returned within grace period; keeping connection", name);
        } else {
            log(LogLevel::Warn, kManagerLog, "[{}] Bridge still down, disconnecting", name);
            // Only this watcher's connection: the name may hold one the application made since.
            cleanup_lost_device(name, mine);
            keep_flag = true;  // the watcher and its flag are gone with the device
        }
    } catch (const std::exception& e) {
        log(LogLevel::Warn, kManagerLog, "[{}] Disconnect on bridge-down failed: {}", name, e.what());
    }
    if (!keep_flag) in_progress->store(false);
}

std::string_view close_reason_text(client::CloseReason r) {
    switch (r) {
    case client::CloseReason::UserInitiated: return "user initiated";
    case client::CloseReason::HeartbeatTimeout: return "heartbeat timeout";
    case client::CloseReason::TransportError: return "transport error";
    case client::CloseReason::SessionInvalid: return "session invalid";
    }
    return "unknown";
}

}  // namespace

rt::Task<void> disconnect_event_watcher(std::string name, std::weak_ptr<client::DeviceHandle> mine,
                                        rt::broadcast::Receiver<client::ManagerEvent> rx) {
    for (;;) {
        auto ev = co_await rx.recv();
        if (!ev) {
            if (ev.error().is_closed()) co_return;
            // Events were lost: one of them may have been ours.
            auto h = mine.lock();
            if (h && client::device_is_connected(*h)) continue;
            start_cleanup(name, mine);
            co_return;
        }
        if (ev->kind != client::ManagerEvent::Kind::DeviceDisconnected || ev->name != name) continue;
        if (ev->reason == client::CloseReason::UserInitiated) co_return;
        log(LogLevel::Info, kManagerLog, "[{}] Disconnect event ({}), cleaning up SDK state", name,
            close_reason_text(ev->reason));
        // The cleanup closes sessions and waits for the bridge: off the runtime's workers.
        start_cleanup(name, mine);
        co_return;
    }
}

std::uint64_t node_rank(const std::vector<std::uint32_t>& ids, std::uint32_t priority) {
    // The hosts ahead are those with a smaller priority. A query can come back without this host's
    // own token (seen under load with a router between the hosts): ranking by position among the
    // ids would then give rank 0, and a second host would take the device over at once.
    return static_cast<std::uint64_t>(std::count_if(ids.begin(), ids.end(), [&](std::uint32_t id) { return id < priority; }));
}

std::uint32_t next_node_priority(const std::vector<std::uint32_t>& ids) {
    std::uint32_t largest = 0;
    for (auto id : ids) largest = std::max(largest, id);
    // Saturates: a wrap to 0 would put this host before every other.
    return largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
}

std::uint32_t declare_node_token(const std::string& name, const client::DeviceHandle& h) {
    auto [tx, rx] = rt::oneshot::channel<std::optional<std::uint32_t>>();
    auto task = manager_runtime().spawn(node_token_task(std::move(tx), h.sn));
    auto got = rt::wait_for(rx.recv(), 5s);
    if (!got || !*got || !**got) {
        task.abort();
        return 1;
    }
    const std::uint32_t priority = ***got;
    std::optional<NodeTokenEntry> old;
    {
        std::lock_guard l(state().tokens_mu);
        auto& slot = state().node_tokens[name];
        if (slot.task.valid()) old = std::move(slot);
        slot = NodeTokenEntry{std::move(task), priority};
    }
    // A stale token would keep an old priority on the network.
    if (old) old->task.abort();
    return priority;
}

rt::JoinHandle<void> start_bridge_watcher(std::string name, std::string sn, std::uint64_t base_delay_ms,
                                          std::uint32_t priority, std::weak_ptr<client::DeviceHandle> mine,
                                          std::uint64_t epoch) {
    auto body = [](std::string name, std::string sn, std::uint64_t base_delay_ms, std::uint32_t priority,
                   std::weak_ptr<client::DeviceHandle> mine, std::uint64_t epoch) -> rt::Task<void> {
        auto session = co_await client::zenoh_session_get_or_init();
        if (!session) {
            log(LogLevel::Error, kManagerLog, "Failed to get Zenoh session for watcher: {}", session.error().to_string());
            co_return;
        }
        auto in_progress = std::make_shared<std::atomic<bool>>(false);
        const std::string key_sn = client::dots_to_underscores(sn);
        client::WatcherCallback on_down = [=](const std::string& segment) {
            if (segment != key_sn) return;
            if (in_progress->exchange(true)) {
                log(LogLevel::Debug, kManagerLog, "Takeover already in progress, skipping duplicate bridge-down event");
                return;
            }
            TakeoverContext cx{key_sn, name, sn, in_progress, base_delay_ms, priority, mine, epoch, std::nullopt};
            // From this event on, a connect of the name waits for the takeover: the turn is taken
            // here when it is free (this thread must not wait), else by the takeover's thread.
            const auto slot = name_slot(name);
            {
                std::lock_guard l(state().slots_mu);
                slot->takeover = true;
            }
            if (auto t = slot->turn.try_acquire()) cx.turn.emplace(std::move(*t));
            try {
                std::thread(run_bridge_takeover, std::move(cx)).detach();
            } catch (const std::exception&) {
                std::lock_guard l(state().slots_mu);
                slot->takeover = false;
                in_progress->store(false);
            }
        };
        co_await hold_watcher(std::move(*session), std::move(on_down), name, false,
                              client::format("Started bridge watcher for '{}' (sn: {}, priority={})", name, sn, priority));
    };
    return manager_runtime().spawn(body(std::move(name), std::move(sn), base_delay_ms, priority, std::move(mine), epoch));
}

rt::JoinHandle<void> start_disconnect_watcher(std::string name, std::string sn, std::weak_ptr<client::DeviceHandle> mine) {
    auto body = [](std::string name, std::string sn, std::weak_ptr<client::DeviceHandle> mine) -> rt::Task<void> {
        auto session = co_await client::zenoh_session_get_or_init();
        if (!session) {
            log(LogLevel::Error, kManagerLog, "Failed to get Zenoh session for disconnect watcher: {}",
                session.error().to_string());
            co_return;
        }
        auto in_progress = std::make_shared<std::atomic<bool>>(false);
        const std::string key_sn = client::dots_to_underscores(sn);
        client::WatcherCallback on_down = [=](const std::string& segment) {
            if (segment != key_sn) return;
            if (in_progress->exchange(true)) return;
            log(LogLevel::Warn, kManagerLog, "[{}] Bridge down (sn={}), re-checking after grace period", name, key_sn);
            try {
                std::thread(run_disconnect_recheck, key_sn, name, in_progress, mine).detach();
            } catch (const std::exception&) {
                in_progress->store(false);
            }
        };
        co_await hold_watcher(std::move(*session), std::move(on_down), name, true,
                              client::format("Started disconnect-only bridge watcher for '{}' (sn: {})", name, sn));
    };
    return manager_runtime().spawn(body(std::move(name), std::move(sn), std::move(mine)));
}

void start_device_bridge(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h) {
    auto [tx, rx] = rt::oneshot::channel<rt::Unit>();
    auto task = manager_runtime().spawn(client::device_bridge_start(name, h, std::move(rx)));
    std::optional<BridgeEntry> old;
    {
        std::lock_guard l(state().bridges_mu);
        auto it = state().bridges.find(name);
        if (it != state().bridges.end()) {
            old = std::move(it->second);
            it->second = BridgeEntry{std::move(task), std::move(tx)};
        } else {
            state().bridges.emplace(name, BridgeEntry{std::move(task), std::move(tx)});
        }
    }
    // The replaced bridge served a connection that is gone; let it stop.
    if (old) (void)old->shutdown.send(rt::Unit{});
}

void spawn_disconnect_event_watcher(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h) {
    manager_runtime().spawn_detached(disconnect_event_watcher(name, h, state().clients.subscribe_events()));
}

void shutdown_bridge(const std::string& name) {
    std::optional<BridgeEntry> e;
    {
        std::lock_guard l(state().bridges_mu);
        if (auto n = state().bridges.extract(name)) e = std::move(n.mapped());
    }
    if (!e) return;
    (void)e->shutdown.send(rt::Unit{});
    log(LogLevel::Info, kManagerLog, "Sent shutdown signal to DeviceBridge for '{}'", name);
    try {
        auto r = rt::wait_for(e->task.join(), 2s);
        if (!r) {
            log(LogLevel::Warn, kManagerLog, "Bridge task for '{}' did not complete within 2s timeout", name);
        } else if (!*r) {
            log(LogLevel::Warn, kManagerLog, "Bridge task for '{}' exited before cleanup completed: {}", name,
                r->error().message());
        }
    } catch (...) {
        log(LogLevel::Warn, kManagerLog, "Panic caught while awaiting bridge cleanup for '{}'", name);
    }
}

}  // namespace kova::sdk::manager_detail

namespace kova::sdk {

TakeoverTiming takeover_timing() {
    const auto& c = manager_detail::timing_cell();
    return {c.settle_ms.load(), c.base_delay_ms.load(), c.per_rank_ms.load(),
            c.jitter_ms.load(), c.retry_first_ms.load(), c.retry_max_ms.load()};
}

void set_takeover_timing(const TakeoverTiming& t) {
    auto& c = manager_detail::timing_cell();
    c.settle_ms.store(t.settle_ms);
    c.base_delay_ms.store(t.base_delay_ms);
    c.per_rank_ms.store(t.per_rank_ms);
    c.jitter_ms.store(t.jitter_ms);
    c.retry_first_ms.store(t.retry_first_ms);
    c.retry_max_ms.store(t.retry_max_ms);
}

}  // namespace kova::sdk
