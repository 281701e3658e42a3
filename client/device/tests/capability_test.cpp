// Capability table, page decoding, payload encodings and the identity pose.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "kova/client/capability.hpp"
#include "kova/client/encode.hpp"
#include "kova/client/log.hpp"
#include "kova/client/pose.hpp"
#include "kova/core/schemas.hpp"

namespace kova::client {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// Guards g_logs, which has to be a global because sink is handed over as a plain function and has
// no object to write into.
std::mutex g_mu;
std::vector<std::pair<LogLevel, std::string>> g_logs;
// Drops the middle argument and copies the text into an owned string, since a string_view does not
// keep its characters alive after the call.
void sink(LogLevel l, std::string_view, std::string_view text) {
    std::lock_guard lk(g_mu);
    g_logs.emplace_back(l, std::string(text));
}
// Scoped capture over shared globals. Construction empties the list and destruction detaches the
// sink, so two live captures would disturb each other; the tests keep one alive at a time.
struct LogCapture {
    LogCapture() {
        std::lock_guard lk(g_mu);
        g_logs.clear();
        // Debug level is needed because several tests match debug lines. g_mu is still held here
        // and is not recursive, so an entry logged through sink from within this call would block.
        set_log_sink(sink, LogLevel::Debug);
    }
    ~LogCapture() { set_log_sink(nullptr); }
    // Returns copies in arrival order, which lets callers compare by index after the lock is
    // released.
    std::vector<std::string> at(LogLevel level) const {
        std::lock_guard lk(g_mu);
        std::vector<std::string> out;
        for (auto& [l, t] : g_logs)
            if (l == level) out.push_back(t);
        return out;
    }
};

// Page writer following the page layout (independent of the decoder).
struct PageWriter {
    Bytes8 b;
    // Writes seven bits per byte, lowest first, with the high bit meaning more follows. For 300
    // the first byte is 0x2C | 0x80 = 0xAC and the remainder 300 >> 7 is 2, giving AC 02. The cast
    // discards the bits above the low eight.
    PageWriter& var(std::uint64_t v) {
        while (v >= 0x80) {
            b.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    PageWriter& u8(std::uint8_t v) { b.push_back(v); return *this; }
    // The prefix counts bytes, not characters, and the content is not checked.
    PageWriter& str(std::string_view s) {
        var(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    PageWriter& head(std::uint8_t total, std::uint8_t index, std::uint64_t count) { return var(0).u8(total).u8(index).var(count); }
    // The wire order is id, path, access, schema, priority, internal. The defaults form a record
    // that decodes, so a test can spoil one field and know which one caused the refusal.
    PageWriter& resource(std::uint16_t id, std::string_view path, std::uint8_t access = 1, std::uint16_t schema = 3,
                         std::uint64_t prio = 2, std::uint8_t internal = 0) {
        return var(id).str(path).u8(access).var(schema).var(prio).u8(internal);
    }
};

TEST(CapabilityPages, NodeTypesPageDecodes) {
    PageWriter w;
    // Page index 2 of 3 holding two types: type 7 with two resources, the second relying on the
    // defaults, and type 9 with a resource count of zero.
    w.head(3, 2, 2).u8(7).var(2).resource(0x101, "state", 5, 0x14A, 4, 1).resource(300, "target").u8(9).var(0);
    w.u8(0xEE);  // bytes after the page are ignored
    auto p = decode_node_types_page(w.b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->page.total_count, 3);
    EXPECT_EQ(p->page.current_index, 2);
    ASSERT_EQ(p->node_types.size(), 2u);
    EXPECT_EQ(p->node_types[0].type_id, 7);
    // The struct lists path, id, schema, access, priority, internal, which differs from the wire
    // order, so swapped fields in the decoder would show up here.
    EXPECT_EQ(p->node_types[0].resources[0], (NodeTypeResource{"state", 0x101, 0x14A, 5, 4, true}));
    EXPECT_EQ(p->node_types[0].resources[1].resource_id, 300);
    EXPECT_TRUE(p->node_types[1].resources.empty());
    EXPECT_TRUE(is_last_page(p->page));
}

TEST(CapabilityPages, MalformedPagesAreRefused) {
    struct Case {
        const char* what;
        Bytes8 bytes;
    };
    // Writes a sound prefix, one type with id 1 that announces one resource, and leaves the
    // resource record to f. A refusal therefore comes from the bytes f adds.
    auto types_with = [](auto f) {
        PageWriter w;
        w.head(1, 0, 1).u8(1).var(1);
        f(w);
        return w.b;
    };
    const std::string p33(33, 'a'), p32(32, 'a');
    // Each entry breaks one rule. The four-byte varint spells zero, yet a 16-bit value needs at
    // most three bytes; the priority varint likewise spells zero in six bytes. In the UTF-8 case
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
    std::vector<Case> bad = {
        {"empty", {}},
        {"ends in header", PageWriter().var(0).u8(1).b},
        {"first field above 16 bits", PageWriter().var(70000).u8(1).u8(0).var(0).b},
        {"4-byte 16-bit varint", Bytes8{0x80, 0x80, 0x80, 0x00, 1, 0, 0}},
        {"resource path of 33 bytes", types_with([&](PageWriter& w) { w.resource(1, p33); })},
        {"priority 5", types_with([](PageWriter& w) { w.resource(1, "a", 1, 3, 5); })},
        {"internal byte 2", types_with([](PageWriter& w) { w.resource(1, "a", 1, 3, 2, 2); })},
        {"invalid UTF-8 path", types_with([](PageWriter& w) { w.var(1).var(2).u8(0xC3).u8(0x28).u8(1).var(3).var(2).u8(0); })},
        {"record cut short", types_with([](PageWriter& w) { w.var(1).str("a").u8(1); })},
        {"priority varint of 6 bytes", types_with([](PageWriter& w) { w.var(1).str("a").u8(1).var(3); for (int i = 0; i < 5; ++i) w.u8(0x80); w.u8(0).u8(0); })},
    };
    for (auto& c : bad) EXPECT_FALSE(decode_node_types_page(c.bytes)) << c.what;
    // Counterpart to the 33-byte case, built by the same helper: it shows that the length alone
    // causes that refusal.
    EXPECT_TRUE(decode_node_types_page(types_with([&](PageWriter& w) { w.resource(1, p32); }))) << "32 bytes fit";

    const std::string n25(25, 'n'), n24(24, 'n');
    // Writes as many node records as the header announces, so the 17-node page fails on its count
    // and not because it ends early. The wire order is id, type, path, while CapabilityNode starts
    // with the path.
    auto nodes = [](std::size_t count, std::string_view path) {
        PageWriter w;
        w.head(1, 0, count);
        for (std::size_t i = 0; i < count; ++i) w.var(i).u8(1).str(path);
        return w.b;
    };
    EXPECT_FALSE(decode_node_list_page(nodes(17, "a"))) << "17 nodes";
    EXPECT_FALSE(decode_node_list_page(nodes(1, n25))) << "node path of 25 bytes";
    auto ok = decode_node_list_page(nodes(16, n24));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->nodes.size(), 16u);
    EXPECT_EQ(ok->nodes[15], (CapabilityNode{n24, 15, 1}));
}

TEST(CapabilityPages, EndRule) {
    struct Case {
        std::uint8_t index, total;
        bool last;
    };
    // The results match index + 1 >= total with the sum wrapped to eight bits. Index 254 of 255
    // gives 255 and is last; index 255 wraps to 0, so it is not last for a total of 255 but is for
    // a total of 0.
    for (auto c : std::vector<Case>{{0, 0, true}, {0, 1, true}, {0, 3, false}, {2, 3, true}, {5, 3, true},
                                    {254, 255, true}, {255, 255, false}, {255, 0, true}}) {
        // The page info takes total before index, the reverse of Case. The int casts print numbers
        // instead of characters.
        EXPECT_EQ(is_last_page({c.total, c.index}), c.last) << int(c.index) << "/" << int(c.total);
    }
}

TEST(CapabilityTable, PathJoins) {
    struct Case {
        const char *node, *res, *full;
    };
    // All leading slashes go from both parts, while trailing ones stay, so "hand/" and "state"
    // give a double slash. The separator appears only when both parts are non-empty.
    for (auto c : std::vector<Case>{{"/hand", "state", "hand/state"}, {"", "/state", "state"}, {"hand", "", "hand"},
                                    {"hand/", "state", "hand//state"}, {"//a", "//b/", "a/b/"}, {"", "", ""}}) {
        EXPECT_EQ(join_resource_path(c.node, c.res), c.full) << c.node << " + " << c.res;
    }
}

NodeTypeResource res(std::uint16_t id, std::string path) { return {std::move(path), id, 3, 1, 2, false}; }

TEST(CapabilityTable, BuildMergesTypesAndKeepsTableOrder) {
    LogCapture logs;
    std::vector<NodeType> types = {
        {1, {res(1, "a"), res(1, "a_again"), res(2, "b")}},  // duplicates inside a first occurrence stay
        {2, {}},                                              // a type without nodes
        {1, {res(2, "b_dup"), res(3, "c")}},                  // merged: id 2 dropped, 3 appended
    };
    // Id 10 occurs twice with type 1. Both occurrences expand into resources, 2 x 4 = 8 entries in
    // node order, but the id-keyed node map keeps the later one, leaving two nodes.
    std::vector<CapabilityNode> nodes = {{"/n", 10, 1}, {"x", 11, 9}, {"m", 10, 1}};
    auto c = build_capability(types, nodes);
    std::vector<std::string> paths;
    for (auto& r : c.resource_list) paths.push_back(r.path + "@" + std::to_string(r.node_id));
    EXPECT_EQ(paths, (std::vector<std::string>{"n/a@10", "n/a_again@10", "n/b@10", "n/c@10", "m/a@10", "m/a_again@10",
                                               "m/b@10", "m/c@10"}));
    EXPECT_EQ(c.node_types.at(1).resources.size(), 4u);
    EXPECT_TRUE(c.node_types.at(2).resources.empty());
    ASSERT_EQ(c.nodes.size(), 2u);
    EXPECT_EQ(c.nodes.at(10).path, "m");  // the later node with the same id
    EXPECT_EQ(c.nodes.at(11).path, "x");  // unknown type: no resources, still a node
    EXPECT_EQ(c.resource_list[0].encoding, PayloadEncoding::Postcard);
    EXPECT_FALSE(c.resource_list[0].json_schema);
    auto debug = logs.at(LogLevel::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "capability dedup: type_id=1 dropped resource_id=0x0002 path='b_dup' (dup)"),
              debug.end());
    // The second type 1 entry brings 2 resources to the 3 already held; one is a duplicate, so 3 +
    // 2 - 1 = 4.
    EXPECT_NE(std::find(debug.begin(), debug.end(), "capability dedup: type_id=1 incoming=2 before=3 after=4 dropped=1"),
              debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "capability built: resource_list=8, path_index=8, nodes=2"), debug.end());
}

TEST(CapabilityTable, NoNodeTypesStillKeepsNodes) {
    auto c = build_capability({}, {{"a", 1, 1}, {"b", 2, 2}});
    EXPECT_TRUE(c.resource_list.empty());
    EXPECT_TRUE(c.path_index.empty());
    EXPECT_EQ(c.nodes.size(), 2u);
    EXPECT_EQ(capability_nodes(c).size(), 2u);
}

TEST(CapabilityTable, PathCollisions) {
    struct Case {
        std::uint16_t second_id;
        std::size_t warns;
    };
    // Both nodes share the path "h" and both types offer "s", so the joined path is the same. The
    // later entry wins in path_index while resource_list keeps both; a warning appears only if the
    // resource ids differ.
    for (auto tc : std::vector<Case>{{5, 0}, {6, 1}}) {
        LogCapture logs;
        auto c = build_capability({{1, {res(5, "s")}}, {2, {res(tc.second_id, "s")}}}, {{"h", 1, 1}, {"h", 2, 2}});
        ASSERT_EQ(c.resource_list.size(), 2u);
        EXPECT_EQ(c.path_index.at("h/s"), tc.second_id);
        auto warns = logs.at(LogLevel::Warn);
        ASSERT_EQ(warns.size(), tc.warns);
        if (tc.warns) EXPECT_EQ(warns[0], "capability path collision: 'h/s' overwritten: old_id=0x0005 -> new_id=0x0006");
    }
}

TEST(CapabilityTable, ResolvePayloadEncoding) {
    struct Case {
        const char* path;
        std::uint16_t schema;
        const char* text;
        std::uint16_t out_schema;
        PayloadEncoding out;
        bool warn;
    };
    // Matching ignores case but does not trim, so " json" falls back to Postcard with a warning,
    // while empty text does so silently. The path joint_command with schema 0x11 overrides the
    // requested text and also replaces the schema; with schema 0x0C the text is honoured.
    const std::vector<Case> cases = {
        {"a", 9, "JSON", 9, PayloadEncoding::Json, false},
        {"a", 9, "Json", 9, PayloadEncoding::Json, false},
        {"a", 9, "json", 9, PayloadEncoding::Json, false},
        {"a", 9, "LE_BYTES", 9, PayloadEncoding::LeBytes, false},
        {"a", 9, "", 9, PayloadEncoding::Postcard, false},
        {"a", 9, "PostCard", 9, PayloadEncoding::Postcard, false},
        {"a", 9, " json", 9, PayloadEncoding::Postcard, true},
        {"joint_command", 0x11, "json", 0x13A, PayloadEncoding::LeBytes, false},
        {"joint_command", 0x0C, "json", 0x0C, PayloadEncoding::Json, false},
        {"/joint_command", 0x11, "", 0x11, PayloadEncoding::Postcard, false},
    };
    for (const auto& c : cases) {
        // Created inside the loop so that the warnings of one case are gone before the next is
        // counted.
        LogCapture logs;
        auto [schema, enc] = resolve_payload_encoding(c.path, c.schema, c.text);
        EXPECT_EQ(schema, c.out_schema) << c.path << " " << c.text;
        EXPECT_EQ(enc, c.out) << c.path << " '" << c.text << "'";
        auto warns = logs.at(LogLevel::Warn);
        EXPECT_EQ(warns.size(), c.warn ? 1u : 0u);
        if (c.warn) EXPECT_EQ(warns[0], "Unknown data format ' json', defaulting to Postcard");
    }
}

TEST(PayloadCodec, EncodeEdgeCases) {
    // A text of 4094 bytes fills the 4096-byte scratch exactly; one more byte does not fit.
    auto ok = encode_payload<std::string>(std::string(4094, 'x'), 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 4096u);
    // The length prefix of 4094 takes two bytes: its low seven bits 0x7E with the high bit set
    // give 0xFE, and 4094 >> 7 is 0x1F.
    EXPECT_EQ((*ok)[0], 0xFE);
    EXPECT_EQ((*ok)[1], 0x1F);
    auto too_long = encode_payload<std::string>(std::string(4095, 'x'), 0);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind(), ClientError::Kind::SerializeError);

    const Bytes8 raw = {1, 2, 0xFF};
    // The second argument selects the encoding: 2 passes the bytes through, 0 puts a length in
    // front, and 1 writes a JSON array of numbers.
    EXPECT_EQ(*encode_payload<Bytes8>(raw, 2), raw);
    EXPECT_EQ(*encode_payload<Bytes8>(raw, 0), (Bytes8{3, 1, 2, 0xFF}));
    auto js = encode_payload<Bytes8>(raw, 1);
    EXPECT_EQ(std::string(js->begin(), js->end()), "[1,2,255]");

    // JSON has no notation for NaN, so encoding must fail instead of emitting invalid text.
    auto nan = encode_payload<float>(std::numeric_limits<float>::quiet_NaN(), 1);
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().kind(), ClientError::Kind::SerializeError);
    EXPECT_EQ(*encode_payload<bool>(true, 0), Bytes8{1});
    EXPECT_EQ(*encode_payload<std::uint16_t>(300, 0), (Bytes8{0xAC, 0x02}));
    // Signed integers are zigzag mapped before the varint step: 0 becomes 0, -1 becomes 1, 1
    // becomes 2.
    EXPECT_EQ(*encode_payload<std::int64_t>(-1, 0), Bytes8{1});

    core::schemas::JointCommandFrame f;
    f.seq = 300;
    for (int i = 0; i < 20; ++i) f.joints[i] = {1.0f * i, 0.5f, -0.25f};
    auto jc = encode_payload(f, 0);
    ASSERT_TRUE(jc);
    // Two varint bytes for seq 300, then 20 joints of three 4-byte floats with no length prefix: 2
    // + 240 = 242.
    EXPECT_EQ(jc->size(), 2u + 20 * 12);
    EXPECT_EQ((*jc)[0], 0xAC);
}

TEST(PayloadCodec, LeBytesRefusals) {
    struct Case {
        std::string type_name;
        std::expected<Bytes8, ClientError> result;
    };
    // Must exist before the table below, because the encoders run while the table is initialised.
    // Braced initialisers are evaluated left to right, so debug line i belongs to case i.
    LogCapture logs;
    // The last entry passes 7, a value not used elsewhere here, and gets the same refusal as 2.
    const std::vector<Case> cases = {
        {"u16", encode_payload<std::uint16_t>(1, 2)},
        {"kova_core::schemas::generated::hw_version::HwVersion", encode_payload(core::schemas::HwVersion{1, 2, 3}, 2)},
        {"bool", encode_payload<bool>(true, 2)},
        {"alloc::string::String", encode_payload<std::string>("a", 2)},
        {"f32", encode_payload<float>(1.0f, 7)},
    };
    auto debug = logs.at(LogLevel::Debug);
    ASSERT_EQ(debug.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_FALSE(cases[i].result) << cases[i].type_name;
        // The error text stays generic; the type name is found only in the debug line.
        EXPECT_EQ(cases[i].result.error().to_string(), "Serialize error");
        EXPECT_EQ(debug[i], "LE bytes serialize error: " + cases[i].type_name + " does not support le_bytes serialization");
    }
    EXPECT_EQ(le_bytes_decode_unsupported<core::schemas::MitParams>(),
              "kova_core::schemas::generated::mit_params::MitParams does not support le_bytes deserialization");
    EXPECT_EQ(le_bytes_decode_unsupported<float>(), "f32 does not support le_bytes deserialization");
}

TEST(PayloadCodec, PostcardDecodeIgnoresTrailingBytes) {
    const Bytes8 three = {1, 2, 3, 9, 9};
    EXPECT_EQ(*core::decode_postcard<core::schemas::HwVersion>(three), (core::schemas::HwVersion{1, 2, 3}));
    // Three one-byte fields need three bytes. Surplus input is accepted, but a short one is not.
    EXPECT_FALSE(core::decode_postcard<core::schemas::HwVersion>(Bytes8{1, 2}));
    EXPECT_EQ(schema_id_of<bool>(), 0x0B);
    EXPECT_EQ(schema_id_of<core::schemas::JointCommandFrame>(), 0x013B);
}

TEST(Pose, IdentityIsExact) {
    const auto p = pose_identity();
    for (float v : p.position) {
        EXPECT_EQ(v, 0.0f);
        // Negative zero compares equal to 0.0f, so the sign bit has to be checked separately.
        EXPECT_FALSE(std::signbit(v));
    }
    EXPECT_EQ(p.orientation.x, 0.0f);
    EXPECT_EQ(p.orientation.y, 0.0f);
    EXPECT_EQ(p.orientation.z, 0.0f);
    EXPECT_EQ(p.orientation.w, 1.0f);
}

}  // namespace
}  // namespace kova::client
