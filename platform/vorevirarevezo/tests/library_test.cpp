// The stand-in library's own behaviour that the bridge tests do not reach.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vorevirarevezo/sim.hpp"
#include "vorevirarevezo/vorevirarevezo.hpp"

namespace vedozuvicpp {
namespace {

using protocol::Handler;
using protocol::StorageInfo;

// Exercises the simulated hand and glove through the handler and glove classes a client would use.
// The simulator's state is global, so the fixture resets it before and after each of its tests;
// the version text test touches no device and goes without. A typical test adds a simulated
// device, opens it, drives it, then compares what the client sees with what the device object
// holds. Asynchronous requests report back through a latch whose address travels as the callback
// context.
class Library : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
};

// The context is the latch's own address cast to the handler's buffer type, so the latch must
// outlive every request that was given it.
void done(Handler::Buffer8 ctx, bool ok) { reinterpret_cast<device::Latch*>(ctx)->count_down(ok); }
Handler::Buffer8 ctx(device::Latch& l) { return reinterpret_cast<Handler::Buffer8>(&l); }

TEST(FirmwareVersionText, Forms) {
    const std::vector<std::pair<data::FirmwareVersionData, std::string>> cases = {
        {{3, 1, 0, 0}, "3.1.0"}, {{3, 1, 0, 'D'}, "3.1.0-D"}, {{255, 0, 9, -1}, "255.0.9--1"}, {{0, 0, 0, 0}, "0.0.0"}};
    for (const auto& [v, text] : cases) {
        char buf[32];
        v.write_to_string(buf);
        EXPECT_EQ(buf, text);
        EXPECT_EQ(v.string_length(), text.size());
        EXPECT_EQ(data::FirmwareVersionData::from_word(v.to_word()), v);
    }
}

TEST_F(Library, RequestsCompleteOnceAndCountFailures) {
    auto hand = sim::add_hand();
    Handler h(sim::kVendor, sim::kHandProduct, nullptr, 4);
    h.init_storage_info(0, StorageInfo::make(0x5090, 0, 0));
    h.init_storage_info(1, StorageInfo::make(0x7777, 1, 2));
    h.start_transmit_receive();
    EXPECT_THROW(h.init_storage_info(2, StorageInfo::make(0x5201, 1, 2)), std::logic_error);
    hand->set_object_failing(0x7777, 1, true);
    device::Latch latch;
    // Index 0 succeeds, 1 is set to fail, and 2 and 3 have no storage, so the wait reports 3
    // failures.
    for (std::uint16_t id : {0, 1, 2, 3}) {  // 2 and 3 were never bound
        // Counting up comes before the request, so its completion cannot be counted down first.
        latch.count_up();
        h.read_async(id, 500000000, &done, ctx(latch));
    }
    EXPECT_EQ(latch.try_wait_internal(), 3u);
    latch.count_up();
    h.write_async(1, 0, 500000000, &done, ctx(latch));
    // Zero shows that the previous wait cleared the failure count.
    EXPECT_EQ(latch.try_wait_internal(), 0u);
    EXPECT_EQ(hand->object(0x5090, 0), 1u);
    EXPECT_EQ(h.get(0), 1u);
    hand->set_transport_error("gone");
    EXPECT_TRUE(h.has_transport_error());
    EXPECT_THROW(h.throw_if_transport_error(), std::runtime_error);
    latch.count_up();
    h.read_async(0, 500000000, &done, ctx(latch));
    // A request made after the transport error still completes, as a failure, so a waiter is not
    // left hanging.
    EXPECT_EQ(latch.try_wait_internal(), 1u);
}

TEST_F(Library, OpenRules) {
    EXPECT_THROW(Handler(sim::kVendor, sim::kHandProduct, nullptr, 341), std::runtime_error);
    auto hand = sim::add_hand();
    EXPECT_THROW(Handler(sim::kVendor, sim::kHandProduct, "other", 341), std::runtime_error);
    EXPECT_THROW(Handler(sim::kVendor, sim::kGloveProduct, nullptr, 341), std::runtime_error);
    {
        Handler h(sim::kVendor, sim::kHandProduct, "KH-SIM-0001", 341);
        EXPECT_TRUE(hand->is_open());
        EXPECT_THROW(Handler(sim::kVendor, sim::kHandProduct, nullptr, 341), std::runtime_error);
    }
    // Leaving the scope destroys the handler, which releases the device.
    EXPECT_FALSE(hand->is_open());
    EXPECT_FALSE(hand->step(1));
}

TEST_F(Library, AutomaticLoopRunsAtItsOwnPaceAndPlantFollows) {
    sim::HandConfig cfg;
    cfg.plant_gain = 0.5;
    auto hand = sim::add_hand(cfg);
    Handler h(sim::kVendor, sim::kHandProduct, nullptr, 341);
    h.start_transmit_receive();
    Handler::JointMatrix targets{};
    targets[4][3] = 1.0;
    h.realtime_set_joint_target_position(targets);
    sim::set_realtime_auto(true);
    // The deadline makes a stalled loop fail the tick check below instead of hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hand->ticks() < 50 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim::set_realtime_auto(false);
    EXPECT_GE(hand->ticks(), 50u);
    EXPECT_NEAR(h.realtime_get_joint_actual_position()[4][3], 1.0, 1e-6);
    EXPECT_EQ(h.realtime_get_joint_actual_position()[0][0], 0.0);
}

TEST_F(Library, GloveStreamsOnItsOwnThreadUntilStopped) {
    auto g = sim::add_glove();
    tactile::Glove glove(nullptr);
    ASSERT_TRUE(glove.connect());
    std::atomic<int> frames{0};
    std::thread::id caller = std::this_thread::get_id(), streamer;
    glove.start_streaming([&](const tactile::Frame&) {
        streamer = std::this_thread::get_id();
        frames.fetch_add(1);
    });
    EXPECT_THROW(glove.start_streaming([](const tactile::Frame&) {}), std::logic_error);
    tactile::Frame f;
    for (int i = 0; i < 5; ++i) g->emit(f);
    // Frames arrive on another thread, so the count and thread id are read only after delivery is
    // confirmed.
    ASSERT_TRUE(g->wait_delivered());
    EXPECT_EQ(frames.load(), 5);
    EXPECT_NE(streamer, caller);
    glove.stop_streaming();
    g->emit(f);
    EXPECT_EQ(frames.load(), 5);
    g->set_fault({sim::GloveFault::Status, 18, "unknown command"});
    try {
        glove.get_handedness();
        FAIL();
    } catch (const tactile::Error& e) {
        EXPECT_EQ(e.status(), 18);
    }
}

}  // namespace
}  // namespace vedozuvicpp
