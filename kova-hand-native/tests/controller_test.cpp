/*
 * Drives the realtime controller against a simulated hand and checks the write order, the
 * filtering and the ownership rules. A test adds a sim hand, opens it through HandSession or
 * directly as device::Hand, opens a controller and then asks the sim for single loop ticks.
 * Results are read back from the shared sim hand: recorded requests, last targets and attach
 * state. Requests pile up until cleared, so tests clear them just before the action whose traffic
 * they compare.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "kova/hand_native/command_checks.hpp"
#include "kova/hand_native/hand/hand.hpp"
#include "kova/hand_native/hand/session.hpp"
#include "sim_fixture.hpp"

namespace kova::hand_native {
namespace {

using testing::SimBus;
using K = NativeError::Kind;
namespace sim = vedozuvicpp::sim;
namespace device = vedozuvicpp::device;
using testing::Writes;
using testing::jid;
using testing::writes_of;
using testing::all_joints;

// Gives each of the 20 joints its own start position, from 0.10 for joint 0 to 0.29 for joint 19,
// so that swapped joints show up in a comparison.
sim::HandConfig config_with_positions() {
    sim::HandConfig s;
    for (int n = 0; n < 20; ++n) s.positions[n] = 0.1 + 0.01 * n;
    return s;
}

TEST(LowPass, AlphaForFiveHertzAtOneKilohertz) {
    vedozuvicpp::filter::LowPass lp{5.0};
    lp.setup(1000.0);
    EXPECT_NEAR(lp.alpha, 0.030459027951421, 1e-15);
}

class ControllerTest : public SimBus {
protected:
    // Adds a simulated hand, opens a session on it and drops the traffic that opening caused, so
    // requests recorded later come from the test's own calls.
    std::shared_ptr<HandSession> open(sim::HandConfig cfg = config_with_positions()) {
        hand = sim::add_hand(cfg);
        auto s = HandSession::open("");
        EXPECT_TRUE(s) << s.error().to_string();
        hand->clear_requests();
        return *s;
    }
    // Refers to the sim hand added last; tests that build a device::Hand themselves assign it
    // directly.
    std::shared_ptr<sim::SimHand> hand;
};

// Checks the full write order for both enable states. Enabled joints are switched off before their
// mode changes and on again afterwards. Disabled joints are switched on just for the position
// reads, then off again, and stay off through attach and detach.
TEST_F(ControllerTest, OpenAttachAndDetachWriteSequences) {
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "joints enabled" : "joints disabled");
        sim::reset();
        auto s = open();
        ASSERT_TRUE(s->write_enabled(enabled));
        hand->clear_requests();
        auto c = s->open_controller(true, 5.0);
        ASSERT_TRUE(c) << c.error().to_string();
        EXPECT_TRUE(hand->controller_attached());

        Writes expected;
        std::vector<std::uint16_t> expected_reads;
        if (!enabled) all_joints(expected, 11, 1);  // enable disabled joints to read positions
        for (int f = 0; f < 5; ++f)
            for (int j = 0; j < 4; ++j) expected_reads.push_back(jid(f, j, 12));
        if (!enabled) all_joints(expected, 11, 0);
        // attach
        if (enabled) all_joints(expected, 11, 0);
        all_joints(expected, 2, 5);
        // Object 17 gets 2 with upstream and 0 without it. The realtime switch, object 15, goes on
        // only after the joint modes and the other settings are written.
        expected.insert(expected.end(), {{16, 1}, {17, 2}, {18, 2000}, {15, 1}});
        if (enabled) all_joints(expected, 11, 1);
        EXPECT_EQ(writes_of(*hand), expected);
        // Reads and writes are compared as two separate lists, so the order within each is fixed
        // but not how they interleave.
        std::vector<std::uint16_t> reads;
        for (auto& r : hand->requests())
            if (!r.write) reads.push_back(r.id);
        EXPECT_EQ(reads, expected_reads);

        hand->clear_requests();
        c->reset();  // last owner: detach
        EXPECT_FALSE(hand->controller_attached());
        // Detach writes mode 6 before it turns the realtime switch off, and joints that were
        // enabled stay off across both steps.
        Writes detach;
        if (enabled) all_joints(detach, 11, 0);
        all_joints(detach, 2, 6);
        detach.emplace_back(15, 0);
        if (enabled) all_joints(detach, 11, 1);
        EXPECT_EQ(writes_of(*hand), detach);
    }
}

TEST_F(ControllerTest, WithoutUpstreamAttachWritesModeZero) {
    auto s = open();
    auto c = s->open_controller(false, 5.0);
    ASSERT_TRUE(c);
    // Without this flag the loop below would also pass if object 17 were not written at all.
    bool seen = false;
    for (auto& [id, v] : writes_of(*hand))
        if (id == 17) {
            EXPECT_EQ(v, 0u);
            seen = true;
        }
    EXPECT_TRUE(seen);
    // Positions and effort need upstream; targets do not.
    auto p = (*c)->get_positions();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), NativeError::with_message(K::UsbIo, "Upstream is disabled."));
    EXPECT_TRUE((*c)->set_targets(Joints{}));
}

// Runs a second copy of the filter beside the controller and compares them tick by tick. Joint 0
// starts at 0.1 with target -0.5, so its first filtered output is 0.1 - 0.030459 * 0.6, about
// 0.0817.
TEST_F(ControllerTest, FilterStepsFromInitialPositionsTowardTargets) {
    const auto cfg = config_with_positions();
    auto s = open(cfg);
    auto c = *s->open_controller(true, 5.0);
    // Opening does not call setup; the first tick does, once, and passes the loop rate from which
    // alpha is computed.
    EXPECT_EQ(hand->setup_calls(), 0u);
    ASSERT_TRUE(hand->step(3));
    EXPECT_EQ(hand->setup_calls(), 1u);
    EXPECT_EQ(hand->setup_rate(), 1000.0);
    EXPECT_EQ(hand->last_targets(), cfg.positions);  // no targets yet: outputs hold

    vedozuvicpp::filter::LowPass lp{5.0};
    lp.setup(1000.0);
    Joints targets;
    for (int n = 0; n < 20; ++n) targets[n] = -0.5 + 0.05 * n;
    ASSERT_TRUE(c->set_targets(targets));
    auto expected = cfg.positions;
    for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(hand->step(1));
        // The comparison below is exact, so a rearranged formula that is equal on paper could
        // still fail through rounding.
        for (int n = 0; n < 20; ++n) expected[n] = (1 - lp.alpha) * expected[n] + lp.alpha * targets[n];
        EXPECT_EQ(hand->last_targets(), expected) << "tick " << k;
    }
    EXPECT_EQ(hand->setup_calls(), 1u);

    // Upstream positions: what the loop passed in on its last tick.
    const auto before = hand->actual_positions();
    ASSERT_TRUE(hand->step(1));
    auto rows = *c->get_positions();
    // Joint n sits at finger n / 4, joint n % 4; joint 17 is rows[4][1].
    for (int n = 0; n < 20; ++n) EXPECT_EQ(rows[n / 4][n % 4], before[n]);
}

// Cutoffs that would reach firmware-filtering joints as 0 Hz, a subnormal or infinity, or freeze
// the host filter, are refused before the hand is touched, with one text naming the number as
// Python writes it; the smallest usable cutoffs still move the joints.
TEST_F(ControllerTest, UnusableCutoffsAreRefusedBeforeTouchingTheHand) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, const char*> refused[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {-5.0, "-5.0"}, {inf, "inf"}, {-inf, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {1e300, "1e+300"}, {3.5e38, "3.5e+38"},
        {1e-300, "1e-300"}, {5e-324, "5e-324"}, {1e-46, "1e-46"},  // 0 as an f32
        {1e-39, "1e-39"},                                             // a subnormal f32
        {1e-10, "1e-10"}, {1.8e-5, "1.8e-05"},                        // filters that stall
    };
    // The same limits apply whether the filter runs on the host or in the joints, so each value is
    // tried on both kinds of hand.
    for (bool firmware_filter : {false, true}) {
        SCOPED_TRACE(firmware_filter ? "firmware filter" : "host filter");
        sim::reset();
        auto cfg = config_with_positions();
        if (firmware_filter) cfg.joint_firmware.fill({6, 4, 0, 'J'});
        auto s = open(cfg);
        for (const auto& [cutoff, text] : refused) {
            SCOPED_TRACE(text);
            auto c = s->open_controller(true, cutoff);
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error().to_string(),
                      std::string("invalid argument: realtime controller cutoff_hz must be a finite frequency from "
                                  "2e-05 to 3.4028234663852886e+38 Hz, got ") + text);
            // requests() holds reads as well as writes, so a refused cutoff may not even cause a
            // position read.
            EXPECT_TRUE(hand->requests().empty());
            EXPECT_FALSE(hand->controller_attached());
        }
        for (double cutoff : {kMinCutoffHz, 0.01, static_cast<double>(FLT_MAX)}) {
            SCOPED_TRACE(cutoff);
            // The previous pass's controller has gone out of scope by now, which lets this pass
            // open another; clearing drops the writes its detach may have left.
            hand->clear_requests();
            auto c = s->open_controller(true, cutoff);
            ASSERT_TRUE(c) << c.error().to_string();
            if (firmware_filter) {
                Writes expected;
                // The cutoff travels as the bit pattern of a 32-bit float, widened to the integer
                // type of the recorded writes.
                all_joints(expected, 4, std::bit_cast<std::uint32_t>(static_cast<float>(cutoff)));
                EXPECT_EQ(writes_of(*hand), expected);
            } else {
                Joints targets;
                // A target of 2.0 lies above the start positions, so even a tiny step must raise
                // each output. At 0.01 Hz alpha is about 6.3e-5, which moves a joint at 0.1 by
                // roughly 1.2e-4 per tick.
                targets.fill(2.0);
                ASSERT_TRUE((*c)->set_targets(targets));
                const auto before = hand->actual_positions();  // where the filter starts
                ASSERT_TRUE(hand->step(3));
                const auto after = hand->last_targets();
                for (int n = 0; n < 20; ++n) EXPECT_GT(after[n], before[n]) << "joint " << n;
            }
        }
    }
}

// With this joint firmware the cutoff goes to the joints and the host does no filtering. The
// realtime loop is not attached, so no mode or switch is written on open and nothing has to be
// undone on release.
TEST_F(ControllerTest, FirmwareFilterWritesCutoffAndPassesTargetsThrough) {
    auto cfg = config_with_positions();
    cfg.joint_firmware.fill({6, 4, 0, 'J'});
    auto s = open(cfg);
    auto c = *s->open_controller(true, 7.5);
    Writes expected;
    all_joints(expected, 4, std::bit_cast<std::uint32_t>(7.5f));
    EXPECT_EQ(writes_of(*hand), expected);
    EXPECT_FALSE(hand->controller_attached());

    Joints targets;
    targets.fill(0.3);
    ASSERT_TRUE(c->set_targets(targets));
    ASSERT_TRUE(hand->step(1));
    // Exact equality after one tick shows that no host filter ran; a 7.5 Hz filter would have
    // covered only a small part of the way to 0.3.
    EXPECT_EQ(hand->last_targets(), targets);
    auto rows = *c->get_positions();
    EXPECT_DOUBLE_EQ(rows[0][0], hand->actual_positions()[0]);

    hand->clear_requests();
    c.reset();  // nothing to detach
    EXPECT_TRUE(hand->writes().empty());
}

// Effort is gated when it is read, not when the controller is opened. The upstream check comes
// first: without upstream the call throws logic_error whatever the firmware, even with 1.2.0.
TEST_F(ControllerTest, EffortNeedsSystemFirmware120) {
    struct Case {
        vedozuvicpp::data::FirmwareVersionData hand_fw, system_fw;
        std::string error;  // empty: allowed
    };
    // In the second case the sim is set to system firmware 1.5.0, yet the error reports 0.0.0:
    // with hand firmware 3.1.0 the configured system version does not reach the check.
    const std::vector<Case> cases = {
        {{3, 2, 0, 'B'}, {1, 1, 0, 0}, "Effort feedback requires firmware version >= 1.2.0 (current: 1.1.0)"},
        {{3, 1, 0, 67}, {1, 5, 0, 0}, "Effort feedback requires firmware version >= 1.2.0 (current: 0.0.0)"},
        {{3, 2, 0, 'B'}, {1, 2, 0, 0}, ""},
    };
    for (const auto& c : cases) {
        sim::reset();
        auto cfg = config_with_positions();
        cfg.hand_firmware = c.hand_fw;
        cfg.system_firmware = c.system_fw;
        hand = sim::add_hand(cfg);
        device::Hand h(nullptr);
        for (bool upstream : {true, false}) {
            auto op = h.open_controller(upstream, 5.0);
            if (!upstream) {
                EXPECT_THROW(op->get_actual_effort(), std::logic_error);
            } else if (c.error.empty()) {
                EXPECT_NO_THROW(op->get_actual_effort());
            } else {
                try {
                    op->get_actual_effort();
                    // Reached only if the call did not throw; without it a missing error would go
                    // unnoticed.
                    ADD_FAILURE();
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(e.what(), c.error);
                }
            }
        }
    }
}

// A lost device must not leave the controller attached. Detach takes it back first and then
// reports the transport error, so the later calls find it gone: setting targets throws logic_error
// and a second detach does nothing.
TEST_F(ControllerTest, TransportErrorDuringDetach) {
    hand = sim::add_hand(config_with_positions());
    device::Hand h(nullptr);
    auto op = h.open_controller(true, 5.0);
    hand->clear_requests();
    hand->set_transport_error("LIBUSB_ERROR_NO_DEVICE: transport lost");
    try {
        op->detach();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LIBUSB_ERROR_NO_DEVICE: transport lost");
    }
    EXPECT_TRUE(hand->writes().empty());
    EXPECT_FALSE(hand->controller_attached());
    EXPECT_THROW(op->set_target_positions({}), std::logic_error);  // never reaches the freed controller
    EXPECT_NO_THROW(op->detach());
}

// Enable states are handled per joint, not for the hand as a whole. Joints 3 and 17 start disabled
// and must end disabled, while the other 18 are switched off around the mode change and back on.
TEST_F(ControllerTest, MixedEnableStatesOnlyTouchTheRightJoints) {
    hand = sim::add_hand(config_with_positions());
    device::Hand h(nullptr);
    h.write_enabled(1);
    device::Latch latch;
    // Joint 3 is finger 0, joint 3, and joint 17 is finger 4, joint 1.
    for (int n : {3, 17}) {  // disable two joints one by one
        // Counted up before the write is issued, so a completion that arrives at once still has a
        // count to take down. The latch is passed as a plain integer, so it has to outlive both
        // callbacks.
        latch.count_up();
        h.handler().write_async(0, jid(n / 4, n % 4, 11), device::Hand::kTimeoutNs,
                                [](std::uint64_t c, bool ok) { reinterpret_cast<device::Latch*>(c)->count_down(ok); },
                                reinterpret_cast<std::uint64_t>(&latch));
    }
    // Both writes must have completed before the traffic is cleared, or a late one would land in
    // the compared sequence.
    ASSERT_EQ(latch.try_wait_internal(), 0u);
    hand->clear_requests();
    auto op = h.open_controller(false, 5.0);
    Writes expected;
    // Appends one enable write per listed joint, in the order given, since the comparison depends
    // on order.
    auto only = [&](std::initializer_list<int> joints, std::uint64_t v) {
        for (int n : joints) expected.emplace_back(jid(n / 4, n % 4, 11), v);
    };
    only({3, 17}, 1);  // open: enable the disabled ones to read positions
    only({3, 17}, 0);
    std::initializer_list<int> enabled = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19};
    only(enabled, 0);  // attach: disable the enabled ones around the mode change
    all_joints(expected, 2, 5);
    expected.insert(expected.end(), {{16, 1}, {17, 0}, {18, 2000}, {15, 1}});
    only(enabled, 1);
    EXPECT_EQ(writes_of(*hand), expected);

    // A failing detach write is raised after the controller was taken back.
    hand->set_object_failing(0x52A0, 0x05, true);
    EXPECT_THROW(op->detach(), device::TimeoutError);
    EXPECT_FALSE(hand->controller_attached());
    const auto w = writes_of(*hand);
    // The failed batch ends the sequence: the realtime switch write was the last one tried.
    EXPECT_EQ(w.back(), (std::pair<std::uint16_t, std::uint64_t>{15, 0}));
}

// Detach must not hand back a controller while the loop is still inside its step, or the caller
// could destroy it in use. The fake controller blocks in step until released, which holds that
// moment open.
TEST_F(ControllerTest, DetachWaitsForARunningStep) {
    hand = sim::add_hand();
    device::Hand h(nullptr);
    struct Blocking : device::IRealtimeController {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<bool>* destroyed;
        void setup(double) override {}
        void step(const device::JointValues&, device::JointValues&) noexcept override {
            // A promise can be set only once, and a second set_value would throw out of a noexcept
            // function and end the process, so this controller can take a single tick.
            entered.set_value();
            release.wait();
        }
        ~Blocking() override { destroyed->store(true); }
    };
    std::atomic<bool> destroyed{false};
    std::promise<void> release;
    auto c = std::make_unique<Blocking>();
    c->release = release.get_future().share();
    c->destroyed = &destroyed;
    // The future has to be fetched here, because the controller is moved away in the next
    // statement.
    auto entered = c->entered.get_future();
    h.handler().attach_realtime_controller(std::move(c), true);

    std::thread loop([&] { hand->step(1); });
    entered.wait();
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        // reset() destroys the returned controller on this thread, so destroyed is set before
        // detached.
        h.handler().detach_realtime_controller().reset();
        detached.store(true);
    });
    // Gives a detach that does not wait time to finish and be caught. On a slow machine the check
    // may prove less, but it does not fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // EXPECT rather than ASSERT: returning early with both threads still joinable would call
    // std::terminate.
    EXPECT_FALSE(detached.load());
    EXPECT_FALSE(destroyed.load());
    // Unblocks step, which lets the loop thread finish and the detach go through; joining either
    // thread earlier would hang.
    release.set_value();
    detacher.join();
    loop.join();
    EXPECT_TRUE(detached.load());
    EXPECT_TRUE(destroyed.load());
}

// The same session call takes two routes: through the controller's filter while one is in the
// slot, and straight to the hand once the slot is empty.
TEST_F(ControllerTest, SessionRoutesTargetsThroughTheSlot) {
    const auto cfg = config_with_positions();
    auto s = open(cfg);
    auto c = *s->open_controller(true, 5.0);
    s->attach_controller(c);
    EXPECT_TRUE(s->has_controller());
    JointRows rows{};
    for (auto& r : rows) r.fill(1.0);
    ASSERT_TRUE(s->set_target_position(rows));
    ASSERT_TRUE(hand->step(1));
    // Filtered: the first output moved only by alpha toward the target.
    EXPECT_LT(hand->last_targets()[0], 0.2);

    // Emptying the slot drops just one of two references; the detach happens when c goes as well.
    s->clear_controller_slot();
    c.reset();  // detached now
    EXPECT_FALSE(hand->controller_attached());
    ASSERT_TRUE(s->set_target_position(rows));
    ASSERT_TRUE(hand->step(1));
    Joints ones;
    ones.fill(1.0);
    EXPECT_EQ(hand->last_targets(), ones);
}

// Close succeeds only when the slot holds the last reference. It then detaches the controller
// itself, so the caller need not empty the slot first.
TEST_F(ControllerTest, CloseRefusedWhileTheControllerHasOtherOwners) {
    auto s = open();
    auto c = *s->open_controller(true, 5.0);
    s->attach_controller(c);
    auto r = s->close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NativeError::of(K::ControllerAlive));
    EXPECT_TRUE(s->is_open());
    EXPECT_TRUE(s->has_controller());
    EXPECT_TRUE(hand->controller_attached());

    c.reset();  // the slot holds the only reference now
    hand->clear_requests();
    ASSERT_TRUE(s->close());
    EXPECT_FALSE(hand->is_open());
    // The controller detached (mode 6 written) before the hand went.
    bool mode6 = false;
    // The first joint stands for all of them here; the full detach order is checked in
    // OpenAttachAndDetachWriteSequences.
    for (auto& [id, v] : writes_of(*hand)) mode6 = mode6 || (id == jid(0, 0, 2) && v == 6);
    EXPECT_TRUE(mode6);
}

// The session also notices a controller that was never put in its slot, so an empty slot alone
// does not allow a close.
TEST_F(ControllerTest, CloseRefusedWhileAControllerOutsideTheSlotLives) {
    auto s = open();
    auto c = *s->open_controller(true, 5.0);
    auto r = s->close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::ControllerAlive);
    EXPECT_TRUE(c->set_targets(Joints{}));  // the hand is still there
    c.reset();
    EXPECT_TRUE(s->close());
}

// A controller in the slot with no other owner, and a second one outside it (joint firmware
// with the filter built in allows several): the refused close leaves slot and hand as they were.
TEST_F(ControllerTest, RefusedCloseChangesNothing) {
    auto cfg = config_with_positions();
    cfg.joint_firmware = sim::HandConfig::filled(vedozuvicpp::data::FirmwareVersionData{6, 4, 0, 74});
    auto s = open(cfg);
    auto in_slot = *s->open_controller(true, 5.0);
    auto outside = *s->open_controller(true, 5.0);
    // Moved, not copied, so the slot is the sole owner and only the outside controller can cause
    // the refusal.
    s->attach_controller(std::move(in_slot));
    hand->clear_requests();
    auto r = s->close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NativeError::of(K::ControllerAlive));
    // Fails if close empties the slot before it looks for other live controllers.
    EXPECT_TRUE(s->has_controller());
    EXPECT_TRUE(s->is_open());
    EXPECT_TRUE(hand->is_open());
    EXPECT_TRUE(hand->writes().empty());
    JointRows rows{};
    EXPECT_TRUE(s->set_target_position(rows));  // still through the slot's controller
    outside.reset();
    EXPECT_TRUE(s->close());
    EXPECT_FALSE(hand->is_open());
}

// The second open must fail before it writes anything, since its attach sequence would disable
// joints that the first controller is driving.
TEST_F(ControllerTest, OneControllerAtATime) {
    auto s = open();
    auto a = *s->open_controller(true, 5.0);
    hand->clear_requests();
    auto b = s->open_controller(true, 5.0);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, K::InitFailed);
    // Refused before anything reached the hand: no joint disabled, no mode rewritten.
    EXPECT_EQ(writes_of(*hand), Writes{});
    EXPECT_TRUE(hand->controller_attached());
    EXPECT_TRUE(a->set_targets(Joints{}));
    a.reset();
    // The first controller's release frees the place, so opening works again on the same session.
    EXPECT_TRUE(s->open_controller(true, 5.0));
}

}  // namespace
}  // namespace kova::hand_native
