/*
 * Checks how a hand skeleton is read from JSON and turned into a hand model. Text goes through
 * parse_skeleton_json, which yields a skeleton or an error text, and the skeleton goes through
 * hand_model_from_skeleton, whose result is compared with fixed numbers or with the model of the
 * unedited document. Most other inputs are made from doc() by swapping an exact piece of its text,
 * so the tests lean on the spacing and number format of the built-in document. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tarsel/skeleton.hpp"
#include "test_util.hpp"

namespace {

using tarsel::Vec3;
using tarsel_test::replace_once;

// Gives a fresh copy on each call, so a test can edit the text without touching the built-in
// document.
std::string doc() { return std::string(tarsel::default_skeleton_json(tarsel::HandProfile::VedoZuvi)); }

TEST(Skeleton, BuiltInDocumentsGiveTheInitialModel) {
    for (auto profile : {tarsel::HandProfile::VedoZuvi, tarsel::HandProfile::VedoZuvi2}) {
        auto s = tarsel::parse_skeleton_json(tarsel::default_skeleton_json(profile));
        ASSERT_TRUE(s) << s.error();
        ASSERT_TRUE(s->meta);
        EXPECT_EQ(s->meta->hand, "right");
        EXPECT_EQ(s->meta->data_dir, "data");
        ASSERT_TRUE(s->metadata);
        const auto m = tarsel::hand_model_from_skeleton(*s);
        // The document stores the pose the other way round: with pos (0, -30, -45) and a zero rpy
        // the inverse is just the negated position, (0, 30, 45).
        EXPECT_EQ(m.emf_tx_pos, Vec3(0, 30, 45));
        EXPECT_EQ(m.emf_tx_rpy, Vec3(0, 0, 0));
        EXPECT_EQ(m.thumb.emf_rx_pos, Vec3(-2, -3, 15));
        EXPECT_EQ(m.thumb.emf_rx_rpy, Vec3(0, 0, -0.4));
        EXPECT_EQ(m.thumb.bones, (tarsel::Bones{40, 34, 30}));
        EXPECT_EQ(m.fingers.size(), 4u);
        EXPECT_EQ(m.fingers[3].bones, (tarsel::Bones{33, 18, 26}));
        EXPECT_EQ(m.fingers[0].emf_rx_pos, Vec3(0, -5, 15));
    }
    // The results are dereferenced unchecked here because the loop above has already asserted that
    // both profiles parse.
    const auto v1 = tarsel::hand_model_from_skeleton(*tarsel::parse_skeleton_json(doc()));
    const auto v2 = tarsel::hand_model_from_skeleton(
        *tarsel::parse_skeleton_json(tarsel::default_skeleton_json(tarsel::HandProfile::VedoZuvi2)));
    EXPECT_EQ(v1.fingers[0].meta_pos, Vec3(29.434, -5.870, -91.917));
    EXPECT_EQ(v2.fingers[0].meta_pos, Vec3(20.353, -3.360, -70.679));
    EXPECT_EQ(v2.thumb.meta_pos, Vec3(16.660, 8.130, -17.017));
}

TEST(Skeleton, EmfBaseIsInverted) {
    // The pattern runs on to the "fingers" key so that it can match only the rpy that closes the
    // object just before it, not another zero triple.
    std::string t = replace_once(doc(), "\"rpy\": [0.000, 0.000, 0.000]\n    },\n    \"fingers\"",
                                 "\"rpy\": [0.1, -0.2, 0.3]\n    },\n    \"fingers\"");
    const auto m = tarsel::hand_model_from_skeleton(tarsel::parse_skeleton_json(t).value());
    const tarsel::Mat3 r = tarsel::rpy_to_rotation(0.1, -0.2, 0.3);
    // The inverse of a pose (R, p) is (R^T, -R^T p). Rotations are compared as matrices because
    // different angle triples can describe the same rotation.
    EXPECT_LT((tarsel::rpy_to_rotation(m.emf_tx_rpy) - r.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    // With p = (0, -30, -45) the model position must be -R^T p, so adding R^T p has to leave zero.
    EXPECT_LT((m.emf_tx_pos + r.transpose() * Vec3(0, -30, -45)).norm(), 1e-12);
}

TEST(Skeleton, AcceptedVariants) {
    // The reference model: each accepted spelling below must lead to exactly this one.
    const auto base = tarsel::hand_model_from_skeleton(*tarsel::parse_skeleton_json(doc()));
    const std::string thumb_rpy = "\"coilRPY\": [0.000, 0.000, -0.400]";
    struct Case {
        const char* name;
        std::string text;
    };
    // The search strings must match the built-in document to the blank, since replace_once returns
    // the text unchanged when it finds nothing. The array form of the bones takes its values in
    // the order proximal, middle, distal, so [40.0, 34, 3e1] is 40, 34 and 30.
    const Case cases[] = {
        {"coilRpy alias", replace_once(doc(), "\"coilRPY\": [0.000, 0.000, -0.400]", "\"coilRpy\": [0.000, 0.000, -0.400]")},
        {"extra keys anywhere", replace_once(replace_once(doc(), "\"bones\": {", "\"x\": {\"deep\": [[[1]], null, \"s\"]}, \"bones\": {"),
                                             "\"overrides\": {", "\"extra\": [1, {\"a\": true}], \"overrides\": {")},
        {"integer numbers", replace_once(doc(), "\"distal\": 30.000", "\"distal\": 30")},
        {"bones as array", replace_once(doc(), "\"bones\": {\n          \"proximal\": 40.000,\n          \"middle\": 34.000,\n          \"distal\": 30.000\n        }",
                                        "\"bones\": [40.0, 34, 3e1]")},
        {"meta null", replace_once(doc(), "\"meta\": {\n    \"hand\": \"right\",\n    \"data_dir\": \"data\"\n  }", "\"meta\": null")},
        {"optional thumb fields", replace_once(doc(), thumb_rpy, thumb_rpy + ", \"cmcRotOffset\": 0.5, \"couplingK\": {\"K_FLEX\": 1, \"K_ABD\": 2, \"K_CROSS\": 3}")},
    };
    for (const auto& c : cases) {
        auto s = tarsel::parse_skeleton_json(c.text);
        ASSERT_TRUE(s) << c.name << ": " << s.error();
        // Whole models are compared, so this also shows that the optional thumb fields
        // cmcRotOffset and couplingK leave the hand model as it was.
        EXPECT_EQ(tarsel::hand_model_from_skeleton(*s), base) << c.name;
    }
    // coilRPY null or absent: zero coil orientation.
    for (const std::string& t : {replace_once(doc(), thumb_rpy, "\"coilRPY\": null"),
                                 replace_once(doc(), ",\n        " + thumb_rpy, "")}) {
        auto s = tarsel::parse_skeleton_json(t);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(tarsel::hand_model_from_skeleton(*s).thumb.emf_rx_rpy, Vec3::Zero());
    }
    // The root as an array holding only the overrides value.
    const std::string overrides = doc().substr(doc().find("{", 1), doc().find(",\n  \"meta\"") - doc().find("{", 1));
    // The slice starts at the second "{" of the document, the one that opens the overrides value,
    // and stops before the comma ahead of "meta". In array form the elements stand for overrides,
    // meta and metadata in that order, and the last two may be left out.
    auto s = tarsel::parse_skeleton_json("[" + overrides + "]");
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->meta);
    EXPECT_FALSE(s->metadata);
    EXPECT_EQ(tarsel::hand_model_from_skeleton(*s), base);
}

// Pins the wording of reader errors. Each case breaks one thing in a valid document or gives a
// tiny text of its own, so the first problem met is the one named.
TEST(Skeleton, ReaderErrorTexts) {
    struct Case {
        std::string text;
        const char* message;  // before " at line L column C"
    };
    // Both spellings of the coil key count as one field, so giving both is a duplicate and is
    // reported as coilRPY. A triple that is too short is a length error, while a fourth element
    // shows up as trailing characters.
    const Case cases[] = {
        {"{}", "missing field `overrides`"},
        {replace_once(doc(), "\"coilRPY\": [0.000, 0.000, -0.400]", "\"coilRPY\": [0, 0, 0], \"coilRpy\": [0, 0, 0]"),
         "duplicate field `coilRPY`"},
        {replace_once(doc(), "\"pos\": [0.000, -30.000, -45.000]", "\"pos\": [0.000, -30.000]"),
         "invalid length 2, expected an array of length 3"},
        {replace_once(doc(), "\"pos\": [0.000, -30.000, -45.000]", "\"pos\": [0.000, -30.000, -45.000, 1]"), "trailing characters"},
        {replace_once(doc(), "\"pos\": [0.000, -30.000, -45.000]", "\"pos\": 5"), "invalid type: integer `5`, expected an array of length 3"},
        {replace_once(doc(), "\"distal\": 30.000", "\"distal\": \"30\""), "invalid type: string \"30\", expected f64"},
        {replace_once(doc(), "\"distal\": 30.000", "\"distal\": null"), "invalid type: null, expected f64"},
        {replace_once(doc(), "\"hand\": \"right\",\n    \"data_dir\"", "\"data_dir\""), "missing field `hand`"},
        {replace_once(doc(), "\"hand\": \"right\",\n    \"data_dir\"", "\"hand\": 1,\n    \"data_dir\""), "invalid type: integer `1`, expected a string"},
        {replace_once(doc(), "\"coilRPY\": [0.000, 0.000, -0.400]", "\"coilRPY\": [0, 0, 0], \"couplingK\": {\"K_FLEX\": 1, \"K_ABD\": 2}"),
         "missing field `K_CROSS`"},
        {replace_once(doc(), "\"overrides\": {", "\"overrides\": true, \"x\": {"), "invalid type: boolean `true`, expected struct JsonOverrides"},
        {replace_once(doc(), "\"bones\": {\n          \"proximal\": 40.000,\n          \"middle\": 34.000,\n          \"distal\": 30.000\n        }",
                      "\"bones\": [40.0, 34]"),
         "invalid length 2, expected struct JsonBones with 3 elements"},
        {doc() + " x", "trailing characters"},
        {"[1", "invalid type: integer `1`, expected struct JsonOverrides"},
        {"", "EOF while parsing a value"},
        {"{\"overrides\": {\"emfBase\": {\"pos\": [1,2,3], \"rpy\": [1,2,3],}}}", "trailing comma"},
    };
    for (const auto& c : cases) {
        auto s = tarsel::parse_skeleton_json(c.text);
        ASSERT_FALSE(s) << c.message;
        // Matching up to " at line " proves that the message ends there, without tying the case to
        // a position in the document.
        EXPECT_TRUE(s.error().starts_with(std::string(c.message) + " at line ")) << s.error();
    }
    // Fingers without ring and pinky name ring.
    std::string t = doc();
    // The cut starts two characters before the ring line, which drops the comma and line feed
    // after the middle finger, and resumes at the brace that closes fingers. What is left is valid
    // JSON, so the error is about the field and not the syntax.
    const auto ring = t.find("      \"ring\": {");
    const auto end = t.find("\n    }\n  },\n  \"meta\"");
    t = t.substr(0, ring - 2) + t.substr(end);
    EXPECT_TRUE(tarsel::parse_skeleton_json(t).error().starts_with("missing field `ring` at line ")) << tarsel::parse_skeleton_json(t).error();
    // Positions count lines and columns.
    EXPECT_EQ(tarsel::parse_skeleton_json("{\n  }").error(), "missing field `overrides` at line 2 column 3");
    const std::string tail = doc() + "x";
    // The document ends in a line feed, so the added "x" is the first character of a new line. Its
    // line number is the count of line feeds plus one.
    const auto lines = std::count(tail.begin(), tail.end(), '\n') + 1;
    EXPECT_EQ(tarsel::parse_skeleton_json(tail).error(), "trailing characters at line " + std::to_string(lines) + " column 1");
    // The root as an array of four elements.
    const std::string overrides = doc().substr(doc().find("{", 1), doc().find(",\n  \"meta\"") - doc().find("{", 1));
    EXPECT_TRUE(tarsel::parse_skeleton_json("[" + overrides + ", null, null, 1]").error().starts_with("trailing characters at line "));
    // Three elements are accepted: null stands for a missing meta, and metadata may be an object
    // of the caller's own making.
    EXPECT_TRUE(tarsel::parse_skeleton_json("[" + overrides + ", null, {\"a\": 1}]"));
}

TEST(Skeleton, NestingLimit) {
    // 127 levels are read (the values of skipped keys are exempt); the 128th level fails.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Three hundred levels are far over the limit, yet they pass because the unknown key "skip" is
    // read past and not stored.
    const std::string ok_doc = replace_once(doc(), "\"overrides\": {", "\"skip\": " + nested(300) + ", \"overrides\": {");
    EXPECT_TRUE(tarsel::parse_skeleton_json(ok_doc)) << tarsel::parse_skeleton_json(ok_doc).error();
    // metadata is held, so it counts: root object + 126 arrays = 127 levels, 127 arrays fail.
    const std::string meta_doc_ok = replace_once(doc(), "\"metadata\": {", "\"metadata\": " + nested(126) + ", \"m2\": {");
    EXPECT_TRUE(tarsel::parse_skeleton_json(meta_doc_ok)) << tarsel::parse_skeleton_json(meta_doc_ok).error();
    // The document's own metadata object is moved to the unknown key "m2", so the field is not
    // given twice and only the nested arrays decide the outcome.
    const std::string meta_doc_bad = replace_once(doc(), "\"metadata\": {", "\"metadata\": " + nested(127) + ", \"m2\": {");
    EXPECT_TRUE(tarsel::parse_skeleton_json(meta_doc_bad).error().starts_with("recursion limit exceeded at line "));
}

}  // namespace
