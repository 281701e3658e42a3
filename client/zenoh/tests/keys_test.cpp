/*
 * Pins the exact text of the client's Zenoh keys and the rules for reading them back. The
 * builders, the parsers and the serial number check are tested on plain strings with no session
 * open. Keys have the form "kova/", the serial number, then a segment such as "@alive" or a
 * resource path, and the parsers must refuse near misses of that form. The last tests cover what
 * goes into the serial number segment: dots are replaced first, then the result is checked.
 */
#include <gtest/gtest.h>

#include "kova/client/zenoh/keys.hpp"

using namespace kova::client;

TEST(ZenohKeys, Builders) {
    EXPECT_EQ(status_key("AB12"), "kova/AB12/@status");
    EXPECT_EQ(alive_key("SN_0001"), "kova/SN_0001/@alive");
    EXPECT_EQ(capability_key("SN1"), "kova/SN1/@capability");
    EXPECT_EQ(time_sync_key("SN1"), "kova/SN1/@time_sync");
    EXPECT_EQ(node_wildcard_key("SN1"), "kova/SN1/@node/*");
    EXPECT_EQ(alive_wildcard_key(), "kova/*/@alive");
    EXPECT_EQ(alive_key(dots_to_underscores("A.B")), "kova/A_B/@alive");
}

// All leading slashes go, so "//joint/state" still gets one separator after the serial number,
// while inner and trailing slashes stay. A path made of nothing but slashes ends up like the empty
// one, as "kova/SN1/".
TEST(ZenohKeys, ResourceKeyTrimsLeadingSlashesOnly) {
    struct Case { const char* path; const char* key; };
    for (auto c : {Case{"/joint/state", "kova/SN1/joint/state"}, Case{"//joint/state", "kova/SN1/joint/state"},
                   Case{"joint/state", "kova/SN1/joint/state"}, Case{"joint/state/", "kova/SN1/joint/state/"},
                   Case{"a//b", "kova/SN1/a//b"}, Case{"", "kova/SN1/"}, Case{"///", "kova/SN1/"}}) {
        EXPECT_EQ(resource_key("SN1", c.path), c.key) << c.path;
    }
}

// The whole key must match, letter case included. An empty serial number segment is a match with
// an empty view, which is not the same as nullopt, so a caller that needs a serial number has to
// test for both.
TEST(ZenohKeys, ParseAliveKey) {
    struct Case { const char* key; std::optional<std::string_view> sn; };
    for (auto c : {Case{"kova/SN1/@alive", "SN1"}, Case{"kova//@alive", ""}, Case{"kova/A_B/@alive", "A_B"},
                   Case{"kova/SN1/@alive/x", std::nullopt}, Case{"Kova/SN1/@alive", std::nullopt},
                   Case{"kova/SN1/@status", std::nullopt}, Case{"/kova/SN1/@alive", std::nullopt},
                   Case{"kova/SN1/@alive/", std::nullopt}, Case{"kova/@alive", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(parse_alive_key(c.key), c.sn) << c.key;
    }
    // The result is a view into the given key.
    std::string k = "kova/XY/@alive";
    auto sn = parse_alive_key(k);
    ASSERT_TRUE(sn);
    // "kova/" is five characters long, so the view starts at offset 5. Equal pointers show that
    // nothing was copied, hence the result is usable only while the key's own storage lives.
    EXPECT_EQ(sn->data(), k.data() + 5);
}

// The id must fill the rest of the key and fit 32 bits: 4294967295 is the largest value accepted,
// and one more gives nullopt instead of wrapping to 0. A single '+' and leading zeros are allowed;
// a lone sign, a minus, a blank or trailing text is not.
TEST(ZenohKeys, ParseNodeKey) {
    struct Case { const char* key; std::optional<std::uint32_t> id; };
    for (auto c : {Case{"kova/SN1/@node/7", 7u}, Case{"kova/SN1/@node/+7", 7u}, Case{"kova/SN1/@node/007", 7u},
                   Case{"kova//@node/0", 0u}, Case{"kova/SN1/@node/4294967295", 4294967295u},
                   Case{"kova/SN1/@node/4294967296", std::nullopt}, Case{"kova/SN1/@node/99999999999999999999", std::nullopt},
                   Case{"kova/SN1/@node/-1", std::nullopt}, Case{"kova/SN1/@node/", std::nullopt},
                   Case{"kova/SN1/@node/+", std::nullopt}, Case{"kova/SN1/@node/++7", std::nullopt},
                   Case{"kova/SN1/@node/7a", std::nullopt}, Case{"kova/SN1/@node/ 7", std::nullopt},
                   Case{"kova/SN1/@node", std::nullopt}, Case{"kova/SN1/@nodes/7", std::nullopt},
                   Case{"kova/SN1/@node/7/8", std::nullopt}, Case{"KOVA/SN1/@node/7", std::nullopt}}) {
        EXPECT_EQ(parse_node_key(c.key), c.id) << c.key;
    }
}

TEST(ZenohKeys, DotsToUnderscores) {
    EXPECT_EQ(dots_to_underscores("1.2.3"), "1_2_3");
    EXPECT_EQ(dots_to_underscores("SN_0001"), "SN_0001");
    EXPECT_EQ(dots_to_underscores(""), "");
    EXPECT_EQ(dots_to_underscores("é.ü"), "é_ü");  // multi-byte text keeps its bytes
}

// A serial number stands in a key only when it can match nothing but its own segment, and a
// wildcard can match it (a segment starting with '@' is never matched, so scans would miss it).
// Dots become underscores before the rule: ".." and "." stand as "__" and "_", ordinary segments.
TEST(ZenohKeys, KeySafeSerialNumbers) {
    // An '@' is refused only at the start, so "A-B+C:D@E" passes. The last entry holds characters
    // of two, three and four UTF-8 bytes.
    for (std::string_view sn : {"KOVJ0000GLV00001", "SN_0001", "A-B+C:D@E", "é", "1_2_3", "__", "_", "a\u00e9\u4e2d\U0001F600"}) {
        EXPECT_TRUE(sn_key_safe(sn)) << sn;
    }
    // The tail of the list is malformed UTF-8: a stray byte, a lead byte without its successor, an
    // overlong form of '/' and an encoded surrogate. The literal "a\xff" "b" is split because 'b'
    // is a hex digit and would otherwise join the escape.
    for (std::string_view sn : {"", "*", "**", "a/b", "$*", "a?b", "a#b", "a b", "a\tb", "KOVA\nBAD", "a\x7f", "x*y", "@",
                                "@alive", "@SN1", "a\u00a0b", "a\u2028b", "a\u2029", "\u3000", "a\u2007b", "a\u202fb",
                                "a\u205fb", "\u1680", "a\u0085b", "a\u009fb", "a\xff" "b", "a\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
        EXPECT_FALSE(sn_key_safe(sn)) << sn;
    }
    const std::string_view rule =
        "' cannot be used in a Zenoh key (it must be valid UTF-8, not be empty nor start with '@', and not contain '*', "
        "'$', '?', '#', '/', whitespace or control characters)";
    // The quoted serial number shows a control character or an invalid byte as \x and two hex
    // digits, so the message stays on one line. The valid but refused U+00A0 is quoted unchanged.
    EXPECT_EQ(sn_not_key_safe_text("A\nB"), std::string("Serial number 'A\\x0aB").append(rule));
    EXPECT_EQ(sn_not_key_safe_text("A\xff" "B\u00a0"), std::string("Serial number 'A\\xffB\u00a0").append(rule));
}
