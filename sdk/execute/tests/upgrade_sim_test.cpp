// "upgrade" end to end on the simulated upgrade-capable device over a direct UDP connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "kova/client/manager.hpp"
#include "kova/sdk/execute/upgrade.hpp"
#include "log_capture.hpp"
#include "sim_process.hpp"
#include "upgrade_fixture.hpp"

namespace kova::sdk {
namespace {

using namespace upgrade_test;

struct SimUpgradeDevice {
    explicit SimUpgradeDevice(std::vector<std::string> args = {"--profile", "upgrade"}, std::uint64_t timeout_ms = 5000)
        : sim(args) {
        client::ClientConnectOptions o;
        o.auto_time_sync_interval.reset();
        o.timeout_ms = timeout_ms;
        o.link_timeout_ms = 200;
        client::DiscoveredDevice where{"127.0.0.1:" + std::to_string(sim.udp_port), "CALLER-SN", "127.0.0.1",
                                       client::TransportType::Udp};
        auto h = client::create_protocol_connection(manager, "fw", "CALLER-SN", where, o);
        if (!h) throw std::runtime_error(h.error().to_string());
        device = std::make_unique<Device>(device_new(*h));
    }
    ~SimUpgradeDevice() { unregister_device(device->sn); }
    nlohmann::json upgrade(nlohmann::json switches = nlohmann::json::object()) {
        switches["cmd"] = "upgrade";
        return sim.command(switches);
    }
    kova::test::SimProcess sim;
    client::ClientManager manager;
    std::unique_ptr<Device> device;
};

TEST(UpgradeSim, ImageArrivesIntactWithTheProgressSequence) {
    kova_test::LogCapture logs;
    SimUpgradeDevice dev;
    dev.upgrade({{"erase_s", 0.3}, {"process_s", 0.4}, {"finish", "completed"}});
    Image img(3000);
    Recorder rec;
    auto r = run_upgrade(*dev.device, img.params(), rec.callback());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->has_value());

    auto info = dev.upgrade();
    EXPECT_EQ(info["sha256"], img.sha256());
    EXPECT_EQ(info["refused"].size(), 0u) << info.dump();
    // Offsets 0, 1400, 2800; total_size in the first only; is_last in the last only.
    EXPECT_EQ(info["chunks"], nlohmann::json::parse("[[0,1400,3000,false],[1400,1400,0,false],[2800,200,0,true]]"));

    std::lock_guard l(rec.mu);
    const auto& rs = rec.reports;
    ASSERT_GE(rs.size(), 10u);
    std::vector<std::tuple<int, int, std::string>> head;
    for (std::size_t i = 0; i < 5; ++i) head.emplace_back(rs[i].state, rs[i].percent, rs[i].message);
    EXPECT_EQ(head, (std::vector<std::tuple<int, int, std::string>>{{0, 0, "Preparing..."},
                                                                   {0, 2, "Firmware size: 3000 bytes"},
                                                                   {0, 3, "Initializing device..."},
                                                                   {0, 4, "Device preparing..."},
                                                                   {0, 5, "Device preparing..."}}));
    std::size_t i = 5;
    for (; i < rs.size() && rs[i].message.starts_with("Device preparing "); ++i) {
        EXPECT_EQ(rs[i].state, 0);
        EXPECT_GE(rs[i].percent, 5);
        EXPECT_LE(rs[i].percent, 8);
    }
    ASSERT_LT(i + 4, rs.size());
    EXPECT_EQ(rs[i].message, "Device ready");
    EXPECT_EQ(rs[i].percent, 9);
    const std::vector<std::tuple<int, int, std::string>> transfer{
        {1, 21, "Transferring 1/3  (33.0%)"}, {1, 33, "Transferring 2/3  (66.0%)"}, {1, 45, "Transferring 3/3  (100.0%)"}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(std::make_tuple(int(rs[i + 1 + k].state), int(rs[i + 1 + k].percent), rs[i + 1 + k].message), transfer[k]);
    }
    int last_percent = 45;
    for (std::size_t k = i + 4; k + 2 < rs.size(); ++k) {
        EXPECT_TRUE(rs[k].state == 1 || rs[k].state == 2) << rs[k].message;
        EXPECT_GE(rs[k].percent, last_percent) << rs[k].message;
        last_percent = rs[k].percent;
    }
    EXPECT_EQ(rs[rs.size() - 2].message, "Upgrade completed (no reboot needed)");
    EXPECT_EQ(rs.back().state, 5);
    EXPECT_EQ(rs.back().percent, 100);
    EXPECT_TRUE(rs.back().message.starts_with("Upgrade completed in ")) << rs.back().message;
    EXPECT_EQ(logs.count("Chunk 3/3: elapsed="), 1u);
    EXPECT_EQ(logs.count("Upgrade lock released for device 'fw'"), 1u);
}

TEST(UpgradeSim, JointFlowWritesTheBundleTargetFirst) {
    SimUpgradeDevice dev({"--profile", "upgrade", "--device-type", "2"});
    dev.upgrade({{"erase_s", 0.1}, {"process_s", 0.1}});
    Image img(1);
    Recorder rec;
    auto r = run_upgrade(*dev.device, img.params(), rec.callback());
    ASSERT_TRUE(r) << r.error().to_string();
    auto info = dev.upgrade();
    EXPECT_EQ(info["bundle"], "020000efbdf70001");
    EXPECT_EQ(info["chunks"], nlohmann::json::parse("[[0,1,1,true]]"));
    std::lock_guard l(rec.mu);
    ASSERT_GE(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[1].message, "Setting bundle upgrade target...");
    // The joint flow reports only its own completion.
    EXPECT_NE(rec.reports[rec.reports.size() - 2].message, "Upgrade completed (no reboot needed)");
}

// Device faults: each switch and the error the run ends with.
TEST(UpgradeSim, DeviceFaultsEndTheRunWithTheirTexts) {
    struct Case {
        const char* what;
        nlohmann::json switches;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases{
        {"erase failed 13", {{"erase_fail", true}, {"fail_code", 13}},
         "Internal error: Device preparation failed: Firmware product does not match this device"},
        {"upgrade failed 2", {{"fail", true}, {"fail_code", 2}}, "Internal error: Device upgrade failed: SHA-256 verification failed"},
        {"upgrade failed, no code", {{"fail", true}, {"fail_code", nullptr}}, "Internal error: Device upgrade failed: Unknown error"},
        {"silent during erase", {{"silent", true}}, "Operation timeout - device not responding"},
        // A quick device pushes Ready once, during the wait for its Erasing confirmation.
        {"early Ready", {{"no_erasing", true}, {"on_change", true}, {"erase_s", 0.05}}, ""},
    };
    SimUpgradeDevice dev;
    Image img(3000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sw = c.switches;
        sw["erase_s"] = sw.value("erase_s", 0.1);
        sw["process_s"] = 0.1;
        for (const char* k : {"erase_fail", "fail", "silent", "no_erasing", "on_change"}) sw[k] = sw.value(k, false);
        if (!sw.contains("fail_code")) sw["fail_code"] = nullptr;
        sw["reset"] = true;
        dev.upgrade(sw);
        auto t = fast();
        t.erase_timeout = 1000ms;
        auto r = run_upgrade(*dev.device, img.params(), nullptr, t);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(UpgradeSim, ChunkRepliesLateOrMissing) {
    kova_test::LogCapture logs;
    SimUpgradeDevice dev;
    Image img(3000);
    // Chunk 1's first request is answered late: one time-out, one retry, and the transfer goes on.
    dev.upgrade({{"erase_s", 0.05}, {"process_s", 0.05}, {"chunk_late", {{"1", 0.6}}}});
    auto r = run_upgrade(*dev.device, img.params());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(dev.upgrade()["sha256"], img.sha256());
    EXPECT_EQ(logs.count("Chunk transfer timeout after 400ms"), 1u);
    EXPECT_EQ(logs.count("Chunk send failed (attempt 1/3): Operation timeout - device not responding, retrying..."), 1u);

    (void)logs.take();
    // Never answered: three attempts, then the phase fails; chunk 2 is never sent.
    dev.upgrade({{"chunk_late", nlohmann::json::object()}, {"chunk_drop", {{"1", 3}}}});
    r = run_upgrade(*dev.device, img.params());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Operation timeout - device not responding");
    EXPECT_EQ(logs.count("Chunk transfer timeout after 400ms"), 3u);
    EXPECT_EQ(logs.count("Chunk send failed (attempt 1/3): Operation timeout - device not responding, retrying..."), 1u);
    EXPECT_EQ(logs.count("Chunk send failed (attempt 2/3): Operation timeout - device not responding, retrying..."), 1u);
    EXPECT_EQ(logs.count("Chunk send failed after 3 attempts: Operation timeout - device not responding"), 1u);
    EXPECT_EQ(dev.upgrade()["chunks"].size(), 1u);
}

TEST(UpgradeSim, SecondUpgradeOfTheSameDeviceIsRefused) {
    kova_test::LogCapture logs;
    SimUpgradeDevice dev;
    dev.upgrade({{"erase_s", 0.5}, {"process_s", 0.1}});
    Image img(3000);
    ExecuteResult first;
    std::thread t([&] { first = run_upgrade(*dev.device, img.params()); });
    while (logs.count("Upgrade lock acquired for device 'fw'") == 0) std::this_thread::sleep_for(5ms);
    auto second = run_upgrade(*dev.device, img.params());
    t.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "Upgrade already in progress for device 'fw'. Please wait for the current upgrade to complete.");
    EXPECT_EQ(logs.count("Upgrade lock denied for device 'fw': upgrade already in progress"), 1u);
    EXPECT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(dev.upgrade()["sha256"], img.sha256());
}

TEST(UpgradeSim, RefusedBeforeAnythingIsSent) {
    kova_test::LogCapture logs;
    SimUpgradeDevice dev;
    Image empty(0, 1);
    const auto dir = fs::temp_directory_path();
    struct Case {
        TypedValueMap params;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"file_path", typed_u32(3)}}, "Internal error: Missing required parameter 'file_path' (String)"},
        {{{"file_path", typed_str(dir.string())}},
         "Internal error: Failed to read firmware file '" + dir.string() + "': not a regular file"},
        {{{"file_path", typed_str("/nonexistent/fw.bin")}},
         "Internal error: Failed to read firmware file '/nonexistent/fw.bin': No such file or directory"},
        {{{"file_path", typed_str(empty.path.string())}}, "Internal error: Firmware data is empty"},
    };
    for (const auto& c : cases) {
        auto r = run_upgrade(*dev.device, c.params);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(logs.count("Upgrade lock released for device 'fw'"), cases.size());
    EXPECT_EQ(dev.upgrade()["state"], 0);  // never told to prepare
}

// The device never answers the status subscription: the run waits for it, the device does not.
// Another thread's GET is answered meanwhile (before, it queued behind the SUB until its
// time-out), and the run ends as it did, on the SUB's time-out, before anything is prepared.
TEST(UpgradeSim, StatusSubscriptionLeftUnansweredHoldsNoOneElseUp) {
    kova_test::LogCapture logs;
    SimUpgradeDevice dev({"--profile", "upgrade"}, 1500);
    dev.sim.command({{"cmd", "set_rules"}, {"rules", {{{"action", "ignore"}, {"msg_type", 0x32}}}}});
    Image img(3000);
    ExecuteResult r;
    std::atomic<bool> ended{false};
    std::thread t([&] {
        r = run_upgrade(*dev.device, img.params());
        ended = true;
    });
    for (int i = 0; i < 600 && dev.sim.frames(0x32).empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(dev.sim.frames(0x32).size(), 1u);  // the status SUB, out and unanswered
    const auto start = std::chrono::steady_clock::now();
    auto got = client::device_get_raw(*dev.device->handle, "upgrade_status");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ended);  // answered while the run still waits
    t.join();
    EXPECT_TRUE(got) << got.error().to_string();
    EXPECT_LT(took, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Operation timeout - device not responding");
    EXPECT_EQ(logs.count("Subscribed to upgrade/status"), 0u);
    EXPECT_EQ(dev.upgrade()["state"], 0);  // never told to prepare
}

TEST(UpgradeSim, DeviceWithoutUpgradeResources) {
    SimUpgradeDevice dev({"--profile", "example"});
    Image img(10);
    auto r = run_upgrade(*dev.device, img.params());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Path not found: upgrade_data");
}

}  // namespace
}  // namespace kova::sdk
