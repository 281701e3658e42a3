// Connects and disconnects under different names from several threads while others take
// snapshots of the tables; the thread-sanitizer job runs it. Bridging is off: no Zenoh session.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "kova/client/manager.hpp"
#include "kova/sdk/manager.hpp"
#include "sim_process.hpp"

namespace kova::sdk {
namespace {

using kova::test::SimProcess;

// Each worker thread cycles connect, lookup and disconnect on its own simulated device and name,
// while a watcher thread keeps reading the manager's tables until the workers are joined. Problems
// seen on either side go into one shared atomic counter, and the tables must be empty at the end.
TEST(ManagerConcurrency, ConnectsDisconnectsAndSnapshotsUnderDifferentNames) {
    constexpr int kDevices = 3, kRounds = 6;
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (int i = 0; i < kDevices; ++i) {
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--profile", "example", "--no-serial"}));
        // The serial number ends in the device's index, so a worker that is handed another
        // worker's device sees a mismatch, not just a successful connect.
        sims.back()->command({{"cmd", "identity"}, {"serial_number", "KOVA0000CON0000" + std::to_string(i)}});
    }
    ConnectOptions o;
    o.enable_bridge = false;
    o.auto_time_sync_interval_ms = std::nullopt;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kDevices; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, i] {
            const std::string name = "c" + std::to_string(i);
            const std::string address = "127.0.0.1:" + std::to_string(sims[i]->udp_port);
            for (int r = 0; r < kRounds; ++r) {
                auto d = sdk_manager_connect(ConnectTarget::address(address), name, o);
                if (!d || d->sn != "KOVA0000CON0000" + std::to_string(i)) {
                    ++failures;
                    ADD_FAILURE() << name << " round " << r << ": connect "
                                  << (d ? "gave serial number " + d->sn : d.error().to_string());
                    continue;
                }
                if (!sdk_manager_get_device(name)) {
                    ++failures;
                    ADD_FAILURE() << name << " round " << r << ": not found after its connect";
                }
                if (auto ok = sdk_manager_disconnect(name); !ok) {
                    ++failures;
                    ADD_FAILURE() << name << " round " << r << ": disconnect: " << ok.error().to_string();
                }
            }
        });
    }
    std::thread watcher([&] {
        while (!done) {
            for (const auto& [n, d] : connected_devices_snapshot()) {
                // How many devices a snapshot holds depends on timing, so only the completeness of
                // each entry is checked.
                if (n.empty() || !d.handle) ++failures;
            }
            (void)connected_device_entries();
            (void)sdk_manager_entries("c0");
        }
    });
    // The flag is set only after the workers are joined, so the snapshots overlap their whole run;
    // joining the watcher before setting it would wait for ever.
    for (auto& t : workers) t.join();
    done = true;
    watcher.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kDevices; ++i) EXPECT_EQ(sdk_manager_entries("c" + std::to_string(i)), ManagerEntries{});
    EXPECT_TRUE(connected_devices_snapshot().empty());
}

// A failing client disconnect neither stops the others nor leaves tables behind; the first failure
// in the client's order is the one reported.
TEST(ManagerDisconnectAll, GoesOnPastFailuresAndReportsTheFirst) {
    constexpr int kDevices = 3;
    std::vector<std::unique_ptr<SimProcess>> sims;
    ConnectOptions o;
    o.enable_bridge = false;
    o.auto_time_sync_interval_ms = std::nullopt;
    for (int i = 0; i < kDevices; ++i) {
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--profile", "example", "--no-serial"}));
        sims.back()->command({{"cmd", "identity"}, {"serial_number", "KOVA0000DIS0000" + std::to_string(i)}});
        const std::string address = "127.0.0.1:" + std::to_string(sims[i]->udp_port);
        ASSERT_TRUE(sdk_manager_connect(ConnectTarget::address(address), "d" + std::to_string(i), o));
    }
    // The failures are placed by position in the client's own listing, which need not be d0, d1,
    // d2. If it lists d2, d0, d1, then d0 and d1 fail and "first d0" must be reported.
    std::vector<std::string> order;
    for (const auto& [n, _] : client::client_manager().list_devices()) order.push_back(n);
    ASSERT_EQ(order.size(), std::size_t{kDevices});
    // The last two in the client's order fail; the first of them is reported.
    fail_next_client_disconnect(order[1], client::ClientError::protocol("first " + order[1]));
    // The differing words "first" and "second" let the check below tell which of the two errors
    // came back.
    fail_next_client_disconnect(order[2], client::ClientError::protocol("second " + order[2]));

    auto r = sdk_manager_disconnect_all();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("first " + order[1]), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(client::client_manager().list_devices().empty());
    EXPECT_TRUE(connected_devices_snapshot().empty());
    for (const auto& n : order) EXPECT_EQ(sdk_manager_entries(n), ManagerEntries{}) << n;
    // With nothing left connected the call succeeds, so the earlier failure does not stick.
    EXPECT_TRUE(sdk_manager_disconnect_all());
}

}  // namespace
}  // namespace kova::sdk
