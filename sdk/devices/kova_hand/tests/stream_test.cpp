// The composite's streams: joint/state, tactile/status and pressure frames, their threads'
// lifetimes, the stop/subscribe race and failed thread starts.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "hand_rig.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/core/varint.hpp"

namespace kova::sdk::kova_hand::testing {
namespace {

using CK = ClientError::Kind;
namespace schemas = core::schemas;

// Reads one LEB128 varint at `p`, advancing it.
std::uint64_t varint_at(const Bytes8& b, std::size_t& p) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = b.at(p++);
        v |= std::uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return v;
    }
}

// The joint/state bytes as a device would lay them out: seq, timestamp_us, empty frame_id, 20
// positions as little-endian f64, empty velocity and effort.
struct StateBytes {
    std::uint64_t seq = 0, timestamp_us = 0;
    std::vector<double> position;
};
StateBytes parse_state(const Bytes8& b) {
    StateBytes s;
    std::size_t p = 0;
    s.seq = varint_at(b, p);
    s.timestamp_us = varint_at(b, p);
    EXPECT_EQ(b.at(p++), 0x00);  // frame_id
    EXPECT_EQ(b.at(p++), 20);
    for (int n = 0; n < 20; ++n, p += 8) {
        double d;
        std::memcpy(&d, b.data() + p, 8);
        s.position.push_back(d);
    }
    EXPECT_EQ(b.at(p++), 0x00);  // velocity
    EXPECT_EQ(b.at(p++), 0x00);  // effort
    EXPECT_EQ(p, b.size());
    return s;
}

class Streams : public HandTest {};

TEST_F(Streams, JointStateSamplesThroughTheHandle) {
    auto r = connect(false, distinct_positions());
    auto a = client::client_subscribe_raw(*r.handle, "joint/state");
    auto b = client::client_subscribe_raw(*r.handle, "joint/state");
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->stream_id(), 1);
    EXPECT_EQ(b->stream_id(), 1);
    EXPECT_EQ(r.composite->stream_threads_alive(), 1u);  // one thread for both

    const auto before_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    // `a` was there when the thread started; `b` sees every sample from its first one on.
    auto first_b = next_sample(b->receiver());
    ASSERT_TRUE(first_b);
    const auto b_seq = parse_state(**first_b).seq;
    std::uint64_t expect_seq = 0;
    while (expect_seq < b_seq + 30) {
        auto sa = next_sample(a->receiver());
        ASSERT_TRUE(sa);
        const auto s = parse_state(**sa);
        EXPECT_EQ(s.seq, expect_seq++);
        if (s.seq == b_seq) EXPECT_EQ(**sa, **first_b);
        if (s.seq > b_seq) {
            auto sb = next_sample(b->receiver());
            ASSERT_TRUE(sb);
            EXPECT_EQ(**sa, **sb) << "both receivers get the same samples";
        }
        EXPECT_GE(static_cast<std::int64_t>(s.timestamp_us), before_us - 1000000);
        for (int n = 0; n < 20; ++n) EXPECT_DOUBLE_EQ(s.position[n], 0.1 + 0.01 * n);
        // The same sample decodes as the typed value.
        auto typed = core::decode_postcard<schemas::HandJointState>(**sa);
        ASSERT_TRUE(typed.has_value());
        EXPECT_TRUE(typed->velocity.empty() && typed->effort.empty() && typed->header.frame_id.empty());
    }
}

TEST_F(Streams, ANewRunAfterIdleStartsAtSeqZero) {
    auto r = connect(false);
    {
        auto s = r.composite->subscribe("joint/state");
        ASSERT_TRUE(s.has_value());
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(next_sample(s->second));
    }
    // Without receivers the thread gives up after 500 ms and closes the controller it opened.
    ASSERT_TRUE(threads_end(*r.composite));
    EXPECT_FALSE(r.session->has_controller());
    EXPECT_FALSE(r.sim_hand->controller_attached());

    auto s = r.composite->subscribe("joint/state");
    ASSERT_TRUE(s.has_value());
    auto first = next_sample(s->second);
    ASSERT_TRUE(first);
    EXPECT_EQ(parse_state(**first).seq, 0u);
}

TEST_F(Streams, AControllerOpenedFirstIsReused) {
    auto r = connect(false);
    auto mine = r.composite->composite_open_realtime_controller(500.0, true);
    ASSERT_TRUE(mine.has_value());
    {
        auto s = r.composite->subscribe("joint/state");
        ASSERT_TRUE(s.has_value()) << s.error().to_string();
        ASSERT_TRUE(next_sample(s->second));
        // The Python object, both slots and the stream thread.
        EXPECT_EQ(mine->use_count(), 4);
        EXPECT_EQ(r.composite->composite_open_realtime_controller(500.0, true).value(), *mine);
    }
    ASSERT_TRUE(threads_end(*r.composite));
    // Someone else still holds it: the ending stream leaves it open.
    EXPECT_TRUE(r.session->has_controller());
    EXPECT_EQ(mine->use_count(), 3);
}

// A stream still listened to and a controller still held do not keep the hand: disconnect ends
// the thread, detaches the controller and releases the hand, which can be opened again at once.
TEST_F(Streams, DisconnectEndsAStreamThatStillHasListeners) {
    auto r = connect(false);
    auto mine = r.composite->composite_open_realtime_controller(500.0, true);
    ASSERT_TRUE(mine.has_value());
    auto s = r.composite->subscribe("joint/state");
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    ASSERT_TRUE(next_sample(s->second));

    r.composite->disconnect();
    ASSERT_TRUE(threads_end(*r.composite));
    EXPECT_FALSE(r.sim_hand->is_open());
    EXPECT_FALSE(r.sim_hand->controller_attached());
    EXPECT_EQ((*mine)->set_targets(hand_native::Joints{}).error().kind, hand_native::NativeError::Kind::FeatureUnsupported);
    EXPECT_EQ(r.composite->composite_enable().error().kind, hand_native::NativeError::Kind::SessionClosed);
    auto again = hand_native::HandSession::open("");
    EXPECT_TRUE(again.has_value()) << again.error().to_string();
}

TEST_F(Streams, TactileStatus) {
    auto r = connect(true);
    auto a = r.composite->subscribe("tactile/status");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->first, 2);
    auto first = next_sample(a->second);
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, (Bytes8{0x01, 0x00}));  // glove present, no frame yet

    // Every subscribe publishes one more sample that all receivers get.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (a->second.try_recv()) {
    }
    auto b = r.composite->subscribe("tactile.status");
    ASSERT_TRUE(b.has_value());
    auto extra_b = b->second.try_recv();
    ASSERT_TRUE(extra_b.has_value()) << "the new receiver has its sample at once";
    auto extra_a = next_sample(a->second);
    ASSERT_TRUE(extra_a);
    EXPECT_EQ(**extra_a, **extra_b);
    EXPECT_EQ(r.composite->stream_threads_alive(), 1u);

    // After a frame the age counts up from the frame's arrival.
    auto p = r.composite->subscribe("tactile/pressure_frame");
    ASSERT_TRUE(p.has_value());
    r.sim_glove->emit({});
    ASSERT_TRUE(next_sample(p->second));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto aged = r.composite->subscribe("tactile/status");
    auto s = core::decode_postcard<schemas::TactileStatus>(**aged->second.try_recv());
    EXPECT_EQ(s->state, 1);
    EXPECT_GE(s->last_frame_age_ms, 100u);
    EXPECT_LT(s->last_frame_age_ms, 60000u);
}

TEST_F(Streams, TactileStatusWithoutGlove) {
    auto r = connect(false);
    auto a = client::client_subscribe_raw(*r.handle, "tactile/status");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->stream_id(), 2);
    for (int i = 0; i < 3; ++i) {  // the subscribe's own sample, then the 50 ms ones
        auto s = next_sample(a->receiver());
        ASSERT_TRUE(s);
        EXPECT_EQ(**s, (Bytes8{0x00, 0x00}));
    }
}

TEST_F(Streams, PressureFramesCarryTheGlovesFrames) {
    auto r = connect(true);
    auto sub = client::client_subscribe_raw(*r.handle, "tactile/pressure_frame");
    ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
    std::optional<client::RawStream> rx(std::move(*sub));
    EXPECT_EQ(rx->stream_id(), 3);
    EXPECT_TRUE(r.sim_glove->streaming());

    struct Case {
        std::uint16_t sequence;
        std::uint32_t timestamp_ms;
        std::size_t length;
    } cases[] = {{0, 0, 3077}, {127, 127, 3077}, {300, 70000, 3080}, {65535, 0xFFFFFFFFu, 3083}};
    for (const auto& c : cases) {
        r.sim_glove->emit(glove_frame(c.sequence, c.timestamp_ms, 0.5f));
        auto s = next_sample(rx->receiver());
        ASSERT_TRUE(s) << c.sequence;
        const Bytes8& b = **s;
        EXPECT_EQ(b.size(), c.length);
        EXPECT_EQ(b[0], 1);
        auto frame = core::decode_postcard<schemas::TactileGloveFrame>(b);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->sequence, c.sequence);
        EXPECT_EQ(frame->timestamp_ms, c.timestamp_ms);
        ASSERT_EQ(frame->pressure.size(), 768u);
        EXPECT_EQ(b[b.size() - 3072 - 2], 0x80);
        EXPECT_EQ(b[b.size() - 3072 - 1], 0x06);
        for (int n = 0; n < 768; ++n) ASSERT_EQ(frame->pressure[n], static_cast<float>(n) + 0.5f);
    }
    // Without receivers the drain ends after 500 ms and glove streaming goes off with it.
    rx.reset();
    ASSERT_TRUE(threads_end(*r.composite));
    EXPECT_FALSE(r.sim_glove->streaming());
    auto again = r.composite->subscribe("tactile/pressure_frame");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(r.sim_glove->streaming());
}

TEST_F(Streams, ANewPressureRunStartsWithoutTheLastRunsFrames) {
    auto r = connect(true);
    auto first = r.composite->subscribe("tactile/pressure_frame");
    ASSERT_TRUE(first.has_value());
    std::optional<client::SampleReceiver> first_rx(std::move(first->second));
    r.sim_glove->emit(glove_frame(1, 1, 0.0f));
    ASSERT_TRUE(next_sample(*first_rx));
    // The subscriber leaves; frames the module sends before streaming goes off wait in the sink.
    first_rx.reset();
    for (std::uint16_t seq = 100; seq < 104; ++seq) r.sim_glove->emit(glove_frame(seq, seq, 0.0f));
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(threads_end(*r.composite));
    ASSERT_FALSE(r.sim_glove->streaming());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto status = r.composite->subscribe("tactile/status");
    ASSERT_TRUE(status.has_value());
    auto again = r.composite->subscribe("tactile/pressure_frame");
    ASSERT_TRUE(again.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(again->second.try_recv().has_value()) << "a frame of the earlier run was delivered";
    // The status ages from the frames' own arrival, not from the new run's drain.
    while (status->second.try_recv()) {
    }
    auto st = next_sample(status->second);
    ASSERT_TRUE(st);
    auto s = core::decode_postcard<schemas::TactileStatus>(**st);
    ASSERT_TRUE(s.has_value());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at);
    EXPECT_GE(s->last_frame_age_ms + 100, static_cast<std::uint64_t>(waited.count()));

    r.sim_glove->emit(glove_frame(200, 200, 0.0f));
    auto fresh = next_sample(again->second);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(core::decode_postcard<schemas::TactileGloveFrame>(**fresh)->sequence, 200u);
}

// A subscriber that comes after the last one left, while the drain idles (100 and 300 ms) or
// after it ended (600 ms), gets no frame the glove handed over before it subscribed.
TEST_F(Streams, APressureSubscriberAfterTheLastOneLeftGetsNoOlderFrame) {
    auto r = connect(true);
    auto first = r.composite->subscribe("tactile/pressure_frame");
    ASSERT_TRUE(first.has_value());
    std::optional<client::SampleReceiver> rx(std::move(first->second));
    r.sim_glove->emit(glove_frame(1, 1, 0.0f));
    ASSERT_TRUE(next_sample(*rx));
    std::uint16_t fresh = 200;
    for (int gap_ms : {100, 300, 600}) {
        SCOPED_TRACE(gap_ms);
        rx.reset();
        // The glove streams on while the drain idles: these wait in the sink.
        for (std::uint16_t seq = 100; seq < 104; ++seq) r.sim_glove->emit(glove_frame(seq, seq, 0.0f));
        ASSERT_TRUE(r.sim_glove->wait_delivered());
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        auto again = r.composite->subscribe("tactile/pressure_frame");
        ASSERT_TRUE(again.has_value());
        rx.emplace(std::move(again->second));
        r.sim_glove->emit(glove_frame(++fresh, fresh, 0.0f));
        auto s = next_sample(*rx);
        ASSERT_TRUE(s);
        EXPECT_EQ(core::decode_postcard<schemas::TactileGloveFrame>(**s)->sequence, fresh) << "a frame older than the subscription";
    }
}

TEST_F(Streams, SubscribeRefusals) {
    auto r = connect(false);
    struct Case {
        std::string_view path;
        CK kind;
        std::string text;
    } cases[] = {
        {"tactile/pressure_frame", CK::Protocol, "tactile_not_present"},
        {"tactile.pressure_frame", CK::Protocol, "tactile_not_present"},
        {"tactile/foo", CK::Unsupported, "SUB not supported for tactile/foo"},
        {"input_voltage", CK::Unsupported, "SUB not supported for input_voltage"},
        {"joint_command", CK::Unsupported, "SUB not supported for joint_command"},
        {"joint.state", CK::Unsupported, "SUB not supported for joint.state"},
    };
    for (const auto& c : cases) {
        auto s = r.composite->subscribe(c.path);
        ASSERT_FALSE(s.has_value()) << c.path;
        EXPECT_EQ(s.error().kind(), c.kind) << c.path;
        EXPECT_EQ(s.error().text(), c.text) << c.path;
    }
    EXPECT_EQ(r.composite->stream_threads_alive(), 0u);
}

TEST_F(Streams, GloveStartFailureClearsTheFlag) {
    auto r = connect(true);
    r.sim_glove->set_start_fault({sim::GloveFault::Runtime, 0, "endpoint stalled"});
    auto s = r.composite->subscribe("tactile/pressure_frame");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "tactile stream start: invalid argument: tactile not attached");
    r.sim_glove->set_start_fault({});
    EXPECT_TRUE(r.composite->subscribe("tactile/pressure_frame").has_value());
}

TEST_F(Streams, FailedThreadStartsFailTheSubscribe) {
    struct Case {
        std::string_view path;
        std::string_view thread;
    } cases[] = {{"joint/state", kStateThread}, {"tactile/status", kStatusThread},
                 {"tactile/pressure_frame", kDrainThread}};
    auto r = connect(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        r.composite->set_test_hooks({[&](std::string_view t) -> std::optional<std::string> {
                                         if (t == c.thread) return "Resource temporarily unavailable";
                                         return std::nullopt;
                                     },
                                     {}});
        const auto alive = r.composite->stream_threads_alive();
        auto s = r.composite->subscribe(c.path);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), CK::Protocol);
        EXPECT_EQ(s.error().text(), "failed to spawn " + std::string(c.thread) + ": Resource temporarily unavailable");
        if (c.thread == kStateThread) EXPECT_FALSE(r.session->has_controller()) << "the controller opened for it is closed again";
        if (c.thread == kDrainThread) EXPECT_FALSE(r.sim_glove->streaming()) << "glove streaming is stopped again";
        EXPECT_EQ(r.composite->stream_threads_alive(), alive);
        // The flag was cleared: the next subscribe starts the thread.
        r.composite->set_test_hooks({});
        auto ok = r.composite->subscribe(c.path);
        ASSERT_TRUE(ok.has_value());
        if (c.thread == kDrainThread) r.sim_glove->emit({});
        EXPECT_TRUE(next_sample(ok->second));
    }
}

// The thread has decided to stop and a subscriber comes before it clears its running flag: that
// subscribe starts nothing, so the thread must carry on for it.
void late_subscriber_receives(HandTest& t, Rig& r, const char* path, std::string_view thread) {
    (void)t;
    std::optional<client::SampleReceiver> late;
    std::atomic<int> calls{0};
    std::atomic<bool> subscribed{false};
    r.composite->set_test_hooks({{}, [&](std::string_view name) {
                                     if (name != thread || calls++ != 0) return;
                                     auto s = r.composite->subscribe(path);
                                     if (s) late = std::move(s->second);
                                     subscribed.store(true);
                                 }});
    { ASSERT_TRUE(r.composite->subscribe(path).has_value()); }  // dropped at once: the thread will give up
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!subscribed.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(subscribed.load());
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(late.has_value());
    if (thread == kDrainThread) r.sim_glove->emit({});
    EXPECT_TRUE(next_sample(*late)) << "the late subscriber receives";
    EXPECT_EQ(r.composite->stream_threads_alive(), 1u);
    r.composite->disconnect();
    EXPECT_TRUE(HandTest::threads_end(*r.composite));
    r.composite->set_test_hooks({});
}

TEST_F(Streams, LateJointStateSubscriberReceives) {
    auto r = connect(false);
    late_subscriber_receives(*this, r, "joint/state", kStateThread);
}

TEST_F(Streams, LatePressureSubscriberReceives) {
    auto r = connect(true);
    late_subscriber_receives(*this, r, "tactile/pressure_frame", kDrainThread);
}

TEST_F(Streams, DisconnectEndsEveryThread) {
    auto r = connect(true);
    auto a = r.composite->subscribe("joint/state");
    auto b = r.composite->subscribe("tactile/status");
    auto c = r.composite->subscribe("tactile/pressure_frame");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(r.composite->stream_threads_alive(), 3u);
    r.composite->disconnect();
    // Within one sleep each; the generous bound only keeps a loaded machine from failing.
    EXPECT_TRUE(threads_end(*r.composite, std::chrono::seconds(2)));
    EXPECT_EQ(r.composite->subscribe("joint/state").error().kind(), CK::Disconnected);
}

TEST_F(Streams, DisconnectDuringJointStateReleasesTheHandOnceAllHandlesDrop) {
    auto r = connect(false);
    auto s = r.composite->subscribe("joint/state");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(next_sample(s->second));
    r.composite->disconnect();
    ASSERT_TRUE(threads_end(*r.composite));
    EXPECT_FALSE(r.sim_hand->controller_attached()) << "the stream's controller went with its thread";
    // The last owners go: the hand's USB claim with them.
    rigs_.clear();
    r.handle.reset();
    r.composite.reset();
    r.session.reset();
    EXPECT_FALSE(r.sim_hand->is_open());
}

TEST_F(Streams, ThousandReleasesFromAPlainThreadReturn) {
    auto r = connect(false);
    auto done = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) {
            auto s = client::client_subscribe_raw(*r.handle, "tactile/status");
            ASSERT_TRUE(s.has_value());
        }  // each drop posts a cancel on a queue nobody reads
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace kova::sdk::kova_hand::testing
