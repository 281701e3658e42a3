// The link against the Python device simulator, over UDP and over a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/client/message.hpp"
#include "kova/rt/rt.hpp"
#include "sim_process.hpp"

namespace kova::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

enum class Link { Udp, Serial };

// KOVA_LINK_TEST_LOG=1 prints the link's log lines while the tests run.
const bool kLogInstalled = [] {
    if (std::getenv("KOVA_LINK_TEST_LOG")) {
        set_log_sink([](LogLevel l, std::string_view target, std::string_view text) {
            std::fprintf(stderr, "[%d] %.*s: %.*s\n", static_cast<int>(l), static_cast<int>(target.size()), target.data(),
                         static_cast<int>(text.size()), text.data());
        }, LogLevel::Trace);
    }
    return true;
}();

using test::pattern;

using test::hex;

// Fast timings: retransmission every 100 ms, checked every 10 ms.
MessageConfig fast_config() {
    MessageConfig c;
    c.retry_policy.delay_ms = 100;
    c.retry_check_interval_ms = 10;
    c.request_timeout_ms = 10000;
    c.fragment_timeout_ms = 300;
    return c;
}

LinkFrame get_frame(std::uint16_t resource_id) {
    LinkFrame f = frame_new(MessageType::Get, 0x1234, 7);
    std::uint8_t p[] = {0x01, 0x00, static_cast<std::uint8_t>(resource_id)};
    (void)frame_set_payload(f, p);
    return f;
}

class SimLink : public ::testing::TestWithParam<Link> {
protected:
    void open(MessageConfig cfg = fast_config()) {
        UsbOptions uo;
        uo.write_limit_ms = 300;
        auto r = GetParam() == Link::Udp
                     ? rt_.block_on(udp_open("127.0.0.1:" + std::to_string(sim_.udp_port), "127.0.0.1", cfg))
                     : rt_.block_on(usb_open(sim_.pty, cfg, uo));
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->has_value()) << (*r).error().to_string();
        mgr_.emplace(std::move(**r));
        // The device serves requests only inside a session (id 0x1234, the simulator's default).
        LinkFrame hello = frame_new(MessageType::Hello, 0, 0);
        const std::uint8_t p[] = {0x01, 0xE8, 0x07, 0x03};
        (void)frame_set_payload(hello, p);
        auto h = session_request(*mgr_, &rt_, hello, 0x03);
        ASSERT_TRUE(h) << h.error().to_string();
        sim_.command({{"cmd", "clear_frames"}});
    }
    void TearDown() override {
        if (mgr_) (void)rt_.block_on(message_manager_shutdown(*mgr_));
    }
    std::expected<LinkFrame, ClientError> get(std::uint16_t rid = 5) {
        return session_request(*mgr_, &rt_, get_frame(rid), 0x21);
    }
    std::string transport() const { return GetParam() == Link::Udp ? "udp" : "serial"; }

    test::SimProcess sim_;
    rt::Runtime rt_ = rt::Runtime::multi_thread("link-test", 2);
    std::optional<MessageManager> mgr_;
};

TEST_P(SimLink, RequestDroppedTwiceCompletesOnThirdCopy) {
    // Copies 500 ms apart: the reply to the third must come before a fourth is due, and a loaded
    // simulator took over 100 ms.
    auto cfg = fast_config();
    cfg.retry_policy.delay_ms = 500;
    open(cfg);
    sim_.command({{"cmd", "set_resource"}, {"id", 5}, {"hex", "2a00"}});
    sim_.rules(json::array({{{"action", "drop"}, {"msg_type", 0x20}, {"copies", 2}}}));
    auto r = get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->header.msg_type, 0x21);
    EXPECT_EQ(r->header.session_id, 0x1234u);
    EXPECT_EQ(hex(r->payload_bytes()), "0000010000" "2a00");
    auto frames = sim_.frames(0x20);
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i]["flags"], i == 0 ? 0 : 1) << i;
        EXPECT_EQ(frames[i]["seq"], frames[0]["seq"]);
        EXPECT_EQ(frames[i]["payload"], frames[0]["payload"]);
        EXPECT_TRUE(frames[i]["crc_ok"].get<bool>());
    }
}

TEST_P(SimLink, UnansweredRequestTimesOutAfterThreeRetransmissions) {
    open();
    sim_.rules(json::array({{{"action", "ignore"}, {"msg_type", 0x20}}}));
    auto t0 = std::chrono::steady_clock::now();
    auto r = get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::OperationTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 390ms);  // sent at 0, 100, 200, 300 ms; failed at 400
    for (int i = 0; i < 500 && sim_.frames(0x20).size() < 4; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // and no fifth copy follows
    auto frames = sim_.frames(0x20);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3]["flags"], 1);
}

TEST_P(SimLink, RequestIsNotResentAfterItsCallerGaveUp) {
    auto cfg = fast_config();
    // Resends spread over the 250 ms time-out would come every 63 ms; the 100 ms check holds them
    // to copies at about 0, 100 and 200 ms, so the third is still due when the caller gives up.
    cfg.retry_check_interval_ms = 100;
    cfg.request_timeout_ms = 250;
    open(cfg);
    sim_.rules(json::array({{{"action", "ignore"}, {"msg_type", 0x20}}}));
    auto r = get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::OperationTimeout);
    std::this_thread::sleep_for(50ms);
    const auto seen = sim_.frames(0x20).size();
    EXPECT_GE(seen, 1u);
    EXPECT_LE(seen, 3u);
    std::this_thread::sleep_for(600ms);  // past the next retransmission and the final time-out
    EXPECT_EQ(sim_.frames(0x20).size(), seen);
}

TEST_P(SimLink, HeartbeatIsSentOnce) {
    auto cfg = fast_config();
    cfg.request_timeout_ms = 400;
    open(cfg);
    sim_.rules(json::array({{{"action", "ignore"}, {"msg_type", 0x04}}}));
    auto r = session_request(*mgr_, &rt_, frame_new(MessageType::Heartbeat, 0x1234, 0), 0x05);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::OperationTimeout);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sim_.frames(0x04).size(), 1u);
}

TEST_P(SimLink, FragmentedSamplesReassembleByteExact) {
    open();
    auto [tx, rx] = rt::broadcast::channel<Bytes>(16);
    ASSERT_TRUE(rt_.block_on(register_stream(*mgr_, 9, tx))->has_value());
    // The registration is queued behind nothing else; a request after it proves it is in place.
    sim_.command({{"cmd", "set_resource"}, {"id", 5}, {"hex", "00"}});
    ASSERT_TRUE(get());
    const auto expected = pattern(64 * 1024, 0);
    std::uint64_t ts = 1000;  // each sample its own timestamp, as a device sends them
    for (const char* order : {"in", "shuffled", "duplicated"}) {
        sim_.command({{"cmd", "stream"}, {"transport", transport()}, {"stream_id", 9}, {"size", 64 * 1024},
                      {"fragmented", true}, {"order", order}, {"rate_hz", 0}, {"timestamp_us", ts++}});
        auto got = rt::wait_for(rx.recv(), 10s);
        ASSERT_TRUE(got) << order;
        ASSERT_TRUE(got->has_value()) << order;
        EXPECT_TRUE(**got && ***got == expected) << order;
    }
    // A sample missing one piece is never delivered; the next complete one is.
    sim_.command({{"cmd", "stream"}, {"transport", transport()}, {"stream_id", 9}, {"size", 8 * 1024},
                  {"fragmented", true}, {"order", "missing"}, {"rate_hz", 0}, {"timestamp_us", 5000}});
    sim_.command({{"cmd", "stream"}, {"transport", transport()}, {"stream_id", 9}, {"size", 100},
                  {"fragmented", false}, {"rate_hz", 0}, {"timestamp_us", 6000}});
    auto got = rt::wait_for(rx.recv(), 10s);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(***got, pattern(100, 0));
}

// Frames written as a device may write them: prefix varints longer than needed (0x85 0x00 for 5),
// and fragmented samples that share a timestamp (a clock that has not moved), one of them repeated
// by the network. Each sample arrives once, its data starting where its prefix ends.
TEST_P(SimLink, OverlongPrefixesAndSharedTimestamps) {
    open();
    auto [tx, rx] = rt::broadcast::channel<Bytes>(16);
    ASSERT_TRUE(rt_.block_on(register_stream(*mgr_, 5, tx))->has_value());
    sim_.command({{"cmd", "set_resource"}, {"id", 5}, {"hex", "00"}});
    ASSERT_TRUE(get());
    using Buf = std::vector<std::uint8_t>;
    auto put = [](Buf& out, std::uint64_t v, bool overlong) {
        while (v >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        if (overlong) out.insert(out.end(), {static_cast<std::uint8_t>(v | 0x80), 0x00});
        else out.push_back(static_cast<std::uint8_t>(v));
    };
    std::uint32_t seq = 500;
    auto frame = [&](MessageType t, const Buf& payload) {
        LinkFrame f = frame_new(t, 0, 0);
        f.header.seq = seq++;
        (void)frame_set_payload(f, payload);
        Buf out(1500);
        out.resize(*frame_encode(f, out));
        return out;
    };
    // One sample in two fragments under timestamp 0.
    auto fragments = [&](const Buf& data, bool overlong) {
        std::vector<Buf> out;
        const std::size_t half = data.size() / 2;
        for (std::uint16_t i = 0; i < 2; ++i) {
            Buf p;
            for (std::uint64_t v : {std::uint64_t{5}, std::uint64_t{0}, std::uint64_t{data.size()},
                                    std::uint64_t{i * half}, std::uint64_t{i}, std::uint64_t{2}}) {
                put(p, v, overlong);
            }
            p.insert(p.end(), data.begin() + static_cast<std::ptrdiff_t>(i * half),
                     i ? data.end() : data.begin() + static_cast<std::ptrdiff_t>(half));
            out.push_back(frame(MessageType::StreamFragment, p));
        }
        return out;
    };
    Buf whole;
    put(whole, 5, true);
    put(whole, 1, true);
    whole.insert(whole.end(), {0xAB, 0xCD});
    const Buf a = pattern(1500, 1), b = pattern(1500, 2), c = pattern(1500, 3);
    const auto fa = fragments(a, true), fb = fragments(b, false), fc = fragments(c, true);
    std::vector<Buf> wire = {frame(MessageType::StreamData, whole), fa[0], fa[1], fb[1], fb[0], fa[1], fa[0], fb[0],
                             fc[0], fc[1]};
    for (const auto& f : wire) sim_.command({{"cmd", "raw"}, {"hex", test::hex(f)}, {"transport", transport()}});
    for (const Buf& want : {Buf{0xAB, 0xCD}, a, b, c}) {
        auto got = rt::wait_for(rx.recv(), 5s);
        ASSERT_TRUE(got && got->has_value()) << want.size();
        EXPECT_EQ(***got, want);
    }
    ASSERT_TRUE(get());  // every frame sent before it has been handled
    EXPECT_FALSE(rx.try_recv()) << "a repeated fragment delivered its sample again";
}

// A device that counts each sample's frames from 0 and whose clock has not moved: samples in order whose first
// pieces are alike each arrive; two whose pieces the path swapped never arrive mixed, and the
// sample after them arrives.
TEST_P(SimLink, SamplesUnderOneTimestampCountedAfresh) {
    open();
    auto [tx, rx] = rt::broadcast::channel<Bytes>(16);
    ASSERT_TRUE(rt_.block_on(register_stream(*mgr_, 6, tx))->has_value());
    sim_.command({{"cmd", "set_resource"}, {"id", 5}, {"hex", "00"}});
    ASSERT_TRUE(get());
    using Buf = std::vector<std::uint8_t>;
    auto sample = [](int k) {
        Buf s = pattern(2500, k);
        std::fill(s.begin(), s.begin() + 1024, 0x11);  // first pieces alike
        return s;
    };
    auto piece = [&](int k, int i) {
        const auto frames = fragment_stream_payload(1024, 0x1234, 0, 0, 6, 0, sample(k));
        return (*frames)[static_cast<std::size_t>(i)];
    };
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> wire;  // (sample, piece)
        std::vector<int> arrive;
    };
    const Case cases[] = {
        {"in order", {{1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}}, {1, 2}},
        {"swapped, then one more", {{3, 0}, {4, 0}, {3, 1}, {4, 1}, {3, 2}, {4, 2}, {5, 0}, {5, 1}, {5, 2}}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [k, i] : c.wire) sim_.command({{"cmd", "raw"}, {"hex", hex(piece(k, i))}, {"transport", transport()}});
        for (int k : c.arrive) {
            auto got = rt::wait_for(rx.recv(), 5s);
            ASSERT_TRUE(got && got->has_value()) << "sample " << k;
            EXPECT_EQ(***got, sample(k));
        }
        ASSERT_TRUE(get());  // every frame sent before it has been handled
        EXPECT_FALSE(rx.try_recv()) << "a sample pieced together from two";
    }
}

// Frames of one sample under a stopped clock, each numbered as the test says.
class StoppedClock {
public:
    using Buf = std::vector<std::uint8_t>;
    // Piece i of a sample numbered `first` + i * step (other streams' frames take the numbers between).
    static Buf piece(const Buf& sample, std::uint64_t ts, std::uint32_t first, std::uint32_t step, int i,
                     std::uint16_t stream = 4) {
        const std::uint32_t seq = first + step * static_cast<std::uint32_t>(i);
        const auto frames = fragment_stream_payload(1024, 0x1234, seq - static_cast<std::uint32_t>(i), 0, stream, ts, sample);
        return (*frames)[static_cast<std::size_t>(i)];
    }
};

// Two sequences a generator of long ones found, end to end: a whole sample on the counter between
// a lost sample's first piece and the next one's last two keeps them apart past the age limit;
// whole samples under one timestamp numbered by a counter three streams share all arrive.
TEST_P(SimLink, CounterEvidenceUnderAStoppedClock) {
    open();  // age limit 300 ms
    auto [tx, rx] = rt::broadcast::channel<Bytes>(64);
    ASSERT_TRUE(rt_.block_on(register_stream(*mgr_, 4, tx))->has_value());
    sim_.command({{"cmd", "set_resource"}, {"id", 5}, {"hex", "00"}});
    ASSERT_TRUE(get());
    using Buf = StoppedClock::Buf;
    auto send = [&](const Buf& f) { sim_.command({{"cmd", "raw"}, {"hex", hex(f)}, {"transport", transport()}}); };
    auto expect = [&](const Buf& want, const char* what) {
        auto got = rt::wait_for(rx.recv(), 5s);
        ASSERT_TRUE(got && got->has_value()) << what;
        EXPECT_EQ(***got, want) << what;
    };
    {
        SCOPED_TRACE("a whole sample between two pieces on the counter");
        const Buf h = pattern(2500, 1), i = pattern(2500, 2), a = pattern(2500, 3), b = pattern(2500, 4),
                  c = pattern(2500, 5), d = pattern(2500, 6);
        for (int j = 0; j < 3; ++j) send(StoppedClock::piece(h, 1, 100, 1, j));
        for (int j = 0; j < 3; ++j) send(StoppedClock::piece(i, 2, 103, 1, j));
        send(StoppedClock::piece(a, 3, 106, 1, 0));
        for (int j = 0; j < 3; ++j) send(StoppedClock::piece(b, 3, 109, 1, j));
        for (int j = 1; j < 3; ++j) send(StoppedClock::piece(c, 3, 112, 1, j));
        for (int j = 0; j < 3; ++j) send(StoppedClock::piece(d, 4, 115, 1, j));
        for (const Buf* want : {&h, &i, &b, &d}) expect(*want, "in order");
        // Past the age limit and its timer: nothing pieced together from A and C.
        auto more = rt::wait_for(rx.recv(), 1500ms);
        EXPECT_FALSE(more && more->has_value()) << "a sample pieced together from two";
    }
    {
        SCOPED_TRACE("a counter shared by three streams, one timestamp");
        // A stream of its own, whose history shows no other step.
        auto [tx5, rx5] = rt::broadcast::channel<Bytes>(64);
        ASSERT_TRUE(rt_.block_on(register_stream(*mgr_, 5, tx5))->has_value());
        ASSERT_TRUE(get());
        std::vector<Buf> samples;
        for (int k = 0; k < 10; ++k) samples.push_back(pattern(2500, 20 + k));
        for (int k = 0; k < 10; ++k)
            for (int j = 0; j < 3; ++j)
                send(StoppedClock::piece(samples[static_cast<std::size_t>(k)], 50, 1000 + 9 * static_cast<std::uint32_t>(k), 3, j, 5));
        for (const auto& want : samples) {
            auto got = rt::wait_for(rx5.recv(), 5s);
            ASSERT_TRUE(got && got->has_value()) << "every sample";
            EXPECT_EQ(***got, want);
        }
    }
}

// Samples under one timestamp, numbered 0 and alike but after their first piece, each wait for
// the stream's next datagram: the last arrives a few of the stream's periods after the device goes
// quiet, not at the session's age limit (5 s) and its timer.
TEST_P(SimLink, LastHeldSampleAfterTheDeviceGoesQuiet) {
    MessageConfig cfg = fast_config();
    cfg.fragment_timeout_ms = 5000;
    open(cfg);
    auto [tx, rx] = rt::broadcast::channel<Bytes>(64);
    ASSERT_TRUE(rt_.block_on(register_stream(*mgr_, 4, tx))->has_value());
    sim_.command({{"cmd", "set_resource"}, {"id", 5}, {"hex", "00"}});
    ASSERT_TRUE(get());
    using Buf = StoppedClock::Buf;
    std::vector<Buf> samples;
    for (int k = 0; k < 5; ++k) {
        Buf s = pattern(2500, 40 + k);
        std::fill(s.begin(), s.begin() + 1024, 0x22);
        samples.push_back(s);
    }
    for (const auto& s : samples)
        for (int j = 0; j < 3; ++j)
            sim_.command({{"cmd", "raw"}, {"hex", hex(StoppedClock::piece(s, 60, 0, 0, j))}, {"transport", transport()}});
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // Generous for a loaded machine, and still well short of the age limit.
        auto got = rt::wait_for(rx.recv(), 2s);
        ASSERT_TRUE(got && got->has_value()) << "sample " << k;
        EXPECT_EQ(***got, samples[k]) << "sample " << k;
    }
}

TEST_P(SimLink, StreamSamplesArriveInOrderAtRate) {
    open();
    auto [tx, rx] = rt::broadcast::channel<Bytes>(64);
    ASSERT_TRUE(rt_.block_on(register_stream(*mgr_, 3, tx))->has_value());
    sim_.command({{"cmd", "set_resource"}, {"id", 5}, {"hex", "00"}});
    ASSERT_TRUE(get());
    sim_.command({{"cmd", "stream"}, {"transport", transport()}, {"stream_id", 3}, {"size", 200}, {"count", 20},
                  {"rate_hz", 500}, {"wait", false}});
    for (int k = 0; k < 20; ++k) {
        auto got = rt::wait_for(rx.recv(), 10s);
        ASSERT_TRUE(got && got->has_value()) << k;
        EXPECT_EQ(***got, pattern(200, k)) << k;
    }
}

TEST_P(SimLink, ReplyFaults) {
    auto cfg = fast_config();
    cfg.request_timeout_ms = 5000;
    // The split reply takes 360 ms. A retransmission answered while it still trickles in puts its
    // pieces between the first reply's, and on a serial line neither frame then arrives whole:
    // the reply must be in before the first retransmission.
    cfg.retry_policy.delay_ms = 1000;
    open(cfg);
    sim_.command({{"cmd", "set_resource"}, {"id", 5}, {"hex", "07"}});
    struct Case {
        json rule;
        std::string error;  // empty: the request succeeds
    };
    std::vector<Case> cases = {
        {{{"action", "wrong_type"}}, "Protocol error: Unexpected response type: expected 33, got 35"},
        {{{"action", "twice"}}, ""},
        {{{"action", "delay"}, {"delay_ms", 250}}, ""},
        {{{"action", "status"}, {"status", 12}}, ""},  // the status is the caller's to judge
    };
    if (GetParam() == Link::Udp) {
        // Over UDP a datagram is one frame: a damaged one reaches its requester, which refuses it.
        cases.push_back({{{"action", "bad_crc"}, {"times", 1}}, "Protocol error: Decode failed: ChecksumError"});
        cases.push_back({{{"action", "short"}, {"length", 21}, {"times", 1}},
                         "Protocol error: Decode failed: InsufficientData"});
    } else {
        // On serial the stream is searched for whole, checked frames.
        cases.push_back({{{"action", "garbage"}, {"bytes", "00ff4b4b10"}}, ""});
        cases.push_back({{{"action", "split"}, {"pieces", 4}, {"gap_ms", 120}}, ""});
        cases.push_back({{{"action", "oversize"}}, ""});
        // A corrupted reply is never delivered; the retransmission's reply is.
        cases.push_back({{{"action", "bad_crc"}, {"copies", 1}}, ""});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.rule.dump());
        json rule = c.rule;
        rule["msg_type"] = 0x20;
        sim_.rules(json::array({rule}));
        sim_.command({{"cmd", "clear_frames"}});
        auto r = get();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->header.msg_type, 0x21);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    sim_.rules(json::array());
    EXPECT_TRUE(get());  // the link is still in step after all of the above
}

TEST_P(SimLink, BlockingCallInCurrentThreadRuntimeIsRefusedAndSendsNothing) {
    open();
    auto ct = rt::Runtime::current_thread();
    MessageManager mgr = *mgr_;
    const auto seq_before = mgr_->seq_counter().load();
    auto task = [](MessageManager m) -> rt::Task<std::expected<LinkFrame, ClientError>> {
        co_return session_request(m, nullptr, get_frame(5), 0x21);
    };
    auto r = ct.block_on(task(mgr));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ClientError::Kind::CurrentThreadRuntimeNotSupported);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sim_.all_frames().empty());
    EXPECT_EQ(mgr_->seq_counter().load(), seq_before);  // no sequence number used
}

TEST_P(SimLink, BlockingCallFromMultiThreadWorkerCompletes) {
    open();
    sim_.command({{"cmd", "set_resource"}, {"id", 5}, {"hex", "01"}});
    auto task = [](MessageManager m) -> rt::Task<bool> { co_return session_request(m, nullptr, get_frame(5), 0x21).has_value(); };
    auto h = rt_.spawn(task(*mgr_));
    auto r = h.join_blocking();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
}

TEST_P(SimLink, ConcurrentRequestsMatchBySequenceNumber) {
    open();
    for (int i = 1; i <= 8; ++i) sim_.command({{"cmd", "set_resource"}, {"id", i}, {"hex", hex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)})}});
    // Replies are held back and written together, so several arrive in one piece.
    sim_.rules(json::array({{{"action", "coalesce"}, {"msg_type", 0x20}, {"times", 4}}, {{"action", "delay"}, {"msg_type", 0x20}, {"delay_ms", 30}}}));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 1; i <= 8; ++i) {
        threads.emplace_back([&, i] {
            auto r = get(static_cast<std::uint16_t>(i));
            if (r && r->payload_len == 6 && r->payload[5] == i) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

TEST_P(SimLink, ShutdownFailsPendingAndLaterRequests) {
    open();
    sim_.rules(json::array({{{"action", "ignore"}}}));
    auto a = rt_.spawn(message_request(*mgr_, get_frame(5)));
    auto b = rt_.spawn(message_request(*mgr_, get_frame(6)));
    for (int i = 0; i < 1000 && sim_.frames(0x20).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(rt_.block_on(message_manager_shutdown(*mgr_))->has_value());
    for (auto* h : {&a, &b}) {
        auto r = h->join_blocking();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind(), ClientError::Kind::Disconnected);
    }
    std::this_thread::sleep_for(50ms);
    auto later = get();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), ClientError::Kind::Disconnected);
    mgr_.reset();
}

INSTANTIATE_TEST_SUITE_P(Links, SimLink, ::testing::Values(Link::Udp, Link::Serial),
                         [](const auto& info) { return info.param == Link::Udp ? "Udp" : "Serial"; });

// A serial peer that stops reading: writes give up after the write limit, and both request
// time-outs and shutdown still work.
TEST(SerialStall, PeerThatStopsReadingDoesNotHangTheLink) {
    test::SimProcess sim;
    auto rt = rt::Runtime::multi_thread("stall", 2);
    auto cfg = fast_config();
    cfg.request_timeout_ms = 300;
    cfg.retries_enabled = false;
    UsbOptions uo;
    uo.write_limit_ms = 100;
    auto m = rt.block_on(usb_open(sim.pty, cfg, uo));
    ASSERT_TRUE(m && m->has_value());
    MessageManager mgr = **m;
    sim.command({{"cmd", "serial_reading"}, {"on", false}});
    LinkFrame big = frame_new(MessageType::Set, 1, 1);
    std::vector<std::uint8_t> payload(1400, 0xAB);
    (void)frame_set_payload(big, payload);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<rt::JoinHandle<std::expected<LinkFrame, ClientError>>> hs;
    for (int i = 0; i < 30; ++i) hs.push_back(rt.spawn(message_request(mgr, big)));
    int write_failures = 0;
    for (auto& h : hs) {
        auto r = h.join_blocking();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        if (r->error().kind() == ClientError::Kind::Transport) ++write_failures;
        else EXPECT_EQ(r->error().kind(), ClientError::Kind::OperationTimeout);
    }
    ASSERT_TRUE(rt.block_on(message_manager_shutdown(mgr))->has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    EXPECT_GT(write_failures, 0);
}

}  // namespace
}  // namespace kova::client

namespace kova::client {
namespace {

// The device end of the serial line going away fails what is pending with the transport error
// and stops the link.
TEST(SerialHangup, PendingRequestsFailWithTheTransportError) {
    auto sim = std::make_unique<test::SimProcess>();
    auto rt = rt::Runtime::multi_thread("hangup", 2);
    auto cfg = fast_config();
    cfg.retry_policy.delay_ms = 10000;  // no retransmission gets in the way
    auto m = rt.block_on(usb_open(sim->pty, cfg));
    ASSERT_TRUE(m && m->has_value());
    MessageManager mgr = **m;
    sim->rules(json::array({{{"action", "ignore"}}}));
    auto h = rt.spawn(message_request(mgr, get_frame(5)));
    for (int i = 0; i < 1000 && sim->frames(0x20).empty(); ++i) std::this_thread::sleep_for(10ms);
    sim.reset();  // the simulator exits and its side of the pseudo-terminal closes
    auto r = h.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "Transport error: IO error: serial port hung up");
    auto later = rt.block_on(message_request(mgr, get_frame(5)));
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error().kind(), ClientError::Kind::Disconnected);
}

}  // namespace
}  // namespace kova::client
