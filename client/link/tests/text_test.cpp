#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "kova/client/text.hpp"

namespace {

using kova::client::format;

TEST(Format, FloatsPrintTheirValueNotATruthValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {format("{}", 2.0), "2"},
        {format("{}", 1000.0), "1000"},
        {format("{}", -1.5), "-1.5"},
        {format("{}", 0.1), "0.1"},
        {format("{}", 1e-7), "0.0000001"},
        {format("{}", 1e16), "10000000000000000"},
        {format("{}", 0.1f), "0.1"},  // the float's own shortest text, not the widened double's
        {format("{}", nan), "NaN"},
        {format("{} {}", inf, -inf), "inf -inf"},
        {format("{:.2f}V", 24.0f), "24.00V"},
        {format("{:.1f}", 36.5f), "36.5"},
        {format("{:.2f}", 2.345), "2.35"},
        {format("{:.2f}", nan), "NaN"},
        {format("{:.2f} {:08X}", 23.5f, std::uint32_t{26}), "23.50 0000001A"},
        {format("{}", true), "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
