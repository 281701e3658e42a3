// The manager's process-wide state and the pieces its translation units share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kova/client/device_handle.hpp"
#include "kova/client/log.hpp"
#include "kova/client/manager.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/sync.hpp"
#include "kova/sdk/manager.hpp"

namespace kova::sdk::manager_detail {

using client::LogLevel;

struct BridgeEntry {
    rt::JoinHandle<void> task;
    rt::oneshot::Sender<rt::Unit> shutdown;
};

struct NodeTokenEntry {
    rt::JoinHandle<void> task;
    std::uint32_t priority = 1;
};

// What the manager keeps per device name to decide between the connects of that name.
struct NameSlot {
    // One connect of the name at a time, the application's or a takeover's: two never talk to the
    // device at once, and one never registers between the other's checks and its registration.
    // A takeover holds it from its bridge-down event to its end.
    rt::Semaphore turn{1};
    // Under State::slots_mu:
    // How often the application has connected (successfully) or disconnected the name: a takeover
    // acts only while the count it started under stands, so it never undoes the application's choice.
    std::uint64_t epoch = 0;
    bool takeover = false;  // from a bridge-down event until its takeover ends
    std::uint64_t takeovers_ended = 0;
    std::weak_ptr<client::DeviceHandle> taken;  // the connection the last takeover made
};

// Each table under its own lock; no operation holds two of them at once.
struct State {
    client::ClientManager& clients;
    std::shared_mutex devices_mu;
    std::unordered_map<std::string, Device> devices;
    std::shared_mutex cache_mu;
    std::vector<client::DiscoveredDevice> scan_cache;
    std::mutex bridges_mu;
    std::unordered_map<std::string, BridgeEntry> bridges;
    std::mutex tokens_mu;
    std::unordered_map<std::string, NodeTokenEntry> node_tokens;
    std::mutex watchers_mu;
    std::unordered_map<std::string, rt::JoinHandle<void>> watchers;
    std::mutex slots_mu;
    std::unordered_map<std::string, std::shared_ptr<NameSlot>> slots;  // never erased: a held turn points into one
};

State& state();
// The manager's own runtime: presence tokens, watchers, bridges and the disconnect-event watchers
// run here, so a device's runtime ending never takes the manager's bookkeeping with it.
const rt::Runtime& manager_runtime();

// Puts `task` into `table` under `name`; a task it replaces is aborted (a second watcher or a stale
// token must not live on beside the new one).
void store_task(std::mutex& mu, std::unordered_map<std::string, rt::JoinHandle<void>>& table, const std::string& name,
                rt::JoinHandle<void> task);

// The priority after the largest present one; stays at the largest u32 rather than wrap.
std::uint32_t next_node_priority(const std::vector<std::uint32_t>& ids);
// Rank of `priority` in the takeover election among the present presence tokens `ids`: how many
// hosts come before it (tokens holding the same priority share a rank).
std::uint64_t node_rank(const std::vector<std::uint32_t>& ids, std::uint32_t priority);
// Presence token of this host for the device; its priority (1 when none could be declared).
std::uint32_t declare_node_token(const std::string& name, const client::DeviceHandle& h);
std::shared_ptr<NameSlot> name_slot(const std::string& name);
// Waits for the name's turn (interruptibly, as every wait of a caller's thread).
rt::Permit take_turn(NameSlot& slot);
std::uint64_t name_epoch(const std::string& name);
void bump_name_epoch(const std::string& name);
// Connect and disconnect as the application's calls do them, the caller holding the name's turn;
// only the application's (`by_application`) count as its choice, and only once they succeeded.
// `through_bridge`: a serial-number target is reached through the bridge on the Zenoh network only,
// however directly the device is in reach (a takeover's loser joins the winner's bridge).
SdkResult<Device> connect_named(ConnectTarget target, const std::string& name, std::optional<ConnectOptions> options,
                                bool by_application, bool through_bridge = false);
SdkResult<> disconnect_named(const std::string& name);
// The watcher of a connection reached through another host's bridge: `mine` is that connection,
// `epoch` the name's count when it was made.
rt::JoinHandle<void> start_bridge_watcher(std::string name, std::string sn, std::uint64_t base_delay_ms,
                                          std::uint32_t priority, std::weak_ptr<client::DeviceHandle> mine,
                                          std::uint64_t epoch);
rt::JoinHandle<void> start_disconnect_watcher(std::string name, std::string sn, std::weak_ptr<client::DeviceHandle> mine);
// The DeviceBridge of a directly held device, stored in `bridges`.
void start_device_bridge(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h);
struct TakeoverContext {
    std::string key_sn, name, sn;
    std::shared_ptr<std::atomic<bool>> in_progress;
    std::uint64_t base_delay_ms = 3000;
    std::uint32_t priority = 1;
    std::weak_ptr<client::DeviceHandle> mine;  // the connection the takeover replaces
    std::uint64_t epoch = 0;
    std::optional<rt::Permit> turn;  // the name's turn when the bridge-down event could take it at once
};
// Runs on its own thread after a bridge-down event; clears `in_progress` however it ends.
void run_bridge_takeover(TakeoverContext cx);
// Cleans up the device once the client layer reports it lost (or may have, after a lag).
rt::Task<void> disconnect_event_watcher(std::string name, std::weak_ptr<client::DeviceHandle> mine,
                                        rt::broadcast::Receiver<client::ManagerEvent> rx);
void spawn_disconnect_event_watcher(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h);

// Closes and removes the connection `mine` and what the manager holds for it, only while the name
// still holds it.
void cleanup_lost_device(const std::string& name, const std::weak_ptr<client::DeviceHandle>& mine);
void remove_device_entry(const std::string& name, const std::optional<std::string>& sn);
// The same, only while the name's entry holds this handle.
void remove_device_entry_of(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h);
// Ends the bridge, presence token and watcher held for the name.
void stop_background(const std::string& name);
void shutdown_bridge(const std::string& name);

SdkResult<Device> connect_cpp_native(const ConnectTarget& target, const std::string& name);
// Runs in connected_devices_snapshot between taking the client's list and bringing the table into
// line with it (tests only: set while no snapshot runs).
std::function<void()>& snapshot_listed_hook();
// Inserts under the name; the replaced record is released after the lock.
void insert_device(const std::string& name, Device d);
// The steps after the client registered the connection `h` under the name: the device and its
// hub registration, its log task, its entry, the global subscriptions, then `background` (the
// bridge, presence token and watchers). Each may fail to start a thread or runtime; one that
// throws leaves nothing: the steps done are undone, the connection closed and the name free.
Device admit_connection(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h,
                        const std::function<void()>& background = {});

}  // namespace kova::sdk::manager_detail
