// Reading and writing the capability records a device answers with.
#include <gtest/gtest.h>

#include "kova/client/zenoh/capability_records.hpp"

namespace kova::client {
namespace {

// Returns a view, not a copy, so the text must outlive its use. Passing a temporary string works
// below because decoding finishes within the same expression.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Entries may be written as an object or as an array in field order, and both forms are covered
// with the exact place of the failure where it matters.
TEST(CapabilityRecords, EntryReadRules) {
    struct Case {
        const char* text;
        bool ok;
        const char* error;  // the whole error text, or a part of it
    };
    // "encoding" is a second name for serde_format, so giving both is a duplicate in either order,
    // reported under the main name. Column 44 is the closing quote of the second key: 34
    // characters before a 10-character "encoding", or 30 before a 14-character "serde_format". The
    // value 65536 is one past the largest u16, and the long array has 11 elements for 10 fields.
    const Case cases[] = {
        {R"({"path":"a"})", true, ""},
        {R"(["a",7])", true, ""},
        {R"([])", false, "invalid length 0, expected struct ZenohCapabilityEntry with 10 elements at line 1 column 2"},
        {R"({"path":"a","serde_format":"json","encoding":"json"})", false, "duplicate field `serde_format` at line 1 column 44"},
        {R"({"path":"a","encoding":"json","serde_format":"json"})", false, "duplicate field `serde_format` at line 1 column 44"},
        {R"({"path":"a","path":"b"})", false, "duplicate field `path`"},
        {R"({"schema_id":1})", false, "missing field `path` at line 1 column 15"},
        {R"({"path":"a","schema_id":65536})", false, "expected u16"},
        {R"(["a",0,false,false,false,false,false,false,"",null,1])", false, "trailing"},
        {R"(7)", false, "expected struct ZenohCapabilityEntry"},
        {R"({"path":"a"} x)", false, "trailing characters at line 1 column 14"},
    };
    for (const auto& c : cases) {
        auto r = decode_capability_entry(c.text);
        // Stops on a mismatch, because the next line reads the error, which exists only after a
        // failed decode.
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok) EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.text << " -> " << r.error().to_string();
    }
}

TEST(CapabilityRecords, EntryDefaultsAliasAndSchema) {
    auto a = decode_capability_entry(R"({"path":"a"})");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (ZenohCapabilityEntry{"a"}));
    // An array may end early: the fields after the second element keep their defaults, as long as
    // the path is there.
    auto b = decode_capability_entry(R"(["a",7])");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->path, "a");
    EXPECT_EQ(b->schema_id, 7);
    // An unknown field is skipped together with its nested value.
    auto c = decode_capability_entry(R"({"path":"a","encoding":"json","unknown":[1,{"x":2}]})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->serde_format, "json");
    auto nul = decode_capability_entry(R"({"path":"a","json_schema":null})");
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->json_schema, std::nullopt);
    // The schema is kept as JSON text with its keys in the order received, not parsed into fields.
    auto schema = decode_capability_entry(R"({"path":"a","json_schema":{"type":"object","required":["x"]}})");
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->json_schema, R"({"type":"object","required":["x"]})");
}

TEST(CapabilityRecords, ResponseWriteAndReadBack) {
    ZenohCapabilityResponse empty;
    // Unset optional values and empty lists are left out when writing, while the three basic
    // fields are always written.
    EXPECT_EQ(encode_capability_response(empty), R"({"device_id":0,"firmware_version":"","serial_number":""})");
    auto back = decode_capability_response(bytes(encode_capability_response(empty)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, empty);

    ZenohCapabilityResponse full{10, "1.2", "SN.1", 5, 2, {ZenohCapabilityEntry{"j/s", 3, true}}, {ZenohNodeEntry{"j"}}};
    const std::string text = encode_capability_response(full);
    // Inside a resource an unset json_schema is written as null, unlike an unset uptime or flag,
    // which would be left out.
    EXPECT_EQ(text,
              R"({"device_id":10,"firmware_version":"1.2","serial_number":"SN.1","uptime_s":5,"flag":2,)"
              R"("resources":[{"path":"j/s","schema_id":3,"can_get":true,"can_set":false,"can_sub":false,)"
              R"("can_pub":false,"can_exec":false,"internal":false,"serde_format":"","json_schema":null}],)"
              R"("nodes":[{"path":"j"}]})");
    back = decode_capability_response(bytes(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);

    // null and missing optional values read the same
    auto nulls = decode_capability_response(bytes(R"({"uptime_s":null,"flag":null})"));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, empty);
}

TEST(CapabilityRecords, WidthsAndPages) {
    // A number outside its field's range fails the decode instead of wrapping: 256 would otherwise
    // become 0 in an eight-bit flag.
    EXPECT_FALSE(decode_capability_response(bytes(R"({"uptime_s":-1})")));
    EXPECT_FALSE(decode_capability_response(bytes(R"({"flag":256})")));
    EXPECT_FALSE(decode_node_type_page(bytes(R"({"current_index":300})")));
    // Missing fields take defaults, and these are not all zero: total_count becomes 0 but
    // default_priority becomes 2.
    auto page = decode_node_type_page(bytes(R"({"node_types":[{"type_id":1,"resources":[{"resource_id":1,"path":"x"}]}]})"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total_count, 0);
    EXPECT_EQ(page->node_types.at(0).resources.at(0).default_priority, 2);
    // Unlike the entry above, a short array is refused here.
    auto info = decode_resource_info("[1]");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, "invalid length 1, expected struct ZenohResourceInfo with 6 elements");
    auto node = decode_node_info("[3,1]");
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message, "invalid length 2, expected struct ZenohNodeInfo with 3 elements");

    // Each field that can differ from its default does so in the resource, so most losses on the
    // way would break the comparison.
    ZenohNodeTypePage tp{0, 1, {ZenohNodeTypeEntry{1, {ZenohResourceInfo{1, "s", 5, 9, 2, true}}}}};
    EXPECT_EQ(decode_node_type_page(bytes(encode_node_type_page(tp))), tp);
    ZenohNodeListPage lp{0, 1, {ZenohNodeInfo{3, 1, "hand"}}};
    EXPECT_EQ(decode_node_list_page_json(bytes(encode_node_list_page(lp))), lp);
}

TEST(CapabilityRecords, QueryParam) {
    EXPECT_EQ(query_param("kind=nodes&index=3", "index"), "3");
    // A part without "=" is skipped and the search goes on to the next one.
    EXPECT_EQ(query_param("kind&kind=summary", "kind"), "summary");
    // Only the first "=" separates name and value.
    EXPECT_EQ(query_param("a=b=c", "a"), "b=c");
    // The name must match in full; "kinds" is not taken for "kind".
    EXPECT_EQ(query_param("kinds=x", "kind"), std::nullopt);
}

}  // namespace
}  // namespace kova::client
