/*
 * Pins the debug text of floats, records, enumerations and strings by comparing it with literal
 * output. The float and string tests exercise the building blocks on their edge cases; the record
 * tests then check how names, separators and nested values are joined around them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kova/core/debug_text.hpp"
#include "kova/core/schemas.hpp"

using namespace kova::core;
using namespace kova::core::schemas;

TEST(DebugText, Floats) {
    struct Case {
        double v;
        bool f32;
        const char* text;
    };
    // The cases surround the switch to exponent form: 1e15 and 0.0001 stay decimal, while 1e16 and
    // 0.00001 do not. The f32 flag selects the shortest digits that identify a float; without it,
    // 0.1f widened to double would show its extra digits.
    const Case cases[] = {
        {1.0, true, "1.0"},         {-0.5, true, "-0.5"},        {0.0, true, "0.0"},
        {0.00001f, true, "1e-5"},   {1.5e16, false, "1.5e16"},   {1e16, false, "1e16"},
        {9999999999999998.0, false, "9999999999999998.0"},      {0.0001, false, "0.0001"},
        {0.1f, true, "0.1"},        {0.1, false, "0.1"},         {123.456, false, "123.456"},
        {1e15, false, "1000000000000000.0"},                    {-2.5e-7, false, "-2.5e-7"},
        {NAN, true, "NaN"},         {INFINITY, false, "inf"},    {-INFINITY, true, "-inf"},
        {3.4028234663852886e38, true, "3.4028235e38"},
    };
    for (const auto& c : cases) {
        std::string s;
        // The function appends, so each case starts from an empty string.
        append_debug_float(s, c.v, c.f32);
        EXPECT_EQ(s, c.text) << c.v;
    }
}

TEST(DebugText, Records) {
    EXPECT_EQ(debug_text(JointCommand{1.0f, -0.5f, 0.00001f}),
              "JointCommand { position: 1.0, velocity: -0.5, effort: 1e-5 }");
    EXPECT_EQ(debug_text(TransferStats{}),
              "TransferStats { tx_total: 0, timeout_total: 0, tx_per_sec: 0, timeout_rate_pct: 0 }");
    EXPECT_EQ(debug_text(NodeDiagnostics{1, 1, 2, 3, 4, 5, 6, 7}),
              "NodeDiagnostics { node_type: 1, online: 1, ms_since_last_response: 2, request_total: 3, "
              "response_ok_total: 4, timeout_total: 5, response_rate_pct: 6, request_per_sec: 7 }");
    const std::string f = debug_text(FingerCommunicationDiagnostics{});
    // Only the start is compared, since the full text repeats the nested record; position 0 makes
    // rfind a prefix test.
    EXPECT_EQ(f.rfind("FingerCommunicationDiagnostics { tx_frame_total: 0, rx_frame_total: 0, tx_byte_total: 0, "
                      "rx_byte_total: 0, crc_error_total: 0, frame_format_error_total: 0, uart_hw_error_total: 0, "
                      "tx_frame_per_sec: 0, rx_frame_per_sec: 0, tx_kbps: 0, rx_kbps: 0, error_per_sec: 0, "
                      "transfer_stats: [TransferStats { tx_total: 0, ",
                      0),
              0u);
    EXPECT_NE(f.find("}, TransferStats {"), std::string::npos);
    // The last six characters close the final element, the array and the outer record.
    EXPECT_EQ(f.substr(f.size() - 6), "0 }] }");
}

TEST(DebugText, Enumerations) {
    const char* modes[] = {"Off", "Mit", "Position", "Velocity", "Current"};
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(to_debug(static_cast<ControlMode>(i)), modes[i]);
    // The first number past the five modes has no name.
    EXPECT_FALSE(control_mode_name(5));
    EXPECT_EQ(to_debug(HandModel::VedoZuvi), "VedoZuvi");
    EXPECT_EQ(to_debug(HandModel::VedoZuvi2), "VedoZuvi2");
}

TEST(DebugText, Strings) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abc", "\"abc\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string_view("\n\r\t\0", 4), R"("\n\r\t\0")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85 \xc2\xa0", "\"\\u{85} \xc2\xa0\""},  // C1 control escaped, NBSP kept
        {"手", "\"手\""},
    };
    for (auto [in, want] : cases) EXPECT_EQ(debug_quoted(in), want);
    // Strings inside a record get the same quoting as standalone ones.
    EXPECT_EQ(debug_text(FrameHeader{1, 2, "a\"b"}), R"(FrameHeader { seq: 1, timestamp_us: 2, frame_id: "a\"b" })");
}
