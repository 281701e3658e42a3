/*
 * Pins the exact text that write_f32, write_f64 and display_f64 produce for chosen values. The two
 * writers switch between positional and exponent form by magnitude and write null for NaN and the
 * infinities. display_f64 stays positional for large and small values alike and spells the
 * non-finite ones out.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "kova/json/float_text.hpp"
#include "kova/json/writer.hpp"

using namespace kova::json;

namespace {

std::string f32(float v) {
    std::string s;
    // write_f32 takes the string it writes to as an argument, so each call starts from an empty
    // one.
    write_f32(s, v);
    return s;
}
std::string f64(double v) {
    std::string s;
    write_f64(s, v);
    return s;
}

TEST(FloatText, F32Layout) {
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1.0"},
        {0.1f, "0.1"},
        {123456.0f, "123456.0"},
        {1.5e12f, "1500000000000.0"},
        {1e13f, "1e+13"},                 // exponent 13 leaves the positional range of f32
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {-0.0f, "-0.0"},
        {0.0f, "0.0"},
        {12.34f, "12.34"},
        {-2.5f, "-2.5"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {0.3f, "0.3"},                    // f32 digits, not the widened double's
    };
    for (auto [v, text] : cases) EXPECT_EQ(f32(v), text) << text;
}

TEST(FloatText, F64Layout) {
    // The switch points differ from those of f32: 1e13 and 1e15 are still positional and 1e16 is
    // not, while 1e-6 already takes an exponent. The last case widens 0.1f, whose value is not the
    // double nearest to 0.1, so it needs many more digits.
    const std::pair<double, const char*> cases[] = {
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e13, "10000000000000.0"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {0.1, "0.1"},
        {-2.5e300, "-2.5e+300"},
        {123.456, "123.456"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(f64(v), text) << text;
}

// JSON has no literal for these values; the sign of an infinity or a NaN is lost as well.
TEST(FloatText, NonFiniteIsNull) {
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(f32(v), "null");
    for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(f64(v), "null");
}

TEST(FloatText, DisplayFormIsPositional) {
    EXPECT_EQ(display_f64(2.0), "2.0");
    EXPECT_EQ(display_f64(1e300).size(), 303u);  // 1, 300 zeros, ".0"
    // write_f64 already uses an exponent at 1e-6, so this small value separates the two forms.
    EXPECT_EQ(display_f64(1e-7), "0.0000001");
    EXPECT_EQ(display_f64(-1.25), "-1.25");
    EXPECT_EQ(display_f64(std::nan("")), "NaN");
    EXPECT_EQ(display_f64(-INFINITY), "-inf");
}

}  // namespace
