// "upgrade" when the device's link drops, during the erase or at the reboot: the device returns
// under the same serial number and the SDK manager reconnects it by a scan. Runs inside a network
// namespace of its own (netns_run.sh), because the scans broadcast.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "kova/client/manager.hpp"
#include "kova/rt/select.hpp"
#include "kova/rt/time.hpp"

#include "kova/sdk/manager.hpp"
#include "log_capture.hpp"
#include "sim_process.hpp"
#include "upgrade_fixture.hpp"

namespace kova::sdk {
namespace {

using namespace upgrade_test;

// One serial number per test: the manager's scan cache remembers the address of an earlier one.
struct DiscoverableDevice {
    explicit DiscoverableDevice(std::string serial, std::uint16_t heartbeat_ms = 1000, std::uint8_t heartbeat_failures = 3)
        : sn(std::move(serial)), sim({"--profile", "upgrade", "--discover", "--serial-number", sn}) {
        sim.command({{"cmd", "identity"}, {"ip", {127, 0, 0, 1}}, {"port", sim.udp_port}});
        sdk_manager_init();
        ConnectOptions o;
        o.enable_bridge = false;
        o.heartbeat_interval_ms = heartbeat_ms;
        o.session_timeout_count = heartbeat_failures;
        o.auto_time_sync_interval_ms.reset();
        auto d = sdk_manager_connect(ConnectTarget::sn(sn), "fw", o);
        if (!d) throw std::runtime_error(d.error().to_string());
        device = std::make_unique<Device>(std::move(*d));
    }
    ~DiscoverableDevice() { (void)sdk_manager_disconnect("fw"); }
    nlohmann::json upgrade(nlohmann::json switches) {
        switches["cmd"] = "upgrade";
        return sim.command(switches);
    }
    std::string sn;
    kova::test::SimProcess sim;
    std::unique_ptr<Device> device;
};

// The scans of the reconnection take their time; the erase time-out also covers a drop and a
// reconnection.
UpgradeTiming with_scans() {
    auto t = fast();
    t.erase_timeout = 12000ms;
    t.erase_reconnect = t.reboot_timeout = 8000ms;
    return t;
}

std::optional<Device> registered(std::string_view name) {
    for (auto& [n, d] : connected_devices_snapshot()) {
        if (n == name) return d;
    }
    return std::nullopt;
}

// The erase-phase reports from "Device preparing..." (percent 5 or 4) up to "Device ready".
std::vector<std::string> erase_messages(Recorder& rec) {
    std::lock_guard l(rec.mu);
    std::vector<std::string> out;
    for (const auto& r : rec.reports) {
        if (r.state != 0 || r.percent < 3) continue;
        // Progress figures vary with timing: keep their shape only.
        std::string m = r.message;
        if (const auto at = m.find_last_of(' '); m.ends_with('%') && at != std::string::npos) m = m.substr(0, at) + " n%";
        if (out.empty() || out.back() != m) out.push_back(m);
    }
    return out;
}

TEST(UpgradeReboot, DeviceReturnsAndIsReconnectedUnderTheSameName) {
    kova_test::LogCapture logs;
    DiscoverableDevice dev("KOVAUPGRADE00001");
    Image img(3000);
    dev.upgrade({{"erase_s", 0.1}, {"process_s", 0.2}, {"finish", "reboot"}, {"rebooting_s", 0.3}, {"reboot_s", 1.0}});
    const auto old_handle = dev.device->handle;
    Recorder rec;
    auto r = run_upgrade(*dev.device, img.params(), rec.callback(), with_scans());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(rec.has(4, 80, "Device preparing to reboot..."));
    EXPECT_TRUE(rec.has(4, 85, "Waiting for device reboot..."));
    EXPECT_TRUE(rec.has(4, 90, "Scanning devices..."));
    EXPECT_TRUE(rec.has(4, 95, "Reconnected, verifying..."));
    EXPECT_TRUE(rec.reports.back().message.starts_with("Upgrade completed in "));
    auto now = registered("fw");
    ASSERT_TRUE(now);
    EXPECT_NE(now->handle.get(), old_handle.get());
    EXPECT_EQ(now->handle->sn, dev.sn);
    EXPECT_FALSE(sdk_manager_entries("fw").bridge);
    EXPECT_EQ(logs.count("Reconnected to device fw after reboot"), 1u);
}

// A serial number longer than a DISCOVER reply holds: the scan lists its first 16 bytes, and the
// reconnection finds the device by them and takes it by the whole serial number it reports.
TEST(UpgradeReboot, ALongerSerialNumberIsReconnectedByItsWholeText) {
    DiscoverableDevice dev("KOVAUPGRADE0000000LONG");
    EXPECT_EQ(dev.device->sn, dev.sn);
    Image img(3000);
    dev.upgrade({{"erase_s", 0.1}, {"process_s", 0.2}, {"finish", "reboot"}, {"rebooting_s", 0.3}, {"reboot_s", 1.0}});
    const auto old_handle = dev.device->handle;
    auto r = run_upgrade(*dev.device, img.params(), nullptr, with_scans());
    ASSERT_TRUE(r) << r.error().to_string();
    auto now = registered("fw");
    ASSERT_TRUE(now);
    EXPECT_NE(now->handle.get(), old_handle.get());
    EXPECT_EQ(now->handle->sn, dev.sn);
    EXPECT_EQ(now->sn, dev.sn);
}

TEST(UpgradeReboot, FailedStatusAfterTheReturnFailsTheRun) {
    DiscoverableDevice dev("KOVAUPGRADE00002");
    Image img(3000);
    dev.upgrade({{"erase_s", 0.1}, {"process_s", 0.2}, {"finish", "reboot"}, {"rebooting_s", 0.3}, {"reboot_s", 0.5},
                 {"after_reboot_fail", true}, {"fail_code", 13}});
    auto r = run_upgrade(*dev.device, img.params(), nullptr, with_scans());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Internal error: Device upgrade failed: Firmware product does not match this device");
}

// No success without the device's word: after the reconnection its status must read Completed
// (or its firmware version must have changed). Otherwise the run fails as unconfirmed and the
// device stays registered for the user to check.
TEST(UpgradeReboot, UnconfirmedUpgradeFailsAndLeavesTheDeviceRegistered) {
    struct Case {
        const char* what;
        nlohmann::json switches;
        std::string error_start;  // empty: success
        bool new_firmware = false;  // the device returns reporting another version
    };
    const std::string unconfirmed = "Internal error: could not confirm the upgrade of 'fw': ";
    const nlohmann::json reboot{{"finish", "reboot"}, {"rebooting_s", 0.3}, {"reboot_s", 0.5}};
    auto with = [&](nlohmann::json extra) {
        auto j = reboot;
        j.update(extra);
        return j;
    };
    const std::vector<Case> cases{
        // Silent right after the last chunk: status GET refused, still discoverable and in Receiving.
        {"silent after the last chunk", {{"silent_after_last", true}},
         unconfirmed + "its upgrade status could not be read after reconnection ("},
        {"status unreadable after the return", with({{"after_reboot_state", "unreadable"}}),
         unconfirmed + "its upgrade status could not be read after reconnection ("},
        {"back in Idle after the reboot", with({{"after_reboot_state", "idle"}}),
         unconfirmed + "it reports Idle after reconnection, not Completed, and its firmware version is unchanged; "
                       "the device is connected again, check its firmware"},
        {"back in Idle with a new firmware version", with({{"after_reboot_state", "idle"}}), "", true},
        {"status unreadable with a new firmware version", with({{"after_reboot_state", "unreadable"}}), "", true},
        {"Completed after the reboot", with({{"after_reboot_state", "completed"}}), ""},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoverableDevice dev("KOVAUPGRADE0001" + std::to_string(k++));
        Image img(3000);
        auto sw = c.switches;
        sw["erase_s"] = 0.1;
        sw["process_s"] = 0.2;
        dev.upgrade(sw);
        // Seen by the reconnection only: the connection in use was opened with the old version.
        if (c.new_firmware) dev.sim.command({{"cmd", "identity"}, {"firmware", {1, 2, 4}}});
        Recorder rec;
        auto r = run_upgrade(*dev.device, img.params(), rec.callback(), with_scans());
        if (c.error_start.empty()) {
            EXPECT_TRUE(r) << r.error().to_string();
            EXPECT_TRUE(rec.reports.back().message.starts_with("Upgrade completed in ")) << rec.reports.back().message;
        } else if (r) {
            ADD_FAILURE() << "reported success";
        } else {
            EXPECT_TRUE(r.error().to_string().starts_with(c.error_start)) << r.error().to_string();
            std::lock_guard l(rec.mu);
            for (const auto& x : rec.reports) {
                EXPECT_NE(x.state, 5) << x.message;
                EXPECT_FALSE(x.message.starts_with("Upgrade completed")) << x.message;
            }
        }
        auto now = registered("fw");
        ASSERT_TRUE(now);
        EXPECT_EQ(now->handle->sn, dev.sn);
    }
}

// The run dropped at each stage (a cancelled run is a dropped one): the heartbeat failure
// threshold raised for the erase is back at the connection's own value.
TEST(UpgradeDrop, ThresholdIsTheConnectionsOwnAfterEveryDrop) {
    struct Case {
        const char* what;
        nlohmann::json switches;
        std::chrono::milliseconds drop_after;
    };
    const std::vector<Case> cases{
        {"erase", {{"erase_s", 4.0}, {"process_s", 0.2}}, 1500ms},
        // The second chunk's first two requests go unanswered: the transfer waits them out.
        {"transfer", {{"erase_s", 0.1}, {"process_s", 0.2}, {"chunk_drop", {{"1", 2}}}}, 1500ms},
        {"processing", {{"erase_s", 0.1}, {"process_s", 6.0}}, 2500ms},
        {"reboot wait", {{"erase_s", 0.1}, {"process_s", 0.2}, {"finish", "reboot"}, {"rebooting_s", 0.2}, {"reboot_s", 6.0}}, 2500ms},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoverableDevice dev("KOVAUPGRADE0002" + std::to_string(k++), 1000, 4);
        Image img(3000);
        dev.upgrade(c.switches);
        const auto handle = dev.device->handle;
        auto t = with_scans();
        t.chunk_timeout = 4000ms;
        bool dropped = false;
        {
            auto run = rt::timeout(c.drop_after, run_execute_operation(*dev.device, "upgrade", img.params(),
                                                                       rt::CancellationToken{}, nullptr, {}, t));
            dropped = !rt::wait(std::move(run));
        }
        EXPECT_TRUE(dropped) << "the run ended before the drop";
        EXPECT_EQ(client::session_timeout_count(*handle), 4u);
    }
}

TEST(UpgradeReboot, DeviceThatNeverReturns) {
    DiscoverableDevice dev("KOVAUPGRADE00003");
    Image img(3000);
    dev.upgrade({{"erase_s", 0.1}, {"process_s", 0.2}, {"finish", "reboot"}, {"never_return", true}});
    auto t = with_scans();
    t.reboot_timeout = 2000ms;
    auto r = run_upgrade(*dev.device, img.params(), nullptr, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), kConnectionTimeout);
    EXPECT_FALSE(registered("fw"));
}

// The link drops while the device erases; it comes back still erasing, then Ready. The run
// reconnects, waits on the new connection and sends the image there.
TEST(UpgradeEraseDrop, DeviceIsReconnectedAndTheImageGoesToTheNewConnection) {
    kova_test::LogCapture logs;
    DiscoverableDevice dev("KOVAUPGRADE00004", 1000, 4);  // not the reconnection's own 3
    Image img(3000);
    dev.upgrade({{"erase_s", 6.0}, {"erase_drop_at_s", 0.5}, {"erase_drop_s", 1.5}, {"process_s", 0.2}});
    const auto old_handle = dev.device->handle;
    ASSERT_EQ(client::session_timeout_count(*old_handle), 4u);
    Recorder rec;
    auto r = run_upgrade(*dev.device, img.params(), rec.callback(), with_scans());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(dev.upgrade({})["sha256"], img.sha256());

    const auto erase = erase_messages(rec);
    ASSERT_GE(erase.size(), 4u);
    EXPECT_EQ(std::vector(erase.begin(), erase.begin() + 2),
              (std::vector<std::string>{"Initializing device...", "Device preparing..."}));
    const auto at = std::ranges::find(erase, "Reconnecting...");
    ASSERT_NE(at, erase.end());
    std::vector<std::string> after(at, erase.end());
    std::erase(after, "Still preparing n%");  // how many depends on how long the scan took
    EXPECT_EQ(after, (std::vector<std::string>{"Reconnecting...", "Waiting for device ready...", "Device ready"}));
    EXPECT_TRUE(rec.has(0, 6, "Reconnecting..."));
    EXPECT_TRUE(rec.has(0, 7, "Waiting for device ready..."));
    EXPECT_TRUE(rec.has(0, 9, "Device ready"));
    for (const auto& x : rec.reports) {
        if (x.message.starts_with("Still preparing ")) EXPECT_TRUE(x.percent >= 7 && x.percent <= 9) << x.message;
    }

    auto now = registered("fw");
    ASSERT_TRUE(now);
    EXPECT_NE(now->handle.get(), old_handle.get());
    EXPECT_EQ(now->handle->sn, dev.sn);
    EXPECT_FALSE(sdk_manager_entries("fw").bridge);
    // The heartbeat threshold raised for the erase is put back, on the connection in use.
    EXPECT_EQ(client::session_timeout_count(*now->handle), 4u);
    // The device back from the drop refuses the old session.
    EXPECT_EQ(logs.count("Device disconnected during erase: SessionInvalid"), 1u);
    EXPECT_EQ(logs.count("Reconnected to device fw after erase"), 1u);
    EXPECT_EQ(logs.count("Upgrade lock released for device 'fw'"), 1u);
}

// Back from the drop, the device reports Idle: taken as ready.
TEST(UpgradeEraseDrop, DeviceBackInIdleIsTakenAsReady) {
    kova_test::LogCapture logs;
    DiscoverableDevice dev("KOVAUPGRADE00005");
    Image img(3000);
    dev.upgrade({{"erase_s", 6.0}, {"erase_drop_at_s", 0.5}, {"erase_drop_s", 1.5}, {"erase_drop_idle", true},
                 {"process_s", 0.2}});
    Recorder rec;
    auto r = run_upgrade(*dev.device, img.params(), rec.callback(), with_scans());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(dev.upgrade({})["sha256"], img.sha256());
    EXPECT_TRUE(rec.has(0, 6, "Reconnecting..."));
    EXPECT_TRUE(rec.has(0, 7, "Waiting for device ready..."));
    EXPECT_FALSE(rec.has(0, 9, "Device ready"));
    EXPECT_EQ(logs.count("Device reset to Idle, treating as ready"), 1u);
}

TEST(UpgradeEraseDrop, DisconnectionOfAnotherDeviceChangesNothing) {
    DiscoverableDevice dev("KOVAUPGRADE00007");
    Image img(3000);
    dev.upgrade({{"erase_s", 1.5}, {"process_s", 0.2}});
    Recorder rec;
    ExecuteResult r;
    std::thread run([&] { r = run_upgrade(*dev.device, img.params(), rec.callback(), with_scans()); });
    // Erase progress is reported only once the erase wait listens for device events.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    auto erasing = [&] {
        std::lock_guard l(rec.mu);
        return std::ranges::any_of(rec.reports, [](const Report& x) { return x.message.starts_with("Device preparing ") && x.message.ends_with('%'); });
    };
    while (!erasing() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(erasing());
    client::client_manager().event_sender().send(client::ManagerEvent{client::ManagerEvent::Kind::DeviceDisconnected,
        client::TransportType::Udp, client::CloseReason::HeartbeatTimeout, "fw2", "KOVAUPGRADE00008"});
    run.join();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(rec.has(0, 6, "Reconnecting..."));
    auto now = registered("fw");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->handle.get(), dev.device->handle.get());
}

// Gone for good: only the heartbeat notices, so it beats fast enough to give up within the erase
// time-out despite the raised failure threshold.
TEST(UpgradeEraseDrop, DeviceThatNeverReturnsEndsTheRunDisconnected) {
    kova_test::LogCapture logs;
    DiscoverableDevice dev("KOVAUPGRADE00006", 200);
    Image img(3000);
    dev.upgrade({{"erase_s", 6.0}, {"erase_drop_at_s", 0.5}, {"never_return", true}});
    auto t = with_scans();
    t.erase_reconnect = 1500ms;
    Recorder rec;
    auto r = run_upgrade(*dev.device, img.params(), rec.callback(), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), kConnectionTimeout);
    EXPECT_TRUE(rec.has(0, 6, "Reconnecting..."));
    EXPECT_FALSE(rec.has(0, 7, "Waiting for device ready..."));
    EXPECT_EQ(logs.count("Device disconnected during erase: HeartbeatTimeout"), 1u);
    EXPECT_FALSE(registered("fw"));
    EXPECT_EQ(dev.upgrade({})["chunks"].size(), 0u);
    EXPECT_EQ(logs.count("Upgrade lock released for device 'fw'"), 1u);
}

// The run dropped, or cancelled, while it reconnects the device (after a drop during the erase, or
// after its reboot): its reconnection stops with it. Nothing is registered or sent to the device
// after the end, and the connection the caller holds keeps the caller's heartbeat failure threshold.
TEST(UpgradeDrop, RunEndedDuringAReconnectionLeavesNothingBehind) {
    struct Case {
        const char* what;
        bool cancel;  // through the run's cancellation token; otherwise the run is dropped
        nlohmann::json switches;
        Report searching;  // the report after which the search starts
    };
    const nlohmann::json erase_drop{{"erase_s", 12.0}, {"erase_drop_at_s", 0.5}, {"erase_drop_s", 1.5}, {"process_s", 0.2}};
    const nlohmann::json reboot{{"erase_s", 0.1}, {"process_s", 0.2}, {"finish", "reboot"}, {"rebooting_s", 0.2}, {"reboot_s", 0.3}};
    const Report reconnecting{0, 6, "Reconnecting..."}, scanning{4, 90, "Scanning devices..."};
    const std::vector<Case> cases{{"dropped during the erase", false, erase_drop, reconnecting},
                                  {"cancelled during the erase", true, erase_drop, reconnecting},
                                  {"dropped after the reboot", false, reboot, scanning}};
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoverableDevice dev("KOVAUPGRADE0003" + std::to_string(k++), 1000, 4);
        Image img(3000);
        dev.upgrade(c.switches);
        const auto handle = dev.device->handle;
        Recorder rec;
        rt::CancellationToken cancel, drop;
        std::atomic<bool> ended{false};
        std::optional<ExecuteResult> r;
        std::thread run([&] {
            auto op = run_execute_operation(*dev.device, "upgrade", img.params(), c.cancel ? cancel : rt::CancellationToken{},
                                            rec.callback(), {}, with_scans());
            auto first = rt::wait(rt::select_biased(drop.cancelled(), std::move(op)));
            if (first.index() == 1) r = std::move(std::get<1>(first));
            ended = true;
        });
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        const auto& at_search = c.searching;
        while (!rec.has(at_search.state, at_search.percent, at_search.message) && !ended &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(rec.has(at_search.state, at_search.percent, at_search.message));
        // Into the search: the old entry is gone and the scan is under way.
        std::this_thread::sleep_for(300ms);
        if (c.cancel) cancel.cancel();
        else drop.cancel();
        const auto at = std::chrono::steady_clock::now();
        while (!ended && std::chrono::steady_clock::now() < at + 10s) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(ended);
        run.join();
        if (c.cancel) {
            ASSERT_TRUE(r);
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().to_string(), "Internal error: Upgrade cancelled by user");
        }
        EXPECT_FALSE(rec.has(0, 7, "Waiting for device ready..."));
        EXPECT_FALSE(rec.has(4, 95, "Reconnected, verifying..."));
        dev.sim.command({{"cmd", "clear_frames"}});
        std::this_thread::sleep_until(at + 10s);
        EXPECT_FALSE(registered("fw"));
        // A scan under way at the end still finishes its broadcasts; no session reaches the device.
        std::vector<std::string> frames;
        for (const auto& f : dev.sim.all_frames()) {
            if (f["transport"] != "discover") frames.push_back(f.dump());
        }
        EXPECT_EQ(frames, std::vector<std::string>{});
        EXPECT_EQ(client::session_timeout_count(*handle), 4u);
        if (c.searching.state == 0) EXPECT_EQ(dev.upgrade({})["chunks"].size(), 0u);
    }
}

}  // namespace
}  // namespace kova::sdk

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
