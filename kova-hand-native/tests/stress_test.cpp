// Attach, detach, step and read from several threads at once; run under ThreadSanitizer and
// AddressSanitizer by scripts/test.d/sanitizers.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova/hand_native/glove.hpp"
#include "kova/hand_native/hand/session.hpp"
#include "sim_fixture.hpp"

namespace kova::hand_native {
namespace {

using testing::SimBus;
namespace sim = vedozuvicpp::sim;

class NativeStress : public SimBus {};

TEST_F(NativeStress, AttachDetachStepAndReadConcurrently) {
    auto hand = sim::add_hand();
    auto session = *HandSession::open("");
    // The controller that the Python side would be holding right now.
    std::mutex current_mu;
    std::shared_ptr<RealtimeController> current;
    auto publish = [&](std::shared_ptr<RealtimeController> c) {
        std::lock_guard l(current_mu);
        current = std::move(c);
    };
    auto borrow = [&] {
        std::lock_guard l(current_mu);
        return current;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0}, stepped{0}, targeted{0}, read{0};
    std::mutex errors_mu;
    std::vector<std::string> errors;

    std::thread stepper([&] {
        while (!stop.load()) {
            hand->step(5);
            stepped.fetch_add(1);
        }
    });
    std::thread auto_loop([&] {
        // The library's own 1 kHz loop runs beside the manual steps for part of the run.
        sim::set_realtime_auto(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sim::set_realtime_auto(false);
    });
    std::thread attacher([&] {
        for (int i = 0; i < 40; ++i) {
            auto c = session->open_controller(i % 2 == 0, 5.0);
            if (!c) {
                // The previous controller may still be borrowed by the user thread: refused
                // while attached, nothing else.
                std::lock_guard l(errors_mu);
                errors.push_back(c.error().to_string());
            }
            if (c) {
                opened.fetch_add(1);
                session->attach_controller(*c);
                publish(*c);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                publish(nullptr);
                c->reset();
                session->clear_controller_slot();  // last reference may go here: detach
            }
        }
    });
    std::thread user([&] {
        Joints t{};
        while (!stop.load()) {
            if (auto c = borrow()) {
                t[0] += 0.001;
                (void)c->set_targets(t);
                (void)c->get_positions();
                targeted.fetch_add(1);
            }
            JointRows rows{};
            (void)session->set_target_position(rows);
        }
    });
    std::thread reader([&] {
        while (!stop.load()) {
            if (session->read_joint_positions()) read.fetch_add(1);
            (void)session->get_diagnostics();
        }
    });

    attacher.join();
    auto_loop.join();
    stop.store(true);
    stepper.join();
    user.join();
    reader.join();
    std::printf("opened %d, step rounds %d, controller calls %d, reads %d\n", opened.load(), stepped.load(), targeted.load(), read.load());
    // The last release detached each controller; the hand kept answering reads throughout.
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(opened.load() + static_cast<int>(errors.size()), 40);
    for (const auto& e : errors) EXPECT_EQ(e, errors.front());
    if (!errors.empty()) EXPECT_NE(errors.front().find("already attached"), std::string::npos) << errors.front();
    EXPECT_GT(stepped.load(), 0);
    EXPECT_GT(read.load(), 0);
    EXPECT_FALSE(hand->controller_attached());
    EXPECT_FALSE(session->has_controller());
    for (double t : hand->last_targets()) EXPECT_TRUE(std::isfinite(t));
    publish(nullptr);
    EXPECT_TRUE(session->close());
    EXPECT_FALSE(hand->is_open());
}

// A library that steps the controller outside its lock: detach must wait for a running step
// before the controller goes (under the sanitizers a freed controller being stepped shows up).
TEST_F(NativeStress, DetachWaitsForAStepTheLibraryRunsUnlocked) {
    sim::set_synchronised(false);
    auto hand = sim::add_hand();
    auto session = *HandSession::open("");
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> ticks_while_attached{0};
    std::atomic<bool> attached{false};
    std::thread stepper([&] {
        while (!stop.load()) {
            hand->step(1);
            if (attached.load()) ticks_while_attached.fetch_add(1);
        }
    });
    int cycles = 0;
    for (int i = 0; i < 150; ++i) {
        auto c = session->open_controller(i % 2 == 0, 5.0);
        ASSERT_TRUE(c) << c.error().to_string();
        // Hold the controller until a step has run beside it (bounded: a slow sanitizer build may
        // not step at all within a yield), then detach while the stepper keeps going.
        const auto before = ticks_while_attached.load();
        attached = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (ticks_while_attached.load() == before && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        attached = false;
        c->reset();  // the last owner: detaches while the stepper runs
        EXPECT_FALSE(hand->controller_attached());
        ++cycles;
    }
    stop.store(true);
    stepper.join();
    EXPECT_EQ(cycles, 150);
    EXPECT_GT(ticks_while_attached.load(), 0u) << "no step overlapped an attached controller";
    EXPECT_TRUE(session->close());
}

TEST_F(NativeStress, GloveFramesWhileDrainingAndStopping) {
    auto glove = sim::add_glove();
    auto session = *GloveSession::open("");
    auto sink = session->sink();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread drain([&] {
        TactileFrameRecord r;
        while (!stop.load()) {
            while (sink->receiver.try_recv(r) == FrameRecvStatus::Received) received.fetch_add(1);
            std::this_thread::yield();
        }
    });
    std::thread direct([&] {
        // Another producer straight into the sink, as a second library thread would.
        std::array<float, kTactileCells> p{};
        for (std::uint16_t i = 0; i < 2000; ++i) kova_hand_native_push_tactile_frame(sink.get(), 0, i, i, p.data());
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(session->start_streaming());
        vedozuvicpp::tactile::Frame f;
        for (std::uint16_t i = 0; i < 50; ++i) {
            f.sequence = i;
            glove->emit(f);
        }
        // A stop drops what the library has not yet delivered, and every start empties the sink:
        // on a busy machine no round need deliver anything before its stop. The last round's
        // frames are waited for, so the sink holds some of them at the end.
        if (round == 19) ASSERT_TRUE(glove->wait_delivered());
        ASSERT_TRUE(session->stop_streaming());
    }
    direct.join();
    stop.store(true);
    drain.join();
    // Nothing is made up: with what is still queued, at most what was sent arrived; every start
    // was matched by a stop.
    TactileFrameRecord left;
    while (sink->receiver.try_recv(left) == FrameRecvStatus::Received) received.fetch_add(1);
    EXPECT_GT(received.load(), 0u);
    EXPECT_LE(received.load(), 2000u + 20u * 50u);
    EXPECT_EQ(glove->start_calls(), 20u);
    EXPECT_EQ(glove->stop_calls(), 20u);
    EXPECT_FALSE(glove->streaming());
    session.reset();
}

}  // namespace
}  // namespace kova::hand_native
