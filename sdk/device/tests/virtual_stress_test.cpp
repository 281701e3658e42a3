// Random subscribes and releases of virtual chains and a global record from many threads, with
// devices removed and registered again meanwhile, while the devices stream. At the end no
// record is left, no release found a count of zero and every handler has ended. Also run by the
// sanitizer jobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "kova/sdk/device.hpp"
#include "log_capture.hpp"
#include "test_backend.hpp"
#include "virtual_test_table.hpp"

namespace kova::sdk {
namespace {

using namespace std::chrono_literals;

// Stresses the hub by letting eight worker threads draw random operations while a feeder thread
// keeps sending samples into both device backends. Each worker keeps its own list of held
// subscriptions and releases what is left before it ends; the workers share the device handles,
// guarded by one mutex, and a few atomic counters. The main thread joins the workers first, then
// stops the feeder, and only then checks the hub's counts. KOVA_STRESS_OPS replaces the 10000
// operations per thread; text that is no number becomes 0, and the check for at least one
// subscribe then fails.
int ops_per_thread() {
    const char* e = std::getenv("KOVA_STRESS_OPS");
    return e ? std::atoi(e) : 10000;
}

TEST(VirtualStress, ChainsAndAGlobalRecordWithUnregistrations) {
    test::private_home();
    test::vt::install();
    constexpr int kThreads = 8;
    const int ops = ops_per_thread();
    const std::vector<std::pair<std::string, std::uint8_t>> devices{{"SN-VS-A", test::vt::kTypeA},
                                                                    {"SN-VS-B", test::vt::kTypeB}};
    const std::vector<std::string> names{"base", "left", "right", "top", "chain3", "glob"};
    std::vector<std::shared_ptr<test::CountingBackend>> backends;
    std::vector<std::shared_ptr<client::DeviceHandle>> handles;
    // Guards handles, which workers replace while others read them. The backends vector is
    // complete before any thread starts, so it is read without the lock.
    std::mutex mu;
    for (auto& [sn, type] : devices) {
        backends.push_back(std::make_shared<test::CountingBackend>());
        backends.back()->topic_capacity = 64;
        handles.push_back(test::vt::register_test_device(sn, type, backends.back()));
    }
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        std::uint8_t k = 0;
        while (!done.load()) {
            for (auto& b : backends) b->send("topic/a", test::sample({k}));
            ++k;
            std::this_thread::sleep_for(200us);
        }
    });

    kova_test::LogCapture logs;
    std::atomic<std::uint64_t> subscribed{0}, refused{0}, received{0};
    struct Held {
        std::string device_id, name;
        TopicSubscribeResult r;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeds are fixed, 777 to 784, so each thread draws the same numbers in every run;
            // only the interleaving differs.
            std::mt19937 rng(777 + t);
            std::vector<Held> held;
            for (int i = 0; i < ops; ++i) {
                const int pick = static_cast<int>(rng() % 1000);
                // Of 1000 values, 450 subscribe, 540 release and 10 cycle a device. An empty list
                // forces a subscribe, which also keeps the modulo by held.size() below from
                // dividing by zero.
                if (pick < 450 || held.empty()) {
                    const std::string& name = names[rng() % names.size()];
                    SdkResult<TopicSubscribeResult> r = std::unexpected(SdkError::internal(""));
                    std::string id;
                    if (name == "glob" && rng() % 2) {
                        id = std::string(kGlobalDeviceId);
                        r = subscribe_virtual_global(name);
                    } else {
                        std::shared_ptr<client::DeviceHandle> h;
                        {
                            // Only the copy is locked. The subscribe runs outside, so a removal
                            // can fall before or during it and the handle may already be stale.
                            std::lock_guard l(mu);
                            h = handles[0];
                        }
                        id = devices[0].first;
                        r = subscribe_virtual_untyped(id, name, h);
                    }
                    if (r) {
                        ++subscribed;
                        held.push_back(Held{id, name, std::move(*r)});
                    } else {
                        ++refused;  // the device was away
                    }
                } else if (pick < 990) {
                    const std::size_t k = rng() % held.size();
                    if (held[k].r.receiver.try_recv()) ++received;
                    // One release in four drops its receiver first, so the handler may find no
                    // receivers and stop before the reference is given back.
                    if (rng() % 4 == 0) held[k].r.receiver = SampleReceiver(rt::broadcast::channel<EncodedSample>(1).second);
                    release_subscription(held[k].device_id, held[k].name, held[k].r.reference);
                    std::swap(held[k], held.back());
                    held.pop_back();
                } else {  // a device goes away and comes back
                    // Held across removal and registration, so no worker copies the old handle in
                    // between.
                    std::lock_guard l(mu);
                    const std::size_t k = rng() % devices.size();
                    unregister_device(devices[k].first);
                    handles[k] = test::vt::register_test_device(devices[k].first, devices[k].second, backends[k]);
                }
                // An iteration adds at most one entry, so releasing one is enough to keep the list
                // at 32.
                if (held.size() > 32) {
                    release_subscription(held.front().device_id, held.front().name, held.front().r.reference);
                    held.erase(held.begin());
                }
            }
            for (auto& h : held) release_subscription(h.device_id, h.name, h.r.reference);
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    feeder.join();
    EXPECT_GT(subscribed.load(), 0u);
    EXPECT_EQ(logs.count("ref_count already 0"), 0u);
    // Read before the devices are unregistered, so that the zeros come from the releases and not
    // from the removal.
    auto c = hub_counts();
    EXPECT_EQ(c.virtuals, 0u);
    EXPECT_EQ(c.topics, 0u);
    for (auto& [sn, type] : devices) unregister_device(sn);
    EXPECT_TRUE(test::vt::wait_all_handlers_ended()) << test::vt::started.load() << " started, " << test::vt::ended.load()
                                                     << " ended";
    set_virtual_table_source(nullptr);
    std::cout << subscribed.load() << " subscribes, " << refused.load() << " refused, " << received.load()
              << " samples seen, " << test::vt::started.load() << " handlers\n";
}

}  // namespace
}  // namespace kova::sdk
