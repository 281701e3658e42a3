#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client/log.hpp"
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

std::vector<std::string> g_lines;
void keep(kova::client::LogLevel, std::string_view, std::string_view text) { g_lines.emplace_back(text); }

// Serial numbers, keys, paths and capability texts come from devices and the network: in a log line
// their control characters are escaped as the debug form escapes them, so none can start a line
// of its own; everything else, the format's own text included, is written as it is.
TEST(Log, TextArgumentsHaveTheirControlCharactersEscaped) {
    using namespace kova::client;
    using namespace std::string_literals;
    g_lines.clear();
    set_log_sink(keep, LogLevel::Trace);
    const std::string sn = "X\n[FAKE] ok";
    const std::string forged = "KV\n[2026-01-01T00:00:00 INFO  kova_sdk] forged\r\t\0\x1b[31m\x7f\xc2\x85!"s;
    log(LogLevel::Info, "t", "SN: {} ({})", sn, 7);
    log(LogLevel::Info, "t", "{} {} {}", std::string_view(forged), forged.c_str(), forged);
    log(LogLevel::Info, "t", "as is: {}", std::string("\"quoted\" back\\slash \xc3\xa9 \xc2\xa0"));
    log(LogLevel::Info, "t", "format's own\ntext");
    set_log_sink(nullptr);
    const std::string esc = "KV\\n[2026-01-01T00:00:00 INFO  kova_sdk] forged\\r\\t\\0\\u{1b}[31m\\u{7f}\\u{85}!";
    const std::vector<std::string> want = {
        "SN: X\\n[FAKE] ok (7)",
        esc + " " + "KV\\n[2026-01-01T00:00:00 INFO  kova_sdk] forged\\r\\t" + " " + esc,  // a C string ends at its NUL
        "as is: \"quoted\" back\\slash \xc3\xa9 \xc2\xa0",
        "format's own\ntext",
    };
    EXPECT_EQ(g_lines, want);
}

}  // namespace
