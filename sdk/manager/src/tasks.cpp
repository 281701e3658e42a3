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

rt::Task<void> node_token_task(rt::oneshot::Sender<std::optional<std::uint32_t>> tx, std::string sn) {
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
    const auto ids = co_await node_ids(*session, key_sn);
    const std::uint32_t priority = next_node_priority(ids);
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
    } end{cx.in_progress, slot, std::move(cx.turn), nullptr};
    try {
        {
            std::lock_guard l(state().slots_mu);
            slot->takeover = true;
        }
        if (!end.turn) end.turn.emplace(take_turn(*slot));
        std::uint64_t rank = 0;
        {
            auto session = run_on_manager(client::zenoh_session_get_or_init());
            if (!session || !*session) {
                log(LogLevel::Error, kManagerLog, "Failed to get Zenoh session for rank query: {}",
                    session ? session->error().to_string() : std::string("runtime refused"));
            } else {
                rank = node_rank(run_on_manager(node_ids(**session, cx.key_sn)).value_or(std::vector<std::uint32_t>{}),
                               cx.priority);
            }
        }
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const std::uint64_t jitter =
            since.count() < 0 ? 0 : static_cast<std::uint64_t>((std::chrono::duration_cast<std::chrono::nanoseconds>(since) % 1s).count()) % 500;
        const std::uint64_t wait_ms = 1000 + cx.base_delay_ms + 2000 * rank + jitter;
        log(LogLevel::Info, kManagerLog, "[{}] Bridge down, priority={}, rank={}, waiting {}", cx.name, cx.priority, rank,
            seconds_text(wait_ms));
        // Only the connection it was started for is replaced, and only while the application has
        // not disconnected the name: its disconnect ends the wait (and the turn) at once.
        const auto gone = [&] {
            const auto mine = cx.mine.lock();
            return !mine || name_epoch(cx.name) != cx.epoch || state().clients.get_device(cx.name) != mine;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (auto now = std::chrono::steady_clock::now(); now < until && !gone(); now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, 100ms));
        }
        bool bridge = false;
        if (!gone()) {
            auto session = run_on_manager(client::zenoh_session_get_or_init());
            if (!session || !*session) {
                log(LogLevel::Error, kManagerLog, "Failed to get Zenoh session for bridge check: {}",
                    session ? session->error().to_string() : std::string("runtime refused"));
            } else {
                bridge = run_on_manager(alive_present(**session, cx.key_sn)).value_or(false);
            }
        }
        const auto mine = cx.mine.lock();
        if (gone()) {
            log(LogLevel::Info, kManagerLog, "[{}] Takeover abandoned: the connection it was for is gone", cx.name);
            return;
        }
        if (bridge) log(LogLevel::Info, kManagerLog, "[{}] New bridge already exists, reconnecting via Zenoh", cx.name);
        cleanup_lost_device(cx.name, mine);
        auto d = connect_named(ConnectTarget::sn(cx.sn), cx.name, std::nullopt, false);
        if (d && name_epoch(cx.name) != cx.epoch) {
            // The application disconnected the name while this connect ran: its choice stands.
            cleanup_lost_device(cx.name, d->handle);
            log(LogLevel::Info, kManagerLog, "[{}] Takeover abandoned: the name was disconnected or connected meanwhile", cx.name);
            return;
        }
        if (d) end.made = d->handle;
        if (bridge) return;
        if (d) log(LogLevel::Info, kManagerLog, "[{}] Takeover succeeded (priority={})", cx.name, cx.priority);
        else log(LogLevel::Warn, kManagerLog, "[{}] Takeover failed: {}", cx.name, d.error().to_string());
    } catch (const std::exception& e) {
        log(LogLevel::Warn, kManagerLog, "[{}] Takeover failed: {}", cx.name, e.what());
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
