/*
 * Tests how queued telemetry events become HTTP batches, first through plain functions for times,
 * bodies and error texts, then with a real worker thread over a scratch queue. Events reach the
 * worker through send() or as ready-made files from file(). Results are read from the requests the
 * local peer saw, the files left in the queue, the log lines and the waits reported through
 * on_wait. The worker runs alongside the test, so tests poll with eventually() and call stop()
 * before their final checks. The log is shared by the whole binary, so some tests take a count
 * before they start.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_peer.hpp"
#include "kova/sdk/telemetry/worker.hpp"
#include "temp_dir.hpp"

namespace kova::sdk::telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpPeer;
using test::HttpReply;
using test::HttpRequest;
using testing::LogLines;
using testing::TempDir;

// The third group must start with 7, the version, and the fourth with 8, 9, a or b, the RFC
// variant. Upper-case hex does not match.
const std::regex kUuid7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(BatchTime, ParsesRfc3339FormsAndWritesUtc) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {"2026-07-02T14:03:05+00:00", "2026-07-02T14:03:05"},
        {"2026-07-02t14:03:05.5Z", "2026-07-02T14:03:05.500"},
        {"2026-07-02 14:03:05.000123z", "2026-07-02T14:03:05.000123"},
        {"2026-07-02T14:03:05.123456789+00:00", "2026-07-02T14:03:05.123456789"},
        {"2026-07-02T14:03:05.120+08:00", "2026-07-02T06:03:05.120"},
        {"2026-01-01T01:00:00-02:30", "2026-01-01T03:30:00"},
        {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59"},
        {"2025-02-29T00:00:00Z", nullptr},
        {"2026-07-02T14:03:05", nullptr},
        {"2026-07-02T14:03:05+0800", nullptr},
        {"2026-07-02T24:00:00Z", nullptr},
        {"2026-07-02T14:03:05.Z", nullptr},
        {"not a time", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.in);
        if (!c.out) {
            EXPECT_FALSE(t) << c.in;
            continue;
        }
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(format_batch_time(*t), c.out) << c.in;
    }
}

// Each record covers one rule. Library properties come first, then the event's own in sorted
// order, so arch precedes env. Properties that are an array, empty or followed by stray text leave
// just the library ones. An event's own $lib wins, as "mine" shows, but its $lib_version__minor of
// 9 is replaced by 7. A timestamp that can't be parsed, or is more than 1 s ahead of now, becomes
// null.
TEST(BatchBody, MembersInOrderWithClientPropertiesAndTimestamps) {
    const UtcTime now = *parse_rfc3339("2026-07-02T12:00:00Z");
    std::vector<CaptureEvent> records = {
        {"sdk.init", "inst-1", R"({"env":"production","arch":"x86_64"})", "2026-07-02T19:30:00.25+08:00"},
        {"e2", "inst-2", "[1,2]", "2026-07-02T12:00:01Z"},             // exactly 1 s ahead: kept
        {"e3", "inst-3", "", "2026-07-02T12:00:01.000000001Z"},        // beyond 1 s: null
        {"e4", "inst-\"4\"", R"({"$lib":"mine","$lib_version__minor":9})", "garbage"},
        {"e5", "inst-5", R"({"a":1} x)", "2026-07-02T12:00:00Z"},
    };
    const std::string body = build_batch_body("phc_key", records, now);
    // uuids are fresh v7 values, increasing; take them out and compare the rest exactly.
    std::vector<std::string> uuids;
    std::string masked = body;
    std::regex field("\"uuid\":\"([^\"]*)\"");
    for (std::sregex_iterator it(body.begin(), body.end(), field), end; it != end; ++it) uuids.push_back((*it)[1]);
    masked = std::regex_replace(body, field, "\"uuid\":\"U\"");
    ASSERT_EQ(uuids.size(), 5u);
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        EXPECT_TRUE(std::regex_match(uuids[i], kUuid7)) << uuids[i];
        // A version 7 uuid begins with its time in fixed-width hex, so comparing the strings
        // compares the order of creation. Strictly less also rules out a duplicate within one
        // batch.
        if (i) EXPECT_LT(uuids[i - 1], uuids[i]);
    }
    const std::string lib = R"("$lib":"kova-sdk","$lib_version":"2026.7.2","$lib_version__major":2026,"$lib_version__minor":7,"$lib_version__patch":2)";
    const std::string libv = R"("$lib_version":"2026.7.2","$lib_version__major":2026,"$lib_version__minor":7,"$lib_version__patch":2)";
    EXPECT_EQ(masked,
              R"({"api_key":"phc_key","historical_migration":false,"batch":[)"
              R"({"api_key":"phc_key","uuid":"U","event":"sdk.init","$distinct_id":"inst-1","properties":{)" + lib +
                  R"(,"arch":"x86_64","env":"production"},"timestamp":"2026-07-02T11:30:00.250"},)"
              R"({"api_key":"phc_key","uuid":"U","event":"e2","$distinct_id":"inst-2","properties":{)" + lib +
                  R"(},"timestamp":"2026-07-02T12:00:01"},)"
              R"({"api_key":"phc_key","uuid":"U","event":"e3","$distinct_id":"inst-3","properties":{)" + lib +
                  R"(},"timestamp":null},)"
              R"({"api_key":"phc_key","uuid":"U","event":"e4","$distinct_id":"inst-\"4\"","properties":{"$lib":"mine",)" + libv +
                  R"(},"timestamp":null},)"
              R"({"api_key":"phc_key","uuid":"U","event":"e5","$distinct_id":"inst-5","properties":{)" + lib +
                  R"(},"timestamp":"2026-07-02T12:00:00"}]})");
    EXPECT_EQ(build_batch_body("k", {}, now), R"({"api_key":"k","historical_migration":false,"batch":[]})");
}

// No value means success, which covers 200 and 299. 400 and 413 share one prefix, 429 drops the
// body, and 503 names its status. 404 and 302 come out as connection errors even though a reply
// arrived, so a redirect counts as a failure.
TEST(BatchOutcome, ErrorTexts) {
    EXPECT_FALSE(classify_response(200, "x"));
    EXPECT_FALSE(classify_response(299, "x"));
    EXPECT_EQ(*classify_response(400, "bad"), "Bad Request: bad");
    EXPECT_EQ(*classify_response(413, "big"), "Bad Request: big");
    EXPECT_EQ(*classify_response(429, "slow"), "Rate limited");
    EXPECT_EQ(*classify_response(503, "down"), "Server Error (HTTP 503): down");
    EXPECT_EQ(*classify_response(404, "none"), "Connection Error: Unexpected HTTP status 404: none");
    EXPECT_EQ(*classify_response(302, ""), "Connection Error: Unexpected HTTP status 302: ");
}

// One worker on its own thread over a scratch queue; stop() closes the event channel.
class WorkerRun : public TempDir {
protected:
    QueueDir q() const { return {dir_ / "sdk" / "queue", std::nullopt}; }

    // The base comes first because it sets dir_, on which q() depends.
    void SetUp() override {
        TempDir::SetUp();
        // Loopback requests must never take a detour through a proxy of the environment.
        for (auto v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    }

    // Short timings for tests. The ceiling of 600 ms is not a doubling of 5 ms, so the clamp shows
    // up in the recorded waits: 320 is followed by 600, not 640.
    WorkerTiming fast() {
        WorkerTiming t;
        t.upload_interval = 20ms;
        t.initial_backoff = 5ms;
        t.max_backoff = 600ms;
        t.writer_tick = 50ms;
        t.request_timeout = 2000ms;
        // The callback holds this and is handed to the worker, so the thread must be joined before
        // the fixture goes away.
        t.on_wait = [this](std::string_view what, milliseconds d) {
            std::lock_guard lk(mu_);
            waits_.emplace_back(std::string(what), d.count());
        };
        return t;
    }

    // Blocks until the worker reports through the promise whether it started. thread_ is set
    // before the assertion, so stop() can still join the worker if that fails. Call stop() before
    // a second start(): assigning over a joinable std::thread ends the process.
    void start(std::string host, bool disabled, WorkerTiming t) {
        auto [tx, rx] = event_channel();
        tx_.emplace(std::move(tx));
        std::promise<bool> started;
        auto f = started.get_future();
        WorkerInputs in{"phc_test", std::move(host), disabled, std::move(rx), q(), q()};
        thread_ = std::thread(run_telemetry_worker, std::move(started), std::move(in), std::move(t));
        ASSERT_TRUE(f.get());
    }
    // Valid between start() and stop(); outside that span tx_ is empty and must not be
    // dereferenced.
    void send(CaptureEvent e) { tx_->send(std::move(e)); }
    // The sender goes first, because closing the channel is what lets the worker finish; joining
    // before that would block. Calling it twice is harmless, which TearDown() relies on.
    void stop() {
        tx_.reset();
        if (thread_.joinable()) thread_.join();
    }
    // The worker is joined before the base removes the directory, since it may still be reading or
    // writing queue files there.
    void TearDown() override {
        stop();
        TempDir::TearDown();
    }

    template <class P>
    static bool eventually(P pred, milliseconds limit = 10000ms) {
        // The predicate is tried about every 2 ms and once more after the deadline, so a change
        // during the last sleep still counts.
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(2ms))
            if (pred()) return true;
        return pred();
    }
    // Returns a copy made under the lock, so callers can walk it while the worker adds more.
    std::vector<std::pair<std::string, long>> waits() {
        std::lock_guard lk(mu_);
        return waits_;
    }
    std::vector<long> backoffs() {
        std::vector<long> out;
        for (auto& [w, d] : waits())
            if (w == "backoff") out.push_back(d);
        return out;
    }
    // Writes the events to a separate directory and then renames the file into the queue. A
    // running worker therefore sees a complete file, and the test picks the name that decides its
    // place in the listing.
    path file(std::string name, std::vector<CaptureEvent> evs) {
        std::filesystem::create_directories(q().dir);
        auto tmp = write_events_to_queue_file({dir_ / "x" / "queue", std::nullopt}, evs);
        path target = q().dir / name;
        std::filesystem::rename(*tmp, target);
        return target;
    }

    std::optional<EventSender> tx_;
    std::thread thread_;
    // Guards waits_, which the worker fills through on_wait and the test thread reads.
    std::mutex mu_;
    std::vector<std::pair<std::string, long>> waits_;
};

CaptureEvent ev(std::string name) {
    return {std::move(name), "inst", R"({"session_id":"s"})", "2026-01-01T00:00:00+00:00"};
}

// The peer accepts the first request and refuses each later one with 404. File 1000 is therefore
// deleted, while 1001 stays and is sent again on a later pass, giving at least three requests.
TEST_F(WorkerRun, SentFileIsDeletedRefusedFileStaysWithItsError) {
    auto& log = LogLines::install();
    HttpPeer peer([](const HttpRequest&, std::size_t i) {
        return i == 0 ? HttpReply{200, "{\"status\":1}"} : HttpReply{404, "no such project"};
    });
    auto a = file("1000", {ev("a1"), ev("a2")});
    auto b = file("1001", {ev("b1")});
    // The two extra slashes must be folded into one: the target is checked below to be exactly
    // /batch/.
    start(peer.url() + "//", false, fast());
    const char* refused = "Telemetry: failed to send batch: Connection Error: Unexpected HTTP status 404: no such project";
    // The server counts a request before the worker has read its reply: wait for the worker's line.
    ASSERT_TRUE(eventually([&] { return peer.requests().size() >= 3 && log.count(refused) >= 2; }));
    stop();
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(b));
    EXPECT_GE(log.count(refused), 2u);

    auto reqs = peer.requests();
    const auto& r0 = reqs[0];
    EXPECT_EQ(r0.method, "POST");
    EXPECT_EQ(r0.target, "/batch/");
    std::string head = r0.head;
    // Header names are case-insensitive, so the head is lowered before searching. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << r0.head;
    EXPECT_NE(head.find("\r\naccept: */*"), std::string::npos);
    EXPECT_EQ(head.find("user-agent"), std::string::npos);
    EXPECT_EQ(head.find("content-encoding"), std::string::npos);
    auto body = json::parse(r0.body);
    EXPECT_EQ(body["api_key"], "phc_test");
    ASSERT_EQ(body["batch"].size(), 2u);
    EXPECT_EQ(body["batch"][0]["event"], "a1");
    EXPECT_EQ(body["batch"][1]["event"], "a2");
    EXPECT_EQ(body["batch"][0]["properties"]["session_id"], "s");
    EXPECT_EQ(body["batch"][0]["timestamp"], "2026-01-01T00:00:00");
    // The refused file goes again with fresh uuids.
    auto u1 = json::parse(reqs[1].body)["batch"][0]["uuid"], u2 = json::parse(reqs[2].body)["batch"][0]["uuid"];
    EXPECT_EQ(json::parse(reqs[1].body)["batch"][0]["event"], "b1");
    EXPECT_NE(u1, u2);
}

// Requests 0 and 1 fail and give waits of 5 and 10. Request 2 succeeds, which resets the back-off,
// so the second file starts at 5 again and doubles up to 320 before staying at 600.
TEST_F(WorkerRun, BackOffDoublesToItsCeilingAndResetsAfterACleanPass) {
    std::atomic<bool> refill{false};
    HttpPeer peer([&](const HttpRequest&, std::size_t i) {
        if (i == 2) {
            refill = true;
            return HttpReply{200, "{}"};
        }
        return HttpReply{500, "boom"};
    });
    file("1000", {ev("a")});
    start(peer.url(), false, fast());
    ASSERT_TRUE(eventually([&] { return refill.load(); }));
    file("2000", {ev("b")});
    // The twelve waits add up to 2450 ms before any request time, so the limit is wider than the
    // default.
    ASSERT_TRUE(eventually([&] { return backoffs().size() >= 12; }, 20000ms));
    stop();
    auto b = backoffs();
    b.resize(12);
    EXPECT_EQ(b, (std::vector<long>{5, 10, 5, 10, 20, 40, 80, 160, 320, 600, 600, 600}));
    // After a back-off the next pass starts at once: no regular pause between two back-offs.
    auto w = waits();
    std::size_t since_clean = 0;
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i].first == "backoff" && w[i - 1].first == "backoff") ++since_clean;
    }
    // The ten back-offs after the reset make nine neighbouring pairs. A regular interval between
    // any of them would lower the count.
    EXPECT_GE(since_clean, 9u);
    // The worker waits one regular interval before its first pass, even with a file already
    // queued.
    EXPECT_EQ(w.front(), (std::pair<std::string, long>{"interval", 20}));
}

// Three files fail at different stages: one is not gzip, one unzips to a byte more than the bound,
// and one unzips but no longer decodes because its first byte was changed. Each is deleted and
// logged with its path, and the good file is the one request the peer sees.
TEST_F(WorkerRun, UnreadableFileIsDroppedAndTheNextIsStillSent) {
    auto& log = LogLines::install();
    HttpPeer peer([](const HttpRequest&, std::size_t) { return HttpReply{}; });
    std::filesystem::create_directories(q().dir);
    std::string promises_more = encode_payload(std::vector<CaptureEvent>{ev("x")});
    promises_more[0] = 2;
    const std::pair<std::string, std::string> unreadable[] = {
        {"1000", "not gzip"},
        {"1001", *gzip_compress(std::string(kMaxQueuePayloadBytes + 1, '\0'))},  // expands past the bound
        {"1002", *gzip_compress(promises_more)},
    };
    for (const auto& [name, bytes] : unreadable) spit(q().dir / name, bytes);
    auto good = file("1003", {ev("ok")});
    start(peer.url(), false, fast());
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(good); }));
    stop();
    EXPECT_EQ(peer.requests().size(), 1u);
    for (const auto& [name, bytes] : unreadable) {
        EXPECT_FALSE(std::filesystem::exists(q().dir / name)) << name;
        EXPECT_GE(log.count("Telemetry: failed to read queue file " + (q().dir / name).string() + ": "), 1u) << name;
    }
    EXPECT_GE(log.count("Telemetry: failed to read queue file " + (q().dir / "1001").string() +
                        ": gzip data expands past 10485760 bytes"),
              1u);
}

// With the limit at 100 bytes the older file is removed and the newest stays, so trimming goes
// from the oldest end and does not depend on uploading.
TEST_F(WorkerRun, UploadOffOpensNoConnectionButStillCapsTheQueue) {
    HttpPeer peer([](const HttpRequest&, std::size_t) { return HttpReply{}; });
    auto t = fast();
    t.max_queue_bytes = 100;
    file("1000", std::vector<CaptureEvent>(5, ev("x")));
    auto newest = file("1001", {ev("y")});
    start(peer.url(), true, t);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(q().dir / "1000"); }));
    // Ten recorded waits give the worker several passes in which a connection or a back-off would
    // have shown up.
    ASSERT_TRUE(eventually([&] { return waits().size() >= 10; }));
    stop();
    EXPECT_TRUE(std::filesystem::exists(newest));
    EXPECT_EQ(peer.connections(), 0u);
    for (auto& [w, d] : waits()) EXPECT_EQ(w, "interval");
}

TEST_F(WorkerRun, WriterEndingCancelsARequestInFlightAndTheFileStays) {
    HttpPeer peer([](const HttpRequest&, std::size_t) { return HttpReply{200, "{}", 20000ms}; });
    auto f = file("1000", {ev("slow")});
    start(peer.url(), false, fast());
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == 1; }));
    const auto t0 = Clock::now();
    stop();
    // The peer holds its reply for 20 s, so finishing within 2 s means stop() did not wait for it.
    // The unsent file must remain for a later run.
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_TRUE(std::filesystem::exists(f));
}

TEST_F(WorkerRun, SlowServerTimesOutAsAConnectionError) {
    auto& log = LogLines::install();
    HttpPeer peer([](const HttpRequest&, std::size_t) { return HttpReply{200, "{}", 3000ms}; });
    auto t = fast();
    t.request_timeout = 100ms;
    auto f = file("1000", {ev("slow")});
    // Other tests log the same prefix, for example for a 404, so only a rise above this count
    // proves that the timeout was reported.
    const auto before = log.count("Telemetry: failed to send batch: Connection Error: ");
    start(peer.url(), false, t);
    ASSERT_TRUE(eventually([&] { return log.count("Telemetry: failed to send batch: Connection Error: ") > before; }));
    stop();
    EXPECT_TRUE(std::filesystem::exists(f));
}

// 120 events fill two files of 50, and the remaining 20 are written at the writer's tick without
// waiting for a full batch. Uploading is off so that the files stay to be read back, and reading
// them in listing order must give e0 to e119.
TEST_F(WorkerRun, WriterBatchesFiftyAndFlushesTheRestAtTheTick) {
    start("", true, fast());
    for (int i = 0; i < 120; ++i) send(ev("e" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return list_queue_files(q())->size() == 3; }));
    std::vector<std::size_t> sizes;
    std::vector<std::string> names_in_order;
    const auto files = list_queue_files(q());
    for (auto& p : *files) {
        auto r = read_queue_file(p);
        ASSERT_TRUE(r) << p << ": " << r.error();
        sizes.push_back(r->size());
        for (auto& e : *r) names_in_order.push_back(e.event);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    ASSERT_EQ(names_in_order.size(), 120u);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(names_in_order[static_cast<std::size_t>(i)], "e" + std::to_string(i));
    // Closing the channel writes what is held.
    send(ev("last"));
    stop();
    EXPECT_EQ(list_queue_files(q())->size(), 4u);
}

TEST_F(WorkerRun, ManyCapturingThreadsLoseNothing) {
    start("", true, fast());
    constexpr int kThreads = 4, kEach = 600;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) send(ev(std::to_string(t) + ":" + std::to_string(i)));
        });
    }
    // The capturing threads use tx_, so they must all finish before stop() resets it. Stopping
    // straight afterwards also checks that events still waiting in the channel are written before
    // the worker ends.
    for (auto& th : threads) th.join();
    stop();
    // Files of one millisecond list as t, t_1, t_10, t_2: order across files is not kept, so
    // check that every event is there exactly once and each file keeps arrival order.
    std::set<std::string> seen;
    std::size_t total = 0;
    const auto files = list_queue_files(q());
    for (auto& p : *files) {
        auto r = read_queue_file(p);
        ASSERT_TRUE(r);
        EXPECT_LE(r->size(), 50u);
        // Starts afresh for each file, and at -1 so that a thread's event 0 passes the
        // greater-than check.
        std::vector<int> last(kThreads, -1);
        for (auto& e : *r) {
            const auto colon = e.event.find(':');
            const auto t = static_cast<std::size_t>(std::stoi(e.event.substr(0, colon)));
            const int i = std::stoi(e.event.substr(colon + 1));
            EXPECT_GT(i, last[t]);
            last[t] = i;
            EXPECT_TRUE(seen.insert(e.event).second) << e.event;
            ++total;
        }
    }
    // No name was seen twice, so a total of 4 * 600 = 2400 means that none was lost.
    EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEach));
}

// Uploading is on but the host is empty, so building the client fails. That is logged exactly once
// for the run, and the writer carries on: the file already there plus the one holding y make two.
TEST_F(WorkerRun, NoAddressMeansNoUpload) {
    auto& log = LogLines::install();
    HttpPeer peer([](const HttpRequest&, std::size_t) { return HttpReply{}; });
    file("1000", {ev("x")});
    const auto before = log.count("Telemetry: failed to build PostHog client: ");
    start("", false, fast());
    send(ev("y"));
    ASSERT_TRUE(eventually([&] { return list_queue_files(q())->size() == 2; }));
    stop();
    EXPECT_EQ(log.count("Telemetry: failed to build PostHog client: ") - before, 1u);
    EXPECT_EQ(peer.connections(), 0u);
}

}  // namespace
}  // namespace kova::sdk::telemetry
