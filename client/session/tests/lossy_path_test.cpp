// The device session through a bad network: a proxy between the session and the simulated device
// drops, delays, reorders, duplicates and corrupts datagrams both ways (seeded, so every run sees
// the same fates). Errors and time-outs are what such a path may give; a wrong value, a sample
// delivered twice or damaged, or an old SET landing after a newer one may never come out of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kova/client/session.hpp"
#include "kova/core/varint.hpp"
#include "lossy_proxy.hpp"
#include "sim_process.hpp"

namespace kova::client {
namespace {

using namespace std::chrono_literals;
using test::LossyProxy;
using Damage = LossyProxy::Damage;

constexpr std::uint64_t kSeed = 0x6B6F7661;

template <class F>
auto again(F f) -> decltype(f()) {
    for (int tries = 10;; --tries) {
        auto r = f();
        if (r || tries == 1) return r;
    }
}

class LossyPath : public ::testing::Test {
protected:
    void SetUp() override {
        ClientConnectOptions o;
        o.auto_time_sync_interval.reset();
        // A lost request or reply fails its caller quickly (a resend, not before the 50 ms retry
        // check, seldom lands in time); the heartbeat is not due while the test runs.
        o.timeout_ms = 50;
        o.link_timeout_ms = 60000;
        // The path is clean until the test starts its faults; a slow machine may still miss the
        // short time-out, so the steps before the faults are tried a few times.
        auto r = again([&] {
            return DeviceSession::connect_udp("127.0.0.1:" + std::to_string(proxy_.port()), "127.0.0.1", o);
        });
        ASSERT_TRUE(r) << r.error().to_string();
        s_ = std::move(*r);
    }

    // Until every copy in flight has arrived or been lost.
    void settle() {
        for (int i = 0; i < 500 && !proxy_.idle(5ms); ++i) std::this_thread::sleep_for(1ms);
    }
    test::SimProcess sim_;
    LossyProxy proxy_{sim_.udp_port, kSeed};
    std::unique_ptr<DeviceSession> s_;
};

std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// SETs of increasing values to one resource, each followed by a GET. The device records the
// order in which it applied values: it never goes back (an old SET resent after its caller had
// an answer would), and a GET after a successful SET returns that SET's value.
TEST_F(LossyPath, SetsApplyInOrderAndGetsReturnTheLastSuccessfulValue) {
    constexpr std::uint16_t kRid = 0x0321, kNode = 1;
    constexpr std::uint32_t kSets = 80;
    ASSERT_TRUE(again([&] { return s_->set_raw(kRid, kNode, le32(0)); }));
    LossyProxy::Faults down{.drop = 0.04, .duplicate = 0.05, .corrupt = 0.04, .delay = 0.3, .max_delay = 3ms};
    LossyProxy::Faults up{.drop = 0.04, .duplicate = 0.05, .corrupt = 0.25, .delay = 0.3, .max_delay = 3ms};
    settle();
    proxy_.clear_records();
    proxy_.set_faults(down, up);
    std::uint32_t last_ok = 0, sets_ok = 0, gets_ok = 0;
    for (std::uint32_t v = 1; v <= kSets; ++v) {
        settle();  // copies of the previous SET still on the way are the network's reordering
        const bool ok = s_->set_raw(kRid, kNode, le32(v)).has_value();
        auto g = s_->get_raw(kRid, kNode);
        if (g) {
            ASSERT_EQ(g->size(), 4u) << "GET after SET " << v;
            std::uint32_t got;
            std::memcpy(&got, g->data(), 4);
            // After a failed SET the device may hold its value or still an older one.
            if (ok) EXPECT_EQ(got, v) << "GET after successful SET " << v;
            else EXPECT_TRUE(got >= last_ok && got <= v) << "GET after failed SET " << v << " returned " << got;
            ++gets_ok;
        }
        if (ok) {
            last_ok = v;
            ++sets_ok;
        }
    }
    // Past the link's retransmission delay: a request kept after its answer would be resent by now.
    std::this_thread::sleep_for(1200ms);
    proxy_.set_faults({}, {});
    settle();
    std::vector<std::uint32_t> applied;
    const auto writes = sim_.command({{"cmd", "requests"}})["writes"];
    for (const auto& w : writes) {
        if (w[0].get<int>() != kRid) continue;
        const std::string hex = w[1].get<std::string>();
        ASSERT_EQ(hex.size(), 8u);
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<std::uint32_t>(std::stoul(hex.substr(2 * b, 2), nullptr, 16));
        applied.push_back(v);
    }
    for (std::size_t i = 1; i < applied.size(); ++i) {
        EXPECT_GE(applied[i], applied[i - 1]) << "the device applied SET " << applied[i] << " after SET " << applied[i - 1];
    }
    // The path did its work: enough got through to mean something, and enough went wrong.
    int damaged_set_replies = 0;
    for (const auto& r : proxy_.records()) {
        if (r.dir == LossyProxy::ToHost && r.bytes.size() > 2 && r.bytes[2] == 0x23) {
            for (auto d : r.copies) damaged_set_replies += d == Damage::SessionId;
        }
    }
    EXPECT_GE(applied.size(), sets_ok);
    EXPECT_GT(sets_ok, kSets / 4);
    EXPECT_GT(gets_ok, kSets / 4);
    EXPECT_LT(sets_ok, kSets);
    EXPECT_GE(damaged_set_replies, 1) << "no SET reply had its session id damaged";
    std::printf("SETs ok %u, GETs ok %u of %u; values applied %zu; SET replies with a damaged session id %d\n",
                sets_ok, gets_ok, kSets, applied.size(), damaged_set_replies);
}

// The device streams fragmented samples (three pieces each) that all carry timestamp 0, each with
// its own content. Every sample whose pieces all got through undamaged (at least one copy of each)
// is delivered once with its bytes intact; no sample is delivered twice, damaged, or pieced
// together from two samples.
TEST_F(LossyPath, SamplesSharingATimestampArriveOnceAndIntact) {
    constexpr int kSamples = 200;
    constexpr std::size_t kSize = 2500;
    auto sub = again([&] { return s_->subscribe("lossy", 0x0140, 1); });
    ASSERT_TRUE(sub) << sub.error().to_string();
    settle();
    proxy_.clear_records();
    proxy_.set_faults({}, {.drop = 0.03, .duplicate = 0.1, .corrupt = 0.08, .delay = 0.3, .max_delay = 2ms});
    sim_.command({{"cmd", "stream"}, {"transport", "udp"}, {"stream_id", sub->stream_id()}, {"count", kSamples},
                  {"rate_hz", 1000}, {"size", kSize}, {"fragmented", true}, {"timestamp_us", 0},
                  {"timestamp_step", 0}, {"wait", false}});
    std::vector<int> delivered(kSamples, 0);
    int foreign = 0;
    for (;;) {
        auto got = rt::wait_for(sub->receiver().recv(), 300ms);
        if (!got || !*got) {
            if (proxy_.idle(250ms)) break;
            continue;
        }
        const auto& d = ***got;
        // Sample k is pattern(kSize, k): its first byte is k.
        const int k = d.empty() ? -1 : d[0];
        if (k < kSamples && d == test::pattern(kSize, k)) ++delivered[static_cast<std::size_t>(k)];
        else ++foreign;
    }
    // Which pieces of which sample came through undamaged: piece data at offset o starts with
    // (31 o + k) mod 251.
    std::vector<std::array<bool, 3>> whole(kSamples, {false, false, false});
    int pieces = 0, repeats = 0, damaged = 0, lost = 0;
    for (const auto& r : proxy_.records()) {
        auto f = frame_decode(r.bytes);
        if (r.dir != LossyProxy::ToHost || !f || f->header.msg_type != 0x51) continue;
        auto p = f->payload_bytes();
        const std::uint8_t* at = p.data();
        const std::uint8_t* end = at + p.size();
        std::uint64_t field[6];
        for (auto& v : field) ASSERT_EQ(core::varint::read(at, end, v), core::varint::ReadStatus::Ok);
        const auto index = static_cast<std::size_t>(field[4]);
        ASSERT_LT(index, 3u);
        ASSERT_LT(at, end);
        const int k = static_cast<int>((*at + 251 * 64 - 31 * (field[3] % 251)) % 251);
        ASSERT_LT(k, kSamples);
        ++pieces;
        lost += r.copies.empty();
        repeats += r.copies.size() > 1;
        for (auto c : r.copies) {
            damaged += c != Damage::None;
            if (c == Damage::None) whole[static_cast<std::size_t>(k)][index] = true;
        }
    }
    int complete = 0;
    for (int k = 0; k < kSamples; ++k) {
        const auto& w = whole[static_cast<std::size_t>(k)];
        const bool all = w[0] && w[1] && w[2];
        complete += all;
        EXPECT_LE(delivered[static_cast<std::size_t>(k)], 1) << "sample " << k << " delivered twice";
        if (all) EXPECT_EQ(delivered[static_cast<std::size_t>(k)], 1) << "sample " << k << " got through but was not delivered";
    }
    EXPECT_EQ(foreign, 0) << "samples delivered that the device never sent (damaged, or pieced together)";
    EXPECT_EQ(pieces, kSamples * 3);
    EXPECT_GT(lost, 0);
    EXPECT_GT(repeats, 0);
    EXPECT_GT(damaged, 0);
    EXPECT_GT(complete, kSamples / 2);
    std::printf("pieces %d: lost %d, repeated %d, copies damaged %d; samples complete %d\n", pieces, lost, repeats,
                damaged, complete);
}

// A path that loses the first datagram of every GET, SET and SUB (a resend is marked by flag bit
// 0): with the connect defaults (1 s time-out, three resends) each request is answered through its
// resend; with no resends it fails; a long time-out keeps the 1 s resend; a clean path sends once.
TEST(LostFirstDatagram, RequestsAreAnsweredThroughTheirResendWithinTheTimeout) {
    enum class Op { Get, Set, Sub };
    struct Row {
        Op op;
        std::uint64_t timeout_ms;
        std::uint32_t retries;
        bool lossy;
        bool ok;
        std::size_t to_device;  // datagrams of the request that reached the proxy
        std::chrono::milliseconds at_least;
    };
    const Row rows[] = {
        {Op::Get, 1000, 3, true, true, 2, 200ms},  {Op::Set, 1000, 3, true, true, 2, 200ms},
        {Op::Sub, 1000, 3, true, true, 2, 200ms},  {Op::Get, 1000, 10, true, true, 2, 50ms},
        {Op::Get, 1000, 0, true, false, 1, 900ms}, {Op::Get, 3500, 3, true, true, 2, 950ms},
        {Op::Get, 1000, 3, false, true, 1, 0ms},
    };
    constexpr std::uint8_t kTypes[] = {0x20, 0x22, 0x32};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(row.op) << ", timeout " << row.timeout_ms
                                        << ", retries " << row.retries << (row.lossy ? ", lossy" : ", clean"));
        test::SimProcess sim;
        LossyProxy proxy{sim.udp_port, kSeed};
        ClientConnectOptions o;
        o.auto_time_sync_interval.reset();
        o.timeout_ms = row.timeout_ms;
        o.retry_count = row.retries;
        auto s = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(proxy.port()), "127.0.0.1", o);
        ASSERT_TRUE(s) << s.error().to_string();
        const std::uint8_t type = kTypes[static_cast<int>(row.op)];
        auto first_of_request = [type](LossyProxy::Dir d, const std::vector<std::uint8_t>& b) {
            return d == LossyProxy::ToDevice && b.size() > 3 && b[2] == type && (b[3] & 0x01) == 0;
        };
        if (row.op == Op::Get) ASSERT_TRUE((*s)->set_raw(0x0321, 1, le32(7)));  // something to read
        if (row.lossy) proxy.drop_when(first_of_request);
        proxy.clear_records();
        const auto t0 = std::chrono::steady_clock::now();
        std::optional<ClientError> err;
        switch (row.op) {
        case Op::Get:
            if (auto r = (*s)->get_raw(0x0321, 1); !r) err = r.error();
            else EXPECT_EQ(*r, le32(7));
            break;
        case Op::Set:
            if (auto r = (*s)->set_raw(0x0321, 1, le32(7)); !r) err = r.error();
            break;
        case Op::Sub:
            if (auto r = (*s)->subscribe("lost", 0x0140, 1); !r) err = r.error();
            break;
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(!err, row.ok) << (err ? err->to_string() : "succeeded");
        if (err) EXPECT_EQ(err->kind(), ClientError::Kind::OperationTimeout);
        EXPECT_GE(took, row.at_least);
        std::this_thread::sleep_for(300ms);  // an answered request would have been resent by now
        std::size_t reached = 0;
        for (const auto& r : proxy.records()) reached += r.dir == LossyProxy::ToDevice && r.bytes.size() > 2 && r.bytes[2] == type;
        EXPECT_EQ(reached, row.to_device);
    }
}

}  // namespace
}  // namespace kova::client

namespace kova::client {
namespace {

// A connect whose path loses the first datagram of one of its requests (DISCOVER, HELLO,
// TIME_SYNC, TIME_SYNC_APPLY) or of its reply: with the defaults a user connects with (1 s, three
// resends) it succeeds through a resend. A TIME_SYNC sent again measures the copy that was
// answered: its round trip is shorter than the time between the lost copy and the answered one.
TEST(LostConnectDatagram, AConnectSurvivesOneLostDatagramOfEachRequestOrReply) {
    struct Row {
        std::uint8_t type;
        bool reply;  // the reply is lost, not the request
    };
    const Row rows[] = {{0x00, false}, {0x00, true}, {0x02, false}, {0x02, true},
                        {0x0C, false}, {0x0C, true}, {0x0E, false}, {0x0E, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << int{row.type} << (row.reply ? ", reply lost" : ", request lost"));
        test::SimProcess sim;
        LossyProxy proxy{sim.udp_port, kSeed};
        ClientConnectOptions o;
        o.auto_time_sync_interval.reset();
        o.timeout_ms = 1000;
        o.retry_count = 3;
        std::mutex mu;
        bool lost = false;
        std::vector<std::chrono::steady_clock::time_point> seen;  // copies of the request on the way out
        proxy.drop_when([&](LossyProxy::Dir d, const std::vector<std::uint8_t>& b) {
            if (b.size() < 3) return false;
            std::lock_guard l(mu);
            if (d == LossyProxy::ToDevice && b[2] == row.type) seen.push_back(std::chrono::steady_clock::now());
            const bool match = (d == LossyProxy::ToHost) == row.reply && b[2] == row.type + (row.reply ? 1 : 0);
            if (!match || lost) return false;
            lost = true;
            return true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        auto s = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(proxy.port()), "127.0.0.1", o);
        const auto took = std::chrono::steady_clock::now() - t0;
        if (!s) {
            ADD_FAILURE() << s.error().to_string();
            continue;
        }
        EXPECT_TRUE(lost);
        EXPECT_LT(took, 1s);
        std::lock_guard l(mu);
        EXPECT_GE(seen.size(), 2u) << "the request was not sent again";
    }
    // The round trip of a resent TIME_SYNC.
    test::SimProcess sim;
    LossyProxy proxy{sim.udp_port, kSeed};
    ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.timeout_ms = 1000;
    auto s = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(proxy.port()), "127.0.0.1", o);
    ASSERT_TRUE(s) << s.error().to_string();
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> seen;
    proxy.drop_when([&](LossyProxy::Dir d, const std::vector<std::uint8_t>& b) {
        if (d != LossyProxy::ToDevice || b.size() < 3 || b[2] != 0x0C) return false;
        std::lock_guard l(mu);
        seen.push_back(std::chrono::steady_clock::now());
        return seen.size() == 1;
    });
    auto r = (*s)->sync_time_blocking();
    ASSERT_TRUE(r) << r.error().to_string();
    std::lock_guard l(mu);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LT(std::chrono::microseconds(r->round_trip_us), seen[1] - seen[0])
        << "the round trip was measured from the lost copy";
}

}  // namespace
}  // namespace kova::client

namespace kova::client {
namespace {

// Samples delivered on a subscription until the stream has been quiet a while.
std::vector<std::vector<std::uint8_t>> drain(StreamSubscription& sub) {
    std::vector<std::vector<std::uint8_t>> out;
    for (;;) {
        auto got = rt::wait_for(sub.receiver().recv(), 500ms);
        if (!got || !*got) return out;
        out.push_back(***got);
    }
}

// A device whose clock has stopped streams new samples whose later pieces are the same bytes as
// the last sample's (an untouched sensor): its frames numbered 0, afresh in each sample, or by a
// counter. Every one of 40 arrives, in order, on a clean path (the stream goes on after them); so do
// samples of their own bytes.
TEST(StoppedClock, NewSamplesWhoseLaterPiecesRepeatAllArrive) {
    constexpr int kSamples = 40;
    constexpr std::size_t kSize = 2500;  // three pieces
    for (const char* numbering : {"zero", "per_sample", "counter"})
        for (const char* content : {"repeat_later", "own"}) {
            SCOPED_TRACE(::testing::Message() << numbering << ", " << content);
            test::SimProcess sim;
            ClientConnectOptions o;
            o.auto_time_sync_interval.reset();
            auto s = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(sim.udp_port), "127.0.0.1", o);
            ASSERT_TRUE(s) << s.error().to_string();
            auto sub = (*s)->subscribe("stopped", 0x0140, 1);
            ASSERT_TRUE(sub) << sub.error().to_string();
            sim.command({{"cmd", "stream"}, {"transport", "udp"}, {"stream_id", sub->stream_id()}, {"count", kSamples + 1},
                         {"rate_hz", 500}, {"size", kSize}, {"fragmented", true}, {"timestamp_us", 77},
                         {"timestamp_step", 0}, {"numbering", numbering}, {"content", content}});
            const auto got = drain(*sub);
            const auto first = test::pattern(kSize, 0);
            int in_order = 0;
            for (int k = 0; k < kSamples; ++k) {
                auto want = test::pattern(kSize, k);
                if (std::string(content) == "repeat_later") std::copy(first.begin() + 1024, first.end(), want.begin() + 1024);
                if (static_cast<std::size_t>(k) < got.size() && got[static_cast<std::size_t>(k)] == want) ++in_order;
            }
            EXPECT_EQ(in_order, kSamples) << got.size() << " delivered";
        }
}

// Two streams whose frames share one counter, their pieces interleaved (each stream's numbered c,
// c+2, c+4), two samples a timestamp, a fifth of the datagrams delayed up to 15 ms, nothing lost:
// no stream delivers a sample that is not one the device sent.
TEST(SharedCounter, InterleavedStreamsDeliverNoMixedSample) {
    constexpr int kSamples = 150;
    constexpr std::size_t kSize = 2500;
    test::SimProcess sim;
    LossyProxy proxy{sim.udp_port, kSeed};
    ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    auto s = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(proxy.port()), "127.0.0.1", o);
    ASSERT_TRUE(s) << s.error().to_string();
    auto a = (*s)->subscribe("a", 0x0140, 1);
    auto b = (*s)->subscribe("b", 0x0141, 1);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->stream_id(), b->stream_id());
    proxy.set_faults({}, {.delay = 0.2, .max_delay = 15ms});
    sim.command({{"cmd", "stream"}, {"transport", "udp"}, {"stream_id", a->stream_id()}, {"with_stream", b->stream_id()},
                 {"count", kSamples + 1}, {"rate_hz", 1000}, {"size", kSize}, {"fragmented", true},
                 {"timestamp_us", 5000}, {"timestamp_step", 1000}, {"per_timestamp", 2}});
    int mixed = 0;
    std::size_t delivered = 0;
    for (auto [sub, salt] : {std::pair{&*a, 0}, std::pair{&*b, 97}}) {
        for (const auto& d : drain(*sub)) {
            ++delivered;
            const int k = d.empty() ? -1 : (d[0] + 251 - salt % 251) % 251;
            if (k < 0 || k > kSamples || d != test::pattern(kSize, k + salt)) ++mixed;
        }
    }
    EXPECT_EQ(mixed, 0) << "of " << delivered << " delivered";
    EXPECT_GT(delivered, static_cast<std::size_t>(kSamples));  // most of the 2 x 150 got through
    std::printf("delivered %zu of %d, mixed %d\n", delivered, 2 * (kSamples + 1), mixed);
}

}  // namespace
}  // namespace kova::client
