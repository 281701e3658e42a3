// Typed scalars and progress records: the postcard forms, the getters' refusals and the range step.
#include <gtest/gtest.h>

#include <cmath>

#include "kova/sdk/execute/feedback.hpp"

namespace kova::sdk {
namespace {

// Builds feedback records by passing one value through the setters, then reads the fields back
// with the typed getters. Each setter takes the record by move and returns it, so its result has
// to be assigned back before the next call. A field holds encoded bytes next to a schema id, and a
// getter returns an empty optional when either does not fit its type. The range step writes a
// value together with its bounds and its distance outside them.
TEST(Feedback, ScalarFormsAndGettersRefuseWrongSchemaOrBytes) {
    auto f = execute_feedback_new("calibrate");
    f = execute_feedback_with_u32(std::move(f), "n", 300);
    f = execute_feedback_with_f32(std::move(f), "x", 1.5f);
    f = execute_feedback_with_bool(std::move(f), "b", true);
    f = execute_feedback_with_str(std::move(f), "s", "vedozuvi");
    f = execute_feedback_with_int(std::move(f), "i", 7);
    EXPECT_EQ(f.operation, "calibrate");
    // 300 is 2 * 128 + 44: the low seven bits, 0x2C, get the continuation bit and become 0xAC,
    // then 0x02 follows.
    EXPECT_EQ(f.fields["n"].data, (std::vector<std::uint8_t>{0xAC, 0x02}));
    EXPECT_EQ(f.fields["n"].schema_id, 3);
    // 1.5f is 0x3FC00000, stored low byte first.
    EXPECT_EQ(f.fields["x"].data, (std::vector<std::uint8_t>{0x00, 0x00, 0xC0, 0x3F}));
    EXPECT_EQ(f.fields["s"].data[0], 8);
    EXPECT_EQ(f.fields["i"].schema_id, 1);
    EXPECT_EQ(feedback_get_u32(f.fields, "n"), 300u);
    EXPECT_EQ(feedback_get_f32(f.fields, "x"), 1.5f);
    EXPECT_EQ(feedback_get_bool(f.fields, "b"), true);
    EXPECT_EQ(feedback_get_string(f.fields, "s"), "vedozuvi");
    // Wrong schema, missing key, bad bytes.
    EXPECT_FALSE(feedback_get_u32(f.fields, "x"));
    EXPECT_FALSE(feedback_get_string(f.fields, "missing"));
    // A bool byte of 2, three bytes for a float, a string that announces five bytes and holds one,
    // and a varint longer than the five bytes a u32 can need.
    TypedValueMap bad{{"b", TypedValue{{2}, 11}}, {"x", TypedValue{{0, 0, 0}, 9}}, {"s", TypedValue{{5, 'a'}, 12}},
                      {"n", TypedValue{{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 3}}};
    EXPECT_FALSE(feedback_get_bool(bad, "b"));
    EXPECT_FALSE(feedback_get_f32(bad, "x"));
    EXPECT_FALSE(feedback_get_string(bad, "s"));
    EXPECT_FALSE(feedback_get_u32(bad, "n"));
    // A key set again replaces the older value.
    f = execute_feedback_with_u32(std::move(f), "n", 1);
    EXPECT_EQ(feedback_get_u32(f.fields, "n"), 1u);
}

TEST(Feedback, RangeAddsBoundsAndDistanceOutside) {
    struct Case { float v; float error; };
    for (auto c : {Case{0.5f, 0.5f}, Case{1.5f, 0.0f}, Case{2.5f, 0.5f}}) {
        // The error is measured to the nearer bound: 2.5 - 2.0 and 1.0 - 0.5 both give 0.5, and
        // 1.5 lies inside.
        auto f = execute_feedback_with_range(execute_feedback_new("calibrate"), "diag_roll", c.v, std::pair{1.0f, 2.0f});
        EXPECT_EQ(feedback_get_f32(f.fields, "diag_roll"), c.v);
        EXPECT_EQ(feedback_get_f32(f.fields, "diag_roll_min"), 1.0f);
        EXPECT_EQ(feedback_get_f32(f.fields, "diag_roll_max"), 2.0f);
        EXPECT_FLOAT_EQ(*feedback_get_f32(f.fields, "diag_roll_error"), c.error);
    }
    auto plain = execute_feedback_with_range(execute_feedback_new("calibrate"), "v", 3.0f, std::nullopt);
    EXPECT_EQ(plain.fields.size(), 1u);
}

}  // namespace
}  // namespace kova::sdk
