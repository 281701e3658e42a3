// "upgrade" end to end on the simulated upgrade-capable device over a direct UDP connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kova/client/manager.hpp"
#include "kova/sdk/execute/upgrade.hpp"
#include "log_capture.hpp"
#include "kova/testing/build.hpp"
#include "kova/testing/process_home.hpp"
#include "kova/testing/scratch_dir.hpp"
#include "sim_process.hpp"
#include "upgrade_fixture.hpp"

namespace kova::sdk {
namespace {

using namespace upgrade_test;

// A connection of this process to the simulated device at `udp_port`.
std::unique_ptr<Device> connect_sim(client::ClientManager& manager, int udp_port, std::uint64_t timeout_ms = 5000) {
    client::ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.timeout_ms = timeout_ms;
    o.link_timeout_ms = 200;
    client::DiscoveredDevice where{"127.0.0.1:" + std::to_string(udp_port), "CALLER-SN", "127.0.0.1",
                                   client::TransportType::Udp};
    auto h = client::create_protocol_connection(manager, "fw", "CALLER-SN", where, o);
    if (!h) throw std::runtime_error(h.error().to_string());
    return std::make_unique<Device>(device_new(*h));
}

struct SimUpgradeDevice {
    explicit SimUpgradeDevice(std::vector<std::string> args = {"--profile", "upgrade"}, std::uint64_t timeout_ms = 5000)
        : home((kova::testing::process_home(), true)), sim(args) {
        device = connect_sim(manager, sim.udp_port, timeout_ms);
    }
    ~SimUpgradeDevice() { unregister_device(device->sn); }
    nlohmann::json upgrade(nlohmann::json switches = nlohmann::json::object()) {
        switches["cmd"] = "upgrade";
        return sim.command(switches);
    }
    bool home;  // the SDK's storage (its locks) in the test process's own HOME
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
        if (kova::testing::kSanitized) {  // a loaded sanitizer run can answer a request late
            t.chunk_timeout *= 3;
            t.poll_timeout *= 3;
        }
        if (c.error.empty()) {  // a run that must succeed waits out no time-out: load cannot fail it
            t.chunk_timeout = t.poll_timeout = 10s;
            t.erase_timeout = 20s;
        }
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
    kova::testing::ScratchDir scratch;
    const auto fifo = scratch.path / "fw.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that opened the FIFO would wait here for a writer: after a while one comes and goes,
    // so such a run ends (on an empty image) instead of hanging.
    std::jthread writer([&](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, 10s, [] { return false; });
        if (stop.stop_requested()) return;
        if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    });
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
        {{{"file_path", typed_str(fifo.string())}},
         "Internal error: Failed to read firmware file '" + fifo.string() + "': not a regular file"},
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

struct ProcessingCase {
    const char* what;
    double process_s;
    bool reset;  // reset to Idle once it reports receiving
    bool loop;   // round and round: Receiving 0-100 %, Upgrading 0-80 %
    std::string error;  // empty: success
    bool whole;         // the whole text, else its beginning
    std::chrono::milliseconds processing_timeout = fast().processing_timeout;
    std::chrono::milliseconds cycle{0};  // the longest wait for the last progress
    // A bundle: the boards the device takes in turn (0: a device that takes the image itself),
    // each held at Upgrading 100 % for hold_s, and the boards the run addresses (the bitmap's
    // bits; none: the default target, 20 joint boards and the hand itself).
    int boards = 0;
    double hold_s = 0.0;
    std::optional<std::uint32_t> bitmap;
};

// Runs the upgrade on `dev` with the device processing as `c` says, and checks how it ends.
void expect_processing(SimUpgradeDevice& dev, const Image& img, const ProcessingCase& c) {
    dev.upgrade({{"erase_s", 0.1}, {"process_s", c.process_s}, {"finish", "completed"}, {"loop_processing", c.loop},
                 {"boards", std::max(c.boards, 1)}, {"board_hold_s", c.hold_s}, {"reset", true}});
    auto t = fast();
    t.processing_idle_timeout = 1500ms;
    t.processing_timeout = c.processing_timeout;
    auto params = img.params();
    if (c.bitmap) {
        params.emplace("slave_bitmap", typed_u32(*c.bitmap));
        params.emplace("upgrade_self", typed_bool(false));
    }
    Recorder rec;
    rt::CancellationToken cancel;
    std::atomic<bool> ended{false};
    ExecuteResult r;
    std::thread run([&] {
        r = rt::wait(rt::as_pollable(run_execute_operation(*dev.device, "upgrade", params, cancel, rec.callback(), {}, t)));
        ended = true;
    });
    auto receiving = [&] {
        std::lock_guard l(rec.mu);
        return std::ranges::any_of(rec.reports, [](const Report& x) { return x.message.starts_with("Device receiving "); });
    };
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!receiving() && !ended && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    if (!receiving()) {
        cancel.cancel();
        run.join();
        FAIL() << "the device never reported receiving";
    }
    const auto from = std::chrono::steady_clock::now();
    if (c.reset) dev.upgrade({{"reset", true}});
    // Within the time-out that ends it plus one poll (50 ms apart, 500 ms at most), with room
    // for load; a looping device's last progress is up to its cycles after the first report.
    const auto limit = from + std::min<std::chrono::nanoseconds>(1500ms + c.cycle, c.processing_timeout * std::max(c.boards, 1)) +
                       550ms + 2s;
    while (!ended && std::chrono::steady_clock::now() < limit + 10s) std::this_thread::sleep_for(5ms);
    const auto took = std::chrono::steady_clock::now() - from;
    if (!ended) cancel.cancel();  // still waiting: end it so the test does not hang
    run.join();
    std::lock_guard l(rec.mu);
    // It went back while the wait went on: a loop, or a bundle's next board.
    const auto back = std::ranges::adjacent_find(rec.reports, [](const Report& a, const Report& b) {
        return a.state == 2 && b.state == 1;
    });
    if (c.boards > 1 && c.error.empty()) EXPECT_NE(back, rec.reports.end());
    if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().to_string();
        return;
    }
    EXPECT_LT(took, limit - from);
    ASSERT_FALSE(r);
    if (c.whole) {
        EXPECT_EQ(r.error().to_string(), c.error);
    } else {
        EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    }
    if (c.loop) {
        // Named by its step back, from where the loop turned.
        const auto text = r.error().to_string();
        EXPECT_TRUE(text.find(" to Receiving ") != std::string::npos && text.ends_with(": the device started another upgrade"))
            << text;
    }
    for (const auto& x : rec.reports) EXPECT_NE(x.state, 5) << x.message;
}

// After the transfer the device must move on: a device back in Idle (reset while it processed the
// image) or one that stalls at one percentage ends the run once the idle time-out has passed since
// its last progress, although it answers every poll; one that goes round Receiving and Upgrading
// again ends it at its first step back. One that progresses slowly is waited for, up to the
// processing limit.
TEST(UpgradeSim, DeviceThatStopsProgressingEndsTheRun) {
    const std::vector<ProcessingCase> cases{
        {"reset to Idle while receiving", 60.0, true, false,
         "Internal error: Device returned to idle without confirming the upgrade (no progress for 1.500s)", true},
        {"stalled at 0%", 1e6, false, false,
         "Internal error: Device made no progress for 1.500s without confirming the upgrade (last status: Receiving 0%)", true},
        {"looping in processing", 1.0, false, true, "Internal error: the device's upgrade status went back from Upgrading ",
         false, fast().processing_timeout, 1000ms},
        {"progressing past the processing limit", 60.0, false, false,
         "Internal error: Device did not finish processing the upgrade within 2.500s (last status: Receiving ", false, 2500ms},
        {"slow but progressing", 4.0, false, false, "", true},
        {"slow within the processing limit", 2.0, false, false, "", true, 4000ms},
    };
    SimUpgradeDevice dev;
    Image img(3000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_processing(dev, img, c);
    }
}

// A bundle (the joint flow) takes its boards in turn, each from Receiving 0 %: each addressed
// board may start afresh once, while a loop beyond them is no progress; the processing limit is
// per board.
TEST(UpgradeSim, BundleTakingItsBoardsInTurnIsWaitedFor) {
    const std::vector<ProcessingCase> cases{
        {.what = "bundle of 1 board", .process_s = 0.6, .boards = 1, .bitmap = 0x1},
        {.what = "bundle of 2 boards", .process_s = 3.6, .boards = 2, .bitmap = 0x3},
        // Longer in all than one board's processing limit: each board has its own.
        {.what = "bundle of 2 boards held at 100%", .process_s = 3.0, .processing_timeout = 3500ms, .boards = 2,
         .hold_s = 0.5, .bitmap = 0x3},
        {.what = "bundle of 4 boards held at 100%", .process_s = 3.2, .boards = 4, .hold_s = 0.1, .bitmap = 0x0F},
        {.what = "bundle of 20 boards", .process_s = 2.4, .boards = 20, .bitmap = 0x00F7BDEF},
        {.what = "default target, 20 boards held at 100%", .process_s = 2.0, .boards = 20, .hold_s = 0.05},
        {.what = "bundle looping beyond its 2 boards", .process_s = 0.6, .loop = true,
         .error = "Internal error: the device's upgrade status went back from Upgrading ",
         .cycle = 1200ms, .boards = 2, .bitmap = 0x3},
        {.what = "bundle of 2 boards past the limit of both", .process_s = 60.0,
         .error = "Internal error: Device did not finish processing the upgrade within 1.600s (last status: Receiving ",
         .processing_timeout = 800ms, .boards = 2, .bitmap = 0x3},
    };
    SimUpgradeDevice dev({"--profile", "upgrade", "--device-type", "2"});
    Image img(3000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_processing(dev, img, c);
    }
}

// The caller's cancellation ends the run where it waits, at every stage; the lock goes with it.
TEST(UpgradeSim, CancelledRunEndsAtOnce) {
    kova_test::LogCapture logs;
    SimUpgradeDevice dev;
    Image img(3000);
    struct Case {
        const char* what;
        nlohmann::json switches;
        std::string_view seen;  // cancelled once a report starts with this
    };
    const std::vector<Case> cases{
        {"erase", {{"erase_s", 60.0}}, "Device preparing "},
        {"processing", {{"erase_s", 0.1}, {"process_s", 60.0}}, "Device receiving "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sw = c.switches;
        sw["reset"] = true;
        dev.upgrade(sw);
        Recorder rec;
        rt::CancellationToken cancel;
        std::atomic<bool> ended{false};
        ExecuteResult r;
        std::thread run([&] {
            r = rt::wait(rt::as_pollable(run_execute_operation(*dev.device, "upgrade", img.params(), cancel, rec.callback(), {}, fast())));
            ended = true;
        });
        auto seen = [&] {
            std::lock_guard l(rec.mu);
            return std::ranges::any_of(rec.reports, [&](const Report& x) { return x.message.starts_with(c.seen); });
        };
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!seen() && !ended && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(seen());
        cancel.cancel();
        const auto from = std::chrono::steady_clock::now();
        while (!ended && std::chrono::steady_clock::now() < from + 30s) std::this_thread::sleep_for(5ms);
        EXPECT_LT(std::chrono::steady_clock::now() - from, 1s);
        run.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "Internal error: Upgrade cancelled by user");
    }
    EXPECT_EQ(logs.count("Upgrade lock released for device 'fw'"), cases.size());
}

// The image is read on a worker thread. Under an address-space limit, an image too large to be
// read into memory fails the run with the worker's failure text, and one larger than the upgrade
// can carry is refused from its size before it is read; the process lives on and upgrades again.
// Run in a child process of its own (this test program, limited), its files in a scratch
// directory removed here whatever the child did.
TEST(UpgradeSim, HugeImageUnderAnAddressSpaceLimit) {
    // The sanitizers reserve terabytes of address space and abort when an allocation fails.
    if (kova::testing::kSanitized) GTEST_SKIP() << "needs an address-space limit";
    if (const char* child = std::getenv("KOVA_UPGRADE_LIMITED_CHILD"); child && *child) {
        SimUpgradeDevice dev;
        dev.upgrade({{"erase_s", 0.05}, {"process_s", 0.05}, {"finish", "completed"}});
        const auto dir = fs::temp_directory_path();
        const auto huge = dir / "fw 5GiB.bin", big = dir / "fw 3GiB.bin";
        std::ofstream(huge).close();
        fs::resize_file(huge, 5ull << 30);  // sparse: no disk space taken
        std::ofstream(big).close();
        fs::resize_file(big, 3ull << 30);
        Image small(3000);
        // What the process maps now, and 1 GiB more: the 3 GiB image cannot fit.
        std::uint64_t vm_kb = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmSize:")) vm_kb = std::stoull(line.substr(7));
        }
        ASSERT_GT(vm_kb, 0u);
        const rlimit lim{(vm_kb << 10) + (1ull << 30), (vm_kb << 10) + (1ull << 30)};
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &lim), 0);
        auto r = run_upgrade(*dev.device, {{"file_path", typed_str(huge.string())}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "Internal error: Firmware file is too large: 5368709120 bytes (at most 4294967295)");
        r = run_upgrade(*dev.device, {{"file_path", typed_str(big.string())}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "Internal error: Failed to read firmware file '" + big.string() + "': background task failed");
        EXPECT_EQ(dev.upgrade()["state"], 0);  // never told to prepare
        r = run_upgrade(*dev.device, small.params());
        EXPECT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(dev.upgrade()["sha256"], small.sha256());
        return;
    }
    kova::testing::ScratchDir scratch;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + scratch.path.string());
    env.push_back("KOVA_UPGRADE_LIMITED_CHILD=1");
    std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=UpgradeSim.HugeImageUnderAnAddressSpaceLimit"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UpgradeSim, DeviceWithoutUpgradeResources) {
    SimUpgradeDevice dev({"--profile", "example"});
    Image img(10);
    auto r = run_upgrade(*dev.device, img.params());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Path not found: upgrade_data");
}


// -- a second upgrade of the same device -----------------------------------------------------

// The timing both runs of a table row use: a chunk answered late is waited for, not re-sent.
UpgradeTiming interleave_timing() {
    auto t = fast();
    t.chunk_timeout = 4000ms;
    t.erase_timeout = 8000ms;
    t.poll_timeout = 1000ms;
    return t;
}

constexpr std::string_view kInProgress =
    "Upgrade already in progress for device 'fw'. Please wait for the current upgrade to complete.";
constexpr int kChildSucceeded = 0, kChildRefused = 3, kChildFailed = 4;

// In a child process: one upgrade of the device at the port, with the image, through a connection
// of its own; the exit code tells how it ended. None when this process is no such child.
std::optional<int> second_run_in_child() {
    const char* what = std::getenv("KOVA_UPGRADE_SECOND_RUN");
    if (!what || !*what) return std::nullopt;
    const std::string text(what);
    const auto colon = text.find(':');
    client::ClientManager manager;
    auto device = connect_sim(manager, std::stoi(text.substr(0, colon)));
    auto r = run_upgrade(*device, {{"file_path", typed_str(text.substr(colon + 1))}}, nullptr, interleave_timing());
    unregister_device(device->sn);
    if (r) return kChildSucceeded;
    std::fprintf(stderr, "second run: %s\n", r.error().to_string().c_str());
    return r.error().to_string() == kInProgress ? kChildRefused : kChildFailed;
}

// This test program as a child that upgrades the device at `port` with `image`; with `home`, its
// SDK storage is there (as on another host), else in this process's HOME.
pid_t start_second_run(const std::string& test, int port, const fs::path& image, const fs::path* home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!(home && v.starts_with("HOME="))) env.emplace_back(v);
    }
    if (home) env.push_back("HOME=" + home->string());
    env.push_back("KOVA_UPGRADE_SECOND_RUN=" + std::to_string(port) + ":" + image.string());
    std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=UpgradeSim." + test};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    return pid;
}

int child_result(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A second upgrade of the device starts while the first is in each phase, from this process,
// from another process of this host, and from a process with SDK storage of its own (another
// host's). Either the second is refused and the first goes on as alone, or they meet on the
// device: then at most one succeeds, and one that succeeds has its image on the device, which
// holds what the last transfer wrote.
TEST(UpgradeSim, SecondUpgradeInEachPhaseIsRefusedOrFailsTheFirst) {
    if (auto code = second_run_in_child()) {
        ::fflush(nullptr);
        ::_exit(*code);
    }
    struct Phase {
        const char* name;
        nlohmann::json switches;
        std::function<bool(const Report&)> reached;
        bool first_alone_succeeds;  // when the second is refused (a reboot is not rediscovered here)
    };
    const std::vector<Phase> phases{
        {"prepare", {{"erase_s", 1.0}, {"process_s", 1.0}},
         [](const Report& r) { return r.percent == 4 && r.message == "Device preparing..."; }, true},
        {"erase", {{"erase_s", 1.5}, {"process_s", 1.0}},
         [](const Report& r) { return r.state == 0 && r.percent >= 6 && r.message.starts_with("Device preparing "); }, true},
        // Chunk 5 is taken at once and answered 2 s late: the second starts meanwhile.
        {"transfer", {{"erase_s", 0.2}, {"process_s", 1.0}, {"chunk_late", {{"5", 2.0}}}},
         [](const Report& r) { return r.message.starts_with("Transferring 5/"); }, true},
        {"processing", {{"erase_s", 0.2}, {"process_s", 3.0}},
         [](const Report& r) { return r.message.starts_with("Device receiving "); }, true},
        // Rebooting is reported (and answered) for 2.5 s before the link goes.
        {"reboot", {{"erase_s", 0.2}, {"process_s", 0.5}, {"finish", "reboot"}, {"rebooting_s", 2.5}, {"reboot_s", 1.0}},
         [](const Report& r) { return r.message == "Device preparing to reboot..."; }, false},
    };
    enum class From { ThisProcess, ThisHost, OtherHost };
    const char* const from_names[] = {"this process", "another process", "another host"};
    Image first(30000, 11), second(30000, 12);
    kova::testing::ScratchDir other_home;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const auto& phase : phases) {
        for (From from : {From::ThisProcess, From::ThisHost, From::OtherHost}) {
            SCOPED_TRACE(std::string(phase.name) + ", from " + from_names[int(from)]);
            SimUpgradeDevice dev;
            auto sw = phase.switches;
            sw["reset"] = true;
            dev.upgrade(sw);
            Recorder rec;
            ExecuteResult a;
            std::atomic<bool> a_ended{false};
            std::thread run_a([&] {
                a = run_upgrade(*dev.device, first.params(), rec.callback(), interleave_timing());
                a_ended = true;
            });
            auto reached = [&] {
                std::lock_guard l(rec.mu);
                return std::ranges::any_of(rec.reports, phase.reached);
            };
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            while (!reached() && !a_ended && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
            ASSERT_TRUE(reached()) << "the first run never reached the phase";
            int b = -1;
            std::string b_error;
            if (from == From::ThisProcess) {
                auto r = run_upgrade(*dev.device, second.params(), nullptr, interleave_timing());
                b = r ? kChildSucceeded : r.error().to_string() == kInProgress ? kChildRefused : kChildFailed;
                if (!r) b_error = r.error().to_string();
            } else {
                b = child_result(start_second_run(test, dev.sim.udp_port, second.path,
                                                  from == From::OtherHost ? &other_home.path : nullptr));
            }
            run_a.join();
            const auto held = dev.upgrade()["sha256"];
            SCOPED_TRACE("first: " + (a ? std::string("succeeded") : a.error().to_string()) + "; second: " +
                         std::to_string(b) + " " + b_error);
            ASSERT_NE(b, -1) << "the second run's process did not end by itself";
            // The evidence: what the device holds.
            EXPECT_FALSE(a && b == kChildSucceeded) << "two successes";
            if (a) EXPECT_EQ(held, first.sha256()) << "the first succeeded without its image on the device";
            if (b == kChildSucceeded) EXPECT_EQ(held, second.sha256()) << "the second succeeded without its image";
            if (from != From::OtherHost) {
                EXPECT_EQ(b, kChildRefused);
                if (phase.first_alone_succeeds) EXPECT_TRUE(a) << a.error().to_string();
            } else {
                EXPECT_NE(b, kChildRefused);
                // The second's Prepare reached the device after the first's: the first cannot have its image there.
                EXPECT_FALSE(a) << "the first succeeded after another upgrade started";
                if (!a && std::string_view(phase.name) != "prepare") {
                    EXPECT_NE(a.error().to_string().find("the device started another upgrade"), std::string::npos);
                }
            }
            std::lock_guard l(rec.mu);
            if (!a) {
                for (const auto& x : rec.reports) EXPECT_NE(x.state, 5) << x.message;
            }
        }
    }
}

// The lock across processes is the kernel's: refused while another process's run holds it, free
// once that process is gone, even killed mid-erase; the next run then upgrades the device.
TEST(UpgradeSim, LockOfAnotherProcessHoldsUntilItsHolderDies) {
    if (auto code = second_run_in_child()) {
        ::fflush(nullptr);
        ::_exit(*code);
    }
    kova_test::LogCapture logs;
    SimUpgradeDevice dev;
    dev.upgrade({{"erase_s", 60.0}});
    Image mine(3000, 21), theirs(3000, 22);
    const pid_t holder = start_second_run(::testing::UnitTest::GetInstance()->current_test_info()->name(), dev.sim.udp_port,
                                          theirs.path, nullptr);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (dev.upgrade()["state"] != 5 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dev.upgrade()["state"], 5) << "the other process never started its erase";
    auto r = run_upgrade(*dev.device, mine.params());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), kInProgress);
    EXPECT_EQ(logs.count("Upgrade lock denied for device 'fw': upgrade already in progress in another process"), 1u);
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status));
    dev.upgrade({{"erase_s", 0.1}, {"process_s", 0.1}});
    r = run_upgrade(*dev.device, mine.params());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(dev.upgrade()["sha256"], mine.sha256());
}

// Valid use beside the locks and the evidence: two devices upgraded at once, each with its own
// image; a run after one that failed, begun while the device still reports the run before.
TEST(UpgradeSim, TwoDevicesAtOnceAndARetryAfterAFailure) {
    SimUpgradeDevice one({"--profile", "upgrade", "--serial-number", "KOVAUPGRADE00001"});
    SimUpgradeDevice two({"--profile", "upgrade", "--serial-number", "KOVAUPGRADE00002"});
    for (auto* d : {&one, &two}) d->upgrade({{"erase_s", 0.5}, {"process_s", 0.5}});
    Image a(30000, 31), b(30000, 32);
    ExecuteResult ra, rb;
    std::thread t([&] { ra = run_upgrade(*one.device, a.params()); });
    rb = run_upgrade(*two.device, b.params());
    t.join();
    ASSERT_TRUE(ra) << ra.error().to_string();
    ASSERT_TRUE(rb) << rb.error().to_string();
    EXPECT_EQ(one.upgrade()["sha256"], a.sha256());
    EXPECT_EQ(two.upgrade()["sha256"], b.sha256());

    one.upgrade({{"fail", true}, {"fail_code", 2}, {"reset", true}});
    auto failed = run_upgrade(*one.device, b.params());
    ASSERT_FALSE(failed);
    one.upgrade({{"fail", false}});  // it reports the earlier image's Completed until the next Prepare
    auto again = run_upgrade(*one.device, b.params());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(one.upgrade()["sha256"], b.sha256());
}

}  // namespace
}  // namespace kova::sdk
