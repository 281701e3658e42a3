// The disconnect-only watcher on loopback Zenoh: a device token that comes back within the 2 s
// grace period keeps the device; one that stays away disconnects it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "../src/manager_state.hpp"
#include "recording_backend.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/subscription_hub.hpp"
#include "kova/zenoh/loopback.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;
namespace lb = zenoh::loopback;

std::mutex g_mu;
std::vector<std::string> g_lines;
void sink(client::LogLevel, std::string_view, std::string_view text) {
    std::lock_guard l(g_mu);
    g_lines.emplace_back(text);
}
bool seen(const std::string& line, std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        {
            std::lock_guard l(g_mu);
            if (std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end()) return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
}
std::size_t count_containing(const std::string& part) {
    std::lock_guard l(g_mu);
    return std::count_if(g_lines.begin(), g_lines.end(), [&](auto& s) { return s.find(part) != std::string::npos; });
}

std::string lines_with(const std::string& part) {
    std::lock_guard l(g_mu);
    std::string out;
    for (const auto& line : g_lines) {
        if (line.find(part) != std::string::npos) out += line + "\n";
    }
    return out;
}

// A device held under the name as a connect leaves it: in the client's table, then in the manager's.
std::pair<std::shared_ptr<client::DeviceHandle>, std::shared_ptr<client::test_support::RecordingBackend>> held(
    const std::string& name, const std::string& sn) {
    auto backend = std::make_shared<client::test_support::RecordingBackend>();
    auto h = client::test_support::native_handle(backend, name, sn);
    EXPECT_TRUE(manager_detail::state().clients.register_device(name, sn, h));
    manager_detail::insert_device(name, Device{sn, h, nullptr, nullptr});
    return {h, backend};
}

TEST(DisconnectOnlyWatcher, GraceKeepsAReturningTokenAndDisconnectsOtherwise) {
    client::set_log_sink(&sink, client::LogLevel::Debug);
    const auto port = lb::free_port();
    auto peer = zenoh::Session::open(lb::peer_config({lb::endpoint(port)}, {}));
    ASSERT_TRUE(peer) << peer.error();
    auto rt = rt::Runtime::multi_thread("watcher-test", 1);
    auto process = rt.block_on(client::zenoh_session_init_timeout(lb::peer_config({}, {lb::endpoint(port)}))).value();
    ASSERT_TRUE(process) << process.error().to_string();

    auto token = peer->declare_liveliness_token("kova/KOVA_W_1/@alive");
    ASSERT_TRUE(token);
    auto other = peer->declare_liveliness_token("kova/OTHER_1/@alive");
    ASSERT_TRUE(other);
    auto [h, backend] = held("dw", "KOVA.W.1");
    manager_detail::store_task(manager_detail::state().watchers_mu, manager_detail::state().watchers, "dw",
                               manager_detail::start_disconnect_watcher("dw", "KOVA.W.1", h));
    ASSERT_TRUE(seen("Started disconnect-only bridge watcher for 'dw' (sn: KOVA.W.1)"));
    ASSERT_TRUE(seen("Bridge up: device KOVA_W_1"));

    // Another device's token going away is none of this watcher's business.
    other->reset();
    ASSERT_TRUE(seen("Bridge down: device OTHER_1"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_containing("re-checking after grace period"), 0u);

    // Back within the grace period: kept.
    token->reset();
    ASSERT_TRUE(seen("[dw] Bridge down (sn=KOVA_W_1), re-checking after grace period"));
    auto back = peer->declare_liveliness_token("kova/KOVA_W_1/@alive");
    ASSERT_TRUE(back);
    ASSERT_TRUE(seen("[dw] @alive returned within grace period; keeping connection"));
    EXPECT_TRUE(sdk_manager_entries("dw").watcher);

    // Gone for good: disconnected, the watcher with it.
    back->reset();
    ASSERT_TRUE(seen("[dw] Bridge still down, disconnecting"));
    // The clean-up stops the name's watcher and tasks, then removes its device: that last step
    // ends it, however long a loaded machine takes over the others.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         sdk_manager_entries("dw").device && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sdk_manager_entries("dw"), ManagerEntries{});
    EXPECT_FALSE(manager_detail::state().clients.get_device("dw"));
    EXPECT_EQ(backend->calls(), std::vector<std::string>{"disconnect"});
    EXPECT_EQ(count_containing("re-checking after grace period"), 2u);
    client::set_log_sink(nullptr);
}

// A bridge task that ignores its stop signal: disconnect waits 2 s, warns, and still removes the name.
TEST(BridgeShutdown, StuckBridgeIsWaitedForTwoSecondsThenLeft) {
    client::set_log_sink(&sink, client::LogLevel::Debug);
    auto stuck = [](rt::oneshot::Receiver<rt::Unit> stop) -> rt::Task<void> {
        (void)stop;
        co_await rt::sleep(3s);
    };
    auto [tx, rx] = rt::oneshot::channel<rt::Unit>();
    {
        std::lock_guard l(manager_detail::state().bridges_mu);
        manager_detail::state().bridges.emplace(
            "slow", manager_detail::BridgeEntry{manager_detail::manager_runtime().spawn(stuck(std::move(rx))), std::move(tx)});
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(sdk_manager_disconnect("slow"));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2900ms);
    EXPECT_TRUE(seen("Sent shutdown signal to DeviceBridge for 'slow'", 0ms));
    EXPECT_TRUE(seen("Bridge task for 'slow' did not complete within 2s timeout", 0ms));
    EXPECT_EQ(sdk_manager_entries("slow"), ManagerEntries{});
    client::set_log_sink(nullptr);
}


// The process session on loopback; the first initialisation in the process wins.
std::optional<zenoh::Session> loopback_process_session(std::uint16_t port) {
    auto rt = rt::Runtime::multi_thread("session-init", 1);
    auto s = rt.block_on(client::zenoh_session_init_timeout(lb::peer_config({}, {lb::endpoint(port)}))).value();
    if (!s) return std::nullopt;
    return std::move(*s);
}

// Holds its sender until aborted: the receiver sees the sender dropped only when the task is gone.
rt::Task<void> hold_until_aborted(rt::oneshot::Sender<rt::Unit> alive) {
    (void)alive;
    co_await rt::sleep(60s);
}

TEST(TaskTables, ReplacedTaskIsAbortedNotLeftRunning) {
    std::mutex mu;
    std::unordered_map<std::string, rt::JoinHandle<void>> table;
    auto [tx1, rx1] = rt::oneshot::channel<rt::Unit>();
    auto [tx2, rx2] = rt::oneshot::channel<rt::Unit>();
    const auto& rt = manager_detail::manager_runtime();
    manager_detail::store_task(mu, table, "dev", rt.spawn(hold_until_aborted(std::move(tx1))));
    manager_detail::store_task(mu, table, "dev", rt.spawn(hold_until_aborted(std::move(tx2))));
    auto first = rt::wait_for(rx1.recv(), 5s);
    ASSERT_TRUE(first) << "the replaced task is still running";
    EXPECT_FALSE(*first);
    EXPECT_FALSE(rt::wait_for(rx2.recv(), 100ms));  // the stored one lives on
    table.at("dev").abort();
}

TEST(NodeTokens, PriorityFollowsTheLargestAndSaturates) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::vector<std::uint32_t> ids;
        std::uint32_t want;
    };
    const Case cases[] = {
        {{}, 1}, {{1}, 2}, {{7, 1, 2}, 8}, {{kMax - 1}, kMax}, {{kMax}, kMax}, {{3, kMax, 5}, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager_detail::next_node_priority(c.ids), c.want) << ::testing::PrintToString(c.ids);
    }
}

TEST(NodeTokens, RankCountsTheHostsAhead) {
    struct Case {
        std::vector<std::uint32_t> ids;
        std::uint32_t priority;
        std::uint64_t want;
    };
    const Case cases[] = {
        {{}, 1, 0}, {{2, 3, 4}, 2, 0}, {{4, 3, 2}, 3, 1}, {{5, 2, 9}, 9, 2}, {{2, 3, 3, 4}, 3, 1},
        {{2, 3, 3, 4}, 4, 3},
        // The host's own token missing from the replies: the hosts ahead still count.
        {{2, 4}, 3, 1}, {{2, 3}, 4, 2}, {{3, 4}, 2, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager_detail::node_rank(c.ids, c.priority), c.want)
            << ::testing::PrintToString(c.ids) << " priority " << c.priority;
    }
}

// A second token under one name replaces the first on the network, not only in the table.
TEST(NodeTokens, RedeclaredTokenWithdrawsTheOldOne) {
    const auto port = lb::free_port();
    auto peer = zenoh::Session::open(lb::peer_config({lb::endpoint(port)}, {}));
    ASSERT_TRUE(peer) << peer.error();
    auto process = loopback_process_session(port);
    ASSERT_TRUE(process);
    auto h = client::test_support::native_handle(std::make_shared<client::test_support::RecordingBackend>(), "tok",
                                                 "KOVA.N.1");
    EXPECT_EQ(manager_detail::declare_node_token("tok", *h), 1u);
    EXPECT_EQ(manager_detail::declare_node_token("tok", *h), 2u);
    std::vector<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        keys.clear();
        auto rx = client::zenoh_start_liveliness_get(*process, "kova/KOVA_N_1/@node/*", 2000ms);
        ASSERT_TRUE(rx);
        for (;;) {
            auto r = rt::wait_for(rx->recv(), 5s);
            ASSERT_TRUE(r);
            if (!*r) break;
            if ((*r)->ok) keys.push_back((*r)->key);
        }
        if (keys.size() == 1) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(keys, std::vector<std::string>{"kova/KOVA_N_1/@node/2"});
    rt::JoinHandle<void> held;
    {
        std::lock_guard l(manager_detail::state().tokens_mu);
        held = std::move(manager_detail::state().node_tokens.at("tok").task);
        manager_detail::state().node_tokens.erase("tok");
    }
    held.abort();
}

// After a lag the watcher cannot know whether its event was lost: a device still connected is
// watched on, one that is gone is cleaned up.
TEST(DisconnectEventWatcher, LagKeepsWatchingALiveDeviceAndCleansUpALostOne) {
    client::set_log_sink(&sink, client::LogLevel::Debug);
    auto& clients = manager_detail::state().clients;
    struct Case {
        std::string name;
        bool connected;
    };
    for (const Case c : {Case{"lag-live", true}, Case{"lag-lost", false}}) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<client::test_support::RecordingBackend>();
        backend->connected = c.connected;
        auto h = client::test_support::native_handle(backend, c.name, "SN-" + c.name);
        ASSERT_TRUE(clients.register_device(c.name, h->sn, h));
        auto rx = clients.subscribe_events();
        for (std::size_t i = 0; i < client::kManagerEventCapacity + 8; ++i) {
            (void)clients.event_sender().send(client::ManagerEvent{client::ManagerEvent::Kind::DeviceConnected,
                                                                   client::TransportType::CppNative,
                                                                   client::CloseReason::UserInitiated, "other", "SN-X"});
        }
        auto watcher = manager_detail::manager_runtime().spawn(manager_detail::disconnect_event_watcher(c.name, h, std::move(rx)));
        if (c.connected) {
            (void)clients.event_sender().send(client::ManagerEvent{client::ManagerEvent::Kind::DeviceDisconnected,
                                                                   client::TransportType::CppNative,
                                                                   client::CloseReason::HeartbeatTimeout, c.name, h->sn});
            EXPECT_TRUE(seen("[" + c.name + "] Disconnect event (heartbeat timeout), cleaning up SDK state"));
        }
        EXPECT_TRUE(rt::wait_for(watcher.join(), 5s)) << "the watcher did not end";
        // The cleanup runs on a thread of its own, and the client drops the entry before it closes
        // the device: wait for both.
        for (int i = 0; i < 500 && (clients.get_device(c.name) || backend->calls().empty()); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(clients.get_device(c.name));
        EXPECT_EQ(backend->calls(), std::vector<std::string>{"disconnect"});
    }
    client::set_log_sink(nullptr);
}

// The late cleanup of a connection that is gone leaves the name to the newer connection holding
// it, even while that one is in only one of the tables (as during its connect).
TEST(DisconnectEventWatcher, LateCleanupOfAGoneConnectionLeavesTheNewerOne) {
    auto& clients = manager_detail::state().clients;
    const std::string name = "late-cleanup";
    auto old_backend = std::make_shared<client::test_support::RecordingBackend>();
    old_backend->connected = false;
    auto old_h = client::test_support::native_handle(old_backend, name, "SN-OLD");
    const std::weak_ptr<client::DeviceHandle> old_weak = old_h;
    auto rx = clients.subscribe_events();
    for (std::size_t i = 0; i < client::kManagerEventCapacity + 8; ++i) {
        (void)clients.event_sender().send(client::ManagerEvent{client::ManagerEvent::Kind::DeviceConnected,
                                                               client::TransportType::CppNative,
                                                               client::CloseReason::UserInitiated, "other", "SN-X"});
    }
    old_h.reset();

    auto backend = std::make_shared<client::test_support::RecordingBackend>();
    auto h = client::test_support::native_handle(backend, name, "SN-NEW");
    manager_detail::insert_device(name, Device{h->sn, h, nullptr, nullptr});
    auto watcher = manager_detail::manager_runtime().spawn(manager_detail::disconnect_event_watcher(name, old_weak, std::move(rx)));
    EXPECT_TRUE(rt::wait_for(watcher.join(), 5s)) << "the watcher did not end";
    // The cleanup, if any, runs on a thread of its own: give it time to do harm.
    for (int i = 0; i < 50 && sdk_manager_get_device(name); ++i) std::this_thread::sleep_for(10ms);
    auto kept = sdk_manager_get_device(name);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->handle, h);
    EXPECT_TRUE(backend->calls().empty());
    manager_detail::remove_device_entry(name, std::nullopt);
}

// A connect or a disconnect that lands while a snapshot has read the client's list but not yet
// looked at the table: the connected device keeps its entry, the disconnected one is left none.
TEST(ManagerSnapshot, ConnectOrDisconnectBetweenTheListAndTheTable) {
    auto& clients = manager_detail::state().clients;
    struct Unhook {
        ~Unhook() { manager_detail::snapshot_listed_hook() = nullptr; }
    } unhook;
    struct Case {
        std::string name;
        bool connects;
    };
    for (const Case c : {Case{"snap-connect", true}, Case{"snap-disconnect", false}}) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<client::test_support::RecordingBackend>();
        auto h = client::test_support::native_handle(backend, c.name, "SN-" + c.name);
        // Disconnecting: in the client's list, its entry not in the table yet (as during its connect).
        if (!c.connects) ASSERT_TRUE(clients.register_device(c.name, h->sn, h));
        int calls = 0;
        manager_detail::snapshot_listed_hook() = [&] {
            ++calls;
            if (c.connects) {
                // In the order of a connect: the client first, then the table.
                EXPECT_TRUE(clients.register_device(c.name, h->sn, h));
                manager_detail::insert_device(c.name, Device{h->sn, h, nullptr, nullptr});
            } else {
                EXPECT_TRUE(sdk_manager_disconnect(c.name));
            }
        };
        (void)connected_devices_snapshot();
        manager_detail::snapshot_listed_hook() = nullptr;
        ASSERT_EQ(calls, 1);
        if (c.connects) {
            auto kept = sdk_manager_get_device(c.name);
            EXPECT_TRUE(kept && kept->handle == h);
            EXPECT_TRUE(backend->calls().empty());
            EXPECT_TRUE(sdk_manager_disconnect(c.name));
        } else {
            EXPECT_FALSE(sdk_manager_entries(c.name).device);
            EXPECT_FALSE(sdk_manager_get_device(c.name));
            EXPECT_EQ(backend->calls(), std::vector<std::string>{"disconnect"});
            unregister_device(h->sn);
        }
        EXPECT_FALSE(clients.get_device(c.name));
    }
}

// A takeover of the held connection `h` on a thread of its own, once its wait (1.0 to 1.5 s) began.
std::thread waiting_takeover(const std::string& name, const std::string& sn, const std::shared_ptr<client::DeviceHandle>& h,
                             std::shared_ptr<std::atomic<bool>> flag) {
    std::thread t(manager_detail::run_bridge_takeover,
                  manager_detail::TakeoverContext{client::dots_to_underscores(sn), name, sn, std::move(flag), 0, 1, h,
                                                  manager_detail::name_epoch(name)});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (count_containing("[" + name + "] Bridge down, priority=") == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    return t;
}

// A takeover that fails still clears its flag, so the next bridge-down event starts another; the
// name stays the manager's to restore: it is tried again, with pauses that grow (never a busy loop),
// until the application disconnects it (here the exit hook's disconnect of all), which ends the
// watching at once. A forked child neither watches nor waits for the parent's watching.
TEST(BridgeTakeover, FailedTakeoverClearsItsFlagAndWatchesUntilTheApplicationDisconnects) {
    client::set_log_sink(&sink, client::LogLevel::Debug);
    const auto port = lb::free_port();
    auto peer = zenoh::Session::open(lb::peer_config({lb::endpoint(port)}, {}));
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_TRUE(loopback_process_session(port));
    // Cached as a first-generation hand that no tty lists: each reconnect fails at once, with no
    // scan and no Zenoh fallback.
    const auto no_ttys = std::filesystem::temp_directory_path() / ("kova-watcher-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(no_ttys);
    set_tty_class_root(no_ttys);
    {
        std::unique_lock l(manager_detail::state().cache_mu);
        manager_detail::state().scan_cache.push_back(client::DiscoveredDevice{
            std::string(kNativeAddressPrefix) + "KOVA.T.1", "KOVA.T.1", std::nullopt, client::TransportType::Usb});
    }
    const TakeoverTiming defaults = takeover_timing();
    set_takeover_timing({.settle_ms = 0, .base_delay_ms = 0, .per_rank_ms = 0, .jitter_ms = 0, .retry_first_ms = 50,
                         .retry_max_ms = 200});
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto [h, backend] = held("tk", "KOVA.T.1");
    std::thread takeover(manager_detail::run_bridge_takeover,
                         manager_detail::TakeoverContext{"KOVA_T_1", "tk", "KOVA.T.1", flag, 0, 1, h, manager_detail::name_epoch("tk")});
    struct Ends {  // a failed check still ends the watching and the thread
        std::thread& t;
        TakeoverTiming defaults;
        std::filesystem::path dir;
        ~Ends() {
            (void)sdk_manager_disconnect("tk");
            if (t.joinable()) t.join();
            set_takeover_timing(defaults);
            std::filesystem::remove_all(dir);
        }
    } ends{takeover, defaults, no_ttys};
    ASSERT_TRUE(seen("[tk] Watching for the device (sn: KOVA.T.1) to reconnect it, first try in 0.05s")) << lines_with("[tk]");
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(count_containing("[tk] Takeover failed: "), 1u);
    const auto watching = std::chrono::steady_clock::now();
    for (auto until = watching + 10s; count_containing("[tk] Reconnect try 3 failed: ") == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    // Pauses of 50, 100, then 200 ms at most.
    ASSERT_EQ(count_containing("; next try in 0.1s"), 1u) << lines_with("[tk]");
    ASSERT_EQ(count_containing("; next try in 0.2s"), 2u) << lines_with("[tk]");
    std::this_thread::sleep_for(1s);
    // No more tries than 1 per 50 ms, however fast they fail.
    const auto tries = count_containing("[tk] Reconnect try ");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - watching);
    EXPECT_LE(tries, static_cast<std::size_t>(elapsed.count() / 50 + 1)) << tries << " tries in " << elapsed.count() << " ms";
    EXPECT_EQ(sdk_manager_entries("tk"), ManagerEntries{});  // nothing held while watching
    {
        // A forked child has a manager of its own: nothing watched, nothing to wait for.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(sdk_manager_entries("tk") == ManagerEntries{} && sdk_manager_disconnect("tk") ? 0 : 1);
        int status = -1;
        for (auto until = std::chrono::steady_clock::now() + 20s; waitpid(child, &status, WNOHANG) == 0;) {
            if (std::chrono::steady_clock::now() > until) {
                kill(child, SIGKILL);
                (void)waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto before = count_containing("[tk] Reconnect try ");
        for (auto until = std::chrono::steady_clock::now() + 10s;
             count_containing("[tk] Reconnect try ") == before && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GT(count_containing("[tk] Reconnect try "), before);  // the child's disconnect was its own
    }
    // The exit hook's disconnect of every name ends the watching at once.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(sdk_manager_disconnect_all());
    takeover.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(count_containing("[tk] Stopped watching for the device: the name was disconnected or connected"), 1u);
    const auto after = count_containing("[tk] Reconnect try ");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_containing("[tk] Reconnect try "), after);
    EXPECT_EQ(count_containing("[tk] Takeover succeeded"), 0u);
    EXPECT_EQ(sdk_manager_entries("tk"), ManagerEntries{});
    EXPECT_EQ(backend->calls(), std::vector<std::string>{"disconnect"});
    EXPECT_EQ(count_containing("Scanning UDP devices"), 0u);  // the cached record kept every try off the network
    client::set_log_sink(nullptr);
}

// The application disconnects the name during the takeover's wait, or connects another device
// under it: the takeover leaves both alone, connects nothing and disconnects nothing.
TEST(BridgeTakeover, LeavesTheApplicationsDisconnectAndNewConnectionAlone) {
    client::set_log_sink(&sink, client::LogLevel::Debug);
    const auto port = lb::free_port();
    auto peer = zenoh::Session::open(lb::peer_config({lb::endpoint(port)}, {}));
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_TRUE(loopback_process_session(port));
    for (const bool reconnects : {false, true}) {
        const std::string name = reconnects ? "tk-again" : "tk-gone";
        SCOPED_TRACE(name);
        {
            // Were a reconnect tried, it would fail at once here, with no scan.
            std::unique_lock l(manager_detail::state().cache_mu);
            manager_detail::state().scan_cache.push_back(client::DiscoveredDevice{
                "127.0.0.1:" + std::to_string(lb::free_port()), "KOVA.T.2", "127.0.0.1", client::TransportType::CppNative});
        }
        auto [h, backend] = held(name, "KOVA.T.2");
        auto flag = std::make_shared<std::atomic<bool>>(true);
        std::thread takeover = waiting_takeover(name, "KOVA.T.2", h, flag);
        ASSERT_EQ(count_containing("[" + name + "] Bridge down, priority="), 1u);
        EXPECT_TRUE(sdk_manager_disconnect(name));
        std::shared_ptr<client::DeviceHandle> other;
        std::shared_ptr<client::test_support::RecordingBackend> other_backend;
        if (reconnects) {
            manager_detail::bump_name_epoch(name);  // as the application's connect counts it
            std::tie(other, other_backend) = held(name, "KOVA.OTHER.2");
        }
        takeover.join();
        EXPECT_FALSE(flag->load());
        EXPECT_EQ(count_containing("[" + name + "] Takeover abandoned: the connection it was for is gone"), 1u);
        EXPECT_EQ(count_containing("[" + name + "] Takeover failed"), 0u);
        EXPECT_EQ(backend->calls(), std::vector<std::string>{"disconnect"});  // the application's disconnect
        if (reconnects) {
            auto kept = sdk_manager_get_device(name);
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->handle, other);
            EXPECT_EQ(manager_detail::state().clients.get_device(name), other);
            EXPECT_TRUE(other_backend->calls().empty());
            EXPECT_TRUE(sdk_manager_disconnect(name));
        } else {
            EXPECT_EQ(sdk_manager_entries(name), ManagerEntries{});
            EXPECT_FALSE(manager_detail::state().clients.get_device(name));
        }
    }
    client::set_log_sink(nullptr);
}

// The application connects the name during the takeover's wait ("ensure connected"): its connect
// waits for the takeover, which it does not count against, so the takeover still acts (its reconnect
// fails here at once: the device is cached as a first-generation hand, and no tty lists it). The
// application's connect then runs on a free name: refused for the device, not for the lost
// connection's alias.
TEST(BridgeTakeover, AnApplicationConnectDuringTheWaitWaitsForTheTakeover) {
    client::set_log_sink(&sink, client::LogLevel::Debug);
    const auto port = lb::free_port();
    auto peer = zenoh::Session::open(lb::peer_config({lb::endpoint(port)}, {}));
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_TRUE(loopback_process_session(port));
    const auto no_ttys = std::filesystem::temp_directory_path() / ("kova-watcher-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(no_ttys);
    set_tty_class_root(no_ttys);
    {
        std::unique_lock l(manager_detail::state().cache_mu);
        manager_detail::state().scan_cache.push_back(client::DiscoveredDevice{
            std::string(kNativeAddressPrefix) + "KOVA.T.3", "KOVA.T.3", std::nullopt, client::TransportType::Usb});
    }
    const std::string name = "tk-wait";
    auto [h, backend] = held(name, "KOVA.T.3");
    auto flag = std::make_shared<std::atomic<bool>>(true);
    std::thread takeover = waiting_takeover(name, "KOVA.T.3", h, flag);
    ASSERT_EQ(count_containing("[" + name + "] Bridge down, priority="), 1u);
    ConnectOptions o;
    o.enable_bridge = false;
    auto r = sdk_manager_connect(ConnectTarget::sn("KOVA.T.3"), name, o);
    EXPECT_EQ(count_containing("[" + name + "] Takeover failed: "), 1u);  // ended before the connect went on
    EXPECT_EQ(count_containing("[" + name + "] Takeover abandoned"), 0u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().find("Alias"), std::string::npos) << r.error().to_string();
    // The failed connect is no choice of the application's: the name is still watched for, until
    // its disconnect.
    EXPECT_TRUE(seen("[" + name + "] Watching for the device (sn: KOVA.T.3) to reconnect it, first try in 1s"));
    EXPECT_TRUE(sdk_manager_disconnect(name));
    takeover.join();
    EXPECT_EQ(backend->calls(), std::vector<std::string>{"disconnect"});  // the takeover's, of the lost connection
    EXPECT_EQ(sdk_manager_entries(name), ManagerEntries{});
    std::filesystem::remove_all(no_ttys);
    client::set_log_sink(nullptr);
}

}  // namespace
}  // namespace kova::sdk

namespace kova::sdk {
namespace {

// Two hosts watch for one device after a failed takeover (the other one played here by a peer
// session's tokens). A try that finds the device in sight ranks this host among the presence tokens,
// waits its turn (one longest pause more per host ahead, as the hosts' pauses are their own) and
// then joins a bridge that came meanwhile through the Zenoh road only, or takes the device by serial
// number when none came. The device is cached as a first-generation hand that no tty lists, so a
// direct connect fails at once with its own error; the peer's bridge serves nothing, so joining it
// fails with "Device not found". Each row ends with the application's disconnect.
TEST(BridgeTakeover, WatchingWaitsItsTurnAndJoinsABridgeThatCameMeanwhile) {
    client::set_log_sink(&sink, client::LogLevel::Debug);
    const auto port = lb::free_port();
    auto peer = zenoh::Session::open(lb::peer_config({lb::endpoint(port)}, {}));
    ASSERT_TRUE(peer) << peer.error();
    auto process = loopback_process_session(port);
    ASSERT_TRUE(process);
    const auto no_ttys = std::filesystem::temp_directory_path() / ("kova-watcher-turn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(no_ttys);
    set_tty_class_root(no_ttys);
    const TakeoverTiming defaults = takeover_timing();
    set_takeover_timing({.settle_ms = 0, .base_delay_ms = 0, .per_rank_ms = 300, .jitter_ms = 0, .retry_first_ms = 50,
                         .retry_max_ms = 200});
    enum class Bridge { Never, DuringTheWait, AtTheTakeover };
    struct Row {
        const char* name;
        bool host_ahead;   // a presence token with priority 1 (this host holds 2)
        Bridge bridge;     // when the other host's bridge is there (AtTheTakeover: until the first try ended)
        const char* wait;  // the try's logged wait; none when the try finds the bridge at once
        bool joins;        // the first try goes through the bridge, not to the device
    };
    const Row rows[] = {
        {"turn-alone", false, Bridge::Never, "0s", false},            // the single watcher takes it at once
        {"turn-behind", true, Bridge::Never, "0.5s", false},          // the host ahead never came: this one takes it
        {"turn-bridged", true, Bridge::DuringTheWait, "0.5s", true},  // the host ahead took it: join its bridge
        {"turn-there", true, Bridge::AtTheTakeover, nullptr, true},   // the takeover and the try both join it
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = row.name;
        const std::string sn = std::string("KOVA.W.") + std::to_string(&row - rows);
        const std::string key_sn = client::dots_to_underscores(sn);
        {
            std::unique_lock l(manager_detail::state().cache_mu);
            manager_detail::state().scan_cache.push_back(
                client::DiscoveredDevice{std::string(kNativeAddressPrefix) + sn, sn, std::nullopt, client::TransportType::Usb});
        }
        // Declares a peer token and waits until this host sees it.
        const auto declare = [&](const std::string& key) -> std::optional<zenoh::LivelinessToken> {
            auto t = peer->declare_liveliness_token(key);
            EXPECT_TRUE(t) << t.error();
            if (!t) return std::nullopt;
            for (bool there = false; !there;) {
                auto rx = client::zenoh_start_liveliness_get(*process, key, 2000ms);
                if (!rx) return std::nullopt;
                auto r = rt::wait_for(rx->recv(), 5s);
                if (!r) return std::nullopt;
                there = static_cast<bool>(*r);
                if (!there) std::this_thread::sleep_for(10ms);
            }
            return std::move(*t);
        };
        std::optional<zenoh::LivelinessToken> ahead, alive;
        if (row.host_ahead) {
            ahead = declare("kova/" + key_sn + "/@node/1");
            ASSERT_TRUE(ahead);
        }
        if (row.bridge == Bridge::AtTheTakeover) {
            alive = declare("kova/" + key_sn + "/@alive");
            ASSERT_TRUE(alive);
        }
        auto [h, backend] = held(name, sn);
        auto flag = std::make_shared<std::atomic<bool>>(true);
        std::thread takeover(manager_detail::run_bridge_takeover,
                             manager_detail::TakeoverContext{key_sn, name, sn, flag, 0, 2, h, manager_detail::name_epoch(name)});
        struct Ends {
            std::thread& t;
            std::string name;
            ~Ends() {
                (void)sdk_manager_disconnect(name);
                if (t.joinable()) t.join();
            }
        } ends{takeover, name};
        if (row.wait) {
            EXPECT_TRUE(seen("[" + name + "] Device in sight, priority=2, rank=" + (row.host_ahead ? "1" : "0") +
                             ", waiting " + row.wait))
                << lines_with("[" + name + "]");
        }
        if (row.bridge == Bridge::DuringTheWait) {
            auto t = peer->declare_liveliness_token("kova/" + key_sn + "/@alive");
            ASSERT_TRUE(t) << t.error();
            alive.emplace(std::move(*t));
            // Joining a bridge that serves nothing fails only after the Zenoh road's own retries:
            // the bridge goes again, so the next try does not join it a second time.
            EXPECT_TRUE(seen("[" + name + "] New bridge already exists, reconnecting via Zenoh")) << lines_with("[" + name + "]");
            alive.reset();
        }
        const std::string failed = "[" + name + "] Reconnect try 1 failed: ";
        for (auto until = std::chrono::steady_clock::now() + 60s;
             count_containing(failed) == 0 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
        }
        alive.reset();
        const std::string tries = lines_with(failed);
        ASSERT_FALSE(tries.empty()) << lines_with("[" + name + "]");
        EXPECT_EQ(count_containing("[" + name + "] New bridge already exists, reconnecting via Zenoh"),
                  row.bridge == Bridge::Never ? 0u : 1u)
            << lines_with("[" + name + "]");
        // Joining the bridge never opens the device: only the Zenoh road's "Device not found".
        EXPECT_EQ(tries.find(failed + "Device not found") != std::string::npos, row.joins) << tries;
        EXPECT_EQ(count_containing("[" + name + "] Reconnect through the new bridge failed: Device not found"),
                  row.bridge == Bridge::AtTheTakeover ? 1u : 0u)
            << lines_with("[" + name + "]");
        EXPECT_EQ(count_containing("[" + name + "] Takeover succeeded"), 0u);
        EXPECT_TRUE(sdk_manager_disconnect(name));
        takeover.join();
        EXPECT_EQ(sdk_manager_entries(name), ManagerEntries{});
    }
    set_takeover_timing(defaults);
    std::filesystem::remove_all(no_ttys);
    client::set_log_sink(nullptr);
}

}  // namespace
}  // namespace kova::sdk
