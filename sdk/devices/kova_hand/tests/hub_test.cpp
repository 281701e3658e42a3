// The hand's streams as users get them: a Device over the kind-2 handle, subscribe_typed through
// the subscription hub, samples decoded into their typed values.
#include <gtest/gtest.h>

#include <algorithm>

#include "hand_rig.hpp"
#include "kova/sdk/device.hpp"
#include "test_backend.hpp"

namespace kova::sdk::kova_hand::testing {
namespace {

using namespace std::chrono_literals;
namespace schemas = core::schemas;

// Next typed sample within the limit (generous: the machine may be loaded).
template <class T>
SdkResult<T> next(Subscription<T>& s, std::chrono::milliseconds limit = 5s) {
    // The deadline uses the steady clock, so a change of the system time can neither shorten nor
    // stretch the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto r = s.try_recv();
        // Only NoData is worth another try: a sample or any other error goes back at once. The
        // deadline is checked after the receive, so even a zero limit tries once, and a timeout
        // reaches the caller as the NoData error.
        if (r || r.error().kind() != SdkError::Kind::NoData || std::chrono::steady_clock::now() > until) return r;
        std::this_thread::sleep_for(200us);
    }
}

// Keeps the rig beside the Device, so a test can subscribe through the hub and still look at the
// composite, session and simulated glove behind the same handle.
class ThroughTheHub : public HandTest {
protected:
    Device open(bool with_glove, sim::HandConfig cfg = {}) {
        test::private_home();
        rig_ = connect(with_glove, std::move(cfg));
        Device d = device_new(rig_.handle);
        // Recorded before the test body goes on, so TearDown unregisters the device even when an
        // ASSERT leaves the test early.
        sns_.push_back(d.sn);
        return d;
    }
    void TearDown() override {
        // Topics are looked up by serial number, not through the Device object, so each serial
        // opened here is unregistered before the base fixture tears down.
        for (const auto& sn : sns_) unregister_device(sn);
        HandTest::TearDown();
    }
    Rig rig_;
    std::vector<std::string> sns_;
};

TEST_F(ThroughTheHub, CompositeIsFoundBehindItsHandleOnly) {
    // The returned Device is dropped; the handle under test stays in rig_.
    open(false);
    EXPECT_EQ(as_kova_hand_composite(*rig_.handle), rig_.composite);
    // Another native device is no hand.
    auto other = test::counting_handle(std::make_shared<test::CountingBackend>(), "SN-X");
    EXPECT_EQ(as_kova_hand_composite(*other), nullptr);
}

TEST_F(ThroughTheHub, JointStateSamplesNumberedFromZeroAtOneKilohertz) {
    Device d = open(false, distinct_positions());
    EXPECT_EQ(device_type_of(d), kDeviceTypeNativeHand);
    auto a = subscribe_typed<schemas::HandJointState>(d, "joint/state");
    ASSERT_TRUE(a) << a.error();
    auto b = subscribe_typed<schemas::HandJointState>(d, "joint/state");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->stream_id(), 1);
    EXPECT_EQ(b->stream_id(), 1);
    EXPECT_EQ(topic_ref_count(d.sn, "joint/state"), 2u);
    EXPECT_EQ(rig_.composite->stream_threads_alive(), 1u) << "both subscribers share one thread";

    std::vector<double> positions;
    // Joint n stands at 0.1 + 0.01 * n, from 0.10 for joint 0 to 0.29 for joint 19, so swapped
    // joints would show in the comparison below.
    for (int n = 0; n < 20; ++n) positions.push_back(0.1 + 0.01 * n);
    constexpr int kSamples = 600;
    std::optional<schemas::HandJointState> first, last;
    std::vector<std::uint32_t> seqs;
    for (int i = 0; i < kSamples; ++i) {
        auto s = next(*a);
        ASSERT_TRUE(s) << i << ": " << s.error();
        if (!first) EXPECT_EQ(s->header.seq, 0u) << "a run starts at seq 0";
        if (last) {
            // Greater, not exactly one more: the check allows gaps in the numbering but no repeat
            // and no step back.
            ASSERT_GT(s->header.seq, last->header.seq) << "in order, never twice";
            EXPECT_GE(s->header.timestamp_us, last->header.timestamp_us) << s->header.seq;
        }
        EXPECT_EQ(s->position, positions);
        EXPECT_TRUE(s->velocity.empty() && s->effort.empty() && s->header.frame_id.empty());
        if (!first) first = *s;
        last = *s;
        seqs.push_back(s->header.seq);
    }
    // Stamped by the clock as the samples are taken, paced at 1 kHz at most: a slow machine (a
    // sanitizer build on two busy cores streams below 1 kHz) only spaces them further apart.
    const double us_per_seq = double(last->header.timestamp_us - first->header.timestamp_us) /
                              double(last->header.seq - first->header.seq);
    // At 1 kHz the quotient is about 1000 us, for example 599000 us between seq 0 and seq 599.
    // Dividing by the seq difference instead of the sample count keeps skipped numbers from
    // inflating it. Only a lower bound is set, as a loaded machine may run slower.
    EXPECT_GT(us_per_seq, 500.0) << "faster than the 1 kHz pace";
    // The second subscriber gets the same samples from the moment it joined on.
    auto sb = next(*b);
    ASSERT_TRUE(sb) << sb.error();
    // `b` was not read during the loop above, so its first sample comes from its backlog and has
    // to be one that `a` recorded.
    auto from = std::find(seqs.begin(), seqs.end(), sb->header.seq);
    ASSERT_NE(from, seqs.end()) << sb->header.seq;
    // Steps past the sample already matched, then expects `b` to deliver each later one that `a`
    // saw, in the same order.
    for (++from; from != seqs.end(); ++from) {
        sb = next(*b);
        ASSERT_TRUE(sb) << sb.error();
        ASSERT_EQ(sb->header.seq, *from);
        EXPECT_EQ(sb->position, positions);
    }
}

TEST_F(ThroughTheHub, ANewRunAfterIdleStartsAtSeqZero) {
    Device d = open(false);
    {
        // The inner scope matters: leaving it drops the only subscription, which lets the run end.
        auto s = subscribe_typed<schemas::HandJointState>(d, "joint/state");
        ASSERT_TRUE(s) << s.error();
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(next(*s));
    }
    // The last release cancels the device stream; 500 ms without receivers end the thread and the
    // controller it opened.
    EXPECT_FALSE(topic_ref_count(d.sn, "joint/state"));
    // The old thread must be gone before the next subscribe, or the new subscriber could join the
    // old run and see its numbering continue.
    ASSERT_TRUE(threads_end(*rig_.composite));
    EXPECT_FALSE(rig_.session->has_controller());

    auto s = subscribe_typed<schemas::HandJointState>(d, "joint/state");
    ASSERT_TRUE(s) << s.error();
    auto first = next(*s);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->header.seq, 0u);
}

TEST_F(ThroughTheHub, AControllerOpenedFirstAt500HzIsReused) {
    Device d = open(false);
    auto mine = rig_.composite->composite_open_realtime_controller(500.0, true);
    ASSERT_TRUE(mine.has_value());
    {
        auto s = subscribe_typed<schemas::HandJointState>(d, "joint/state");
        ASSERT_TRUE(s) << s.error();
        ASSERT_TRUE(next(*s));
        // Asking again with the same arguments while the stream runs yields the same controller,
        // so the stream has not replaced it.
        EXPECT_EQ(rig_.composite->composite_open_realtime_controller(500.0, true).value(), *mine);
    }
    ASSERT_TRUE(threads_end(*rig_.composite));
    EXPECT_TRUE(rig_.session->has_controller()) << "the stream leaves a controller it did not open";
}

TEST_F(ThroughTheHub, TactileStatusAndPressureFramesDecoded) {
    Device d = open(true);
    auto status = subscribe_typed<schemas::TactileStatus>(d, "tactile/status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->stream_id(), 2);
    auto st = next(*status);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->state, 1);
    // With a glove present but no frame yet, state is already 1 and the age is 0.
    EXPECT_EQ(st->last_frame_age_ms, 0u);

    auto frames = subscribe_typed<schemas::TactileGloveFrame>(d, "tactile/pressure_frame");
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ(frames->stream_id(), 3);
    struct Case {
        std::uint16_t sequence;
        std::uint32_t timestamp_ms;
    } cases[] = {{0, 0}, {300, 70000}, {65535, 0xFFFFFFFFu}};
    // The cases cover zero, values beyond one byte (300) and beyond 16 bits (70000), and the
    // largest value of each field.
    for (const auto& c : cases) {
        rig_.sim_glove->emit(glove_frame(c.sequence, c.timestamp_ms, -100.25f));
        auto got = next(*frames);
        ASSERT_TRUE(got) << c.sequence << ": " << got.error();
        EXPECT_EQ(got->handedness, 1);
        EXPECT_EQ(got->sequence, c.sequence);
        EXPECT_EQ(got->timestamp_ms, c.timestamp_ms);
        ASSERT_EQ(got->pressure.size(), 768u);
        // Each cell has its own value, from -100.25 at n = 0 to 666.75 at n = 767. Quarters are
        // exact in a float, so plain equality holds.
        for (int n = 0; n < 768; ++n) ASSERT_EQ(got->pressure[n], static_cast<float>(n) - 100.25f) << n;
    }
    // After a frame the status says streaming with the frame's age.
    std::this_thread::sleep_for(120ms);
    // Discards status samples queued before or during the sleep, whose age could still be 0 or
    // below 100 ms; the next one received is recent.
    while (status->try_recv()) {
    }
    st = next(*status);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->state, 1);
    EXPECT_GE(st->last_frame_age_ms, 100u);
    EXPECT_LT(st->last_frame_age_ms, 60000u);
}

TEST_F(ThroughTheHub, WithoutAGlove) {
    Device d = open(false);
    auto frames = subscribe_typed<schemas::TactileGloveFrame>(d, "tactile/pressure_frame");
    // The refusal comes from the subscribe itself, not from a later receive.
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().kind(), SdkError::Kind::Internal) << frames.error();
    // The hub hands a device protocol error on as an internal one, text kept.
    EXPECT_EQ(frames.error().to_string(), "Internal error: Protocol error: tactile_not_present");
    EXPECT_FALSE(topic_ref_count(d.sn, "tactile/pressure_frame")) << "nothing is left in the hub";

    // Unlike the pressure frames, the status can be subscribed to without a glove and reports its
    // absence as state 0.
    auto status = subscribe_typed<schemas::TactileStatus>(d, "tactile/status");
    ASSERT_TRUE(status) << status.error();
    auto st = next(*status);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->state, 0);
    EXPECT_EQ(st->last_frame_age_ms, 0u);
}

}  // namespace
}  // namespace kova::sdk::kova_hand::testing
