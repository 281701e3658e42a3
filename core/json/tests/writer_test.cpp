/*
 * Pins the exact text produced by to_json and ObjectWriter. Expected results are whole strings, so
 * spacing, key order and number spelling all count. Records reach the writer through their
 * RecordMeta specializations, either those from test_types.hpp or the one given here for Entry.
 * The later cases build an object by hand and append to a buffer that already has content.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kova/json/writer.hpp"
#include "test_types.hpp"

using namespace kova::json;
using namespace kova::json::test;

namespace {

struct Entry {  // the shape of a joint state entry
    std::uint8_t nid{};
    float position{}, velocity{}, effort{};
};

}  // namespace

// An explicit specialization must sit in a namespace that encloses the primary template, so the
// anonymous namespace is closed around it. It must also come before the first to_json call on an
// Entry.
template <>
struct kova::core::meta::RecordMeta<Entry> {
    // The name differs from the struct's and does not appear in the record's JSON, which holds
    // field keys only.
    static constexpr std::string_view name = "JointStateEntry";
    static constexpr auto fields = fields_of(field("nid", &Entry::nid), field("position", &Entry::position),
                                                   field("velocity", &Entry::velocity), field("effort", &Entry::effort));
};

namespace {

TEST(Writer, RecordIsCompactInDeclarationOrder) {
    const std::string s = to_json(Entry{3, 0.5f, -1.0f, 0.0f});
    EXPECT_EQ(s, R"({"nid":3,"position":0.5,"velocity":-1.0,"effort":0.0})");
    EXPECT_EQ(s.size(), 53u);
}

TEST(Writer, EveryFieldKind) {
    Sample v;
    // The timestamp is the largest 64-bit value, which a double cannot hold exactly, so a writer
    // that passed integers through double would fail here.
    v.header = {7, 18446744073709551615ull, "f\"1"};
    v.nid = 255;
    // JSON has no spelling for NaN or infinity, so both are expected as null.
    v.pos = std::numeric_limits<float>::quiet_NaN();
    v.vel = -std::numeric_limits<double>::infinity();
    v.rev = {1, 2, 3, 4};
    v.data = {};
    v.raw = {0, 255};
    v.ok = true;
    v.temp = -32768;
    v.count = std::numeric_limits<std::int64_t>::min();
    v.hist = {{1, 2, ""}};
    // Covers the switch to an exponent with an explicit plus sign, the shortest digits for 0.1,
    // and the kept sign of negative zero.
    v.cov = {1e16, 0.1, -0.0};
    EXPECT_EQ(to_json(v),
              R"({"header":{"seq":7,"timestamp_us":18446744073709551615,"frame_id":"f\"1"},"nid":255,"pos":null,)"
              R"("vel":null,"rev":[1,2,3,4],"data":[],"raw":[0,255],"ok":true,"temp":-32768,)"
              R"("count":-9223372036854775808,"hist":[{"seq":1,"timestamp_us":2,"frame_id":""}],)"
              R"("cov":[1e+16,0.1,-0.0]})");
}

TEST(Writer, TopLevelScalarsAreBare) {
    EXPECT_EQ(to_json(std::uint8_t{7}), "7");
    // The literal 2147483648 does not fit a 32-bit int, so the minimum is reached by subtraction.
    EXPECT_EQ(to_json(std::int32_t{-2147483647 - 1}), "-2147483648");
    EXPECT_EQ(to_json(false), "false");
    EXPECT_EQ(to_json(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(to_json(std::vector<std::uint16_t>{}), "[]");
}

TEST(Writer, StringEscapes) {
    // Inputs with control bytes may pass an explicit length; for the lone NUL it is essential,
    // because construction from a plain literal would stop there and give an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("a\"b\\c"), R"("a\"b\\c")"},
        {std::string("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {std::string("/\x7f"), "\"/\x7f\""},                 // solidus and DEL unescaped
        {std::string("\xc3\xa9\xe2\x82\xac"), "\"\xc3\xa9\xe2\x82\xac\""},  // UTF-8 as is
        {std::string("line\nand\x01"), R"("line\nand\u0001")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_json(in), out);
}

TEST(Writer, OptionalAndEnum) {
    // An empty optional keeps its key and writes null instead of dropping the field.
    EXPECT_EQ(to_json(WithOptional{std::nullopt, Mode::Run, 1}), R"({"size":null,"mode":"Run","level":1})");
    EXPECT_EQ(to_json(WithOptional{5u, Mode::Idle, 1}), R"({"size":5,"mode":"Idle","level":1})");
}

TEST(Writer, HandBuiltObject) {
    std::string out;
    ObjectWriter o(out);
    // key() leaves the value to the caller, who appends raw text to the same buffer before end()
    // closes the object. 0x105 is 256 + 5, hence 261.
    o.field("id", std::uint16_t{0x105}).field("path", std::string("imu/data")).key("raw");
    out += "[1]";
    o.end();
    EXPECT_EQ(out, R"({"id":261,"path":"imu/data","raw":[1]})");
}

TEST(Writer, AppendsToExistingBuffer) {
    std::string out = "x";
    to_json(One{9}, out);
    EXPECT_EQ(out, R"(x{"x":9})");
}

}  // namespace
