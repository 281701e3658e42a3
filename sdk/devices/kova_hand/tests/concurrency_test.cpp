// Subscribe, release, disconnect and controller open and close from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hand_rig.hpp"

namespace kova::sdk::kova_hand::testing {
namespace {

class Concurrency : public HandTest {};

TEST_F(Concurrency, SubscribeReleaseControllerAndDisconnect) {
    // Each round starts from a fresh rig, because a disconnected composite cannot be used again.
    for (int round = 0; round < 3; ++round) {
        auto r = connect(true);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // Two subscribers share joint/state, so one may leave while the other still needs the same
        // stream.
        for (auto path : {"joint/state", "joint/state", "tactile/status", "tactile/pressure_frame"}) {
            threads.emplace_back([&, path] {
                while (!stop.load()) {
                    // The stream lives for one pass of the loop, so each thread keeps subscribing
                    // and dropping. After the disconnect, subscribing fails and the loop spins
                    // until stop is set.
                    auto s = client::client_subscribe_raw(*r.handle, path);
                    if (!s) continue;
                    (void)s->receiver().try_recv();
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
        }
        threads.emplace_back([&] {
            while (!stop.load()) {
                // The handle ends with the if statement, before the close below, so this thread
                // never keeps the controller alive itself.
                if (auto c = r.composite->composite_open_realtime_controller(1000.0, false)) (void)(*c)->get_positions();
                (void)r.composite->composite_close_realtime_controller();
                (void)r.composite->get("input_voltage");
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 50 && !stop.load(); ++i) r.sim_glove->emit({});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The disconnect starts while the workers are still running, and stop follows only 20 ms
        // later, so they also run into a composite that is closing or closed.
        std::thread closer([&] { r.composite->disconnect(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.store(true);
        closer.join();
        for (auto& t : threads) t.join();
        EXPECT_TRUE(threads_end(*r.composite));
        EXPECT_FALSE(r.composite->is_connected());
        // The fixture is torn down and set up again by hand between rounds. The set-up must come
        // last, since the framework runs its own teardown after the test.
        TearDown();
        SetUp();
    }
}

// Controller handles (as the Python class holds them) and joint-state subscriptions come and go
// on several threads; once all are gone the controller is detached.
TEST_F(Concurrency, ControllerHandlesAndJointStateStreams) {
    auto r = connect(false);
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            hand_native::Joints targets{};
            while (!stop.load()) {
                // The stream's implicit controller runs at 1000 Hz: a handle at that cutoff shares it.
                auto c = r.composite->composite_open_realtime_controller(1000.0, true);
                if (!c) continue;
                ++opened;
                (void)(*c)->set_targets(targets);
                (void)(*c)->get_positions();
                // The handle is released explicitly because dropping it would leave the controller
                // attached through the composite's slot.
                r.composite->release_realtime_controller(*c);
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                auto s = client::client_subscribe_raw(*r.handle, "joint/state");
                if (!s) continue;
                (void)s->receiver().try_recv();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
    for (auto& t : threads) t.join();
    // Failed opens are skipped above, so this count makes sure the test did exercise a controller.
    EXPECT_GT(opened.load(), 0);
    // The stream threads must be gone before the controller is checked, since a running one may
    // still hold it.
    EXPECT_TRUE(threads_end(*r.composite));
    EXPECT_FALSE(r.session->has_controller());
    EXPECT_FALSE(r.sim_hand->controller_attached());
}

}  // namespace
}  // namespace kova::sdk::kova_hand::testing
