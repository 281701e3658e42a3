// The device session against the Python device simulator, over UDP and over a pseudo-terminal.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "kova/testing/cpu.hpp"
#include "kova/client/log.hpp"
#include "kova/client/session.hpp"
#include "kova/core/schemas.hpp"
#include "sim_process.hpp"

namespace kova::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const bool kLogInstalled = [] {
    if (std::getenv("KOVA_SESSION_TEST_LOG")) {
        set_log_sink([](LogLevel l, std::string_view target, std::string_view text) {
            std::fprintf(stderr, "[%d] %.*s: %.*s\n", static_cast<int>(l), static_cast<int>(target.size()), target.data(),
                         static_cast<int>(text.size()), text.data());
        }, LogLevel::Trace);
    }
    return true;
}();

using test::hex;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

TEST(SessionPayloads, GetVarintAndSetFixedIds) {
    struct Case { std::uint16_t id; const char* get; };
    for (auto c : {Case{0x007F, "01007f"}, Case{0x0080, "01008001"}, Case{0x3FFF, "0100ff7f"},
                   Case{0x4000, "0100808001"}, Case{0xFFFF, "0100ffff03"}}) {
        EXPECT_EQ(hex(get_payload(c.id)), c.get) << c.id;
    }
    const std::uint8_t v[] = {0xAA, 0xBB};
    EXPECT_EQ(hex(*set_payload(0x0102, v)), "01000002" "01aabb");
    std::vector<std::uint8_t> big(2044);
    EXPECT_FALSE(set_payload(1, big));
}

TEST(SessionPayloads, DriftAndSaturation) {
    const std::int64_t t1 = 1'700'000'000'000'000;
    EXPECT_EQ(time_sync_drift(t1, t1 + 500, t1 + 500, t1 + 1000), 0);
    EXPECT_EQ(time_sync_drift(t1, t1 - 1000, t1 - 1000, t1), 1000);
    EXPECT_EQ(time_sync_drift(3, 0, 0, 0), 1);
    EXPECT_EQ(time_sync_drift(-3, 0, 0, 0), -1);
    const auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(saturating_add(max - 5, 100), max);
    EXPECT_EQ(saturating_add(-max, -100), std::numeric_limits<std::int64_t>::min());
}

TEST(PayloadEncoders, PostcardLimitJsonAndRefusedEncodings) {
    auto fits = encode_payload(std::vector<float>(1023, 1.0f), 0);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 4094u);  // 2-byte length and 4092 data bytes, nothing trailing
    auto over = encode_payload(std::vector<float>(1024, 1.0f), 0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), ClientError::Kind::SerializeError);
    // JSON has no form for a non-finite float: refused, never sent as null
    auto nan = encode_payload(std::numeric_limits<double>::quiet_NaN(), 1);
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().kind(), ClientError::Kind::SerializeError);
    for (std::uint8_t enc : {2, 3, 255}) {
        auto r = encode_payload(std::int16_t{5}, enc);
        ASSERT_FALSE(r) << int(enc);
        EXPECT_EQ(r.error().kind(), ClientError::Kind::SerializeError);
    }
    EXPECT_EQ(hex(postcard_encode_u32(0)), "00");
    EXPECT_EQ(hex(postcard_encode_u32(127)), "7f");
    EXPECT_EQ(hex(postcard_encode_u32(128)), "8001");
    EXPECT_EQ(hex(postcard_encode_u32(4294967295u)), "ffffffff0f");
    auto empty = postcard_string_payload("");
    EXPECT_EQ(hex(empty.data), "00");
    EXPECT_EQ(empty.schema_id, 12);
    EXPECT_EQ(hex(postcard_string_payload("abc").data), "03616263");
}

// A value holding a non-finite float anywhere (alone, in a list, in a record, in a list of records)
// has no JSON form and is refused; the same value in postcard travels as its bits. Every finite
// float, the extremes and both zeros included, has its JSON text.
TEST(PayloadEncoders, JsonRefusesWhatItCannotHoldAndOnlyThat) {
    namespace s = core::schemas;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    constexpr float max = std::numeric_limits<float>::max(), denorm = std::numeric_limits<float>::denorm_min();
    const auto refused = [](const auto& v) {
        auto j = encode_payload(v, 1);
        auto p = encode_payload(v, 0);
        return !j && j.error().kind() == ClientError::Kind::SerializeError && p.has_value();
    };
    const auto text = [](const auto& v) {
        auto j = encode_payload(v, 1);
        return j ? std::string(j->begin(), j->end()) : std::string("<refused>");
    };
    for (float x : {nan, inf, -inf}) {
        EXPECT_TRUE(refused(x)) << x;
        EXPECT_TRUE(refused(static_cast<double>(x))) << x;
        EXPECT_TRUE(refused(std::vector<float>{0.25f, x})) << x;
        EXPECT_TRUE(refused(s::EffortLimitVec{{1.5f, x}})) << x;
        EXPECT_TRUE(refused(s::MitParams{{{1.0f, 0.1f}, {1.0f, x}}})) << x;
        EXPECT_TRUE(refused(s::MitParam{x, 0.1f})) << x;
        EXPECT_TRUE(refused(s::JointCommand{0.0f, 0.0f, x})) << x;
    }
    EXPECT_EQ(text(0.5f), "0.5");
    EXPECT_EQ(text(-0.0f), "-0.0");
    EXPECT_EQ(text(std::vector<float>{max, -max, denorm}), "[3.4028235e+38,-3.4028235e+38,1e-45]");
    EXPECT_EQ(text(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
    EXPECT_EQ(text(s::EffortLimitVec{{}}), "{\"joints\":[]}");
    EXPECT_EQ(text(s::MitParam{5.0f, 0.0f}), "{\"kp\":5.0,\"kd\":0.0}");
    EXPECT_EQ(text(std::vector<std::int16_t>{-1, 300}), "[-1,300]");
    EXPECT_EQ(text(std::string("nan")), "\"nan\"");
}

enum class Link { Udp, Serial };

class SimSession : public ::testing::TestWithParam<Link> {
protected:
    static ClientConnectOptions fast_options() {
        ClientConnectOptions o;
        o.auto_time_sync_interval.reset();
        o.timeout_ms = 5000;
        o.link_timeout_ms = 100;
        o.heartbeat_failure_threshold = 3;
        return o;
    }
    // For the cases about what the link carries, not about losing it: on two busy cores (ASan) the
    // heartbeat replies were held back past 300 ms, which ended the session mid-case.
    static ClientConnectOptions steady_options() {
        ClientConnectOptions o = fast_options();
        o.link_timeout_ms = 1000;
        o.heartbeat_failure_threshold = 60;
        return o;
    }
    std::expected<std::unique_ptr<DeviceSession>, ClientError> connect(ClientConnectOptions o = fast_options()) {
        if (GetParam() == Link::Udp) {
            return DeviceSession::connect_udp("127.0.0.1:" + std::to_string(sim_.udp_port), "127.0.0.1", o);
        }
        UsbOptions uo;
        uo.write_limit_ms = 300;
        return DeviceSession::connect_usb(sim_.pty, o, uo);
    }
    std::unique_ptr<DeviceSession> open(ClientConnectOptions o = fast_options()) {
        auto r = connect(o);
        if (!r) ADD_FAILURE() << r.error().to_string();
        return r ? std::move(*r) : nullptr;
    }
    test::SimProcess sim_;
};

TEST_P(SimSession, ConnectReachesEstablishedWithIdentity) {
    sim_.command({{"cmd", "identity"}, {"serial_number", "KOVA-TEST-0042"}, {"firmware", {2, 7, 11}},
                  {"session_id", 0xBEEF01}, {"ip", {10, 0, 0, 7}}, {"port", 9000}});
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state().phase, SessionPhase::Established);
    EXPECT_EQ(s->session_id_if_established(), 0xBEEF01u);
    EXPECT_EQ(s->state().heartbeat_interval_ms, 100);
    ASSERT_TRUE(s->identity());
    EXPECT_EQ(s->identity()->serial_number, "KOVA-TEST-0042");
    EXPECT_EQ(s->identity()->firmware_version, "2.7.11");
    EXPECT_EQ(s->identity()->ip, "10.0.0.7");
    EXPECT_EQ(s->identity()->port, 9000);
    EXPECT_TRUE(s->is_connected());
    auto hello = sim_.frames(0x02);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0]["payload"], "01" "64" "03");  // version, interval 100, count 3
    EXPECT_EQ(hello[0]["session_id"], 0);
    // Heartbeats follow with the assigned session id.
    ASSERT_TRUE(eventually([&] { return sim_.frames(0x04).size() >= 2; }));
    EXPECT_EQ(sim_.frames(0x04)[0]["session_id"], 0xBEEF01);
}

TEST_P(SimSession, GetSetRoundTripsAcrossVarintBoundaries) {
    auto s = open(steady_options());
    ASSERT_TRUE(s);
    for (std::uint16_t id : {0x7F, 0x80, 0x3FFF, 0x4000, 0xFFFF}) {
        std::vector<std::uint8_t> v = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), 0x5A};
        ASSERT_TRUE(s->set_raw(id, 3, v)) << id;
        auto got = s->get_raw(id, 3);
        ASSERT_TRUE(got) << id << " " << got.error().to_string();
        EXPECT_EQ(*got, v) << id;
    }
    auto sets = sim_.frames(0x22);
    ASSERT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets[4]["payload"], "01" "0000" "ffff" "ffff5a");
    EXPECT_EQ(sets[4]["node_id"], 3);
    auto gets = sim_.frames(0x20);
    EXPECT_EQ(gets[4]["payload"], "0100ffff03");
    // Unknown resource: the device's status comes back as a server error.
    auto missing = s->get_raw(0x1111, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ClientError::Kind::Protocol);
}

TEST_P(SimSession, FaultyGetRepliesAreReportedNotReturned) {
    auto s = open(steady_options());
    ASSERT_TRUE(s);
    sim_.command({{"cmd", "set_resource"}, {"id", 9}, {"hex", "abcd"}});
    struct Case { json rule; std::string text; };
    const Case cases[] = {
        {{{"action", "wrong_type"}, {"msg_type", 0x20}, {"reply_type", 0x23}},
         ClientError::from_protocol(ProtocolError::unexpected_response(0x21, 0x23)).to_string()},
        {{{"action", "status"}, {"msg_type", 0x20}, {"status", 3}},
         ClientError::from_protocol(ProtocolError::server_error(3)).to_string()},
        {{{"action", "status"}, {"msg_type", 0x20}, {"status", 0x30}},
         ClientError::from_protocol(ProtocolError::server_error(1)).to_string()},
    };
    for (const auto& c : cases) {
        sim_.rules(json::array({c.rule}));
        auto r = s->get_raw(9, 0);
        ASSERT_FALSE(r) << c.rule.dump();
        EXPECT_EQ(r.error().to_string(), c.text) << c.rule.dump();
    }
    sim_.rules(json::array());
    // Replies too short for the value offset (5): a refusal reports the device's status, a
    // status 0 a decoding failure; from the offset on, the value (possibly empty).
    const std::string deserialize =
        ClientError::from_protocol(ProtocolError::of(ProtocolError::Kind::DeserializeError)).to_string();
    const std::string not_found = "Protocol error: Device returned error: Resource not found (0x0003)";
    struct Short { int status; const char* body; std::string error; const char* value; };
    const Short shorts[] = {
        {0, "", deserialize, ""},       {0, "00", deserialize, ""},     // 3 and 4 bytes, status 0
        {3, "", not_found, ""},         {3, "00", not_found, ""},       // 3 and 4 bytes, status 3
        {0, "0000", "", ""},            {0, "0000abcd", "", "abcd"},
    };
    for (const auto& c : shorts) {
        sim_.command({{"cmd", "set_reply"}, {"msg_type", 0x20}, {"hex", c.body}, {"status", c.status}});
        auto r = s->get_raw(9, 0);
        const std::string what = std::to_string(c.status) + "/" + c.body;
        if (c.error.empty()) {
            ASSERT_TRUE(r) << what << ": " << r.error().to_string();
            EXPECT_EQ(hex(*r), c.value) << what;
        } else {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error().to_string(), c.error) << what;
        }
    }
}

TEST_P(SimSession, SilentDeviceGivesReasonHeartbeatTimeout) {
    auto s = open();
    ASSERT_TRUE(s);
    std::atomic<int> reason{-1};
    s->set_disconnect_handler([&](std::uint8_t r) { reason = r; });
    const auto before = sim_.frames(0x04).size();
    sim_.rules(json::array({{{"action", "ignore"}, {"msg_type", 0x04}}}));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return reason.load() >= 0; }));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(reason.load(), 1);
    // Three unanswered heartbeats of 100 ms each, then the session is given up: not sooner, and
    // not after many more.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    const auto unanswered = sim_.frames(0x04).size() - before;
    EXPECT_GE(unanswered, 3u);
    EXPECT_LE(unanswered, 5u);  // one or two may have come in, and been answered, before the rule
    EXPECT_FALSE(s->is_connected());
    EXPECT_EQ(s->state().phase, SessionPhase::Idle);
    EXPECT_EQ(s->state().session_id, 0u);
    auto g = s->get_raw(1, 0);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), ClientError::Kind::Session);
}

TEST_P(SimSession, InvalidSessionStatusGivesReasonSessionInvalid) {
    auto s = open();
    ASSERT_TRUE(s);
    std::atomic<int> reason{-1};
    s->set_disconnect_handler([&](std::uint8_t r) { reason = r; });
    sim_.rules(json::array({{{"action", "status"}, {"msg_type", 0x04}, {"status", 18}}}));
    ASSERT_TRUE(eventually([&] { return reason.load() >= 0; }));
    EXPECT_EQ(reason.load(), 3);
    EXPECT_FALSE(s->is_connected());
}

TEST_P(SimSession, OrdinaryRejectionsCountAndRaisedThresholdKeepsSession) {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->set_session_timeout_count(0));
    EXPECT_EQ(s->session_timeout_count(), 3u);
    std::atomic<int> reason{-1};
    s->set_disconnect_handler([&](std::uint8_t r) { reason = r; });
    // Four rejections in a row, each 80 ms late (a rejected heartbeat is followed at once by the
    // next). With the threshold of 3 the third ends the session unless the count is reset in
    // between: setting the count (even to the same value) after one or two rejections resets it.
    sim_.rules(json::array({{{"action", "status"}, {"msg_type", 0x04}, {"status", 5}, {"times", 4}},
                            {{"action", "delay"}, {"msg_type", 0x04}, {"delay_ms", 80}, {"times", 4}}}));
    const auto before = sim_.frames(0x04).size();
    ASSERT_TRUE(eventually([&] { return sim_.frames(0x04).size() >= before + 2; }));
    ASSERT_TRUE(s->set_session_timeout_count(3));
    ASSERT_TRUE(eventually([&] { return sim_.frames(0x04).size() >= before + 6; }));
    EXPECT_EQ(reason.load(), -1);
    EXPECT_TRUE(s->is_connected());
    // Without a reset, the same rejections end the session with reason HeartbeatTimeout.
    sim_.rules(json::array({{{"action", "status"}, {"msg_type", 0x04}, {"status", 5}, {"times", 4}},
                            {{"action", "delay"}, {"msg_type", 0x04}, {"delay_ms", 80}, {"times", 4}}}));
    ASSERT_TRUE(eventually([&] { return reason.load() >= 0; }));
    EXPECT_EQ(reason.load(), 1);
}

TEST_P(SimSession, SkewedDeviceClockIsCorrected) {
    sim_.command({{"cmd", "clock"}, {"skew_us", 250000}});
    auto s = open();
    ASSERT_TRUE(s);
    auto st = sim_.command({{"cmd", "clock"}});
    EXPECT_EQ(st["applied_offset_us"].get<std::int64_t>(), s->applied_offset_us());
    const std::int64_t before = s->applied_offset_us();
    auto again = s->sync_time_blocking();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_GE(again->round_trip_us, 0);
    // One exchange places the device's clock within half its round trip; a loaded machine's
    // round trips run to tens of milliseconds.
    const double slack = std::max(20000.0, static_cast<double>(again->round_trip_us));
    EXPECT_NEAR(static_cast<double>(before), 250000.0, slack);
    EXPECT_NEAR(static_cast<double>(again->offset_us - before), 0.0, slack);  // the next drift
}

TEST_P(SimSession, FailedFirstTimeSyncClosesTheDeviceSession) {
    sim_.rules(json::array({{{"action", "status"}, {"msg_type", 0x0C}, {"status", 5}}}));
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Protocol);
    auto st = sim_.command({{"cmd", "clock"}});
    EXPECT_EQ(st["closes"].size(), 1u);
    // No heartbeat is ever sent for the abandoned session.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sim_.frames(0x04).size(), 0u);
}

TEST_P(SimSession, CloseSendsCloseAndStopsTasks) {
    ClientConnectOptions o = fast_options();
    o.auto_time_sync_interval = 50ms;
    auto s = open(o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(eventually([&] { return sim_.frames(0x0C).size() >= 2; }));  // the auto sync runs
    EXPECT_TRUE(s->tasks_running());
    const auto sid = *s->session_id_if_established();
    ASSERT_TRUE(s->close());
    auto closes = sim_.frames(0x06);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["payload"], "0100");
    EXPECT_EQ(closes[0]["session_id"], sid);
    EXPECT_FALSE(s->session_id_if_established());
    EXPECT_FALSE(s->is_connected());
    EXPECT_EQ(s->applied_offset_us(), 0);
    ASSERT_TRUE(eventually([&] { return !s->tasks_running(); }));
    const auto hb = sim_.frames(0x04).size(), ts = sim_.frames(0x0C).size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sim_.frames(0x04).size(), hb);
    EXPECT_EQ(sim_.frames(0x0C).size(), ts);
    auto g = s->get_raw(1, 0);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), ClientError::Kind::Session);
    // The phase is checked before the value: an oversize SET on a closed session is NotEstablished.
    for (std::size_t size : {std::size_t{4}, std::size_t{3000}}) {
        auto set = s->set_raw(1, 0, std::vector<std::uint8_t>(size, 0x5A));
        ASSERT_FALSE(set) << size;
        EXPECT_EQ(set.error().to_string(), ClientError::session(SessionError::of(SessionError::Kind::NotEstablished)).to_string())
            << size;
    }
    auto sync = s->sync_time_blocking();
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().kind(), ClientError::Kind::Disconnected);
}

TEST_P(SimSession, ConnectInsideMultiThreadRuntime) {
    auto rt = rt::Runtime::multi_thread("session-test", 2);
    auto r = rt.block_on([&]() -> rt::Task<bool> {
        auto s = connect();
        if (!s) co_return false;
        auto ok = (*s)->set_raw(9, 0, std::vector<std::uint8_t>{1}).has_value();
        co_return ok && (*s)->close().has_value();
    }());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
}

using test::pattern;

std::uint32_t crc32(std::span<const std::uint8_t> d) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto b : d) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::optional<std::uint32_t> ref_count(DeviceSession& s, std::uint16_t id) {
    auto rt = rt::Runtime::multi_thread("refcount", 1);
    return *rt.block_on(s.stream_manager()->ref_count(id));
}

TEST_P(SimSession, TwoSubscribersShareOneDeviceStream) {
    auto s = open(steady_options());
    ASSERT_TRUE(s);
    auto a = s->subscribe("imu", 0x0105, 2);
    ASSERT_TRUE(a) << a.error().to_string();
    std::optional<StreamSubscription> b;
    {
        auto r = s->subscribe("imu", 0x0105, 2);
        ASSERT_TRUE(r) << r.error().to_string();
        b.emplace(std::move(*r));
    }
    ASSERT_EQ(a->stream_id(), b->stream_id());
    EXPECT_EQ(ref_count(*s, a->stream_id()), 2u);
    auto subs = sim_.frames(0x32);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0]["node_id"], 2);
    const int kSamples = 40;
    sim_.command({{"cmd", "stream"}, {"transport", GetParam() == Link::Udp ? "udp" : "serial"},
                  {"stream_id", a->stream_id()}, {"count", kSamples}, {"rate_hz", 400}, {"size", 48}});
    for (auto* sub : {&*a, &*b}) {
        for (int k = 0; k < kSamples; ++k) {
            auto got = rt::wait_for(sub->receiver().recv(), 5s);
            ASSERT_TRUE(got && *got) << "sample " << k;
            EXPECT_EQ(***got, pattern(48, k)) << "sample " << k;
        }
    }
    const auto id = a->stream_id();
    b.reset();
    ASSERT_TRUE(eventually([&] { return ref_count(*s, id) == 1u; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sim_.frames(0x34).size(), 0u);  // one user left: no CANCEL yet
    { auto gone = std::move(*a); }
    ASSERT_TRUE(eventually([&] { return sim_.frames(0x34).size() == 1u; }));
    auto st = sim_.command({{"cmd", "streams"}});
    EXPECT_EQ(st["cancels"], json::array({id}));
    EXPECT_FALSE(ref_count(*s, id));
    // A new subscription after the cancel opens a fresh stream.
    auto c = s->subscribe("imu", 0x0105, 2);
    ASSERT_TRUE(c);
    EXPECT_EQ(ref_count(*s, c->stream_id()), 1u);
}

// Warnings of the reassembler, counted while a test that installs the sink runs.
std::atomic<int> g_reassembler_warnings{0};
void count_reassembler_warnings(LogLevel l, std::string_view target, std::string_view) {
    if (l >= LogLevel::Warn && target == log_target::kReassembler) g_reassembler_warnings.fetch_add(1);
}

// A device may stream as soon as it has answered SUB: the samples sent right behind the reply
// all reach the new subscription, stream after stream.
TEST_P(SimSession, SamplesSentRightAfterTheSubReplyAreNotLost) {
    auto s = open(steady_options());
    ASSERT_TRUE(s);
    constexpr int kStreams = 200, kBurst = 3;
    sim_.command({{"cmd", "sub_burst"}, {"burst", {{"count", kBurst}, {"size", 24}}}});
    int lost = 0;
    for (int i = 0; i < kStreams; ++i) {
        auto sub = s->subscribe("burst", static_cast<std::uint16_t>(0x200 + i), 1);
        ASSERT_TRUE(sub) << sub.error().to_string();
        for (int k = 0; k < kBurst; ++k) {
            auto got = rt::wait_for(sub->receiver().recv(), 2s);
            if (!got || !*got) {
                ++lost;
                break;
            }
            ASSERT_EQ(***got, pattern(24, k)) << "stream " << i << " sample " << k;
        }
    }
    EXPECT_EQ(lost, 0) << "streams that lost a sample sent right after the SUB reply";
}

// A network may repeat frames: a repeated single- or multi-fragment sample is delivered once,
// and its late copies leave no half-built group behind to be evicted.
TEST_P(SimSession, RepeatedFragmentsDeliverEachSampleOnce) {
    auto s = open(steady_options());
    ASSERT_TRUE(s);
    auto sub = s->subscribe("frag", 0x0107, 1);
    ASSERT_TRUE(sub) << sub.error().to_string();
    g_reassembler_warnings = 0;
    set_log_sink(count_reassembler_warnings, LogLevel::Warn);
    struct Case { int size; int count; std::uint64_t ts; const char* order; };
    const Case cases[] = {{40, 20, 1'000'000, "repeated"}, {1024, 5, 2'000'000, "repeated"},
                          {3000, 10, 3'000'000, "repeated"}, {3000, 40, 4'000'000, "duplicated"}};
    for (const auto& c : cases) {
        sim_.command({{"cmd", "stream"}, {"transport", GetParam() == Link::Udp ? "udp" : "serial"},
                      {"stream_id", sub->stream_id()}, {"count", c.count}, {"rate_hz", 500}, {"size", c.size},
                      {"fragmented", true}, {"order", c.order}, {"timestamp_us", c.ts}});
        for (int k = 0; k < c.count; ++k) {
            auto got = rt::wait_for(sub->receiver().recv(), 5s);
            ASSERT_TRUE(got && *got) << "size " << c.size << " sample " << k;
            ASSERT_EQ(***got, pattern(static_cast<std::size_t>(c.size), k)) << "size " << c.size << " sample " << k;
        }
    }
    // No copy comes through as a sample of its own.
    auto extra = rt::wait_for(sub->receiver().recv(), 1500ms);
    EXPECT_FALSE(extra && *extra) << "a repeated sample was delivered twice";
    set_log_sink(nullptr);
    EXPECT_EQ(g_reassembler_warnings.load(), 0);
}

TEST_P(SimSession, PublishSizesReachTheDevice) {
    auto s = open(steady_options());
    ASSERT_TRUE(s);
    auto id = s->publish_raw("cmd", 0x0212, 4);
    ASSERT_TRUE(id) << id.error().to_string();
    auto m = s->stream_manager();
    struct Case { std::size_t size; int fragments; };
    const Case cases[] = {{0, 0}, {1400, 0}, {1401, 2}, {65536, 64}};
    for (const auto& c : cases) {
        auto data = pattern(c.size, static_cast<int>(c.size % 7));
        auto r = m->stream_publish_blocking(*id, data);
        ASSERT_TRUE(r) << c.size << ": " << r.error().to_string();
    }
    auto too_big = m->stream_publish_blocking(*id, pattern(65537, 0));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().text(), "Fragmentation failed: TooManyFragments");
    auto unknown = m->stream_publish_blocking(7777, pattern(4, 0));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "Stream 7777 not found");
    json received;
    ASSERT_TRUE(eventually([&] {
        received = sim_.command({{"cmd", "streams"}})["received"];
        return received.size() >= 4;
    }));
    ASSERT_EQ(received.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& c = cases[i];
        auto data = pattern(c.size, static_cast<int>(c.size % 7));
        EXPECT_EQ(received[i]["stream_id"], *id);
        EXPECT_EQ(received[i]["len"], c.size);
        EXPECT_EQ(received[i]["fragments"], c.fragments) << c.size;
        EXPECT_EQ(received[i]["crc32"].get<std::uint32_t>(), crc32(data)) << c.size;
    }
    auto data_frames = sim_.frames(0x50);
    ASSERT_EQ(data_frames.size(), 2u);
    EXPECT_EQ(data_frames[1]["length"], 1410);
    EXPECT_EQ(data_frames[1]["node_id"], 4);
}

TEST_P(SimSession, TypedPublisherSendsEncodedFramesAndCancelsOnClose) {
    auto s = open(steady_options());
    ASSERT_TRUE(s);
    auto pub = s->typed_publisher<core::schemas::JointCommandFrame>("joint_cmd", 0x0300, 1, 0);
    ASSERT_TRUE(pub) << pub.error().to_string();
    core::schemas::JointCommandFrame f{};
    f.seq = 42;
    f.joints[3].position = 1.5f;
    ASSERT_TRUE(pub->send(f));
    auto json_pub = s->typed_publisher<core::schemas::JointCommandFrame>("joint_cmd_json", 0x0301, 1, 1);
    ASSERT_TRUE(json_pub);
    ASSERT_TRUE(json_pub->send(f));
    auto le = s->typed_publisher<core::schemas::JointCommandFrame>("joint_cmd_le", 0x0302, 1, 2);
    ASSERT_TRUE(le);
    auto refused = le->send(f);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::SerializeError);
    json received;
    ASSERT_TRUE(eventually([&] {
        received = sim_.command({{"cmd", "streams"}})["received"];
        return received.size() >= 2;
    }));
    auto expected = core::postcard_to_vec(f);
    EXPECT_EQ(received[0]["len"], expected.size());
    EXPECT_EQ(received[0]["crc32"].get<std::uint32_t>(), crc32(expected));
    const std::string text = "{\"seq\":42,";
    EXPECT_EQ(received[1]["head"].get<std::string>().substr(0, 2 * text.size()),
              hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    const auto id = pub->stream_id();
    ASSERT_TRUE(pub->close());
    ASSERT_TRUE(pub->close());  // once only
    ASSERT_TRUE(eventually([&] { return sim_.frames(0x34).size() >= 1u; }));
    std::this_thread::sleep_for(200ms);
    auto cancels = sim_.command({{"cmd", "streams"}})["cancels"];
    EXPECT_EQ(cancels, json::array({id}));
}

// Stream handles may outlive their session's close: closing one afterwards still succeeds.
TEST_P(SimSession, PublisherClosedAfterTheSessionClosesCleanly) {
    auto s = open();
    ASSERT_TRUE(s);
    auto pub = s->typed_publisher<core::schemas::JointCommandFrame>("joint_cmd", 0x0300, 1, 0);
    ASSERT_TRUE(pub) << pub.error().to_string();
    ASSERT_TRUE(s->close());
    std::this_thread::sleep_for(100ms);  // whatever close set going has settled
    auto r = pub->close();
    EXPECT_TRUE(r) << r.error().to_string();
}

// The disconnect handler may drop its own session, the runtime the session owns included: the
// heartbeat task calling the handler must not be freed under it (run under ASan in CI).
TEST_P(SimSession, SessionDroppedInsideItsOwnDisconnectHandler) {
    auto holder = std::make_shared<std::unique_ptr<DeviceSession>>(open());
    ASSERT_TRUE(*holder);
    std::atomic<bool> dropped{false};
    std::mutex mu;
    (*holder)->set_disconnect_handler([&, holder](std::uint8_t) {
        std::lock_guard l(mu);
        holder->reset();
        dropped = true;
    });
    sim_.rules(json::array({{{"action", "status"}, {"msg_type", 0x04}, {"status", 18}}}));
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
    std::lock_guard l(mu);
    EXPECT_FALSE(*holder);
}

std::size_t stream_table_size(rt::Runtime& rt, const StreamManager& m) {
    auto n = rt.block_on([](std::shared_ptr<StreamManager::Inner> in) -> rt::Task<std::size_t> {
        auto lk = in->state.lock();
        auto g = co_await std::move(lk);
        co_return g->streams.size();
    }(m.inner()));
    return n ? *n : ~std::size_t{0};
}

TEST_P(SimSession, UnansweredCancelLeavesNoActiveReference) {
    ClientConnectOptions o = steady_options();
    o.timeout_ms = 1500;
    auto s = open(o);
    ASSERT_TRUE(s);
    auto m = s->stream_manager();
    auto r = s->subscribe("imu", 0x0105, 2);
    ASSERT_TRUE(r);
    const auto id = r->stream_id();
    sim_.rules(json::array({{{"action", "ignore"}, {"msg_type", 0x34}}}));
    auto rt = rt::Runtime::multi_thread("cancel", 1);
    auto c = rt.block_on(m->cancel_stream(id));
    ASSERT_TRUE(c);
    ASSERT_FALSE(*c);
    EXPECT_EQ(c->error().kind(), ClientError::Kind::OperationTimeout);
    EXPECT_FALSE(ref_count(*s, id));  // a later stream with this id starts from a fresh entry
    EXPECT_EQ(stream_table_size(rt, *m), 0u);
}

// A loop of subscribe and cancel leaves no entry behind, whatever ids the device hands out.
TEST_P(SimSession, AnsweredCancelsForgetTheirStreams) {
    auto s = open(steady_options());
    ASSERT_TRUE(s);
    auto m = s->stream_manager();
    auto rt = rt::Runtime::multi_thread("cancel", 1);
    for (int i = 0; i < 5; ++i) {
        {
            auto r = s->subscribe("imu", 0x0105, 2);
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(stream_table_size(rt, *m), 1u);
        }  // dropping it posts the cancel
        ASSERT_TRUE(eventually([&] { return stream_table_size(rt, *m) == 0; })) << "after cycle " << i;
    }
}

TEST(SessionRuntime, CurrentThreadRuntimeIsRefusedWithoutSending) {
    test::SimProcess sim;
    auto rt = rt::Runtime::current_thread();
    const std::string addr = "127.0.0.1:" + std::to_string(sim.udp_port);
    auto r = rt.block_on([](std::string a) -> rt::Task<int> {
        auto c = DeviceSession::connect_udp(a, "127.0.0.1", ClientConnectOptions{});
        co_return c ? -1 : static_cast<int>(c.error().kind());
    }(addr));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, static_cast<int>(ClientError::Kind::CurrentThreadRuntimeNotSupported));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.all_frames().size(), 0u);
}

// Stream handles held elsewhere (the hub's, on its own threads) post their cancels while their
// session is dropped: the session's runtime, its cancel worker and its I/O go with the session
// however the two meet. A cancel that woke the worker just as the runtime shut down kept them all
// (a LeakSanitizer report of twelve objects). The poster runs at idle priority on the core of the
// session's worker, so it is often preempted in the middle of a wake: about one round in ten
// kept its runtime before the mend.
TEST(SessionRuntime, CancelsPostedAsTheSessionIsDroppedLeaveNoRuntimeBehind) {
    test::SimProcess sim;
    const kova::testing::PinnedToOneCore pin;
    ASSERT_TRUE(pin.ok());  // the session's worker inherits it
    ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.link_timeout_ms = 1000;
    o.heartbeat_failure_threshold = 60;
    std::mt19937 rng(3);
    const auto until = std::chrono::steady_clock::now() + 3s;
    int done = 0, kept = 0;
    for (; done < 300 && std::chrono::steady_clock::now() < until; ++done) {
        auto s = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(sim.udp_port), "127.0.0.1", o);
        ASSERT_TRUE(s) << s.error().to_string();
        std::weak_ptr<rt::Scheduler> runtime = (*s)->runtime_handle().scheduler();
        std::atomic<bool> stop{false};
        std::thread poster([&stop, tx = *(*s)->message_manager_sender()] {
            sched_param p{};
            (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
            while (!stop.load(std::memory_order_relaxed)) (void)tx.try_send(999);  // no such stream: skipped
        });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
        s->reset();
        stop = true;
        poster.join();
        kept += !runtime.expired();
    }
    EXPECT_EQ(kept, 0) << "session runtimes kept after the session was dropped, of " << done;
}

INSTANTIATE_TEST_SUITE_P(Links, SimSession, ::testing::Values(Link::Udp, Link::Serial),
                         [](const auto& info) { return info.param == Link::Udp ? "Udp" : "Serial"; });

}  // namespace
}  // namespace kova::client
