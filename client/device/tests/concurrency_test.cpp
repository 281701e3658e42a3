// Concurrent registration, lookup, GET and disconnect on several handles; also the target of the
// thread-sanitizer job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kova/client/manager.hpp"
#include "recording_backend.hpp"
#include "sim_process.hpp"

namespace kova::client {
namespace {
using namespace test_support;

// Registration, lookup, GET and disconnect from several threads on several handles.
TEST(ClientManagerConcurrency, RegisterLookupGetDisconnect) {
    ClientManager m;
    auto rx = m.subscribe_events();
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> gets{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = "dev" + std::to_string((t + i) % 3);
                auto b = std::make_shared<RecordingBackend>();
                (void)m.register_device(name, "SN" + std::to_string(t), native_handle(b, name));
                if (auto h = m.get_device(name)) {
                    if (device_get_raw(*h, "joint/state")) ++gets;
                    (void)device_resources(*h);
                }
                (void)m.list_devices();
                if (i % 3 == t % 3) (void)m.disconnect(name);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_GT(gets.load(), 0);
    for (auto& [name, h] : m.list_devices()) ASSERT_TRUE(m.disconnect(name));
    EXPECT_TRUE(m.list_devices().empty());
}

// The same on direct handles against simulated devices, with a disconnect and a fresh connection
// under the same name while other threads look the name up and read through it.
TEST(ClientManagerConcurrency, DirectHandlesReconnectWhileInUse) {
    ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.timeout_ms = 5000;
    o.link_timeout_ms = 100;
    std::vector<std::unique_ptr<test::SimProcess>> sims;
    ClientManager m;
    auto events = m.subscribe_events();
    auto device = [&](int i) {
        return DiscoveredDevice{"127.0.0.1:" + std::to_string(sims[i]->udp_port), "SN", "127.0.0.1", TransportType::Udp};
    };
    for (int i = 0; i < 3; ++i) {
        // Three devices, three serial numbers: one serial number is one connection.
        sims.push_back(std::make_unique<test::SimProcess>(
            std::vector<std::string>{"--profile", "example", "--serial-number", "KOVACONC0000000" + std::to_string(i)}));
        ASSERT_TRUE(create_protocol_connection(m, "d" + std::to_string(i), "SN", device(i), o));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> good{0}, refused{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                auto h = m.get_device("d" + std::to_string((t + i) % 3));
                if (!h) continue;
                auto v = device_get<std::uint32_t>(*h, "test_value");
                if (v) {
                    EXPECT_EQ(*v, 42u);
                    ++good;
                } else {
                    ++refused;  // the handle was closed under us
                }
                (void)m.list_devices();
                (void)session_timeout_count(*h);
            }
        });
    }
    for (int round = 0; round < 4; ++round) {
        const int i = round % 3;
        const std::string name = "d" + std::to_string(i);
        ASSERT_TRUE(m.disconnect(name));
        auto again = create_protocol_connection(m, name, "SN", device(i), o);
        ASSERT_TRUE(again) << again.error().to_string();
    }
    stop = true;
    for (auto& th : readers) th.join();
    EXPECT_GT(good.load(), 0);
    for (auto& [name, h] : m.list_devices()) ASSERT_TRUE(m.disconnect(name));
    int connected = 0, disconnected = 0;
    while (auto e = events.try_recv()) (e->kind == ManagerEvent::Kind::DeviceConnected ? connected : disconnected)++;
    EXPECT_EQ(connected, 7);
    EXPECT_EQ(disconnected, 7);
}

}  // namespace
}  // namespace kova::client
