// The bridge's capability answers, read back with the system's own page readers, the error rules of its
// subscribe retries and replies, and a whole bridge over a dotted serial number.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "kova/client/capability.hpp"
#include "kova/client/device_handle.hpp"
#include "kova/client/log.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/zenoh/loopback.hpp"
#include "kova/client/errors.hpp"
#include "kova/client/zenoh/bridge.hpp"
#include "kova/client/zenoh/capability_records.hpp"

using namespace kova::client;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters into an owned buffer, so the result stays valid after the source string,
// often a temporary here, is gone.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fills the record by position: get and sub come from the arguments, while set, pub and exec are
// fixed to false. The expected access bits further down therefore need only the get and sub bits.
ZenohCapabilityEntry entry(std::string path, std::uint16_t schema, bool get, bool sub = false, bool internal = false) {
    return {std::move(path), schema, get, false, sub, false, false, internal, "postcard", std::nullopt};
}

// 20 nodes; n3 carries 65 resources, n1 one resource on its own path, and one resource matches no node.
ZenohCapabilityResponse big_capability() {
    // The entries are picked so that each grouping rule shows up in one table: slash trimming, a
    // fallback to the root node, a path equal to its node, a split record and a node name that is
    // a prefix of another.
    ZenohCapabilityResponse r;
    r.device_id = 2;
    r.firmware_version = "2.0.1";
    r.serial_number = "A.B";
    r.resources.push_back(entry("/orphan/x/", 12, true));
    // The path equals the node's own path, so nothing remains after the node name and the resource
    // is stored under n1 with an empty path.
    r.resources.push_back(entry("n1", 3, true, true, true));
    // Schema numbers run from 100 to 164, one per resource, so a resource that is lost or swapped
    // when the record is split shows up in the final comparison.
    for (int i = 0; i < 65; ++i) r.resources.push_back(entry("n3/r" + std::to_string(i), static_cast<std::uint16_t>(100 + i), true));
    // Starts with the text "n1" but belongs to n1x: a node has to match whole path segments, not
    // just leading characters.
    r.resources.push_back(entry("n1x/deep", 5, false, true));
    for (int i = 0; i < 20; ++i) r.nodes.push_back({"/n" + std::to_string(i) + "/"});
    r.nodes.push_back({"n3"});  // repeated after trimming: listed once
    r.nodes.push_back({"n1x"});
    return r;
}

// Encodes the response, builds the paged answers from that text, decodes each page and rebuilds
// the capability, so writer and readers are checked against each other as well as against fixed
// values.
TEST(BridgeCapability, PagesReadBackIntoTheSameTable) {
    const auto resp = big_capability();
    const auto a = build_capability_answers(bytes(encode_capability_response(resp)));
    // Later lines index into the pages, which is only meaningful if the full text was parsed.
    ASSERT_TRUE(a.summary);

    // Root, 20 nodes, n1x: 22 entries, two pages of at most 16.
    ASSERT_EQ(a.node_pages.size(), 2u);
    std::vector<CapabilityNode> nodes;
    // Page indexes start at 0 and each page repeats the total, here 2. The nodes are appended in
    // page order, so the positions checked below run across both pages.
    for (std::size_t i = 0; i < a.node_pages.size(); ++i) {
        auto p = decode_node_list_page(a.node_pages[i]);
        ASSERT_TRUE(p) << "node page " << i;
        EXPECT_EQ(p->page.current_index, i);
        EXPECT_EQ(p->page.total_count, 2);
        nodes.insert(nodes.end(), p->nodes.begin(), p->nodes.end());
    }
    ASSERT_EQ(nodes.size(), 22u);
    EXPECT_EQ(nodes[0], (CapabilityNode{"/", 0, 0}));
    // The root is put in front of the listed nodes, so node n3, fourth in the response, lands at
    // index 4, and its two numbers are 4 as well.
    EXPECT_EQ(nodes[4], (CapabilityNode{"n3", 4, 4}));
    // The repeated n3 takes no number: the root is 0, n0 to n19 are 1 to 20, and n1x follows
    // directly at 21.
    EXPECT_EQ(nodes[21], (CapabilityNode{"n1x", 21, 21}));

    std::vector<NodeType> types;
    for (std::size_t i = 0; i < a.node_type_pages.size(); ++i) {
        auto p = decode_node_types_page(a.node_type_pages[i]);
        ASSERT_TRUE(p) << "node-type page " << i;
        EXPECT_EQ(p->page.current_index, i);
        EXPECT_EQ(p->page.total_count, a.node_type_pages.size());
        // A node-type page holds exactly one record, so the number of pages equals the number of
        // records and not the number of nodes.
        ASSERT_EQ(p->node_types.size(), 1u);
        types.push_back(p->node_types[0]);
    }
    // Root (orphan), n1, n3 in two records of 64 and 1, n1x.
    ASSERT_EQ(types.size(), 5u);
    // The orphan goes to type 0, the root, and keeps its whole path with only the outer slashes
    // removed.
    EXPECT_EQ(types[0].type_id, 0);
    EXPECT_EQ(types[0].resources[0].path, "orphan/x");
    EXPECT_EQ(types[1].type_id, 2);
    // The first 2 matches the entry's place in the response, counted from one; 3 is the schema and
    // the later 2 the default priority. The access value combines get (1) and sub (4) to 5.
    EXPECT_EQ(types[1].resources[0], (NodeTypeResource{"", 2, 3, kAccessGet | kAccessSub, 2, true}));
    EXPECT_EQ(types[2].type_id, 4);
    // n3's 65 resources exceed one record, so the first holds 64 (r0 to r63) and a second record
    // with the same type id 4 holds the last, r64. A reader must merge records by type id and not
    // expect one per node.
    EXPECT_EQ(types[2].resources.size(), 64u);
    EXPECT_EQ(types[3].type_id, 4);
    EXPECT_EQ(types[3].resources.size(), 1u);
    EXPECT_EQ(types[3].resources[0].path, "r64");
    EXPECT_EQ(types[4].resources[0].path, "deep");

    // The reader of the paged form rebuilds every resource with its schema and access bits.
    Capability c = build_capability(types, nodes);
    // Holds path, schema, access and internal flag for each resource. Both lists are sorted before
    // the comparison, so the order in which nodes are walked does not matter.
    std::vector<std::tuple<std::string, std::uint16_t, std::uint8_t, bool>> got, want;
    for (const auto& r : c.resource_list) got.emplace_back(r.path, r.schema_id, r.access, r.internal);
    for (const auto& e : resp.resources) {
        // The expected path gets the same trimming of outer slashes as the bridge applies, so
        // "/orphan/x/" is compared as "orphan/x".
        std::string p = e.path;
        while (!p.empty() && p.front() == '/') p.erase(0, 1);
        while (!p.empty() && p.back() == '/') p.pop_back();
        // The bits are written as plain numbers, 1 for get and 4 for sub, so a change to the
        // access constants would fail here instead of passing on both sides.
        want.emplace_back(p, e.schema_id, (e.can_get ? 1 : 0) | (e.can_sub ? 4 : 0), e.internal);
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// Checks which prepared answer a query's parameters select, and when there is none.
TEST(BridgeCapability, SummaryAndQuerySelection) {
    auto resp = big_capability();
    const auto a = build_capability_answers(bytes(encode_capability_response(resp)));
    // The summary leaves out resources and nodes and adds flag 2, which the source response did
    // not set.
    EXPECT_EQ(std::string(a.summary->begin(), a.summary->end()),
              R"({"device_id":2,"firmware_version":"2.0.1","serial_number":"A.B","flag":2})");
    // An empty optional stands for a query that gets an error reply, which is different from an
    // answer with no bytes.
    const std::optional<Bytes> err;
    // An index that can't be read as a number (text, empty, or too large to hold) falls back to
    // page 0, while a readable one past the last page is an error: with two node pages, index=2
    // fails but index=abc gives the first page. The summary ignores an index, the first of two
    // index values wins, and an index without a kind is an error.
    struct Case {
        std::string params;
        std::optional<Bytes> want;
    } cases[] = {
        {"", a.full},
        {"kind=summary", a.summary},
        {"kind=summary&index=7", a.summary},
        {"index=1", err},
        {"kind", err},
        {"kind=bogus", err},
        {"kind=nodes", a.node_pages[0]},
        {"kind=nodes&index=1", a.node_pages[1]},
        {"kind=nodes&index=+1", a.node_pages[1]},
        {"kind=nodes&index=2", err},
        {"kind=nodes&index=abc", a.node_pages[0]},
        {"kind=nodes&index=", a.node_pages[0]},
        {"kind=nodes&index=99999999999999999999999", a.node_pages[0]},
        {"kind=node_types&index=4", a.node_type_pages[4]},
        {"kind=node_types&index=5", err},
        {"x&kind=nodes&index=1&index=0", a.node_pages[1]},
    };
    for (const auto& c : cases) EXPECT_EQ(capability_answer_for(a, c.params), c.want) << c.params;
}

// When the full text can't be parsed there are no pages to choose from, so every query here gets
// the raw text back. That includes kind=bogus, which is an error once the text is parsable.
TEST(BridgeCapability, EmptyAndUnparsableFullJson) {
    const auto empty = build_capability_answers({});
    const auto junk = build_capability_answers(bytes("{not json"));
    for (std::string p : {"", "kind=summary", "kind=nodes&index=0", "kind=bogus", "index=3"}) {
        EXPECT_EQ(capability_answer_for(empty, p), Bytes{}) << p;
        EXPECT_EQ(capability_answer_for(junk, p), bytes("{not json")) << p;
    }
}

// A table without resources still yields page 0, holding type 0 with an empty list, so a reader
// that starts at index 0 gets a decodable page instead of an error.
TEST(BridgeCapability, NoResourcesGivesOneEmptyNodeTypePage) {
    ZenohCapabilityResponse r;
    r.serial_number = "S";
    const auto a = build_capability_answers(bytes(encode_capability_response(r)));
    ASSERT_EQ(a.node_type_pages.size(), 1u);
    auto p = decode_node_types_page(a.node_type_pages[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->node_types, (std::vector<NodeType>{{0, {}}}));
    // The single page holds the root, which is listed even when the response names no nodes.
    ASSERT_EQ(a.node_pages.size(), 1u);
}

TEST(BridgeCapability, OverlongPathsAreStoredEmpty) {
    ZenohCapabilityResponse r;
    // Neither 33 characters for a resource nor 25 for a node fits the paged form. The records are
    // kept with an empty path instead of being dropped or cut short.
    r.resources.push_back(entry(std::string(33, 'p'), 1, true));
    r.nodes.push_back({std::string(25, 'n')});
    const auto a = build_capability_answers(bytes(encode_capability_response(r)));
    auto types = decode_node_types_page(a.node_type_pages[0]);
    auto nodes = decode_node_list_page(a.node_pages[0]);
    ASSERT_TRUE(types && nodes);
    EXPECT_EQ(types->node_types[0].resources[0].path, "");
    // Index 1, because the root takes index 0.
    EXPECT_EQ(nodes->nodes[1].path, "");
}

// Pins two things for each error: whether it counts as transient, and the exact debug text used in
// replies.
TEST(BridgeErrors, TransientAndDeviceErrorForms) {
    using K = ClientError::Kind;
    struct Case {
        ClientError e;
        bool transient;
        std::string reply;
    } cases[] = {
        {ClientError::transport(TransportError::io("x")), true, R"(Transport(Io("x")))"},
        {ClientError::protocol("bad \"q\"\n"), false, R"(Protocol("bad \"q\"\n"))"},
        {ClientError::session(SessionError::of(SessionError::Kind::NotEstablished)), true, ""},
        {ClientError::session(SessionError::of(SessionError::Kind::HeartbeatTimeout)), true, ""},
        {ClientError::session(SessionError::of(SessionError::Kind::AlreadyExists)), false, ""},
        {ClientError::session(SessionError::id_mismatch(1, 2)), false, ""},
        {ClientError::of(K::DeviceNotFound), false, "DeviceNotFound"},
        {ClientError::multiple_devices(2, "a,b"), false, R"(MultipleDevicesFound { count: 2, sns: "a,b" })"},
        {ClientError::sn_not_found("S"), false, R"(SnNotFound { sn: "S" })"},
        {ClientError::of(K::ConnectionTimeout), true, "ConnectionTimeout"},
        {ClientError::of(K::OperationTimeout), true, "OperationTimeout"},
        {ClientError::of(K::Disconnected), true, "Disconnected"},
        {ClientError::schema_mismatch(11, 3, "a/b"), false, R"(SchemaMismatch { expected: 11, actual: 3, path: "a/b" })"},
        {ClientError::path_not_found("joint/state"), false, R"(PathNotFound("joint/state"))"},
        {ClientError::invalid_path("p"), false, R"(InvalidPath("p"))"},
        {ClientError::of(K::DeserializeError), false, "DeserializeError"},
        {ClientError::of(K::SerializeError), false, "SerializeError"},
        {ClientError::of(K::NoData), true, "NoData"},
        {ClientError::of(K::CurrentThreadRuntimeNotSupported), false, "CurrentThreadRuntimeNotSupported"},
        {ClientError::clock_jump(-5, 7), true, "ClockJump { utc_delta_us: -5, mono_delta_us: 7 }"},
        {ClientError::invalid_config(std::string("c\0\t\r\x01\x1f\\", 7)), false, R"(InvalidConfig("c\0\t\r\u{1}\u{1f}\\"))"},
        {ClientError::unsupported("u"), false, R"(Unsupported("u"))"},
        {ClientError::lagged(9), true, "Lagged(9)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_error_is_transient(c.e), c.transient) << c.e.debug();
        if (!c.reply.empty()) EXPECT_EQ(c.e.debug(), c.reply);
    }
}

}  // namespace

// ---- a whole bridge over a handle without a device link, read by a second session ----------
namespace {

// Guards the list below, which the bridge's runtime threads append to while the test thread
// searches it.
std::mutex g_log_mu;
// Lines are never removed, so one logged by an earlier test would still match. The tests below
// give each bridge its own name for that reason to hold: reusing a name would let an old line
// satisfy a new check.
std::vector<std::string> g_log;

// Joins target and text with one space, the form the expected lines are written in. The views are
// copied into a string because the list outlives the call.
void capture(LogLevel, std::string_view target, std::string_view text) {
    std::lock_guard l(g_log_mu);
    g_log.push_back(std::string(target) + " " + std::string(text));
}

// Polls up to 300 times with 10 ms between tries, so it waits about three seconds before giving
// up. The whole line must match, and the order of lines is not checked.
bool logged(const std::string& line) {
    for (int i = 0; i < 300; ++i) {
        {
            // The inner scope ends the lock before the sleep; holding it longer would block the
            // threads whose line is awaited.
            std::lock_guard l(g_log_mu);
            if (std::find(g_log.begin(), g_log.end(), line) != g_log.end()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Asks again while no reply comes, up to 100 times, because a queryable declared by the other
// session may not be visible yet. An empty result means that the get was refused or that nobody
// answered in any round.
std::vector<kova::zenoh::Reply> get_replies(const kova::zenoh::Session& s, const std::string& key) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::mutex mu;
        std::vector<kova::zenoh::Reply> out;
        // The done callback shares ownership of the promise, so it stays alive for that callback
        // even if this round's scope has already been left.
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        kova::zenoh::GetOptions o;
        o.timeout = std::chrono::milliseconds(2000);
        // The reply callback writes to this round's local list and mutex by reference, so this
        // scope must not end before the done callback has run.
        auto r = s.get(key, o, [&](kova::zenoh::Reply rep) { std::lock_guard l(mu); out.push_back(std::move(rep)); },
                       [done] { done->set_value(); });
        if (!r) return {};
        // Waits for the end of the query and not for the first reply, so that answers from several
        // bridges under one key are all collected.
        fut.wait();
        if (!out.empty()) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// A second session listening on loopback, and the session cell the bridges under test connect to it.
struct LoopbackPeers {
    // Declared first because members are initialised in order: both the remote session and the
    // cell options take this port, so moving it below them would make them read an unset value.
    std::uint16_t port = kova::zenoh::loopback::free_port();
    kova::zenoh::Result<kova::zenoh::Session> remote = open_remote(port);
    ZenohSessionCell cell{cell_options(port)};

    // Returns a configuration failure as an error like a failed open, so each test can check one
    // result before using the session.
    static kova::zenoh::Result<kova::zenoh::Session> open_remote(std::uint16_t port) {
        namespace zl = kova::zenoh::loopback;
        auto cfg = kova::zenoh::Config::defaults();
        // The first list holds endpoints to listen on and the second those to connect to. The cell
        // below passes them the other way round.
        if (auto r = zl::restrict_to_loopback(cfg, {zl::endpoint(port)}, {}); !r) return std::unexpected(r.error());
        return kova::zenoh::Session::open(cfg);
    }
    static ZenohSessionCell::Options cell_options(std::uint16_t port) {
        namespace zl = kova::zenoh::loopback;
        ZenohSessionCell::Options opts;
        // Captures the port by value, since the function is kept in the options and runs after
        // this call has returned.
        opts.adjust = [port](kova::zenoh::Config& c) { return zl::restrict_to_loopback(c, {}, {zl::endpoint(port)}); };
        return opts;
    }
};

TEST(BridgeHosting, DottedSerialAndTaskCount) {
    // Created before the runtime and so destroyed after it: the hosting task uses the cell.
    LoopbackPeers peers;
    ASSERT_TRUE(peers.remote) << peers.remote.error();
    auto& remote = peers.remote;
    auto& cell = peers.cell;


    // Get, subscribe and publish-only resources; the last one is JSON-encoded on the device.
    Capability cap = build_capability({{1, {{"get", 1, 3, kAccessGet, 2, false},
                                            {"sub", 2, 4, kAccessSub, 2, false},
                                            {"pub", 3, 5, kAccessPub, 2, true}}}},
                                      {{"", 0, 1}});
    // Index 2 is the "pub" resource. Its entry in the expected answer still says "postcard", so
    // the encoding on the device does not show in the capability text.
    cap.resource_list[2].encoding = PayloadEncoding::Json;
    auto device = std::make_shared<DeviceHandle>(std::shared_ptr<DirectBackend>{}, "d", "A.B",
                                                 DiscoveredDevice{"x", "A.B", std::nullopt, TransportType::Udp},
                                                 std::nullopt, cap);
    // Installed before the task is spawned, or the starting line could be missed.
    set_log_sink(&capture, LogLevel::Debug);
    auto runtime = kova::rt::Runtime::multi_thread("bridge-test", 2);
    auto ch = kova::rt::oneshot::channel<kova::rt::Unit>();
    auto task = runtime.spawn(device_bridge_start_on(cell, "dev", device, std::move(ch.second)));

    // The dot of the serial number becomes an underscore in the key, while the name in the log
    // keeps it.
    EXPECT_TRUE(logged("kova_client::zenoh::bridge Starting Bridge for device A.B (key: A_B)"));
    EXPECT_TRUE(logged("kova_client::zenoh::bridge Bridge started: 3 resources exposed (3 tasks)"));
    EXPECT_TRUE(logged("kova_sdk::manager Auto-started DeviceBridge for 'dev'"));

    auto full = get_replies(*remote, "kova/A_B/@capability");
    ASSERT_EQ(full.size(), 1u);
    // The serial number inside the answer keeps its dot although the key is A_B; that is how a
    // reader learns the real one. Each resource has only its own access flag set, and the internal
    // flag is carried over.
    const std::string want =
        R"({"device_id":0,"firmware_version":"","serial_number":"A.B","resources":[)"
        R"({"path":"get","schema_id":3,"can_get":true,"can_set":false,"can_sub":false,"can_pub":false,"can_exec":false,"internal":false,"serde_format":"postcard","json_schema":null},)"
        R"({"path":"sub","schema_id":4,"can_get":false,"can_set":false,"can_sub":true,"can_pub":false,"can_exec":false,"internal":false,"serde_format":"postcard","json_schema":null},)"
        R"({"path":"pub","schema_id":5,"can_get":false,"can_set":false,"can_sub":false,"can_pub":true,"can_exec":false,"internal":true,"serde_format":"postcard","json_schema":null}],)"
        R"("nodes":[{"path":""}]})";
    EXPECT_EQ(std::string(full[0].payload.begin(), full[0].payload.end()), want);

    (void)ch.first.send(kova::rt::Unit{});
    // Joining shows that the stop signal alone ends the hosting task.
    EXPECT_TRUE(task.join_blocking().has_value());
    EXPECT_TRUE(logged("kova_client::zenoh::bridge Stopping Bridge for device A_B"));
    EXPECT_TRUE(logged("kova_sdk::manager DeviceBridge for 'dev' stopped gracefully"));
    set_log_sink(nullptr);
}

// Serial numbers differing only by '.' and '_' share one key: a process bridges only the first
// of them (the second stays connected, unbridged, with an error naming both), and the same device
// bridged again (a replacing connection) is no conflict.
TEST(BridgeHosting, OneKeyOneDevicePerProcess) {
    LoopbackPeers peers;
    ASSERT_TRUE(peers.remote) << peers.remote.error();
    auto& remote = peers.remote;
    auto& cell = peers.cell;
    // Builds a handle without a link or resources, so that only the capability answer and the key
    // are at play.
    auto device = [](const char* sn) {
        return std::make_shared<DeviceHandle>(std::shared_ptr<DirectBackend>{}, "d", sn,
                                              DiscoveredDevice{"x", sn, std::nullopt, TransportType::Udp}, std::nullopt,
                                              build_capability({}, {{"", 0, 1}}));
    };
    set_log_sink(&capture, LogLevel::Debug);
    auto runtime = kova::rt::Runtime::multi_thread("bridge-test", 2);
    // Holds the stop senders for as long as the bridges should run, because a released sender also
    // ends its bridge.
    std::vector<std::pair<kova::rt::oneshot::Sender<kova::rt::Unit>, kova::rt::JoinHandle<void>>> bridges;
    // Only spawns the task; the result shows up in the log. Each call is followed by a wait for
    // its line, so the bridges claim the key in a known order.
    auto start = [&](const char* name, const char* sn) {
        auto ch = kova::rt::oneshot::channel<kova::rt::Unit>();
        bridges.emplace_back(std::move(ch.first), runtime.spawn(device_bridge_start_on(cell, name, device(sn), std::move(ch.second))));
    };
    start("a", "G.1");
    // Stops the test on failure, since the refusal of 'b' below depends on 'a' already holding the
    // key.
    ASSERT_TRUE(logged("kova_sdk::manager Auto-started DeviceBridge for 'a'"));
    start("b", "G_1");
    EXPECT_TRUE(logged("kova_sdk::manager Failed to start DeviceBridge for 'b': Zenoh error: Serial number 'G_1' has the "
                       "Zenoh key 'kova/G_1' of device 'G.1' bridged here already"));
    start("c", "G.1");
    EXPECT_TRUE(logged("kova_sdk::manager Auto-started DeviceBridge for 'c'"));
    auto answers = get_replies(*remote, "kova/G_1/@capability");
    ASSERT_FALSE(answers.empty());  // from 'a' and, once its queryable is up, 'c': both G.1
    // One or two replies may arrive, depending on whether 'c' answers yet, so the serial number is
    // checked in each one instead of the count.
    for (const auto& r : answers) {
        EXPECT_NE(std::string(r.payload.begin(), r.payload.end()).find(R"("serial_number":"G.1")"), std::string::npos);
    }
    // Once every bridge of G.1 has stopped, the key is free for G_1.
    for (auto& [stop, task] : bridges) {
        (void)stop.send(kova::rt::Unit{});
        // The refused 'b' is joined here too: its failed start still ends the task normally.
        EXPECT_TRUE(task.join_blocking().has_value());
    }
    // Drops the finished handles, so the last loop signals and joins only 'd'.
    bridges.clear();
    start("d", "G_1");
    EXPECT_TRUE(logged("kova_sdk::manager Auto-started DeviceBridge for 'd'"));
    for (auto& [stop, task] : bridges) {
        (void)stop.send(kova::rt::Unit{});
        EXPECT_TRUE(task.join_blocking().has_value());
    }
    set_log_sink(nullptr);
}

// Another host's bridge already answers under the key for a device of another serial number: its
// peers would take answers from both, so this host does not bridge there. Under another key, or for
// the serial number answered (the same device, its old bridge still seen), it does.
TEST(BridgeHosting, AKeyAnsweredForAnotherDeviceElsewhereIsNotBridged) {
    LoopbackPeers peers;
    ASSERT_TRUE(peers.remote) << peers.remote.error();
    // Plays the other host on the remote session. The returned object is kept to the end of the
    // test so that the answer stays available for all three cases. The reply needs no more than
    // the serial number to be told apart.
    auto elsewhere = peers.remote->declare_queryable("kova/H_1/@capability", [](kova::zenoh::Query q) {
        (void)q.reply("kova/H_1/@capability", kova::zenoh::as_bytes(R"({"device_id":1,"serial_number":"H.1"})"));
    });
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    set_log_sink(&capture, LogLevel::Debug);
    auto runtime = kova::rt::Runtime::multi_thread("bridge-test", 2);
    struct Case {
        const char *name, *sn;
        bool bridged;
    };
    std::vector<std::pair<kova::rt::oneshot::Sender<kova::rt::Unit>, kova::rt::JoinHandle<void>>> bridges;
    // H_1 and H.1 share the key H_1, which is answered for H.1: 'e' differs and is refused, 'f' is
    // the same device and starts, and 'g' uses the key J_1, where nobody answers.
    for (const Case c : {Case{"e", "H_1", false}, Case{"f", "H.1", true}, Case{"g", "J_1", true}}) {
        SCOPED_TRACE(c.sn);
        auto device = std::make_shared<DeviceHandle>(std::shared_ptr<DirectBackend>{}, c.name, c.sn,
                                                     DiscoveredDevice{"x", c.sn, std::nullopt, TransportType::Udp},
                                                     std::nullopt, build_capability({}, {{"", 0, 1}}));
        auto ch = kova::rt::oneshot::channel<kova::rt::Unit>();
        bridges.emplace_back(std::move(ch.first), runtime.spawn(device_bridge_start_on(peers.cell, c.name, device, std::move(ch.second))));
        if (c.bridged) {
            EXPECT_TRUE(logged(std::string("kova_sdk::manager Auto-started DeviceBridge for '") + c.name + "'"));
        } else {
            EXPECT_TRUE(logged(std::string("kova_sdk::manager Failed to start DeviceBridge for '") + c.name +
                               "': Serial number 'H_1' has the Zenoh key 'kova/H_1' of device 'H.1' bridged by another host"));
        }
        (void)bridges.back().first.send(kova::rt::Unit{});
        // Waits for each bridge to end before the next case starts, so the outcome depends on the
        // remote answer and not on a bridge still held in this process.
        EXPECT_TRUE(bridges.back().second.join_blocking().has_value());
    }
    set_log_sink(nullptr);
}

}  // namespace
