// The Zenoh backend of a device handle against a device peer in this process, over TCP loopback:
// connect and capability forms, GET/SET, shared subscriptions, raw publishing, time sync, scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "kova/client/manager.hpp"
#include "kova/client/zenoh/bridge.hpp"
#include "kova/client/zenoh/connect.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/client/zenoh/scan.hpp"
#include "test_support.hpp"

namespace kova::client {
namespace {

namespace z = kova::zenoh;
namespace lb = kova::zenoh::loopback;
using testing::LogCapture;

// Views the characters without copying them, so the text must last until the reply or put call
// returns. A temporary string built in the same expression does.
z::ByteView view(std::string_view s) { return z::as_bytes(s); }

// First in the file: the other tests set the process session of this process.
TEST(ZenohScanWithoutSession, FindsNothingWithoutTraffic) {
    // The cell belongs to the whole process, so under a shuffled or repeated run an earlier test
    // may have filled it, and the case without a session can then no longer be tried.
    if (zenoh_process_session_cell().current()) GTEST_SKIP() << "the process session is already set";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(scan_zenoh().empty());
    // The bound shows that an empty cell ends the scan at once, without waiting for replies that
    // cannot come.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_FALSE(zenoh_process_session_cell().current());  // the scan never fills the cell
}

// The device side: one session the process session is connected to.
z::Session& device_session() {
    // Built on first use and kept until the process ends, so no test tears down a session another
    // one needs. The device side listens first, because its port goes into the process session's
    // config as the endpoint to connect to. If the set-up throws, the static stays unset and the
    // next call runs it again.
    static z::Session* s = [] {
        auto [listener, port] = lb::listening_peer();
        auto* d = new z::Session(std::move(listener));
        // Also kept for the life of the process, so the runtime that opened the process session is
        // still there after block_on returns.
        static rt::Runtime* runtime = new rt::Runtime(rt::Runtime::multi_thread("process-session", 1));
        auto r = runtime->block_on(zenoh_session_init_timeout(lb::peer_config({}, {lb::endpoint(port)})));
        if (!r || !*r) throw std::runtime_error("process session did not open");
        return d;
    }();
    return *s;
}

// An absent payload and an empty one both give an empty string.
std::string text_of(std::optional<z::ByteView> p) { return p ? std::string(p->begin(), p->end()) : std::string(); }

// A device: its alive token and queryables; each answers through a test-given function.
struct FakeDevice {
    // Accepts a serial number with dots and stores the key form, so "DEV.1" becomes "DEV_1" in sn
    // and in the keys. The constructor returns only after the process session has seen the token,
    // so a test may connect right away. The query handlers capture this, so the object has to stay
    // where it was built.
    explicit FakeDevice(std::string device_sn) : sn(dots_to_underscores(device_sn)) {
        auto& s = device_session();
        cap = s.declare_queryable(capability_key(this->sn), [this](z::Query q) {
            // The handler is copied under the lock and called after its release, so a slow handler
            // does not block a test that sets a new one. With no handler set the query ends
            // without a reply, which is how tests make a silent device.
            std::function<void(const z::Query&)> f;
            {
                std::lock_guard l(mu);
                f = on_capability;
            }
            if (f) f(q);
        }).value();
        res = s.declare_queryable("kova/" + this->sn + "/**", [this](z::Query q) {
            if (q.key().ends_with("@capability")) return;
            std::function<void(const z::Query&)> f;
            {
                std::lock_guard l(mu);
                f = on_resource;
            }
            if (f) f(q);
        }).value();
        // '@' chunks are not matched by "**": the time-sync key needs its own queryable.
        ts = s.declare_queryable(time_sync_key(this->sn), [this](z::Query q) {
            // Time-sync queries go to the same handler as resource queries, so a handler that
            // serves both has to tell them apart by the key or the payload.
            std::function<void(const z::Query&)> f;
            {
                std::lock_guard l(mu);
                f = on_resource;
            }
            if (f) f(q);
        }).value();
        token = s.declare_liveliness_token(alive_key(this->sn)).value();
        // Declarations reach the process session in order: once the token is seen, so are the queryables.
        auto process = *zenoh_process_session_cell().current();
        // Each try asks for the token through the process session and blocks until an answer comes
        // or the query ends. An ended query gives no value and counts as not seen yet.
        const bool seen = testing::eventually([&] {
            auto rx = zenoh_start_liveliness_get(process, alive_key(this->sn), std::chrono::milliseconds(0));
            return rx && rx->recv_blocking().has_value();
        });
        // Throwing here fails the test at its cause; otherwise a later connect would fail with a
        // misleading "no reply" error.
        if (!seen) throw std::runtime_error("device token not seen");
    }
    // Takes effect for later queries; one already being answered keeps the copy it took.
    void capability(std::function<void(const z::Query&)> f) {
        std::lock_guard l(mu);
        on_capability = std::move(f);
    }
    void resource(std::function<void(const z::Query&)> f) {
        std::lock_guard l(mu);
        on_resource = std::move(f);
    }
    // The order of the members matters: they are destroyed from last to first, so the queryables
    // go before the token, and both go before the handlers and the mutex that their callbacks use.
    std::string sn;
    std::mutex mu;
    std::function<void(const z::Query&)> on_capability, on_resource;
    z::LivelinessToken token;
    z::Queryable cap, res, ts;
};

// FakeDevice is already visible when a test connects, so a second attempt or a pause would only
// slow down the cases that are meant to fail.
ZenohConnectOptions quick() {
    ZenohConnectOptions o;
    o.summary_attempts = 1;
    o.attempt_pause = std::chrono::milliseconds(0);
    return o;
}

// Mixes paths with and without a leading slash, and resources with and without access flags. The
// nodes carry no ids, so they are numbered from 1 in list order: "/hand" becomes 1 and "cfg"
// becomes 2. "other" lies under neither of them and gets node id 0.
const char* kSummary =
    R"({"device_id":10,"firmware_version":"2.1","serial_number":"DEV.1","uptime_s":7,)"
    R"("resources":[{"path":"/hand/joint/state","schema_id":5,"can_get":true,"can_sub":true},)"
    R"({"path":"cfg/name","schema_id":0,"can_get":true,"can_set":true,"encoding":"json","json_schema":{"type":"string"}},)"
    R"({"path":"other","schema_id":9,"serde_format":"le_bytes"}],"nodes":[{"path":"/hand"},{"path":"cfg"}]})";

// Postcard pages: every value here fits one varint byte.
z::Bytes postcard_node_types(std::uint8_t index, std::uint8_t total) {
    // A varint takes one byte only below 128, so index and total must stay under that for the page
    // to be valid.
    z::Bytes b{0, total, index, 1, /*type*/ 3, /*resources*/ 1, /*id*/ 1, 5, 's', 't', 'a', 't', 'e', 5, 4, 2, 0};
    return b;
}
// The node refers to type 3, which postcard_node_types describes, so a client needs both pages to
// build a resource path.
z::Bytes postcard_node_list(std::uint8_t index, std::uint8_t total) {
    return z::Bytes{0, total, index, 1, /*node id*/ 7, /*type*/ 3, 4, 'h', 'a', 'n', 'd'};
}

// Plays a device whose summary carries a flag instead of a resource list, so the client has to
// fetch the node types and the node list as pages. With flag 1 the pages come from the encode
// functions, with any other value from the postcard bytes above. A flag of 3 therefore still gets
// answers, and it is the client that has to refuse it.
struct PagedDevice {
    std::uint8_t flag;
    std::uint8_t bad_index_for = 255;  // page kind answered with a wrong index when 0
    void operator()(const z::Query& q) const {
        auto kind = query_param(q.parameters(), "kind");
        const std::string key(q.key());
        if (kind == "summary") {
            // The serial number the key stands for ("kova/<sn>/@capability").
            const std::string sn = key.substr(5, key.find('/', 5) - 5);
            (void)q.reply(key, view(R"({"device_id":10,"serial_number":")" + sn + R"(","flag":)" + std::to_string(flag) + "}"));
            return;
        }
        // A query without a kind asks for the full response. It stays unanswered here, so a
        // successful connect cannot have come from that fallback.
        if (!kind) return;
        // A missing index counts as page 0. std::stoi throws on text that does not start with a
        // number.
        const std::uint8_t index = static_cast<std::uint8_t>(std::stoi(std::string(query_param(q.parameters(), "index").value_or("0"))));
        // With bad_index_for at 0, a node list request for page 0 is answered as page 1. Node type
        // pages keep the index asked for, so the mismatch shows up in the node list alone.
        const std::uint8_t sent = bad_index_for == 0 && *kind == "nodes" ? index + 1 : index;
        if (flag == 1 && *kind == "node_types") {
            (void)q.reply(key, view(encode_node_type_page({sent, 1, {{3, {{1, "state", 5, 4, 9, false}}}}})));
        } else if (flag == 1 && *kind == "nodes") {
            (void)q.reply(key, view(encode_node_list_page({sent, 1, {{7, 3, "hand"}}})));
        } else if (*kind == "node_types") {
            (void)q.reply(key, postcard_node_types(sent, 1));
        } else {
            (void)q.reply(key, postcard_node_list(sent, 1));
        }
    }
};

// Each test has a manager of its own, but the device session and the process session are shared by
// all of them. Tests therefore use different serial numbers, so that a token or queryable left
// from one cannot answer for another.
class ZenohBackendTest : public ::testing::Test {
protected:
    // FakeDevice reads the process session from its cell without a check, so the cell has to be
    // filled before a test body runs.
    void SetUp() override { (void)device_session(); }
    ClientManager manager;
};

TEST_F(ZenohBackendTest, ConnectFromSummaryWithoutFlag) {
    FakeDevice dev("DEV.1");
    dev.capability([](const z::Query& q) { (void)q.reply(std::string(q.key()), view(kSummary)); });
    // Both the log capture and the event subscription start before the connect, so that nothing
    // logged or sent on the way is missed.
    LogCapture logs;
    auto events = manager.subscribe_events();
    auto h = zenoh_connect(manager, "d1", "DEV.1", quick());
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ((*h)->kind(), BackendKind::Zenoh);
    EXPECT_EQ((*h)->sn, "DEV.1");
    // The address holds the key form with the underscore, while sn keeps the dotted form that was
    // asked for.
    EXPECT_EQ((*h)->discovered.address, "zenoh://DEV_1");
    const auto res = device_resources(**h);
    ASSERT_EQ(res.size(), 3u);
    // The leading slash of the summary's path is gone in the resource table. Access is put
    // together from the flags that are true, here can_get and can_sub.
    EXPECT_EQ(res[0].path, "hand/joint/state");
    EXPECT_EQ(res[0].node_id, 1);
    EXPECT_EQ(res[0].schema_id, 5);
    EXPECT_EQ(res[0].access, kAccessGet | kAccessSub);
    EXPECT_EQ(res[1].node_id, 2);
    EXPECT_EQ(res[1].encoding, PayloadEncoding::Json);
    EXPECT_EQ(res[1].json_schema, R"({"type":"string"})");
    EXPECT_EQ(res[2].node_id, 0);
    EXPECT_EQ(logs.count("INFO kova_client::manager Device connect: router role"), 1u);
    // The device id 10 of the summary is logged in hex with two digits, hence 0x0A.
    EXPECT_EQ(logs.count("INFO kova_client::manager capability negotiation: 3 resources, device_id=0x0A"), 1u);
    EXPECT_EQ(logs.count("INFO kova_client::manager Device uptime: 7s"), 1u);
    auto ev = events.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, ManagerEvent::Kind::DeviceConnected);
    EXPECT_EQ(ev->transport, TransportType::Zenoh);
    EXPECT_TRUE(device_is_connected(**h));
    ASSERT_TRUE(manager.disconnect("d1"));
    // The handle outlives its entry in the manager and must itself report that the connection has
    // ended.
    EXPECT_FALSE(device_is_connected(**h));
}

TEST_F(ZenohBackendTest, ScannedDeviceConnectsThroughTheManager) {
    FakeDevice dev("SCANNED.2");
    dev.capability([](const z::Query& q) { (void)q.reply(std::string(q.key()), view(R"({"resources":[{"path":"a"}]})")); });
    // The record has the form a scan gives, with the serial number in key form. The device's
    // answer names no serial number, which is accepted here because "SCANNED_2" has no dots.
    auto h = create_protocol_connection(manager, "scanned", "SCANNED_2",
                                        DiscoveredDevice{"zenoh://SCANNED_2", "SCANNED_2", std::nullopt, TransportType::Zenoh});
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ((*h)->kind(), BackendKind::Zenoh);
    EXPECT_FALSE((*h)->reached_at_device_endpoint);
    EXPECT_EQ(manager.get_device("scanned"), *h);
}

TEST_F(ZenohBackendTest, SummaryFallsBackToTheFullResponse) {
    FakeDevice dev("FULL");
    // Plays a device that knows only the full response: it refuses a query with a kind and answers
    // one without. The connect must treat the refusal as a reason to ask again, not as the end.
    dev.capability([](const z::Query& q) {
        if (query_param(q.parameters(), "kind")) (void)q.reply_err(view("unsupported capability query"));
        else (void)q.reply(std::string(q.key()), view(R"({"resources":[{"path":"a","can_get":true}]})"));
    });
    auto h = zenoh_connect(manager, "full", "FULL", quick());
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(device_resources(**h).size(), 1u);
    EXPECT_EQ((*h)->sn, "FULL");  // no serial number reported: the key form
}

TEST_F(ZenohBackendTest, PagedCapabilityInBothEncodings) {
    for (std::uint8_t flag : {1, 2}) {
        SCOPED_TRACE(int(flag));
        // A key of its own per round: the last round's token can still be seen after its
        // queryables are gone.
        const std::string sn = "PAGED" + std::to_string(flag);
        FakeDevice dev(sn);
        dev.capability(PagedDevice{flag});
        auto h = zenoh_connect(manager, "paged" + std::to_string(flag), sn, quick());
        ASSERT_TRUE(h) << h.error().to_string();
        const auto res = device_resources(**h);
        ASSERT_EQ(res.size(), 1u);
        // Joined from the node path "hand" on one page and the resource "state" of its type on the
        // other.
        EXPECT_EQ(res[0].path, "hand/state");
        EXPECT_EQ(res[0].node_id, 7);
        EXPECT_EQ(res[0].schema_id, 4);
        EXPECT_EQ(res[0].resource_id, 1);
        EXPECT_EQ(res[0].encoding, PayloadEncoding::Postcard);
        // Both rounds expect 2, although the page for flag 1 is built with 9 where the postcard
        // page has 2.
        EXPECT_EQ(res[0].default_priority, 2);
        ASSERT_TRUE(manager.disconnect("paged" + std::to_string(flag)));
    }
}

TEST_F(ZenohBackendTest, CapabilityFailureTexts) {
    struct Case {
        std::function<void(const z::Query&)> device;
        std::string error;
    };
    // The first device refuses the summary and is silent on the full query, so both causes appear
    // in one text. The next sends page index 1 for a request of 0, and the third announces a flag
    // the client has no decoder for. The last sends 70000, which is above the u16 limit of 65535;
    // column 18 is the last digit of that number.
    const Case cases[] = {
        {[](const z::Query& q) {
             if (query_param(q.parameters(), "kind")) (void)q.reply_err(view("unsupported capability query"));
         },
         "Failed to get Zenoh capabilities: Zenoh query error: summary failed: Zenoh query error: capability reply error: "
         "unsupported capability query; no-param fallback failed: No reply from Zenoh queryable"},
        {PagedDevice{1, 0}, "Zenoh capability nodes page index mismatch: requested 0, got 1"},
        {PagedDevice{3}, "Unsupported Zenoh capability node_types page encoding 3"},
        {[](const z::Query& q) { (void)q.reply(std::string(q.key()), view("{\"device_id\":70000}")); },
         "Failed to parse capability page: invalid value: integer `70000`, expected u16 at line 1 column 18"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The cases run as BAD0 to BAD3, so a token still visible from one round cannot stand for
        // the device of the next.
        const std::string sn = "BAD" + std::to_string(n++);
        FakeDevice dev(sn);
        dev.capability(c.device);
        auto h = zenoh_connect(manager, "bad", sn, quick());
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().text(), c.error);
        // A failed connect must leave nothing registered, which also lets every round use the name
        // "bad" again.
        EXPECT_EQ(manager.get_device("bad"), nullptr);
    }
}

// A key nothing answers under any more (its bridge gone), or where another device answers, marks
// the record connected by as out of date, so its holder may look the device up again; an answer,
// even a refusal, is no silence. An answer naming no serial number stands only for a serial number
// without dots: the key cannot tell "G.1" from "G_1".
TEST_F(ZenohBackendTest, SilentAndForeignAnswersMarkTheRecordOutOfDate) {
    // key_of is the serial number the fake device is built with, and asked is the one given to the
    // connect. stale is compared only when the connect fails.
    struct Case {
        std::string key_of, asked;
        std::function<void(const z::Query&)> device;  // none: no device under the key
        bool ok, stale;
        std::string error;
    };
    // The device sends the same document to every capability query, with or without a kind. The
    // text is captured by value because the handler lives longer than this call.
    const auto answers = [](std::string doc) {
        return [doc](const z::Query& q) { (void)q.reply(std::string(q.key()), view(doc)); };
    };
    // "GONE.1" meets plain silence and is stale; "HALF.1" is silent only after a refusal, so it is
    // not. "OTHER.1" and "OTHER_1" share the key kova/OTHER_1, so the query reaches a device and
    // only the serial number in its answer shows that it is a different one. "NONAME.1" fails
    // because of its dot but is not stale, since the answer was neither silence nor a foreign
    // name; "NONAME_2" has no dot and connects.
    const Case cases[] = {
        {"", "GONE.1", nullptr, false, true,
         "Failed to get Zenoh capabilities: Zenoh query error: summary failed: No reply from Zenoh queryable; no-param "
         "fallback failed: No reply from Zenoh queryable"},
        {"HALF.1", "HALF.1",
         [](const z::Query& q) {
             if (query_param(q.parameters(), "kind")) (void)q.reply_err(view("unsupported capability query"));
         },
         false, false,
         "Failed to get Zenoh capabilities: Zenoh query error: summary failed: Zenoh query error: capability reply error: "
         "unsupported capability query; no-param fallback failed: No reply from Zenoh queryable"},
        {"OTHER_1", "OTHER_1", answers(R"({"serial_number":"OTHER.1"})"), false, true,
         "Zenoh capability answer for 'OTHER_1' names another serial number 'OTHER.1'"},
        {"NONAME.1", "NONAME.1", answers(R"({"resources":[{"path":"a"}]})"), false, false,
         "Zenoh capability answer for 'NONAME.1' names no serial number (the key 'kova/NONAME_1' may be another device's)"},
        {"NONAME_2", "NONAME_2", answers(R"({"resources":[{"path":"a"}]})"), true, false, ""},
        {"NAMED.3", "NAMED.3", answers(R"({"serial_number":"NAMED.3","resources":[{"path":"a"}]})"), true, false, ""},
        {"NAMED_4", "NAMED_4", answers(R"({"serial_number":"NAMED_4","resources":[{"path":"a"}]})"), true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // A FakeDevice cannot be moved and one case has none, so it is built in place when needed
        // and destroyed at the end of each round.
        std::optional<FakeDevice> dev;
        if (c.device) {
            dev.emplace(c.key_of);
            dev->capability(c.device);
        }
        auto h = zenoh_connect(manager, "z", c.asked, quick());
        ASSERT_EQ(h.has_value(), c.ok) << (h ? std::string() : h.error().to_string());
        if (h) {
            EXPECT_EQ((*h)->sn, c.asked);
            // Every round connects under the name "z", so a success has to be taken out before the
            // next one.
            ASSERT_TRUE(manager.disconnect("z"));
            continue;
        }
        EXPECT_EQ(h.error().stale_record(), c.stale);
        EXPECT_EQ(h.error().text(), c.error);
        EXPECT_EQ(manager.get_device("z"), nullptr);
    }
}

TEST_F(ZenohBackendTest, GetSetTexts) {
    FakeDevice dev("RW");
    dev.capability([](const z::Query& q) {
        (void)q.reply(std::string(q.key()), view(R"({"resources":[{"path":"v","can_get":true,"can_set":true},{"path":"e"},{"path":"n"}]})"));
    });
    // A query with a payload is a SET, one without is a GET. The three paths give the three
    // outcomes: "v" is answered, "e" is refused with an error reply, and "n" gets nothing.
    dev.resource([](const z::Query& q) {
        const std::string key(q.key());
        if (key.ends_with("/v")) {
            // An ordinary reply whose text only reads like an error. The SET of "v" below must
            // still succeed, because the kind of reply decides and not its words.
            if (q.payload()) (void)q.reply(key, view("SET error: looks like one"));
            else (void)q.reply(key, view("value"));
        } else if (key.ends_with("/e")) {
            (void)q.reply_err(q.payload() ? view("read only") : z::ByteView(reinterpret_cast<const std::uint8_t*>("bad\xff"), 4));
        }
    });
    auto h = zenoh_connect(manager, "rw", "RW", quick());
    ASSERT_TRUE(h) << h.error().to_string();
    auto v = device_get_raw(**h, "/v");
    ASSERT_TRUE(v);
    EXPECT_EQ(std::string(v->begin(), v->end()), "value");
    const std::uint8_t one[] = {1};
    EXPECT_TRUE((*h)->zenoh()->set_raw("v", one));
    // The summary grants "e" no access, yet the request is sent and the refusal comes from the
    // device.
    auto e = device_get_raw(**h, "e");
    ASSERT_FALSE(e);
    // The byte 0xFF is not valid UTF-8, so the text shows U+FFFD in its place, which is EF BF BD
    // in UTF-8.
    EXPECT_EQ(e.error().text(), "Zenoh query error: Reply error: bad\xEF\xBF\xBD");
    auto se = (*h)->zenoh()->set_raw("e", one);
    ASSERT_FALSE(se);
    EXPECT_EQ(se.error().text(), "Zenoh query error: SET error: read only");
    auto n = device_get_raw(**h, "n");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "No reply from Zenoh queryable");
}

TEST_F(ZenohBackendTest, SubscriptionsShareOneSubscriberAndPublisherPuts) {
    FakeDevice dev("SUB");
    dev.capability([](const z::Query& q) {
        (void)q.reply(std::string(q.key()), view(R"({"resources":[{"path":"s","can_sub":true,"can_pub":true}]})"));
    });
    auto h = zenoh_connect(manager, "sub", "SUB", quick());
    ASSERT_TRUE(h) << h.error().to_string();
    auto* z = (*h)->zenoh();
    auto sa = client_subscribe_raw(**h, "s");
    auto sb = client_subscribe_raw(**h, "s");
    ASSERT_TRUE(sa && sb);
    // Held in optionals so that each stream can be dropped at a chosen point with reset().
    std::optional<RawStream> a(std::move(*sa)), b(std::move(*sb));
    // Stream ids count up from 1 and are not reused: the stream opened at the end of the test gets
    // 3, although the first two are gone by then.
    EXPECT_EQ(a->stream_id(), 1);
    EXPECT_EQ(b->stream_id(), 2);
    EXPECT_EQ(z->subscription_count(), 1u);

    // What the device sees of a raw publish, and what subscribers get of a device put.
    std::mutex mu;
    // The subscriber's callback fills this while the test reads it, so both take mu. It is
    // declared before the spy, so the spy is destroyed first and cannot write to a vector that is
    // gone.
    std::vector<std::string> seen;
    auto spy = device_session().declare_subscriber("kova/SUB/s", [&](const z::SampleView& v) {
        std::lock_guard l(mu);
        seen.emplace_back(v.payload.begin(), v.payload.end());
    }).value();
    auto pub = open_raw_publisher(**h, "s");
    ASSERT_TRUE(pub);
    // Publishes again on every try, because a put sent before the spy's subscription is known to
    // the sending side reaches nobody. This leaves an unknown number of "p" samples in the
    // streams, which next_from_device has to skip.
    ASSERT_TRUE(testing::eventually([&] {
        (void)pub->publish(view("p"));
        std::lock_guard l(mu);
        return !seen.empty();
    }));
    // Our own puts reach our subscribers too; skip them.
    auto next_from_device = [](RawStream& s) -> std::string {
        for (;;) {
            auto r = rt::wait_for(s.receiver().recv(), std::chrono::seconds(5));
            if (!r || !*r) return "<none>";
            std::string t((**r)->begin(), (**r)->end());
            if (t != "p") return t;
        }
    };
    ASSERT_TRUE(device_session().put("kova/SUB/s", view("d1")));
    EXPECT_EQ(next_from_device(*a), "d1");
    EXPECT_EQ(next_from_device(*b), "d1");
    pub->close();
    EXPECT_FALSE(pub->publish(view("x")));

    // The forwarder ends at the next sample after the last receiver went.
    a.reset();
    b.reset();
    // Gives the forwarder time to end by itself if it were going to. The count is still 1
    // afterwards, so dropping the receivers is not enough; the put of "d2" brings the sample that
    // makes it notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(z->subscription_count(), 1u);
    ASSERT_TRUE(device_session().put("kova/SUB/s", view("d2")));
    EXPECT_TRUE(testing::eventually([&] { return z->subscription_count() == 0; }));
    auto c = client_subscribe_raw(**h, "s");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->stream_id(), 3);
    EXPECT_EQ(z->subscription_count(), 1u);
}

// A put reaches the device only through a subscriber of its key. Paths of the table below, each
// with or without a subscriber on the device's side (the key itself or a wildcard over it):
// open where one takes the puts; where none does, refused with what happened (nothing subscribes
// the key), and with the single-writer text once a bridge's token says another process holds the
// device (a bridge subscribes no key); once the backend is disconnected every open and
// every held publish says so.
TEST_F(ZenohBackendTest, PublisherOpensOnlyWhereASubscriberTakesThePuts) {
    FakeDevice dev("PUBD.1");
    dev.capability([](const z::Query& q) {
        (void)q.reply(std::string(q.key()),
                      view(R"({"serial_number":"PUBD.1","resources":[{"path":"cmd","can_pub":true},)"
                           R"({"path":"/deep/cmd","can_pub":true},{"path":"free","can_pub":true}]})"));
    });
    struct Row {
        const char* path;
        const char* subscriber;  // on the device's session, or none
    };
    const Row rows[] = {{"cmd", "kova/PUBD_1/cmd"}, {"/deep/cmd", "kova/PUBD_1/deep/**"}, {"free", nullptr}};
    // Declared before the connect: the capability answer comes after them, so they are known by then.
    std::vector<z::Subscriber> subs;
    for (const Row& r : rows) {
        // The subscribers are kept in subs to the end of the test, so that they stay declared
        // while publishers are opened and used.
        if (r.subscriber) subs.push_back(device_session().declare_subscriber(r.subscriber, [](const z::SampleView&) {}).value());
    }
    auto h = zenoh_connect(manager, "pubd", "PUBD.1", quick());
    ASSERT_TRUE(h) << h.error().to_string();
    // These publishers stay open across the disconnect, so that the last loop can check what a
    // publish through them reports.
    std::vector<RawPublisher> held;
    for (const Row& r : rows) {
        auto pub = open_raw_publisher(**h, r.path);
        if (r.subscriber) {
            ASSERT_TRUE(pub) << r.path << ": " << pub.error().to_string();
            EXPECT_TRUE(pub->publish(view("x"))) << r.path;
            held.push_back(std::move(*pub));
        } else {
            ASSERT_FALSE(pub) << r.path;
            EXPECT_EQ(pub.error().kind(), ClientError::Kind::Protocol);
            EXPECT_EQ(pub.error().text(), "no subscriber of kova/PUBD_1/" + std::string(r.path) + " on the Zenoh network");
        }
    }
    {
        // Held by a bridge: the single-writer text; the subscribed paths still open.
        auto held = device_session().declare_liveliness_token("kova/PUBD_1/@bridge").value();
        // The token is declared on the device's session and takes time to reach the client, so the
        // test waits until the client sees it before expecting the single-writer text.
        ASSERT_TRUE(testing::eventually([&] { return zenoh_bridge_holds((*h)->zenoh()->proxy().session, "PUBD_1"); }));
        for (const Row& r : rows) {
            auto pub = open_raw_publisher(**h, r.path);
            if (r.subscriber) {
                EXPECT_TRUE(pub) << r.path;
            } else {
                ASSERT_FALSE(pub) << r.path;
                EXPECT_EQ(pub.error().text(), std::string(kDirectOnlyReply));
            }
        }
    }
    // The token ended with the block above. Once the client no longer sees it, the refusal goes
    // back to naming the missing subscriber.
    ASSERT_TRUE(testing::eventually([&] { return !zenoh_bridge_holds((*h)->zenoh()->proxy().session, "PUBD_1"); }));
    EXPECT_EQ(open_raw_publisher(**h, "free").error().text(), "no subscriber of kova/PUBD_1/free on the Zenoh network");
    // A path the device lacks is not found, as before.
    EXPECT_EQ(open_raw_publisher(**h, "nope").error().kind(), ClientError::Kind::PathNotFound);
    ASSERT_TRUE(manager.disconnect("pubd"));
    // The disconnect is reported ahead of the missing subscriber: "free" has none either, yet its
    // error is Disconnected and not Protocol.
    for (const Row& r : rows) EXPECT_EQ(open_raw_publisher(**h, r.path).error().kind(), ClientError::Kind::Disconnected) << r.path;
    for (const auto& p : held) EXPECT_EQ(p.publish(view("y")).error().kind(), ClientError::Kind::Disconnected) << p.path();
}

TEST_F(ZenohBackendTest, ReleasingManyStreamsNeverBlocks) {
    FakeDevice dev("MANY");
    dev.capability([](const z::Query& q) { (void)q.reply(std::string(q.key()), view(R"({"resources":[{"path":"s"}]})")); });
    auto h = zenoh_connect(manager, "many", "MANY", quick());
    ASSERT_TRUE(h);
    // Each stream is dropped at the end of its round, so releases can come faster than the backend
    // takes them from its queue. The check after the loop accepts a queue that is full at first
    // and only asks that it has room again after a while.
    for (int i = 0; i < 200; ++i) {
        auto s = client_subscribe_raw(**h, "s");
        ASSERT_TRUE(s);
    }
    // 200 releases went into a queue of 64 without blocking.
    EXPECT_TRUE((*h)->zenoh()->stream_channel().try_send(NativeStreamCommand{}).has_value() ||
                testing::eventually([&] { return (*h)->zenoh()->stream_channel().try_send(NativeStreamCommand{}).has_value(); }));
}

TEST(ZenohConnectRules, EndpointsByAddressAndProtocol) {
    struct Case {
        const char* address;
        const char* proto;
        std::vector<std::string> endpoints;
        bool at_device;
    };
    const Case cases[] = {
        {"192.168.1.20:7447", "udp", {"udp/192.168.1.20:7447"}, true},
        {"192.168.1.20:9000", "udp", {"udp/192.168.1.20:7447"}, false},
        {"192.168.1.20", "udp", {"udp/192.168.1.20:7447"}, false},
        {"192.168.1.20:7447", "tcp", {"tcp/192.168.1.20:7447"}, true},
        {"192.168.1.20:7447", "UDP", {"UDP/192.168.1.20:7447"}, true},
        {"udp/10.0.0.1:7447", "udp", {"udp/10.0.0.1:7447"}, true},  // the prefix once, not twice
        {"zenoh://SN_1", "udp", {}, false},                         // reached through the process session
        {"h:+7447", "udp", {"udp/h:7447"}, true},
        {"h:7447x", "udp", {"udp/h:7447"}, false},
        {"h:65536", "udp", {"udp/h:7447"}, false},
        {"tcp/h:7447", "tcp", {"tcp/tcp/h:7447"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.proto);
        auto e = zenoh_connect_endpoints(c.address, c.proto);
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, c.endpoints);
        EXPECT_EQ(zenoh_device_endpoint_flag(c.address), c.at_device);
    }
    auto quic = zenoh_connect_endpoints("h:7447", "quic");
    ASSERT_FALSE(quic);
    EXPECT_EQ(quic.error().text(), "KOVA_ZENOH_PROTO=quic is not supported by this build (supported: udp, tcp)");
    // Nothing is derived from the protocol for a device reached through the process session.
    auto by_sn = zenoh_connect_endpoints("zenoh://SN_1", "quic");
    ASSERT_TRUE(by_sn) << by_sn.error().text();
    EXPECT_TRUE(by_sn->empty());

    ::unsetenv("KOVA_ZENOH_PROTO");
    // The variable belongs to the whole process, so it is removed again at the end for the tests
    // that follow.
    EXPECT_EQ(zenoh_locator_protocol(), "udp");
    ::setenv("KOVA_ZENOH_PROTO", "tcp", 1);
    EXPECT_EQ(zenoh_locator_protocol(), "tcp");
    ::setenv("KOVA_ZENOH_PROTO", "\xff", 1);
    // A value that is not valid UTF-8 falls back to "udp". Readable text such as "ws" is passed on
    // instead, and the connect refuses it.
    EXPECT_EQ(zenoh_locator_protocol(), "udp");
    ::setenv("KOVA_ZENOH_PROTO", "ws", 1);
    // Refused before any session is opened, with nothing registered.
    ClientManager manager;
    auto h = zenoh_connect(manager, "ws", "SN", ZenohConnectOptions{"127.0.0.9:7447"});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), "KOVA_ZENOH_PROTO=ws is not supported by this build (supported: udp, tcp)");
    ::unsetenv("KOVA_ZENOH_PROTO");
}

TEST(ZenohTimeSync, OffsetArithmetic) {
    // The result is half the sum of two differences: (1600 - 1000 + 1700 - 1100) / 2 = 600. In the
    // next case it is (0 + 0 - 3) / 2 = -1.5, which becomes -1; rounding down would give -2.
    EXPECT_EQ(time_sync_offset(1000, 1600, 1700, 1100), 600);
    EXPECT_EQ(time_sync_offset(0, 0, 0, 3), -1);  // truncation toward zero
}

TEST_F(ZenohBackendTest, TimeSyncExchange) {
    FakeDevice dev("TS");
    dev.capability([](const z::Query& q) { (void)q.reply(std::string(q.key()), view(R"({"device_id":1})")); });
    // Atomic, because the query handler uses these values while the test changes and reads them.
    std::atomic<int> mode{0};  // 0 good, 1 short probe reply, 2 "ok\n" apply reply
    std::atomic<std::int64_t> applied{0};
    std::atomic<int> probes{0};
    dev.resource([&](const z::Query& q) {
        const std::string key(q.key());
        if (!key.ends_with("@time_sync")) return;
        auto p = q.payload();
        if (p && text_of(p) == "probe") {
            ++probes;
            // The device clock runs 600 µs ahead of the host.
            std::int64_t t = host_time_us() + 600;
            // The same time is written twice, low byte first: bytes 0 to 7 are the first copy and
            // 8 to 15 the second, so the device seems to take no time between receiving and
            // answering. Mode 1 leaves out the last byte to make the reply too short.
            z::Bytes b(mode == 1 ? 15 : 16);
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) >> (8 * (i % 8)));
            (void)q.reply(key, b);
        } else if (p && p->size() == 8) {
            std::int64_t v;
            // Copied with memcpy because the payload bytes need not be aligned for a 64-bit read.
            std::memcpy(&v, p->data(), 8);
            applied = v;
            (void)q.reply(key, view(mode == 2 ? "ok\n" : "ok"));
        }
    });
    auto h = zenoh_connect(manager, "ts", "TS", quick());
    ASSERT_TRUE(h) << h.error().to_string();
    auto* z = (*h)->zenoh();
    // Router role: the periodic task made its first exchange already.
    EXPECT_TRUE(testing::eventually([&] { return probes.load() >= 1 && z->time_offset()->load() != 0; }));
    // Cleared so that the value from the first exchange cannot pass for the result of the call
    // below.
    z->time_offset()->store(0);
    const auto t0 = host_time_us();
    auto r = z->time_sync_blocking();
    const auto elapsed = host_time_us() - t0;
    ASSERT_TRUE(r) << r.error().to_string();
    // An exchange can be off by at most its own round trip (slow under sanitizers and load).
    EXPECT_NEAR(static_cast<double>(r->offset_us), -600.0, static_cast<double>(std::max<std::int64_t>(elapsed, 2000)));
    // The value sent to the device, the one returned and the one stored in the backend must be the
    // same.
    EXPECT_EQ(applied.load(), r->offset_us);
    EXPECT_EQ(z->time_offset()->load(), r->offset_us);

    mode = 1;
    auto s = z->time_sync_blocking();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Zenoh query error: time probe: short reply (15 bytes, expected 16)");
    // The apply reply must be exactly "ok"; a trailing newline already makes it a rejection.
    mode = 2;
    const auto before = z->time_offset()->load();
    auto o = z->time_sync_blocking();
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), "Zenoh query error: time apply rejected: ok\n");
    // A rejected exchange keeps the old offset, so host and device do not end up with different
    // values.
    EXPECT_EQ(z->time_offset()->load(), before);
}

TEST_F(ZenohBackendTest, PeriodicTaskIntervalAndNoopRole) {
    FakeDevice dev("TICK");
    std::atomic<int> probes{0};
    dev.resource([&](const z::Query& q) {
        if (text_of(q.payload()) == "probe") {
            ++probes;
            z::Bytes b(16, 0);
            std::int64_t t = host_time_us();
            std::memcpy(b.data(), &t, 8);
            std::memcpy(b.data() + 8, &t, 8);
            (void)q.reply(std::string(q.key()), b);
        } else {
            (void)q.reply(std::string(q.key()), view("ok"));
        }
    });
    // The proxy and the backend are put together by hand, without a connect, so the only probes
    // are those this test starts. Queries go out and are answered on the same session.
    ZenohProxy proxy{"TICK", device_session()};
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    auto runtime = rt::Runtime::multi_thread("tick", 1);
    auto task = runtime.spawn(zenoh_time_sync(proxy, offset, std::chrono::milliseconds(100)));
    // Three probes show that the task repeats; one would also fit a single exchange at the start.
    EXPECT_TRUE(testing::eventually([&] { return probes.load() >= 3; }));
    // Stopped before the counter is reset, so that a further tick is not counted against the idle
    // backend below.
    task.abort();

    // Client-attach role: nothing is sent until asked.
    probes = 0;
    ZenohBackend attached(rt::Runtime::multi_thread("attached", 1), proxy, offset, zenoh_noop_task());
    // Three times the interval used above, long enough for a repeating task of that pace to have
    // sent a probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(probes.load(), 0);
    EXPECT_TRUE(attached.time_sync_blocking());
    EXPECT_EQ(probes.load(), 1);
}

TEST_F(ZenohBackendTest, BlockingCallerOfADroppedRuntime) {
    ZenohProxy proxy{"GONE", device_session()};
    auto backend = std::make_shared<ZenohBackend>(rt::Runtime::multi_thread("gone", 1), proxy,
                                                  std::make_shared<std::atomic<std::int64_t>>(0), zenoh_noop_task());
    // A caller inside another runtime whose request the backend runtime drops unfinished.
    auto other = rt::Runtime::multi_thread("caller", 1);
    auto r = other.block_on([](std::shared_ptr<ZenohBackend> b) -> rt::Task<std::expected<int, ClientError>> {
        // The thread is detached and holds its own shared_ptr, so the backend lasts until the
        // shutdown call returns, whatever the test does meanwhile. The pause lets the request
        // start first, so it is dropped while it sleeps.
        std::thread([b] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const_cast<rt::Runtime&>(b->runtime()).shutdown();
        }).detach();
        co_return b->blocking_request([]() -> rt::Task<std::expected<int, ClientError>> {
            // Far longer than the 100 ms before the shutdown, so the request cannot finish first
            // and the error must come from its being dropped.
            co_await rt::sleep(std::chrono::seconds(30));
            co_return 1;
        }());
    }(backend));
    // The outer result belongs to block_on of the calling runtime, which was not shut down; the
    // request's own error is in the inner one.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), "ZenohBackend runtime dropped unexpectedly");
}

TEST_F(ZenohBackendTest, Scans) {
    FakeDevice dotted("SN.42");
    dotted.capability([](const z::Query& q) { (void)q.reply(std::string(q.key()), view(R"({"serial_number":"SN.42"})")); });
    // Has a token but no capability handler, so a scan can see it but gets no serial number from
    // it.
    FakeDevice silent("QUIET");
    auto found = scan_zenoh();
    // Looked up in the list instead of comparing the whole list, because tokens of earlier tests
    // may still be visible.
    auto it = std::find_if(found.begin(), found.end(), [](auto& d) { return d.sn == "SN_42"; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(*it, (DiscoveredDevice{"zenoh://SN_42", "SN_42", std::nullopt, TransportType::Zenoh}));

    auto entries = zenoh_scan_blocking();
    auto e = std::find_if(entries.begin(), entries.end(), [](auto& x) { return x.address == "zenoh://SN_42"; });
    ASSERT_NE(e, entries.end());
    // This scan reports the dotted number from the device's capability answer, where scan_zenoh
    // gave the key form "SN_42".
    EXPECT_EQ(e->sn, "SN.42");
    auto q = std::find_if(entries.begin(), entries.end(), [](auto& x) { return x.address == "zenoh://QUIET"; });
    ASSERT_NE(q, entries.end());
    // A device that does not answer is still listed, with the serial number taken from its key.
    EXPECT_EQ(q->sn, "QUIET");
}

}  // namespace
}  // namespace kova::client
