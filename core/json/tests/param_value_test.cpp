/*
 * Checks the conversion of records to and from a tree of param values, and of that tree to and
 * from TOML text. Local record types get a RecordMeta that names their fields, and small helpers
 * build trees by hand so that single values can be made wrong. The decode tests compare the whole
 * error text, the encode tests compare trees, and the TOML tests send a tree through to_toml_text
 * and parse_toml_text and compare what comes back. The last two tests pin the reader's limits on
 * depth and on the number of values, and the count behind the second limit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "kova/json/param_toml.hpp"
#include "kova/json/param_value.hpp"
#include "test_types.hpp"

using namespace kova::param;
using kova::json::test::Header;

namespace {

struct PvMit {
    float kp{}, kd{};
};
struct PvMits {
    std::vector<PvMit> joints;
};
// Nested in PvFinger and PvHand, so that a failure here lies below two arrays and two records. The
// narrow `online` gives a range error with a small number such as 300.
struct PvNode {
    std::uint8_t online{};
    std::uint32_t errors{};
};
// Holds both kinds of fixed array: records in `nodes` and plain bytes in `rev`. Their lengths, 2
// and 4, are what the length errors quote.
struct PvFinger {
    std::array<PvNode, 2> nodes;
    std::array<std::uint8_t, 4> rev{};
};
struct PvHand {
    Header header;
    std::array<PvFinger, 2> fingers;
};

}  // namespace

namespace kova::core::meta {
// A specialisation has to stand in this namespace and before the first decode or encode of its
// type, since those instantiate it. `name` is the text that error messages show, so it need not
// match the C++ name: a failed PvMit reads "expected struct MitParam".
template <>
struct RecordMeta<PvMit> {
    static constexpr std::string_view name = "MitParam";
    // The strings are the keys looked up in a table, and the order is the order of positions when
    // a record is given as an array: [1.5, 2] sets kp to 1.5 and kd to 2.
    static constexpr auto fields = fields_of(field("kp", &PvMit::kp), field("kd", &PvMit::kd));
};
template <>
struct RecordMeta<PvMits> {
    static constexpr std::string_view name = "MitParams";
    static constexpr auto fields = fields_of(field("joints", &PvMits::joints));
};
template <>
struct RecordMeta<PvNode> {
    static constexpr std::string_view name = "NodeDiagnostics";
    static constexpr auto fields = fields_of(field("online", &PvNode::online), field("errors", &PvNode::errors));
};
template <>
struct RecordMeta<PvFinger> {
    static constexpr std::string_view name = "Finger";
    static constexpr auto fields = fields_of(field("nodes", &PvFinger::nodes), field("rev", &PvFinger::rev));
};
template <>
struct RecordMeta<PvHand> {
    static constexpr std::string_view name = "Hand";
    // The field names joined with dots make the path in an error, so these strings show up in
    // texts such as `fingers.nodes.online` and `header.seq`.
    static constexpr auto fields = fields_of(field("header", &PvHand::header), field("fingers", &PvHand::fingers));
};
}  // namespace kova::core::meta

namespace {

// Reduces a decode to one comparable string: "OK", or the complete error text. That text ends in a
// line feed, and a failure inside a member has a second line with the key path.
template <class T>
std::string decode_text(const Value& v) {
    auto r = decode<T>(v);
    return r ? std::string("OK") : r.error().to_string();
}

Value table(std::initializer_list<std::pair<const std::string, Value>> members) { return Value(Table(members)); }

// Takes the wide integer type rather than u8 so that a test can pass a number that does not fit
// `online`, such as 300.
Value node_table(std::int64_t online) { return table({{"online", Value(online)}, {"errors", Value(0)}}); }
// `rev` defaults to four elements, the length PvFinger asks for, so a test that passes only nodes
// gets a valid finger. Tests of the array errors replace it with three elements or with a string.
Value finger(Value n0, Value n1, Value rev = Value(Array{Value(1), Value(2), Value(3), Value(4)})) {
    return table({{"nodes", Value(Array{std::move(n0), std::move(n1)})}, {"rev", std::move(rev)}});
}
Value header() { return table({{"seq", Value(1)}, {"timestamp_us", Value(2)}, {"frame_id", Value("f")}}); }

// Two kinds of refusal are kept apart: "invalid type" when the value is of another kind, and
// "invalid value" when an integer does not fit the target. Integers take no floating point number,
// not even the whole 1.0, and booleans and integers do not stand in for each other.
TEST(ParamDecode, ScalarTable) {
    EXPECT_EQ(decode_text<std::uint8_t>(Value(255)), "OK");
    EXPECT_EQ(decode_text<std::uint8_t>(Value(256)), "invalid value: integer `256`, expected u8\n");
    EXPECT_EQ(decode_text<std::uint8_t>(Value(1.0)), "invalid type: floating point `1.0`, expected u8\n");
    EXPECT_EQ(decode_text<std::uint8_t>(Value(true)), "invalid type: boolean `true`, expected u8\n");
    EXPECT_EQ(decode_text<std::uint64_t>(Value(-1)), "invalid value: integer `-1`, expected u64\n");
    EXPECT_EQ(decode_text<std::int8_t>(Value(-129)), "invalid value: integer `-129`, expected i8\n");
    EXPECT_EQ(decode_text<bool>(Value(1)), "invalid type: integer `1`, expected a boolean\n");
    EXPECT_EQ(decode_text<std::string>(Value(Array{})), "invalid type: sequence, expected a string\n");
    EXPECT_EQ(decode_text<float>(Value("x\"\n")), "invalid type: string \"x\\\"\\n\", expected f32\n");
    EXPECT_EQ(decode_text<std::vector<float>>(Value(Table{})), "invalid type: map, expected a sequence\n");
    EXPECT_EQ(decode_text<std::int64_t>(Value(DateTime{"1979-05-27T07:32:00Z"})),
              "invalid type: string \"1979-05-27T07:32:00Z\", expected i64\n");
    // A date-time decodes into a string as its own text, and the error above quotes it as a string
    // too.
    EXPECT_EQ(*decode<std::string>(Value(DateTime{"1979-05-27"})), "1979-05-27");
    // The conversion from integer to float is allowed, though the opposite one is refused above.
    EXPECT_EQ(*decode<float>(Value(3)), 3.0f);
    // A double beyond the range of float becomes infinity here instead of failing. The JSON reader
    // differs: it refuses 1e39 for a float as out of range.
    EXPECT_EQ(*decode<float>(Value(1e300)), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::signbit(*decode<float>(Value(-std::nan("")))));  // a NaN keeps its sign on reading
    // 4294967295 is 2^32 - 1, the largest u32, so this is the upper edge that must still pass.
    EXPECT_EQ(*decode<std::uint32_t>(Value(std::int64_t{4294967295})), 4294967295u);
}

TEST(ParamDecode, RecordsAndKeyPaths) {
    // The first joint is valid and mixes a float with an integer; the second has the bad `kp`. The
    // path is still `joints.kp`, because array positions are left out of it.
    Value mits = table({{"joints", Value(Array{table({{"kp", Value(1.0)}, {"kd", Value(2)}}),
                                               table({{"kp", Value("x")}, {"kd", Value(0.5)}})})}});
    EXPECT_EQ(decode_text<PvMits>(mits), "invalid type: string \"x\", expected f32\nin `joints.kp`\n");
    // Members are visited in byte order, so `kd` is reported before `kp`.
    EXPECT_EQ(decode_text<PvMit>(table({{"kp", Value("a")}, {"kd", Value("b")}})),
              "invalid type: string \"b\", expected f32\nin `kd`\n");
    EXPECT_EQ(decode_text<PvMit>(table({{"kp", Value(1)}})), "missing field `kd`\n");
    // A key that the record does not have is ignored, whatever is nested below it.
    EXPECT_EQ(decode_text<PvMit>(table({{"kp", Value(1)}, {"kd", Value(1)}, {"comment", Value(Array{Value(Table{})})}})),
              "OK");
    EXPECT_EQ(decode_text<PvMits>(table({{"joints", Value(Table{})}})),
              "invalid type: map, expected a sequence\nin `joints`\n");
    EXPECT_EQ(decode_text<PvMit>(Value(2)), "invalid type: integer `2`, expected struct MitParam\n");
    EXPECT_EQ(decode_text<PvMits>(Value(Table{})), "missing field `joints`\n");

    // Only the last node of the last finger is bad, so the decode has to pass three good nodes
    // before it fails. Neither of the two array positions appears in the path.
    Value hand = table({{"header", header()}, {"fingers", Value(Array{finger(node_table(1), node_table(1)),
                                                                       finger(node_table(1), node_table(300))})}});
    EXPECT_EQ(decode_text<PvHand>(hand), "invalid value: integer `300`, expected u8\nin `fingers.nodes.online`\n");
    // This header has a `seq` of the wrong type and also lacks `frame_id`. The wrong type is what
    // gets reported: a member that is present and bad comes before one that is missing.
    Value bad_header = table({{"seq", Value("s")}, {"timestamp_us", Value(1)}});
    const Value fingers(Array{finger(node_table(1), node_table(1)), finger(node_table(1), node_table(1))});
    EXPECT_EQ(decode_text<PvHand>(table({{"header", bad_header}, {"fingers", fingers}})),
              "invalid type: string \"s\", expected u32\nin `header.seq`\n");
    // For a missing field the path names the record that lacks it, here `header`, and the field
    // itself stands in the first line.
    EXPECT_EQ(decode_text<PvHand>(table({{"header", table({{"seq", Value(1)}, {"frame_id", Value("")}})},
                                       {"fingers", fingers}})),
              "missing field `timestamp_us`\nin `header`\n");
}

TEST(ParamDecode, ArraysAndLengths) {
    const Value n = node_table(1);
    // Too few elements gives the length that was expected, while too many, in the next check, says
    // only that fewer were expected. Both quote the length found, 1 and 3 against the 2 of
    // `fingers`.
    EXPECT_EQ(decode_text<PvHand>(table({{"header", header()}, {"fingers", Value(Array{finger(n, n)})}})),
              "invalid length 1, expected an array of length 2\nin `fingers`\n");
    EXPECT_EQ(decode_text<PvHand>(table({{"header", header()}, {"fingers", Value(Array{finger(n, n), finger(n, n), finger(n, n)})}})),
              "invalid length 3, expected fewer elements in array\nin `fingers`\n");
    EXPECT_EQ(decode_text<PvFinger>(finger(n, n, Value(Array{Value(1), Value(2), Value(3)}))),
              "invalid length 3, expected an array of length 4\nin `rev`\n");
    // A string is no substitute for an array of bytes, even with the right number of characters.
    EXPECT_EQ(decode_text<PvFinger>(finger(n, n, Value("abcd"))),
              "invalid type: string \"abcd\", expected an array of length 4\nin `rev`\n");
    // Records given as arrays, by position.
    EXPECT_EQ(decode_text<Header>(Value(Array{Value(1), Value(2), Value("f")})), "OK");
    // A record given as an array must have exactly as many elements as it has fields. A short one
    // is described by struct name and field count, a long one in the same words as a long array.
    EXPECT_EQ(decode_text<Header>(Value(Array{Value(1), Value(2)})),
              "invalid length 2, expected struct Header with 3 elements\n");
    EXPECT_EQ(decode_text<Header>(Value(Array{Value(1), Value(2), Value("f"), Value(4)})),
              "invalid length 4, expected fewer elements in array\n");
    EXPECT_EQ(decode_text<PvNode>(Value(Array{})), "invalid length 0, expected struct NodeDiagnostics with 2 elements\n");
    // A record with a single field has "1 element" in its message, without the plural.
    EXPECT_EQ(decode_text<kova::json::test::One>(Value(Array{})), "invalid length 0, expected struct One with 1 element\n");
    // An element's failure carries no array position.
    EXPECT_EQ(decode_text<Header>(Value(Array{Value(-1), Value(2), Value("f")})),
              "invalid value: integer `-1`, expected u32\n");
    // The array form of MitParams: [[[kp, kd], ...]].
    auto mits = decode<PvMits>(Value(Array{Value(Array{Value(Array{Value(1.5), Value(2)})})}));
    // Each level of the input is consumed by position: the outer array is PvMits with its one
    // field, the next is the `joints` vector, and the innermost is one PvMit. The asserts stop the
    // test before `mits` or its first joint is read without being there.
    ASSERT_TRUE(mits);
    ASSERT_EQ(mits->joints.size(), 1u);
    EXPECT_EQ(mits->joints[0].kp, 1.5f);
    EXPECT_EQ(mits->joints[0].kd, 2.0f);
    // A vector has no required length, so an empty array is valid, unlike the empty arrays given
    // for records above.
    EXPECT_TRUE(decode<std::vector<float>>(Value(Array{}))->empty());
}

TEST(ParamEncode, NodesAndLimits) {
    // The tree holds integers as signed 64-bit numbers, so 2^63 - 1 is the largest u64 it can
    // take. One more, 2^63, is an error and is not wrapped to a negative number.
    EXPECT_EQ(*encode(std::uint64_t{9223372036854775807ull}), Value(std::int64_t{9223372036854775807ll}));
    EXPECT_EQ(encode(std::uint64_t{9223372036854775808ull}).error(), "u64 value was too large");
    // The second member is 2^63. A failure inside a record fails the whole encode, and the text is
    // the same as for a bare value: encode adds no key path as decode does.
    Header h{1, 9223372036854775808ull, "f"};
    EXPECT_EQ(encode(h).error(), "u64 value was too large");
    // A float is widened exactly, so the tree holds the double equal to 0.1f and not the double
    // nearest to 0.1. That is what makes narrowing on the way back give the same float.
    EXPECT_EQ(*encode(0.1f), Value(0.10000000149011612));
    EXPECT_EQ(*encode(-5), Value(-5));
    EXPECT_EQ(*encode(std::uint32_t{4294967295u}), Value(std::int64_t{4294967295}));
    EXPECT_EQ(*encode(std::vector<std::uint8_t>{1, 2, 255}), Value(Array{Value(1), Value(2), Value(255)}));
    EXPECT_EQ(*encode(std::vector<float>{}), Value(Array{}));
    // Encoding drops the sign of a NaN for both widths, so either input gives a positive NaN.
    // Decoding alone keeps the sign, as ScalarTable checks.
    for (double nan : {-std::nan(""), std::nan("")}) {
        // The values are held: a pointer into a temporary would dangle.
        const auto dv = encode(nan);
        const double* d = dv->get<double>();
        EXPECT_TRUE(std::isnan(*d) && !std::signbit(*d));
        const auto fv = encode(static_cast<float>(nan));
        const double* f = fv->get<double>();
        EXPECT_TRUE(std::isnan(*f) && !std::signbit(*f));
    }
    EXPECT_EQ(*encode(std::numeric_limits<float>::infinity()), Value(std::numeric_limits<double>::infinity()));
    // Tables hold members in byte order of their names.
    const Value t = *encode(PvMit{1.0f, 2.0f});
    std::string order;
    // Joining the keys in iteration order makes the order visible: kd comes before kp though the
    // record declares kp first.
    for (const auto& [k, v] : *t.get<Table>()) order += k + ",";
    EXPECT_EQ(order, "kd,kp,");
    const Value hv = *encode(Header{1, 2, "f"});
    order.clear();
    for (const auto& [k, v] : *hv.get<Table>()) order += k + ",";
    EXPECT_EQ(order, "frame_id,seq,timestamp_us,");
}

// A record must come back with the same bits after encode and decode. The exception is a NaN,
// which loses its sign in encode.
TEST(ParamEncode, RoundTripBitExact) {
    PvHand h;
    // The timestamp is 2^63 - 1, the largest value encode accepts; a larger one would make the
    // dereference of the encode result below invalid.
    h.header = {4294967295u, 9223372036854775807ull, "x\ny"};
    h.fingers[1].nodes[0] = {255, 7};
    h.fingers[0].rev = {0, 1, 2, 255};
    auto back = decode<PvHand>(*encode(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header, h.header);
    EXPECT_EQ(back->fingers[1].nodes[0].online, 255);
    EXPECT_EQ(back->fingers[0].rev, h.fingers[0].rev);

    // Chosen for values that a careless conversion would change: a float with no exact decimal, a
    // negative zero, the smallest denormal and a negative NaN.
    PvMits m{{{0.1f, -0.0f}, {std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::quiet_NaN()}}};
    auto mb = decode<PvMits>(*encode(m));
    ASSERT_TRUE(mb);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mb->joints[0].kp), std::bit_cast<std::uint32_t>(0.1f));
    // Compared as bits because -0.0 == 0.0 holds, so a lost sign would go unnoticed. 0x80000000 is
    // the sign bit alone.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mb->joints[0].kd), 0x80000000u);
    // The smallest denormal float has the bit pattern 1.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mb->joints[1].kp), 1u);
    EXPECT_TRUE(std::isnan(mb->joints[1].kd) && !std::signbit(mb->joints[1].kd));
}

TEST(ParamToml, TextRoundTrip) {
    Table root;
    // 1e-45f rounds to the smallest denormal float, so the text must carry enough digits for very
    // small numbers as well.
    root["mit"] = *encode(PvMits{{{0.1f, 2.0f}, {1e-45f, -3.5f}}});
    root["nan"] = Value(std::numeric_limits<double>::quiet_NaN());
    root["inf"] = Value(-std::numeric_limits<double>::infinity());
    root["big"] = Value(std::numeric_limits<std::int64_t>::max());
    root["when"] = Value(DateTime{"1979-05-27T07:32:00Z"});
    root["s"] = Value("quote \" backslash \\ tab \t");
    root["lf"] = Value("\nfirst line feed");  // a multi-line string form would drop it
    const std::string text = to_toml_text(root);
    auto back = parse_toml_text(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    // Both trees contain a NaN, so this can hold only because Value equality takes two NaNs as
    // equal.
    EXPECT_EQ(Value(*back), Value(root)) << text;
    auto mits = decode<PvMits>((*back)["mit"]);
    ASSERT_TRUE(mits);
    EXPECT_EQ(mits->joints[0].kp, 0.1f);
    // An array left open gives an error result and no partial tree.
    EXPECT_FALSE(parse_toml_text("a = [").has_value());
}

// Strings are written with runs of plain text in whole and every character TOML needs escaped in
// between: the exact text, and what the parser reads back, for each kind and position.
TEST(ParamToml, QuotedTextEscapesAtEveryPosition) {
    // `text` is the expected line without its line feed, which the loop adds. The string with a
    // NUL is built with an explicit length of 4, as it would otherwise end at its first byte.
    struct Case {
        std::string value;
        const char* text;  // nullptr: only the round trip is checked
    } cases[] = {
        {"", R"(k = "")"},
        {"plain text", R"(k = "plain text")"},
        {"\"", R"(k = "\"")"},
        {"a\\b", R"(k = "a\\b")"},
        {"\"\\\b\t\n\f\r", R"(k = "\"\\\b\t\n\f\r")"},
        {std::string("\0x\x1f\x7f", 4), R"(k = "\u0000x\u001F\u007F")"},
        {"end\x01", R"(k = "end\u0001")"},
        {"\x01start", R"(k = "\u0001start")"},
        {"\xef\xbb\xbf bom, \xe2\x80\xa8 line separator, \xf0\x9f\x98\x80", nullptr},
        {std::string(100000, 'x') + "\n" + std::string(100000, 'y'), nullptr},
    };
    // Holds the 128 characters from 0 to 0x7F, so the quote, the backslash and the control
    // characters all meet next to plain text.
    std::string every;
    for (int c = 0; c < 0x80; ++c) every += static_cast<char>(c);
    for (const auto& c : cases) {
        // Cut to 40 bytes because the longest value has 200001 bytes and would flood the log.
        SCOPED_TRACE(c.value.substr(0, 40));
        const Table root{{"k", Value(c.value)}};
        const std::string text = to_toml_text(root);
        if (c.text) EXPECT_EQ(text, std::string(c.text) + "\n");
        auto back = parse_toml_text(text);
        ASSERT_TRUE(back) << back.error() << "\n" << text.substr(0, 200);
        EXPECT_EQ(*back, root);
    }
    // Every ASCII character, as a value and as a quoted key.
    const Table root{{every, Value(every)}};
    // As a key, the text goes through the quoting of keys too. An empty or unescaped part would
    // give another key, and the comparison of whole tables would fail.
    auto back = parse_toml_text(to_toml_text(root));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, root);
}

}  // namespace

// The reader measures a document before parsing it: every value's path (table header, dotted key,
// the keys and arrays of the inline values around it) and the values in all. Text inside strings
// and comments is not counted; what check_readable lets a store write always reads back.
TEST(ParamToml, DocumentsAreMeasuredBeforeTheyAreParsed) {
    // Makes a dotted key of n parts: parts(3) is "a.a.a". For n of 0 it still gives one part.
    const auto parts = [](std::size_t n) {
        std::string s = "a";
        for (std::size_t i = 1; i < n; ++i) s += ".a";
        return s;
    };
    const auto repeat = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // Numbers the keys because TOML refuses a key defined twice: lines(2, " = 1\n") is "k0 = 1\nk1
    // = 1\n".
    const auto lines = [](std::size_t n, std::string_view line) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) (out += "k" + std::to_string(i)) += line;
        return out;
    };
    const std::string deep = "nested deeper than 1024 levels", many = "more than 1000000 values";
    // The cases sit in pairs around the limits. Depth adds up along one path: a header of 1000
    // parts and a key of 24 make 1024 and pass, 25 make 1025 and fail. Nested inline tables add as
    // well: 200 tables of five-part keys below `x` make 1001, 250 make 1251. In the value cases a
    // key weighs 2, so one key and 999998 elements come to exactly 1000000, as do 500000 keys
    // alone.
    struct Case {
        std::string name, text, refusal;  // refusal empty: read
    } cases[] = {
        {"dotted key 1024", parts(1024) + " = 1\n", ""},
        {"dotted key 1025", parts(1025) + " = 1\n", deep},
        {"dotted key 50000", parts(50000) + " = 1\n", deep},
        {"header 1024", "[" + parts(1024) + "]\n", ""},
        {"header 1025", "[" + parts(1025) + "]\n", deep},
        {"array-of-tables header 1025", "[[" + parts(1025) + "]]\n", deep},
        {"header and key 1024", "[" + parts(1000) + "]\n" + parts(24) + " = 1\n", ""},
        {"header and key 1025", "[" + parts(1000) + "]\n" + parts(25) + " = 1\n", deep},
        {"the header ends with its line", "[" + parts(1000) + "]\n[b]\n" + parts(1000) + " = 1\n", ""},
        {"inline tables of dotted keys 1000", "x = " + repeat("{a.a.a.a.a = ", 200) + "1" + repeat("}", 200) + "\n", ""},
        {"inline tables of dotted keys 1250", "x = " + repeat("{a.a.a.a.a = ", 250) + "1" + repeat("}", 250) + "\n", deep},
        {"the key after a comma", "x = {b = 1, " + parts(1024) + " = 1}\n", deep},
        {"quoted parts", repeat("\"a.b\".", 1024) + "c = 1\n", deep},
        {"dots in quoted keys are not parts", "\"" + parts(5000) + "\" = 1\n", ""},
        {"strings hold brackets and dots", "x = \"" + repeat("[{", 3000) + "\"\ny = '" + repeat("[{", 3000) + "'\n", ""},
        {"multi-line strings hold headers", "x = \"\"\"\n[" + parts(2000) + "]\n\"\"\"\ny = '''\n" + parts(2000) +
                                                " = 1\n'''\n", ""},
        {"comments hold headers", "# [" + parts(2000) + "]\nx = 1 # " + parts(2000) + "\n", ""},
        {"an escaped quote ends no string", "x = \"\\\" [" + parts(2000) + "\"\n", ""},
        {"1000000 values: the key and 999998 elements", "x = [" + repeat("1,", 999997) + "1]\n", ""},
        {"1000001 values", "x = [" + repeat("1,", 999998) + "1]\n", many},
        // A trailing comma is no element: the writer ends every line of an array with one.
        {"250000 keys of two elements, multi-line", lines(250000, " = [\n    1,\n    2,\n]\n"), ""},
        {"500000 keys", lines(500000, " = 1\n"), ""},
        {"500001 keys", lines(500001, " = 1\n"), many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_toml_text(c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << r.error().substr(0, 200);
        } else {
            ASSERT_FALSE(r);
            // Searches for the refusal as a part of the message, so other text around it may
            // change. A plain syntax error would not contain it and fails the check.
            EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error().substr(0, 200);
        }
    }
    // The deepest value a store writes: 256 sections, then 255 arrays.
    Value v(std::int64_t{1});
    // Wraps the number from the inside out, so the finished value is 255 arrays around a single 1.
    for (int i = 0; i < 255; ++i) v = Value(Array{std::move(v)});
    // 257 keys are the 256 sections and the key of the value itself. With the 255 arrays the path
    // has 512 steps, well below the reader's 1024.
    std::vector<std::string> keys(257, "k");
    ASSERT_TRUE(check_readable(keys, v));
    // Runs from the last key to the first because each table encloses what was built before it;
    // the first key ends up outermost.
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) v = Value(Table{{*k, std::move(v)}});
    auto back = parse_toml_text(to_toml_text(*v.get<Table>()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(Value(*back), v);
}

// The reader counts each array element once, and each key part and table header kTomlKeyWeight;
// what the writer makes of a tree counts what toml_values(tree) says, and never more than a text
// the tree was read from, so a file read is saved again whatever form it was written in.
TEST(ParamToml, ValuesAreCountedExactlyAndTheWriterNeverCountsMore) {
    // The expected counts are written in terms of the weight, so the table stays right if the
    // weight changes.
    const std::size_t k = kTomlKeyWeight;
    // A header costs one weight however many parts it has, whereas a dotted key costs one for each
    // part: `a.b.c = 1` is 3k. An array inside an array counts as an element and so do its own
    // elements: [[], [1], [1, 2,],] is 3 + 3. Under a plain [meta] the header and the keys
    // device_sn and last_modified cost nothing, but elements inside them do, and [[meta]] or
    // [meta.x] has no such exemption.
    struct Case {
        const char* text;
        std::size_t values;
    } cases[] = {
        {"", 0},
        {"x = 1", k},
        {"x = []", k},
        {"x = [1]", k + 1},
        {"x = [1, 2]", k + 2},
        {"x = [1, 2,]", k + 2},
        {"x = [\n    1,\n    2,\n]\n", k + 2},
        {"x = [ # c\n  1, # d\n  2 , # e\n]", k + 2},
        {"x = [[], [1], [1, 2,],]", k + 3 + 3},
        {"x = [\"a,b]\", 'c', \"\"\"d\n,]\"\"\"]", k + 3},
        {"x = [{}, {a = 1, b = [1]}]", k + 2 + 2 * k + 1},
        {"x = {a = 1, b.c = 2}", k + k + 2 * k},
        {"a.b.c = 1", 3 * k},
        {"[t]\na = 1\n[[u]]\n[[u]]\nb = 2", 4 * k + 2 * k - k},
        {"[meta]\ndevice_sn = \"S\"\nlast_modified = \"T\"\n", 0},
        {"[meta]\ndevice_sn = [1, 2]\nother = 1\n", 2 + k},
        {"[ meta ]\ndevice_sn  = 1\n", 0},
        {"[meta.x]\ndevice_sn = 1\n", 2 * k},
        {"[[meta]]\ndevice_sn = 1\n", 2 * k},
        {"x = 1\n[t]\ndevice_sn = 1\n", 3 * k},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toml_values(c.text), c.values);
        auto tree = parse_toml_text(c.text);
        ASSERT_TRUE(tree) << tree.error();
        const std::string written = to_toml_text(*tree);
        // toml_values takes a text or a tree. The two must agree on the writer's own output,
        // otherwise a tree judged small enough could be written as a text that the reader refuses.
        EXPECT_EQ(toml_values(written), toml_values(*tree)) << written;
        EXPECT_LE(toml_values(*tree), c.values) << written;
    }
    // Every tree of up to three levels over a few shapes: the count of the writer's text is the
    // count of the tree.
    const std::vector<Value> leaves = {Value(1), Value("s"), Value(Array{}), Value(Array{Value(1), Value(2)}),
                                       Value(Table{}), Value(Array{Value(Table{})}),
                                       Value(Array{Value(1), Value(Table{{"a", Value(1)}})})};
    // Each pass keeps the 7 leaves and adds three shapes for every value of the level before: 7 +
    // 3 * 7 = 28, then 7 + 3 * 28 = 91 trees, each tried under two keys.
    std::vector<Value> level = leaves;
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<Value> next = leaves;
        for (std::size_t i = 0; i < level.size(); ++i) {
            const Value& a = level[i];
            // Picks a partner by arithmetic, so the trees are the same on each run. With 7 values
            // the index is always 3, the array [1, 2]; with 28 it cycles through 3, 10, 17 and 24.
            const Value& b = level[(i * 7 + 3) % level.size()];
            // The key "b.c" holds a dot and must be written quoted. Unquoted it would count as two
            // parts and the totals would differ.
            next.push_back(Value(Table{{"a", a}, {"b.c", b}}));
            next.push_back(Value(Array{Value(Table{{"x", a}}), Value(Table{{"y", b}})}));
            next.push_back(Value(Array{a, b}));
        }
        // Replaced after the loop, since `a` and `b` refer into `level` while `next` grows.
        level = std::move(next);
    }
    for (const Value& v : level) {
        for (const char* key : {"k", "meta"}) {
            Table root{{key, v}};
            // Under `meta` a device_sn is added to bring in the key that is not counted. This
            // works only when the value is a table, so other shapes stay as they are.
            if (std::string_view(key) == "meta")
                if (Table* m = root[key].get<Table>()) (*m)["device_sn"] = Value("S");
            const std::string written = to_toml_text(root);
            SCOPED_TRACE(written);
            EXPECT_EQ(toml_values(written), toml_values(root));
            auto back = parse_toml_text(written);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(toml_values(*back), toml_values(root));
        }
    }
}
