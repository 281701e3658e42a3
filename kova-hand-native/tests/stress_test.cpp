// Attach, detach, step and read from several threads at once; run under ThreadSanitizer by
// scripts/test.d/native-tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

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
    EXPECT_GT(opened.load(), 0);
    EXPECT_GT(stepped.load(), 0);
    EXPECT_GT(read.load(), 0);
    publish(nullptr);
    EXPECT_TRUE(session->close());
    EXPECT_FALSE(hand->is_open());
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
        ASSERT_TRUE(session->stop_streaming());
    }
    direct.join();
    stop.store(true);
    drain.join();
    EXPECT_GT(received.load(), 0u);
    session.reset();
}

}  // namespace
}  // namespace kova::hand_native
