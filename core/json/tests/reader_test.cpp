/*
 * Checks the JSON reader against exact results: the error text with its line and column, or the
 * value written out again by the writer. Most tests pass a text and a target type to one helper,
 * so the same number may be good for one type and an error for another. Status is a small local
 * record for the object and array forms, while the other types come from the shared test types.
 * One test drives the reader by hand, call by call, and the last sends a record with many kinds of
 * field through writer and reader.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "kova/json/reader.hpp"
#include "kova/json/writer.hpp"
#include "test_types.hpp"

using namespace kova::json;
using namespace kova::json::test;

namespace {

// A good text returns "OK " and the value as the writer prints it, so those cases depend on the
// writer too. A bad one returns the error with its position.
template <class T>
std::string err(std::string_view text) {
    auto v = from_json<T>(text);
    if (v) return "OK " + to_json(*v);
    return v.error().to_string();
}

struct Status {  // two-field record
    std::uint8_t state{};
    std::uint32_t last_frame_age_ms{};
};

}  // namespace

// Must come before the tests, which instantiate it. Messages use `name`, so errors speak of
// TactileStatus, and the order of the fields is the order of positions in the array form.
template <>
struct kova::core::meta::RecordMeta<Status> {
    static constexpr std::string_view name = "TactileStatus";
    static constexpr auto fields =
        fields_of(field("state", &Status::state), field("last_frame_age_ms", &Status::last_frame_age_ms));
};

namespace {

TEST(Reader, SyntaxErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n ", "EOF while parsing a value at line 2 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"[1.5e400]", "number out of range at line 1 column 8"},
        {"[NaN]", "expected value at line 1 column 2"},
        {"[-Infinity]", "invalid number at line 1 column 3"},
        {"[nan]", "expected ident at line 1 column 3"},
        {"[null]", "invalid type: null, expected f32 at line 1 column 5"},
        {"[+1]", "expected value at line 1 column 2"},
    };
    for (auto [text, want] : cases) EXPECT_EQ(err<std::vector<float>>(text), want) << text;
}

TEST(Reader, StringErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("a\q")", "invalid escape at line 1 column 4"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"ab\xff\"", "invalid unicode code point at line 1 column 4"},
        {R"("\uD83D\uDE00 \u00e9 \/")", "OK \"\xF0\x9F\x98\x80 \xC3\xA9 /\""},
    };
    for (auto [text, want] : cases) EXPECT_EQ(err<std::string>(text), want) << text;
}

TEST(Reader, ValueErrors) {
    EXPECT_EQ(err<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(err<std::uint8_t>("-1"), "invalid value: integer `-1`, expected u8 at line 1 column 2");
    EXPECT_EQ(err<std::uint8_t>("1.0"), "invalid type: floating point `1.0`, expected u8 at line 1 column 3");
    // A number with a fraction or an exponent is a floating point number even when it is whole, so
    // 1e2 is refused as 100.0.
    EXPECT_EQ(err<std::uint8_t>("1e2"), "invalid type: floating point `100.0`, expected u8 at line 1 column 3");
    // An integer cannot hold a negative zero, so -0 is read as a floating point number and refused
    // here.
    EXPECT_EQ(err<std::uint8_t>("-0"), "invalid type: floating point `-0.0`, expected u8 at line 1 column 2");
    // 2^63 still fits an unsigned 64-bit integer, so it is an integer out of range for i64. 2^64,
    // further down, fits neither form and is treated as a floating point number.
    EXPECT_EQ(err<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(err<std::int64_t>("-9223372036854775808"), "OK -9223372036854775808");
    EXPECT_EQ(err<std::uint64_t>("18446744073709551616"),
              "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20");
    EXPECT_EQ(err<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(err<bool>("tru"), "EOF while parsing a value at line 1 column 3");
    // A list or map of the wrong type is refused before its bracket is consumed, hence column 0. A
    // string is read to its end first, so "ab" is refused at column 4.
    EXPECT_EQ(err<std::string>("[1]"), "invalid type: sequence, expected a string at line 1 column 0");
    EXPECT_EQ(err<std::vector<std::uint8_t>>(R"("ab")"),
              "invalid type: string \"ab\", expected a sequence at line 1 column 4");
    EXPECT_EQ(err<std::vector<std::uint8_t>>("[0,256]"), "invalid value: integer `256`, expected u8 at line 1 column 6");
    EXPECT_EQ(err<std::vector<std::uint8_t>>("[0,255]"), "OK [0,255]");
    // The column counts the bytes of the source, 8 with both escapes, and not the characters of
    // the decoded string.
    EXPECT_EQ(err<float>("\"a\\\"b\\n\""), "invalid type: string \"a\\\"b\\n\", expected f32 at line 1 column 8");
}

TEST(Reader, FloatTargets) {
    EXPECT_EQ(err<float>("7"), "OK 7.0");
    // 1e39 is above the largest float, about 3.4e38, and is an error rather than infinity. The
    // same text is fine for a double.
    EXPECT_EQ(err<float>("1e39"), "number out of range at line 1 column 4");
    EXPECT_EQ(err<double>("1e39"), "OK 1e+39");
    EXPECT_EQ(err<double>("1e309"), "number out of range at line 1 column 5");
    // A number too small for the type is no error and becomes zero.
    EXPECT_EQ(err<float>("1e-50"), "OK 0.0");
    EXPECT_EQ(err<float>("-0.0"), "OK -0.0");
    EXPECT_EQ(err<float>("0.1"), "OK 0.1");
    // f32 targets round the decimal text once, straight to single precision.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*from_json<float>("1.00000005960464477539062500001")), 0x3f800001u);
    // null is what the writer makes of a non-finite value; a float refuses it as it refuses any
    // other non-number, at the top, in a list and in a record, while an optional float reads it as absent.
    EXPECT_EQ(err<float>(" null "), "invalid type: null, expected f32 at line 1 column 5");
    EXPECT_EQ(err<double>("null"), "invalid type: null, expected f64 at line 1 column 4");
    EXPECT_EQ(err<std::vector<float>>("[1.5,null]"), "invalid type: null, expected f32 at line 1 column 9");
    EXPECT_EQ(err<Sample>(R"({"pos":null})"), "invalid type: null, expected f32 at line 1 column 11");
    EXPECT_EQ(err<std::optional<float>>("null"), "OK null");
    // So a NaN does not survive a round trip: it is written as null, which a plain float refuses.
    EXPECT_EQ(err<float>(to_json(std::nanf(""))), "invalid type: null, expected f32 at line 1 column 4");
    EXPECT_EQ(err<double>("nul"), "EOF while parsing a value at line 1 column 3");
}

TEST(Reader, RecordForms) {
    EXPECT_EQ(err<Status>("[2, 15]"), R"(OK {"state":2,"last_frame_age_ms":15})");
    // Members may come in any order, and the writer puts them back in the order of declaration.
    EXPECT_EQ(err<Status>(R"({"last_frame_age_ms":15,"state":2})"), R"(OK {"state":2,"last_frame_age_ms":15})");
    EXPECT_EQ(err<Status>("{}"), "missing field `state` at line 1 column 2");
    EXPECT_EQ(err<Status>("[2]"), "invalid length 1, expected struct TactileStatus with 2 elements at line 1 column 3");
    EXPECT_EQ(err<One>("[]"), "invalid length 0, expected struct One with 1 element at line 1 column 2");
    // An element too many is reported where it starts, at column 9, as trailing characters. The
    // param decoder, which has the whole array at hand, reports a length instead.
    EXPECT_EQ(err<Status>("[2, 15, 0]"), "trailing characters at line 1 column 9");
    EXPECT_EQ(err<Status>("[2, 15,]"), "trailing comma at line 1 column 8");
    EXPECT_EQ(err<Status>("3"), "invalid type: integer `3`, expected struct TactileStatus at line 1 column 1");
    // Unknown members are skipped whatever they hold, and may repeat.
    EXPECT_EQ(err<Status>(R"({"x":[1,{"y":[[]]},"z"],"state":1,"x":null,"last_frame_age_ms":0})"),
              R"(OK {"state":1,"last_frame_age_ms":0})");
    // Escaped key names match after unescaping.
    EXPECT_EQ(err<Status>(R"({"st\u0061te":1,"last_frame_age_ms":0})"), R"(OK {"state":1,"last_frame_age_ms":0})");
    // The repeat is noticed at the key, before its value is read.
    EXPECT_EQ(err<Status>(R"({"state":1, "state" :2})"), "duplicate field `state` at line 1 column 20");
    // A failing member is reported before a missing one; the first missing field in declaration order.
    EXPECT_EQ(err<Status>(R"({"state":"x"})"), "invalid type: string \"x\", expected u8 at line 1 column 12");
    EXPECT_EQ(err<Header>(R"({"frame_id":""})"), "missing field `seq` at line 1 column 15");
    EXPECT_EQ(err<Header>(R"([1, 2, "f"])"), R"(OK {"seq":1,"timestamp_us":2,"frame_id":"f"})");
    EXPECT_EQ(err<Header>("[1, 2]"), "invalid length 2, expected struct Header with 3 elements at line 1 column 6");
    EXPECT_EQ(err<Status>(R"({"state":1,})"), "trailing comma at line 1 column 12");
    // The same inside a skipped unknown member (serde_json differs here; see differential.py).
    EXPECT_EQ(err<Status>(R"({"x":[1,],"state":1})"), "trailing comma at line 1 column 9");
    EXPECT_EQ(err<Status>(R"({"x":{"a":1,},"state":1})"), "trailing comma at line 1 column 13");
    EXPECT_EQ(err<Status>(R"({"x":[{"a":[2 , ]}]})"), "trailing comma at line 1 column 17");
    EXPECT_EQ(err<Status>(R"({"x":{"a":1, "b":]}})"), "expected value at line 1 column 18");
    EXPECT_EQ(err<Status>(R"({"x":[,]})"), "expected value at line 1 column 7");
    EXPECT_EQ(err<Status>(R"({"state" 1})"), "expected `:` at line 1 column 10");
    EXPECT_EQ(err<Status>(R"({"state":1 "x":1})"), "expected `,` or `}` at line 1 column 12");
    EXPECT_EQ(err<Status>("{1:2}"), "key must be a string at line 1 column 2");
    EXPECT_EQ(err<Status>(R"({"state":1)"), "EOF while parsing an object at line 1 column 10");
}

TEST(Reader, FixedArrays) {
    using A = std::array<std::uint8_t, 4>;
    // A short array is found at its closing bracket, a long one at the first extra element, and a
    // map before its brace is consumed.
    EXPECT_EQ(err<A>("[1,2,3]"), "invalid length 3, expected an array of length 4 at line 1 column 7");
    EXPECT_EQ(err<A>("[1,2,3,4,5]"), "trailing characters at line 1 column 10");
    EXPECT_EQ(err<A>(R"({"a":1})"), "invalid type: map, expected an array of length 4 at line 1 column 0");
    EXPECT_EQ(err<A>(" [1,2,3,4] "), "OK [1,2,3,4]");
}

TEST(Reader, NestingLimit) {
    // A sequence of Node: every Node level opens two arrays (the record and its `kids`).
    std::string ok = "[" + std::string(126, '[') + std::string(126, ']') + "]";  // 127 containers
    // The limit is 127 open containers. After the outer array the brackets alternate between a
    // Node and its `kids`, so their number must be even: 126 is 63 Nodes, the last with empty
    // `kids`. An odd number would end in a Node without its field.
    EXPECT_TRUE(from_json<std::vector<Node>>(ok));
    std::string deep = "[" + std::string(128, '[') + std::string(128, ']') + "]";
    // Has 129 containers, and the error comes at column 128, the first bracket past the limit.
    EXPECT_EQ(err<std::vector<Node>>(deep), "recursion limit exceeded at line 1 column 128");
    // Skipped values are not limited by depth.
    std::string skipped = R"({"kids":[],"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
    EXPECT_TRUE(from_json<Node>(skipped));
}

TEST(Reader, LineAndColumnCountBytesOfTheLine) {
    // The last line has 23 bytes before the x, so the column is 24; the two lines before it do not
    // add to it.
    EXPECT_EQ(err<Status>("{\n  \"state\": 1,\n  \"last_frame_age_ms\": x\n}"), "expected value at line 3 column 24");
    EXPECT_EQ(err<Status>("{\n\"state\":300}"), "invalid value: integer `300`, expected u8 at line 2 column 11");
}

TEST(Reader, OptionalAndEnum) {
    // An absent optional is read as empty and written as null, and an absent `level` comes out as
    // 3. Leaving out `mode`, as in the last check, is an error.
    EXPECT_EQ(err<WithOptional>(R"({"mode":"Run"})"), R"(OK {"size":null,"mode":"Run","level":3})");
    EXPECT_EQ(err<WithOptional>(R"({"size":4,"mode":"Idle","level":0})"), R"(OK {"size":4,"mode":"Idle","level":0})");
    EXPECT_EQ(err<WithOptional>(R"({"mode":"Walk"})"),
              "unknown variant `Walk`, expected one of `Idle`, `Run` at line 1 column 14");
    EXPECT_EQ(err<WithOptional>(R"({"size":null})"), "missing field `mode` at line 1 column 13");
}

TEST(Reader, PullParsingAGenericObject) {
    // Shows the order of calls for reading an object without a record type. ws looks at the next
    // byte without consuming it, so eat has to follow, and enter is paired with leave.
    Reader r(R"( {"name":"glove","extra":{"a":[1,2]},"id":7} )");
    std::string name;
    std::uint32_t id = 0;
    ASSERT_EQ(r.ws(), '{');
    ASSERT_TRUE(r.enter());
    r.eat();
    for (bool first = true;;) {
        // Negative means an error, 0 the end of the object, and a positive number that a key
        // follows. The eat after it steps over the opening quote, which parse_str expects to be
        // gone.
        int more = r.next_key(first);
        ASSERT_GE(more, 0);
        if (more == 0) break;
        r.eat();
        std::string_view key;
        ASSERT_TRUE(r.parse_str(key));
        // Copied so that the name no longer depends on the view handed out by the reader while the
        // value is read.
        const std::string k(key);
        ASSERT_TRUE(r.parse_object_colon());
        // Each branch must consume the value whole, by reading or ignoring it, or the next call of
        // next_key would start in the middle of it.
        if (k == "name") ASSERT_TRUE(read_value(r, name));
        else if (k == "id") ASSERT_TRUE(read_value(r, id));
        else ASSERT_TRUE(r.ignore_value());
    }
    r.leave();
    ASSERT_TRUE(r.end_map());
    // Checks that nothing but white space follows; the input ends in a space on purpose of that
    // check.
    ASSERT_TRUE(r.end());
    EXPECT_EQ(name, "glove");
    EXPECT_EQ(id, 7u);
}

TEST(Reader, RoundTripsEveryFieldKind) {
    Sample v;
    // The timestamp is 2^64 - 1: JSON text carries the full u64 range, while the parameter store
    // stops at 2^63 - 1.
    v.header = {7, 18446744073709551615ull, "tab\there \xe2\x82\xac"};
    v.nid = 3;
    v.pos = -1.5e-7f;
    v.vel = 2.5e300;
    v.rev = {0, 1, 254, 255};
    // Holds a negative zero, the largest float and the smallest denormal, where too few digits in
    // the text would give another value.
    v.data = {0.1f, -0.0f, 3.4028235e38f, 1e-45f};
    v.raw = {0, 128, 255};
    v.ok = true;
    v.temp = -5;
    v.count = -9;
    v.hist = {{1, 2, "a"}, {3, 4, "\x01"}};
    v.cov = {1e16, 5e-324, 0.1};
    const std::string text = to_json(v);
    auto back = from_json<Sample>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    // Compares the second text with the first, which covers the fields without needing an equality
    // on Sample. The sign of the negative zero is checked once more by its bits.
    EXPECT_EQ(to_json(*back), text);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->data[1]), 0x80000000u);
}

}  // namespace
