/*
 * Checks the Zenoh configurations the client builds and the life of the session kept in a
 * ZenohSessionCell: opened on first use, shared by later callers, and replaced when the host's
 * links change. Sessions here are real but stay on loopback. The tests steer a cell through its
 * option hooks, which record or edit the configuration, count, delay or fail an opening, or supply
 * made-up links. Those hooks point back into the Recorder or FakeLinks that built them, so that
 * object is declared before the cell and outlives it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/session.hpp"
#include "test_support.hpp"

using namespace kova::client;
using namespace kova::client::testing;
using namespace std::chrono_literals;
namespace z = kova::zenoh;
namespace lb = kova::zenoh::loopback;

namespace {

// The "3s" is part of the expected text even where a test shortens open_timeout to 300 ms.
const std::string kTimedOut =
    "Protocol error: Zenoh session initialization timed out after 3s (possibly no multicast support in this environment)";

// Records the configurations a cell opens (mode and connect endpoints, before the loopback fix).
struct Recorder {
    // Guards opened, which the adjust hook fills during an opening. The tests read the list
    // without the lock, but only after the call that caused the opening has returned.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> opened;
    // Counts runs of the open hook, whether or not they give a session.
    std::atomic<int> opens{0};

    ZenohSessionCell::Options options() {
        ZenohSessionCell::Options o;
        o.adjust = [this](z::Config& c) -> z::Result<void> {
            std::lock_guard l(mu);
            // Recorded before keep_on_loopback edits the configuration, so that the tests see the
            // mode and endpoints the cell chose itself.
            opened.emplace_back(json_of(c, "mode"), json_of(c, "connect/endpoints"));
            return keep_on_loopback(c);
        };
        o.open = [this](const z::Config& c) {
            ++opens;
            return z::Session::open(c);
        };
        return o;
    }
};

// A native peer on loopback, optionally holding a device's alive token.
struct Peer {
    // The order of these members matters: the port is known before the constructor body uses it,
    // and the token, declared after the session, is destroyed before it.
    std::uint16_t port = lb::free_port();
    z::Session session;
    z::LivelinessToken token;
    // A null serial number gives a peer that can be reached but announces no device. Failure to
    // open throws, which fails the test at its first line instead of in a later and less clear
    // check.
    explicit Peer(const char* alive_sn = nullptr) {
        auto s = z::Session::open(lb::peer_config({lb::endpoint(port)}, {}));
        if (!s) throw std::runtime_error(s.error());
        session = *s;
        if (alive_sn) token = session.declare_liveliness_token(alive_key(alive_sn)).value();
    }
    std::string endpoint() const { return lb::endpoint(port); }
};

}  // namespace

TEST(ZenohConfigs, TransportConfigurationCarriesTheLease) {
    auto defaults = z::Config::defaults();
    auto c = zenoh_transport_config();
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(json_of(*c, "transport/unicast/lowlatency"), "true");
    EXPECT_EQ(json_of(*c, "transport/unicast/qos/enabled"), "false");
    EXPECT_EQ(json_of(*c, "transport/link/tx/lease"), "3000");
    // Nothing else is set: mode and scouting keep zenoh's defaults.
    EXPECT_EQ(json_of(*c, "mode"), json_of(defaults, "mode"));
    EXPECT_EQ(json_of(*c, "scouting/multicast/enabled"), json_of(defaults, "scouting/multicast/enabled"));

    // The lease is process-wide and is read when a configuration is built. It is put back to 3000
    // before the assertions, so a failed ASSERT cannot leave 10000 ms behind for other tests.
    set_zenoh_lease_ms(2000 * 5);
    auto later = zenoh_transport_config();
    set_zenoh_lease_ms(3000);
    ASSERT_TRUE(later);
    EXPECT_EQ(json_of(*later, "transport/link/tx/lease"), "10000");
    EXPECT_EQ(json_of(*c, "transport/link/tx/lease"), "3000");  // built earlier, unchanged
}

TEST(ZenohConfigs, ClientAndRouterConfigurations) {
    auto defaults = z::Config::defaults();
    // Without a router endpoint the connect list keeps zenoh's default, and the client has to find
    // its peers by multicast scouting.
    auto client = zenoh_client_config(std::nullopt);
    ASSERT_TRUE(client);
    EXPECT_EQ(json_of(*client, "scouting/multicast/enabled"), "true");
    EXPECT_EQ(json_of(*client, "connect/endpoints"), json_of(defaults, "connect/endpoints"));
    EXPECT_EQ(json_of(*client, "transport/unicast/lowlatency"), "true");

    auto routed = zenoh_client_config("tcp/192.168.1.20:7447");
    ASSERT_TRUE(routed) << routed.error().to_string();
    EXPECT_EQ(json_of(*routed, "connect/endpoints"), "[\"tcp/192.168.1.20:7447\"]");

    const std::vector<std::string> two = {"udp/192.168.1.20:7447", "tcp/10.0.0.2:7447"};
    auto router = zenoh_router_config("tcp/[::]:7447", two);
    ASSERT_TRUE(router) << router.error().to_string();
    // json_of returns JSON text, so a string keeps its quotes and a list its brackets.
    EXPECT_EQ(json_of(*router, "mode"), "\"router\"");
    EXPECT_EQ(json_of(*router, "listen/endpoints"), "[\"tcp/[::]:7447\"]");
    EXPECT_EQ(json_of(*router, "connect/endpoints"), "[\"udp/192.168.1.20:7447\",\"tcp/10.0.0.2:7447\"]");
    EXPECT_EQ(json_of(*router, "scouting/multicast/enabled"), "true");
    EXPECT_EQ(json_of(*router, "transport/link/tx/lease"), "3000");

    // An empty connect list leaves zenoh's default in place.
    auto lone = zenoh_router_config("tcp/[::]:7447", {});
    ASSERT_TRUE(lone);
    EXPECT_EQ(json_of(*lone, "connect/endpoints"), json_of(defaults, "connect/endpoints"));
}

TEST(ZenohConfigs, EndpointsThatWouldNotParseAreRefused) {
    // Endpoints end up inside JSON text, so quotes and backslashes matter: the second entry,
    // pasted between quotes, would read as two endpoints. Others lack a protocol, an address or a
    // port, or exceed the highest port, 65535.
    for (std::string bad : {"tcp/192.168.1.20:7447\"", "tcp/1.2.3.4:7447\",\"tcp/6.6.6.6:1", "nonsense", "",
                            "udp/192.168.1.20", "tcp/1.2.3.4:99999", "tcp/a b:1", "tcp/1.2.3.4:1\n", "/1.2.3.4:7447",
                            "tcp\"]/1.2.3.4:7447", "UDP/", "tcp/1.2.3.4:7447\\"}) {
        auto c = zenoh_client_config(bad);
        ASSERT_FALSE(c) << bad;
        EXPECT_EQ(c.error().kind(), ClientError::Kind::Protocol);
        EXPECT_TRUE(c.error().text().starts_with("Failed to set router endpoint: invalid endpoint ")) << c.error().text();

        // The first entry is valid, so this shows that one bad endpoint refuses the whole list.
        const std::vector<std::string> list = {"tcp/10.0.0.2:7447", bad};
        auto r = zenoh_router_config("tcp/[::]:7447", list);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().text().starts_with("Failed to set connect endpoints: invalid endpoint ")) << r.error().text();

        auto l = zenoh_router_config(bad, {});
        ASSERT_FALSE(l) << bad;
        EXPECT_TRUE(l.error().text().starts_with("Failed to set listen endpoints: invalid endpoint ")) << l.error().text();
    }
    // The refused text is quoted as JSON, so control characters cannot forge log or error lines.
    auto c = zenoh_client_config("tcp/1.2.3.4:1\nfake");
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find("\"tcp/1.2.3.4:1\\nfake\""), std::string::npos) << c.error().text();

    // The protocol may be in upper case, so "UDP/" in the list above is refused for its missing
    // address and not for its letters.
    for (std::string good : {"tcp/[::]:7447", "udp/192.168.1.20:7447", "tcp/localhost:7447", "UDP/192.168.1.20:7447"}) {
        EXPECT_TRUE(check_zenoh_endpoint(good)) << good << ": " << check_zenoh_endpoint(good).error();
    }
}

TEST(ZenohConfigs, AllThreeAreAcceptedByZenoh) {
    auto router_port = lb::free_port();
    auto router_cfg = zenoh_router_config(lb::endpoint(router_port), {});
    auto peer_cfg = zenoh_transport_config();
    auto client_cfg = zenoh_client_config(lb::endpoint(router_port));
    ASSERT_TRUE(router_cfg && peer_cfg && client_cfg);
    // The router and client configurations turn multicast scouting on. It is switched off here so
    // that these sessions meet through the router's port and not through other Zenoh nodes nearby.
    for (auto* c : {&*router_cfg, &*client_cfg}) ASSERT_TRUE(c->insert_json5("scouting/multicast/enabled", "false"));
    ASSERT_TRUE(lb::restrict_to_loopback(*peer_cfg, {}, {lb::endpoint(router_port)}));

    // The router opens first because the other two connect to its port.
    auto router = z::Session::open(*router_cfg);
    ASSERT_TRUE(router) << router.error();
    auto peer = z::Session::open(*peer_cfg);
    ASSERT_TRUE(peer) << peer.error();
    auto client = z::Session::open(*client_cfg);
    ASSERT_TRUE(client) << client.error();

    // They talk: a token of the client shows up at the peer, through the router.
    auto token = client->declare_liveliness_token(alive_key("SN1"));
    ASSERT_TRUE(token);
    EXPECT_TRUE(eventually([&] {
        struct State {
            std::atomic<int> replies{0};
            std::atomic<bool> done{false};
        };
        // The state is shared with the callbacks because they may still run after this attempt has
        // stopped waiting. A fresh one for each attempt keeps late replies out of the next count.
        auto st = std::make_shared<State>();
        (void)peer->liveliness_get(alive_wildcard_key(), 1s, [st](z::Reply) { ++st->replies; }, [st] { st->done = true; });
        eventually([&] { return st->done.load(); });
        // The token needs time to travel through the router, so an attempt without a reply is
        // repeated. The count is compared only after the done callback, when no more replies are
        // due.
        return st->replies.load() == 1;
    }));
}

TEST(ZenohProcessSession, ConcurrentFirstCallsOpenOneSession) {
    Recorder rec;
    auto opts = rec.options();
    // The hook is copied out first, because the new one replaces it in opts and still has to call
    // it for the count.
    auto inner = opts.open;
    opts.open = [inner](const z::Config& c) {
        std::this_thread::sleep_for(200ms);  // widen the window in which both callers race
        return inner(c);
    };
    ZenohSessionCell cell(opts);
    std::optional<ZenohResult<z::Session>> a, b;
    std::thread t1([&] { a = run(cell.get_or_init()); });
    std::thread t2([&] { b = run(cell.get_or_init()); });
    t1.join();
    t2.join();
    // Each thread writes its own optional, and both are read only after the joins.
    ASSERT_TRUE(*a) << a->error().to_string();
    ASSERT_TRUE(*b) << b->error().to_string();
    // Whichever caller comes first, the other must wait for the same opening and get the same
    // session, not open a second one.
    EXPECT_EQ(rec.opens.load(), 1);
    EXPECT_TRUE(a->value().same_as(b->value()));
    EXPECT_TRUE(cell.current()->same_as(a->value()));
    auto again = run(cell.get_or_init());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->same_as(a->value()));
    EXPECT_EQ(rec.opens.load(), 1);
}

TEST(ZenohProcessSession, OpenDeadlineHoldsWhenNothingAnswers) {
    // A client that must reach a router nobody runs: zenoh keeps retrying, our deadline ends it.
    auto dead = lb::endpoint(lb::free_port());
    ZenohSessionCell::Options o;
    o.adjust = [dead](z::Config& c) -> z::Result<void> {
        // A timeout of -1 tells zenoh to retry without end, so the cell's own deadline is the one
        // thing that can end this call. Scouting is off so that no other node can answer instead.
        for (auto [k, v] : {std::pair<const char*, std::string>{"mode", "\"client\""},
                            {"connect/endpoints", "[\"" + dead + "\"]"},
                            {"connect/timeout_ms", "-1"},
                            {"scouting/multicast/enabled", "false"}}) {
            if (auto r = c.insert_json5(k, v); !r) return r;
        }
        return {};
    };
    ZenohSessionCell cell(o);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run(cell.get_or_init());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), kTimedOut);
    // The lower bound sits a little under the 3 s deadline to allow for timer tolerance; the upper
    // one leaves room for a slow machine.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(cell.current());
}

TEST(ZenohProcessSession, FailedOrLateOpenLeavesTheCellEmptyForTheNextCaller) {
    std::atomic<int> calls{0};
    ZenohSessionCell::Options o;
    o.open_timeout = 300ms;
    o.adjust = keep_on_loopback;
    o.open = [&](const z::Config& c) -> z::Result<z::Session> {
        // The call number picks the outcome: an error at once, an opening that sleeps 1 s against
        // a deadline of 300 ms, then a normal opening.
        int n = ++calls;
        if (n == 1) return std::unexpected(std::string("boom"));
        if (n == 2) std::this_thread::sleep_for(1s);  // answers after the deadline
        return z::Session::open(c);
    };
    ZenohSessionCell cell(o);
    auto first = run(cell.get_or_init());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(), "Protocol error: Failed to open Zenoh session: boom");
    auto second = run(cell.get_or_init());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), kTimedOut);
    // A timed-out opening must leave nothing in the cell, or the next caller would not get to try
    // again.
    EXPECT_FALSE(cell.current());
    auto third = run(cell.get_or_init());
    ASSERT_TRUE(third) << third.error().to_string();
    EXPECT_TRUE(cell.current());
}

TEST(ZenohConnectSession, RouterModeWithoutConnectEndpoints) {
    Recorder rec;
    ZenohSessionCell cell(rec.options());
    // The request holds, in order, the router endpoint to reach as a client, the listen endpoint
    // and connect endpoints for router mode, the serial number and the mode.
    auto r = run(cell.connect_session({std::nullopt, lb::endpoint(lb::free_port()), {}, "SN1", ZenohSessionMode::Router}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->attached);
    ASSERT_EQ(rec.opened.size(), 1u);
    EXPECT_EQ(rec.opened[0].first, "\"router\"");
    EXPECT_EQ(rec.opened[0].second, json_of(z::Config::defaults(), "connect/endpoints"));
    EXPECT_TRUE(cell.current()->same_as(r->session));
}

TEST(ZenohConnectSession, AutoFallsBackToRouterWhenNoDeviceAnswers) {
    Peer other;  // reachable, but nobody holds kova/SN1/@alive
    Recorder rec;
    ZenohSessionCell cell(rec.options());
    const std::vector<std::string> connect = {other.endpoint()};
    auto t0 = std::chrono::steady_clock::now();
    auto r = run(cell.connect_session({other.endpoint(), lb::endpoint(lb::free_port()), connect, "SN1", ZenohSessionMode::Auto}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->attached);
    EXPECT_FALSE(cell.attached());
    // Auto opens twice here. The probe connects to the given endpoint as a client and finds no
    // alive token for SN1, so a router session is opened and becomes the cell's.
    ASSERT_EQ(rec.opened.size(), 2u);
    EXPECT_EQ(rec.opened[0].second, "[\"" + other.endpoint() + "\"]");  // the probe: client configuration
    EXPECT_EQ(rec.opened[1].first, "\"router\"");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}


// The peer holds kova/SN1/@alive, so the probe finds the device, and its session is kept instead
// of being replaced by a router.
TEST(ZenohConnectSession, AutoAttachesWhenTheDeviceAnswers) {
    Peer device("SN1");
    Recorder rec;
    ZenohSessionCell cell(rec.options());
    auto r = run(cell.connect_session({device.endpoint(), lb::endpoint(lb::free_port()), {}, "SN1", ZenohSessionMode::Auto}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->attached);
    EXPECT_TRUE(cell.attached());
    EXPECT_EQ(rec.opens.load(), 1);  // the probe became the process session
    EXPECT_TRUE(cell.current()->same_as(r->session));
    // Later connects get the same session and role, whatever their mode.
    auto again = run(cell.connect_session({std::nullopt, "tcp/[::]:7447", {}, "OTHER", ZenohSessionMode::Router}));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->attached);
    EXPECT_TRUE(again->session.same_as(r->session));
    EXPECT_EQ(rec.opens.load(), 1);
}

TEST(ZenohConnectSession, ClientAttachModeCountsAsAttached) {
    Peer router;
    Recorder rec;
    ZenohSessionCell cell(rec.options());
    // Byte 7 gives the client attach mode. No peer holds an alive token here, yet the result
    // counts as attached after a single opening: this mode does not depend on the device
    // answering, as Auto does.
    auto r = run(cell.connect_session({router.endpoint(), "tcp/[::]:7447", {}, "SN1", zenoh_session_mode_from_byte(7)}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->attached);
    ASSERT_EQ(rec.opened.size(), 1u);
    EXPECT_EQ(rec.opened[0].second, "[\"" + router.endpoint() + "\"]");
}

TEST(ZenohConnectSession, ExistingSessionIsReturnedAsIsAndErrorsLeaveTheCellEmpty) {
    Recorder rec;
    ZenohSessionCell cell(rec.options());
    // The stray quote makes the listen endpoint invalid, so the connect fails while its
    // configuration is built. The final count of 1 confirms that no session was opened for it.
    auto bad = run(cell.connect_session({std::nullopt, "tcp/[::]:7447\"", {}, "SN1", ZenohSessionMode::Router}));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("Failed to set listen endpoints: ")) << bad.error().text();
    EXPECT_FALSE(cell.current());

    auto s = run(cell.get_or_init());
    ASSERT_TRUE(s);
    // The session came from get_or_init, which does not attach, and a later connect cannot change
    // that role: even ClientAttach reports attached as false.
    for (auto mode : {ZenohSessionMode::Auto, ZenohSessionMode::Router, ZenohSessionMode::ClientAttach}) {
        auto r = run(cell.connect_session({std::nullopt, "tcp/[::]:7447", {}, "SN1", mode}));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->attached);
        EXPECT_TRUE(r->session.same_as(*s));
    }
    EXPECT_EQ(rec.opens.load(), 1);
}

namespace {

// Links the test sets, seen by the cell as the host's. Every link is loopback's address, so the
// sessions' scouting stays on this machine (a group port of their own keeps them apart from any
// other test's).
struct FakeLinks {
    // Guards the view and the recorded lists, as the cell's hooks may run on another thread than
    // the test.
    std::mutex mu;
    // Starts as a view that is known, with a change count of 1 and loopback as its single link.
    LinkView view{true, 1, {{"lo#1", "127.0.0.1"}}};
    std::vector<std::string> interfaces;  // the scouting interface of every session opened
    std::vector<bool> multicast;          // whether it scouts
    // Read by the adjust hook at each opening, so a test has to set it before the cell is first
    // used.
    bool scouting = true;
    const std::uint16_t group_port = lb::free_port();

    // The count goes up even when the new links equal the old ones, which lets a test report a
    // change that altered nothing.
    void set(ScoutingLinks links) {
        std::lock_guard l(mu);
        view.links = std::move(links);
        ++view.changes;
    }
    ZenohSessionCell::Options options() {
        ZenohSessionCell::Options o;
        o.read_links = [this] {
            std::lock_guard l(mu);
            return view.links;
        };
        o.watched_links = [this] {
            std::lock_guard l(mu);
            return view;
        };
        o.adjust = [this](z::Config& c) -> z::Result<void> {
            std::lock_guard l(mu);
            // The hook records the interface setting but does not overwrite it, so this is what
            // the cell derived from the links.
            interfaces.push_back(json_of(c, "scouting/multicast/interface"));
            multicast.push_back(scouting);
            // Port 0 lets the system pick a free port for every session, so a successor can open
            // while the session it replaces is still held and listening.
            for (auto [k, v] : {std::pair<const char*, std::string>{"listen/endpoints", "[\"tcp/127.0.0.1:0\"]"},
                                {"scouting/multicast/address", "\"224.0.0.224:" + std::to_string(group_port) + "\""},
                                {"scouting/multicast/enabled", scouting ? "true" : "false"}}) {
                if (auto r = c.insert_json5(k, v); !r) return r;
            }
            return {};
        };
        return o;
    }
    // Each opening adds one entry through the adjust hook, so the length of the list is the number
    // of openings.
    std::size_t opened() {
        std::lock_guard l(mu);
        return interfaces.size();
    }
};

const ScoutingLinks kOne = {{"lo#1", "127.0.0.1"}};
const ScoutingLinks kTwo = {{"eth0#7", "127.0.0.1"}, {"lo#1", "127.0.0.1"}};

// The result is taken by value and dropped on return, so only the id text remains. This matters
// for renewal, where a session someone still holds is treated differently from an unused one.
std::string zid_of(ZenohResult<z::Session> s) { return s ? s->zid() : "<none>"; }

}  // namespace

// The session scouts on the links of its opening, named in its configuration; while they stay
// the host's, every use gets that one session, however often and by whichever accessor.
TEST(ZenohSessionRenewal, FixedLinksKeepOneSession) {
    FakeLinks links;
    ZenohSessionCell cell(links.options());
    const std::string first = zid_of(run(cell.get_or_init()));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(zid_of(run(cell.get_or_init())), first);
        auto c = run(cell.connect_session({std::nullopt, "tcp/127.0.0.1:0", {}, "SN1", ZenohSessionMode::Router}));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->session.zid(), first);
        // The third way to reach the session must also return the same one.
        EXPECT_EQ(run(cell.current_renewed())->zid(), first);
    }
    // The same links read again, a change the watch counted that left them as they were.
    links.set(kOne);
    EXPECT_EQ(zid_of(run(cell.get_or_init())), first);
    // The test uses the cell 62 times, once before the loop, three times in each of 20 rounds and
    // once after it, and still opens one session.
    EXPECT_EQ(links.opened(), 1u);
    EXPECT_EQ(links.interfaces[0], "\"127.0.0.1\"");
    EXPECT_EQ(cell.renewals(), 0u);
}

// Links changed: a session nobody else holds is closed and the next use opens one on the new
// links; one that is held gets a successor in the cell, and its holders keep it working until
// they let it go. Links gone with none in their place, an unknown view and a session that does
// not scout leave the session as it is.
TEST(ZenohSessionRenewal, ChangedLinksRenewTheSession) {
    // Rows fill these fields by position and leave the rest at their defaults. For example, "kTwo,
    // false, true, false, false" means the view is unknown, the session scouts, nobody holds it
    // and no renewal is expected.
    struct Row {
        const char* what;
        ScoutingLinks next;
        bool known = true;
        bool scouting = true;
        bool held = false;
        bool renewed = true;
    };
    const Row rows[] = {
        {"a link added, nothing holds the session", kTwo},
        {"a link added, a user holds the session", kTwo, true, true, true},
        {"an address changed", {{"lo#1", "127.0.0.2"}}},
        {"the link made again under its name", {{"lo#2", "127.0.0.1"}}},
        {"every link gone", {}, true, true, false, false},
        {"the watch has not read the links", kTwo, false, true, false, false},
        {"the session does not scout", kTwo, true, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeLinks links;
        links.scouting = r.scouting;
        ZenohSessionCell cell(links.options());
        auto held = run(cell.get_or_init());
        ASSERT_TRUE(held) << held.error().to_string();
        const std::string first = held->zid();
        // Storing an error releases the test's handle, which leaves the cell as the session's sole
        // holder.
        if (!r.held) held = std::unexpected(ClientError());
        {
            // The links, the known flag and the count change under one lock, so the cell cannot
            // see a mixture. The set method would not do, as it leaves known alone.
            std::lock_guard l(links.mu);
            links.view.links = r.next;
            links.view.known = r.known;
            ++links.view.changes;
        }
        const std::string now = zid_of(run(cell.get_or_init()));
        EXPECT_EQ(now != first, r.renewed) << now << " " << first;
        EXPECT_EQ(cell.renewals(), r.renewed ? 1u : 0u);
        // The second opening is the successor, so rows without a renewal must stay at one.
        EXPECT_EQ(links.opened(), r.renewed ? 2u : 1u);
        if (r.renewed && !r.next.empty()) {
            std::string expected;
            for (const auto& l : r.next) expected += (expected.empty() ? "" : ",") + l.address;
            EXPECT_EQ(links.interfaces.back(), "\"" + expected + "\"");
        }
        if (r.held) {
            EXPECT_FALSE(held->is_closed());  // still its holder's
            // A working put shows that the old session is still usable beside its successor, not
            // merely left unclosed.
            EXPECT_TRUE(held->put("kova/renewal/test", z::as_bytes(std::string_view("x"))));
        }
        // Settled: further uses keep the new session.
        EXPECT_EQ(zid_of(run(cell.get_or_init())), now);
        EXPECT_EQ(run(cell.current_renewed())->zid(), now);
        EXPECT_EQ(links.opened(), r.renewed ? 2u : 1u);
    }
}

// A connect after the renewal of an unused session chooses its role again (the probe runs anew).
TEST(ZenohSessionRenewal, ConnectAfterRenewalChoosesItsRoleAgain) {
    Peer device("SN1");
    FakeLinks links;
    ZenohSessionCell cell(links.options());
    auto router = run(cell.connect_session({std::nullopt, "tcp/127.0.0.1:0", {}, "SN1", ZenohSessionMode::Router}));
    ASSERT_TRUE(router);
    EXPECT_FALSE(router->attached);
    const std::string first = router->session.zid();
    // The result also holds the session, so it is overwritten to leave the session unused before
    // the links change.
    router = std::unexpected(ClientError());
    links.set(kTwo);
    // The adjust hook leaves the mode and connect endpoints alone, so the probe can reach the
    // device. The cell's earlier role was not attached; a true value here shows that the role was
    // chosen anew and not carried over.
    auto r = run(cell.connect_session({device.endpoint(), "tcp/127.0.0.1:0", {}, "SN1", ZenohSessionMode::Auto}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->attached);
    EXPECT_NE(r->session.zid(), first);
    EXPECT_TRUE(cell.current()->same_as(r->session));
}
