// Random subscribes and releases of a few topics of two devices from many threads, with
// re-registrations and unregisters in between. Also the target of the sanitizer jobs.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "kova/sdk/device.hpp"
#include "log_capture.hpp"
#include "test_backend.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;

TEST(HubStress, RandomSubscribesReleasesAndReregistrations) {
    test::private_home();
    constexpr int kThreads = 8;
    constexpr int kOps = 10000;
    const std::vector<std::string> sns{"SN-STRESS-A", "SN-STRESS-B"};
    const std::vector<std::string> topics{"topic/a", "topic/b", "topic/c"};
    auto backend = std::make_shared<test::CountingBackend>();
    std::vector<Device> devices;
    std::mutex devices_mu;
    for (auto& sn : sns) devices.push_back(device_new(test::counting_handle(backend, sn)));

    kova_test::LogCapture logs;
    std::atomic<std::uint64_t> subscribed{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1234 + t);
            std::vector<Subscription<float>> held;
            for (int i = 0; i < kOps; ++i) {
                const int pick = static_cast<int>(rng() % 100);
                if (pick < 50 || held.empty()) {
                    Device d;
                    {
                        std::lock_guard l(devices_mu);
                        d = devices[rng() % devices.size()];
                    }
                    auto s = subscribe_typed<float>(d, topics[rng() % topics.size()]);
                    if (s) {
                        ++subscribed;
                        held.push_back(std::move(*s));
                    } else {
                        ++failed;
                    }
                } else if (pick < 97) {
                    const std::size_t k = rng() % held.size();
                    if (rng() % 2) held[k].close();
                    std::swap(held[k], held.back());
                    held.pop_back();
                } else if (pick < 99) {  // a reconnect of the device: a new entry, same id
                    std::lock_guard l(devices_mu);
                    const std::size_t k = rng() % devices.size();
                    devices[k] = device_new(test::counting_handle(backend, sns[k]));
                } else {  // the manager removes it and it comes back
                    std::lock_guard l(devices_mu);
                    const std::size_t k = rng() % devices.size();
                    unregister_device(sns[k]);
                    devices[k] = device_new(test::counting_handle(backend, sns[k]));
                }
                if (held.size() > 64) held.erase(held.begin());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(subscribed.load(), 0u);
    EXPECT_EQ(failed.load(), 0u);
    // Every reference is back: no record is left and no release found a count of zero.
    EXPECT_EQ(hub_counts().topics, 0u);
    EXPECT_EQ(logs.count("ref_count already 0"), 0u);
    for (auto& sn : sns) unregister_device(sn);
    auto counts = hub_counts();
    EXPECT_EQ(counts.devices, 0u);
    EXPECT_EQ(counts.topics, 0u);
    EXPECT_EQ(counts.virtuals, 0u);
    for (int i = 0; i < 10000 && backend->cancels.load() != backend->opens.load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(backend->cancels.load(), backend->opens.load());
}

}  // namespace
}  // namespace kova::sdk
