/*
 * Pins the schema catalogue: its order, names, capability counts and generated JSON schema
 * documents, plus the rules for extracting a tactile payload. Most checks look a type up by its
 * numeric identifier and compare the result with literal values, so a changed identifier, field or
 * description shows up here. The totals guard against entries being added or dropped unnoticed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kova/core/json_schema.hpp"
#include "kova/core/schemas.hpp"
#include "kova/core/values.hpp"

using namespace kova::core;
using namespace kova::core::schemas;

TEST(Catalogue, NamesAndOrder) {
    // Stops the test on a wrong size, because front, back and the index arithmetic below rely on
    // the entries being there.
    ASSERT_EQ(kCatalogue.size(), 101u);
    EXPECT_EQ(kCatalogue.front().schema_id, 0x0001);
    EXPECT_EQ(kCatalogue.back().schema_id, 0x9001);
    // The firmware-upgrade trio sits between 0x0222 and 0x8001.
    std::size_t i222 = 0;
    // Finds the neighbour by identifier, so the checks below fix relative positions and not an
    // absolute index.
    for (std::size_t i = 0; i < kCatalogue.size(); ++i)
        if (kCatalogue[i].schema_id == 0x0222) i222 = i;
    EXPECT_EQ(kCatalogue[i222 + 1].schema_id, 0x0107);
    EXPECT_EQ(kCatalogue[i222 + 3].schema_id, 0x0109);
    EXPECT_EQ(kCatalogue[i222 + 4].schema_id, 0x8001);

    std::set<std::string_view> names;
    for (const auto& t : kCatalogue) {
        EXPECT_NE(schema_type_name(t.schema_id), "Unknown");
        EXPECT_EQ(schema_type_name(t.schema_id), t.name);
        names.insert(t.name);
    }
    // The set drops duplicates, so 101 names left means no two entries share one.
    EXPECT_EQ(names.size(), 101u);
    // Identifier 0 has a name of its own and is not reported as "Unknown".
    EXPECT_EQ(schema_type_name(0), "INVALID");
    // Gaps between used identifiers as well as values next to used ones: 0x8000 and 0x9000 lie
    // just below the valid 0x8001 and 0x9001.
    for (std::uint16_t id : {0x000D, 0x0010, 0x0016, 0x0111, 0x011D, 0x014D, 0x0213, 0x8000, 0x8008, 0x8100, 0x8103,
                             0x9000, 0x9002, 0xFFFF})
        EXPECT_EQ(schema_type_name(id), "Unknown") << id;
    EXPECT_EQ(schema_type_name(0x000C), "String");
    EXPECT_EQ(schema_type_name(0x0011), "Vec<u8>");

    std::size_t decode = 0, payload = 0, json = 0, py = 0;
    for (const auto& t : kCatalogue) {
        // The flags add as 0 or 1, so each sum is the number of types with that capability.
        decode += t.decode;
        payload += t.payload_encode;
        json += t.json;
        py += t.py_class;
    }
    // Three of the 101 types cannot be decoded; Postcard.EveryTypeRoundTrips expects the same 98.
    EXPECT_EQ(decode, 98u);
    EXPECT_EQ(payload, 48u);
    // The flag is not the same as having a schema document: the JsonSchema.Documents test finds
    // 101 of those.
    EXPECT_EQ(json, 97u);
}

TEST(Catalogue, QualifiedNames) {
    using kova::core::meta::RecordMeta;
    // A digit does not start a new word in the module part: L2_0Entry becomes l2_0entry, and
    // Enc1Calib becomes enc1_calib.
    EXPECT_EQ(RecordMeta<FbDiagL2_0Entry>::qualified, "kova_core::schemas::generated::fb_diag_l2_0entry::FbDiagL2_0Entry");
    EXPECT_EQ(RecordMeta<VofaEntry10>::qualified, "kova_core::schemas::generated::vofa_entry10::VofaEntry10");
    EXPECT_EQ(RecordMeta<JointCommandFrame>::qualified,
              "kova_core::schemas::generated::joint_command_frame::JointCommandFrame");
    EXPECT_EQ(RecordMeta<Enc1CalibResult>::qualified, "kova_core::schemas::generated::enc1_calib_result::Enc1CalibResult");
}

TEST(JsonSchema, Documents) {
    std::size_t count = 0;
    // The counter is wider than the identifier because a 16-bit one would wrap from 0xFFFF to 0
    // and the loop would never end.
    for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
        auto d = json_schema_text(static_cast<std::uint16_t>(id));
        if (!d) continue;
        ++count;
        EXPECT_NE(type_info(static_cast<std::uint16_t>(id)), nullptr);
        // Nested types have to be written out in place, so a document can be used without
        // resolving references.
        EXPECT_EQ(d->find("$ref"), std::string::npos);
        EXPECT_EQ(d->find("definitions"), std::string::npos);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(d->rfind("{\"$schema\":\"http://json-schema.org/draft-07/schema#\"", 0), 0u) << id;
    }
    EXPECT_EQ(count, 101u);
    for (std::uint16_t id : {0x0000, 0x000D, 0x0010, 0x010C, 0x0111, 0x011D, 0x0213, 0x8008})
        EXPECT_FALSE(json_schema_for_schema_id(id)) << id;

    // Compared as text, not as parsed JSON, so key order, spacing and the spelling 0.0 are fixed
    // too.
    EXPECT_EQ(*json_schema_text(0x0001),
              R"({"$schema":"http://json-schema.org/draft-07/schema#","format":"uint8","minimum":0.0,"title":"kova.uint8","type":"integer"})");
    // Lengths catch added or lost text in a large document without quoting all of it.
    EXPECT_EQ(json_schema_text(0x0001)->size(), 122u);
    EXPECT_EQ(json_schema_text(0x011A)->size(), 2526u);
    EXPECT_EQ(*json_schema_text(0x000B),
              R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"kova.Boolean","type":"boolean"})");
    // The catalogue calls this type Vec<u8>, while the schema title uses Array_of_uint8.
    EXPECT_EQ(*json_schema_text(0x0011),
              R"({"$schema":"http://json-schema.org/draft-07/schema#","items":{"format":"uint8","minimum":0.0,"type":"integer"},"title":"kova.Array_of_uint8","type":"array"})");
    EXPECT_EQ(json_schema_for_schema_id(0x0012)->at("title"), "kova.Array_of_uint16");
    EXPECT_EQ(json_schema_for_schema_id(0x000C)->at("title"), "kova.String");
}

TEST(JsonSchema, RecordDetails) {
    // A mutable copy, so indexing a missing key yields null and fails the comparison instead of
    // tripping an assertion inside the library.
    auto imu = *json_schema_for_schema_id(0x0105);
    std::vector<std::string> keys;
    // The properties are expected in alphabetical order, not in the order of the record's fields.
    for (auto it = imu["properties"].begin(); it != imu["properties"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"angular_velocity", "angular_velocity_covariance", "header",
                                              "linear_acceleration", "linear_acceleration_covariance", "orientation",
                                              "orientation_covariance"}));
    EXPECT_EQ(imu["properties"]["orientation_covariance"]["maxItems"], 9);
    EXPECT_EQ(imu["properties"]["orientation"]["properties"]["w"]["format"], "double");
    EXPECT_EQ(imu["properties"]["orientation"]["required"], nlohmann::json({"w", "x", "y", "z"}));
    EXPECT_TRUE(imu["properties"]["orientation"].contains("description"));

    auto data = *json_schema_for_schema_id(0x0107);
    // total_size is absent from this list because it has a default, checked next.
    EXPECT_EQ(data["required"], nlohmann::json({"data", "is_last", "offset"}));
    EXPECT_EQ(data["properties"]["total_size"]["default"], 0);
    // The JSON library treats 0 and 0.0 as equal, so the type needs a check of its own.
    EXPECT_TRUE(data["properties"]["total_size"]["default"].is_number_integer());

    auto status = *json_schema_for_schema_id(0x0108);
    EXPECT_EQ(status["required"], nlohmann::json({"progress", "state"}));
    EXPECT_EQ(status["properties"]["state"]["description"], "升级状态");
    // The variants sit inside allOf so that the field can carry its own description beside them.
    // Index 7 is the last of the eight.
    EXPECT_EQ(status["properties"]["state"]["allOf"][0]["oneOf"].size(), 8u);
    EXPECT_EQ(status["properties"]["state"]["allOf"][0]["oneOf"][7]["enum"][0], "Completed");
    // An optional field is expressed as a type that also admits null, and it is left out of the
    // required list above.
    EXPECT_EQ(status["properties"]["error_code"]["type"], nlohmann::json({"integer", "null"}));
    EXPECT_EQ(status["properties"]["error_code"]["format"], "uint16");

    auto control = *json_schema_for_schema_id(0x0109);
    EXPECT_EQ(control["required"], nlohmann::json({"action", "total_size"}));
    EXPECT_EQ(control["properties"]["action"]["allOf"][0]["oneOf"].size(), 3u);
    EXPECT_EQ(control["properties"]["action"]["description"], "控制动作");

    auto hand = *json_schema_for_schema_id(0x011A);
    const auto& finger = hand["properties"]["fingers"];
    // A fixed-size array states its bounds in the schema, here at three nesting levels.
    EXPECT_EQ(finger["minItems"], 5);
    EXPECT_EQ(finger["items"]["properties"]["transfer_stats"]["maxItems"], 5);
    EXPECT_EQ(finger["items"]["properties"]["nodes"]["minItems"], 5);

    auto cmd = *json_schema_for_schema_id(0x013B);
    EXPECT_EQ(cmd["properties"]["joints"]["maxItems"], 20);
    auto state = *json_schema_for_schema_id(0x014A);
    // A list of variable length has no maxItems, unlike the 20 joints of 0x013B.
    EXPECT_FALSE(state["properties"]["joints"].contains("maxItems"));

    auto poses = *json_schema_for_schema_id(0x8001);
    const auto& orient = poses["properties"]["poses"]["items"]["properties"]["pose"]["properties"]["orientation"];
    // Single precision here, while the orientation in 0x0105 uses double; both keep a description.
    EXPECT_EQ(orient["properties"]["x"]["format"], "float");
    EXPECT_TRUE(orient.contains("description"));

    auto example = *json_schema_for_schema_id(0x9001);
    EXPECT_EQ(example["properties"]["message"]["description"], "输出消息");
}

TEST(TactileNodePayload, Cases) {
    // Builds a zero-filled node and, on request, writes the tag 11 00 00 30 at its start. The
    // length test keeps the writes inside short buffers.
    auto node = [](bool received, std::size_t len, bool tagged) {
        TactileNodeData n{1, received, std::vector<std::uint8_t>(len, 0)};
        if (tagged && len >= 4) {
            n.data[0] = 0x11;
            n.data[3] = 0x30;
        }
        return n;
    };
    // The received flag decides first: this data would otherwise be accepted.
    EXPECT_FALSE(tactile_node_payload(node(false, 216, true)));
    for (std::size_t len : {0, 1, 2, 3}) EXPECT_FALSE(tactile_node_payload(node(true, len, true)));
    EXPECT_FALSE(tactile_node_payload(node(true, 216, false)));
    // The boundary is 212 bytes after the tag: 215 - 4 = 211 is refused, 216 - 4 = 212 is
    // accepted.
    EXPECT_FALSE(tactile_node_payload(node(true, 215, true)));
    EXPECT_EQ(tactile_node_payload(node(true, 216, true))->size(), 212u);
    // Longer data is returned in full, not cut to the minimum.
    EXPECT_EQ(tactile_node_payload(node(true, 300, true))->size(), 296u);
    auto n = node(true, 216, true);
    // One wrong byte in the middle of the tag is enough for a refusal.
    n.data[2] = 1;
    EXPECT_FALSE(tactile_node_payload(n));
}
