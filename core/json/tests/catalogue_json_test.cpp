// Every catalogue type through the generic JSON and parameter-value codecs.
#include <gtest/gtest.h>

#include <string>

#include "kova/core/schemas.hpp"
#include "kova/json/param_toml.hpp"
#include "kova/json/param_value.hpp"
#include "kova/json/reader.hpp"
#include "kova/json/writer.hpp"
#include "random_values.hpp"

using namespace kova;
using kova::json::test::RandomValues;
using kova::json::test::same_bits;

namespace {

// Writes 200 random values of each JSON type, reads them back and writes them again. A read may
// fail only because a float was written as null; otherwise the value and its second text must
// match the first.
TEST(CatalogueJson, EveryJsonTypeRoundTripsBitExactly) {
    RandomValues gen(97);
    gen.non_finite = true;  // NaN and the infinities are written as null, which no float reads back
    int types = 0, refused = 0;
    for (const auto& info : core::schemas::kCatalogue) {
        // Entries without the JSON flag are left to the parameter-value test below, which takes
        // the whole catalogue.
        if (!info.json) continue;
        ++types;
        core::schemas::visit_schema_id(info.schema_id, [&]<class T>() {
            for (int i = 0; i < 200; ++i) {
                const T v = gen.make<T>();
                const std::string text = json::to_json(v);
                auto back = json::from_json<T>(text);
                if (!back) {
                    // A string field could contain the word null too, so finding it in the text is
                    // not enough. The next check also requires the error to be about a null where
                    // a type starting with f, such as f32, was expected.
                    ASSERT_NE(text.find("null"), std::string::npos) << info.name << ": " << back.error().to_string();
                    EXPECT_TRUE(back.error().to_string().starts_with("invalid type: null, expected f")) << back.error().to_string();
                    ++refused;
                    continue;
                }
                ASSERT_TRUE(back) << info.name << ": " << back.error().to_string() << "\n" << text;
                ASSERT_TRUE(same_bits(v, *back)) << info.name << ": " << text;
                // Writing the value again has to give the same text, so reading and writing a
                // document leaves it unchanged.
                ASSERT_EQ(json::to_json(*back), text) << info.name;
            }
        });
    }
    // The exact count makes the test fail when a catalogue entry gains or loses its JSON flag, or
    // when the loop skips types.
    EXPECT_EQ(types, 97);
    // Shows that the null branch really ran; a generator that stopped producing non-finite floats
    // would otherwise pass unnoticed.
    EXPECT_GT(refused, 100);
}

TEST(CatalogueJson, EveryTypeRoundTripsThroughParameterValues) {
    RandomValues gen(2104);
    // param::encode refuses integers above 9223372036854775807, as the next test shows, and the
    // assertion on `node` below allows no refusal.
    gen.u64_to_i64max = true;
    // Unlike the JSON test, this one has no branch for refused values: NaN and the infinities must
    // survive both the parameter value and its TOML text.
    gen.non_finite = true;
    for (const auto& info : core::schemas::kCatalogue) {
        core::schemas::visit_schema_id(info.schema_id, [&]<class T>() {
            for (int i = 0; i < 100; ++i) {
                const T v = gen.make<T>();
                auto node = param::encode(v);
                ASSERT_TRUE(node) << info.name << ": " << node.error();
                // Through the TOML text as well, as the store's file holds it.
                param::Table root;
                // A TOML document is a table at its top level, so the value is stored under a key
                // and fetched by the same key after parsing.
                root["v"] = *node;
                auto reread = param::parse_toml_text(param::to_toml_text(root));
                ASSERT_TRUE(reread) << info.name << ": " << reread.error();
                // Decodes the node as encoded and the node read back from text, so a failure in
                // only one of the two forms is still caught.
                for (const param::Value* n : {&*node, &(*reread)["v"]}) {
                    auto back = param::decode<T>(*n);
                    ASSERT_TRUE(back) << info.name << ": " << back.error().to_string();
                    ASSERT_TRUE(same_bits(v, *back)) << info.name << ": " << json::to_json(v);
                }
            }
        });
    }
}

TEST(CatalogueJson, U64AboveI64MaxIsRefusedByTheStore) {
    core::schemas::ErrorLogEntry e{};
    // This is 2^63, one more than the largest i64; the value tried next is exactly that largest
    // i64 and must be accepted.
    e.uptime_us = 9223372036854775808ull;
    EXPECT_EQ(param::encode(e).error(), "u64 value was too large");
    e.uptime_us = 9223372036854775807ull;
    EXPECT_TRUE(param::encode(e));
}

TEST(CatalogueJson, CatalogueEdgeCases) {
    // JointStateEntry: 53 characters, members in declaration order.
    core::schemas::JointStateEntry j{};
    j.nid = 3;
    j.position = 0.5f;
    j.velocity = -1.0f;
    j.effort = 0.0f;
    EXPECT_EQ(json::to_json(j), R"({"nid":3,"position":0.5,"velocity":-1.0,"effort":0.0})");
    // A record given as an array of its fields in declaration order.
    auto s = json::from_json<core::schemas::TactileStatus>("[2, 15]");
    ASSERT_TRUE(s);
    EXPECT_EQ(json::to_json(*s), R"({"state":2,"last_frame_age_ms":15})");
    // Column 2 is the closing brace: a missing field is known only once the object ends.
    EXPECT_EQ(json::from_json<core::schemas::TactileStatus>("{}").error().to_string(),
              "missing field `state` at line 1 column 2");
    EXPECT_EQ(json::from_json<core::schemas::TactileStatus>("[2]").error().to_string(),
              "invalid length 1, expected struct TactileStatus with 2 elements at line 1 column 3");
    // The text has six characters, and the length error is placed at the closing bracket, the
    // sixth.
    EXPECT_EQ(json::from_json<core::schemas::FrameHeader>("[1, 2]").error().to_string(),
              "invalid length 2, expected struct FrameHeader with 3 elements at line 1 column 6");
    // A fixed array of records and the nested record names.
    core::schemas::JointCommandFrame f{};
    const std::string ft = json::to_json(f);
    EXPECT_TRUE(json::from_json<core::schemas::JointCommandFrame>(ft));
    // Column 20 is the bracket closing the empty array. The wrong length is reported there, before
    // the reader can find other fields of the record missing.
    EXPECT_EQ(json::from_json<core::schemas::JointCommandFrame>(R"({"seq":1,"joints":[]})").error().to_string(),
              "invalid length 0, expected an array of length 20 at line 1 column 20");
    // The opening brace of the position object is character 13, but the error names column 12: the
    // type mismatch is found before that brace is consumed.
    EXPECT_EQ(json::from_json<core::schemas::Pose>(R"({"position":{"x":1,"y":2,"z":3},"orientation":[0,0,0,1]})")
                  .error()
                  .to_string(),
              "invalid type: map, expected an array of length 3 at line 1 column 12");
    // The path in a deep parameter-store failure names table members only.
    param::Value node = *param::encode(core::schemas::HandCommunicationDiagnostics{});
    // `finger` refers into `node` itself, so the 300 planted below is what decode sees. It exceeds
    // the u8 maximum of 255, and the expected path shows neither index 2 nor index 1.
    auto& finger = (*node.get<param::Table>())["fingers"].get<param::Array>()->at(2);
    (*finger.get<param::Table>())["nodes"].get<param::Array>()->at(1).get<param::Table>()->at("online") = param::Value(300);
    EXPECT_EQ(param::decode<core::schemas::HandCommunicationDiagnostics>(node).error().to_string(),
              "invalid value: integer `300`, expected u8\nin `fingers.nodes.online`\n");
}

}  // namespace

#include "kova/json/payload.hpp"

namespace {

// Decodes one message from both of its encodings, 0 for compact and 1 for JSON, and pins the error
// text for cut input and for other encoding codes.
TEST(CatalogueJson, EmfPoseArrayPayloadByEncoding) {
    core::schemas::EmfPoseArray a{};
    a.header = {5, 6, "emf"};
    // One pose keeps its defaults and the other gets nonzero fields, so the comparison covers
    // both.
    a.poses.resize(2);
    a.poses[1].confidence = 0.5f;
    a.poses[1].pose.orientation.w = 1.0f;
    const auto compact = core::postcard_to_vec(a);
    EXPECT_EQ(*json::decode_payload_emf_pose_array(compact, 0), a);
    const std::string text = json::to_json(a);
    // The span only views the characters of `text`, which must stay alive and unchanged while
    // `bytes` is in use.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(*json::decode_payload_emf_pose_array(bytes, 1), a);

    const std::string path = "kova_core::schemas::generated::emf_pose_array::EmfPoseArray";
    // The first ten bytes are `{"header":`, so the input ends just where a value has to begin.
    EXPECT_EQ(json::decode_payload_emf_pose_array(bytes.first(10), 1).error(),
              "Failed to deserialize " + path + " from JSON: EOF while parsing a value at line 1 column 10");
    EXPECT_EQ(json::decode_payload_emf_pose_array(std::span(compact).first(3), 0).error(),
              "Failed to deserialize " + path + ": Hit the end of buffer, expected more data");
    // Codes 2 and 7 must give the same message, which names the type path twice.
    for (std::uint8_t enc : {2, 7})
        EXPECT_EQ(json::decode_payload_emf_pose_array(compact, enc).error(),
                  "Failed to deserialize " + path + " from LE bytes: " + path + " does not support le_bytes deserialization");
}

}  // namespace
