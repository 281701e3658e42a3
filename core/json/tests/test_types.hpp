// Small records covering every field kind, mirrored by the reference harness in serde_oracle/.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kova/core/meta.hpp"

namespace kova::json::test {

// The defaulted comparison leaves Header an aggregate, so tests can brace-initialise it and still
// compare whole values.
struct Header {
    std::uint32_t seq{};
    std::uint64_t timestamp_us{};
    std::string frame_id;
    friend bool operator==(const Header&, const Header&) = default;
};

// Unlike Header and One it has no operator==, so two Samples have to be compared field by field.
struct Sample {
    Header header;
    std::uint8_t nid{};
    float pos{};
    double vel{};
    std::array<std::uint8_t, 4> rev{};
    std::vector<float> data;
    std::vector<std::uint8_t> raw;
    bool ok{};
    std::int16_t temp{};
    std::int64_t count{};
    std::vector<Header> hist;
    std::array<double, 3> cov{};
};

struct One {
    std::uint16_t x{};
    friend bool operator==(const One&, const One&) = default;
};

// A vector of a type that is still incomplete is allowed as a member since C++17, which is what
// lets Node contain itself by value. An empty kids vector ends the nesting.
struct Node {
    std::vector<Node> kids;
};

enum class Mode : std::uint32_t { Idle, Run };

// Optional and enumerated fields (no JSON-capable message type has them, but the codecs accept them).
struct WithOptional {
    std::optional<std::uint32_t> size;
    Mode mode{};
    std::uint8_t level{};
};

}  // namespace kova::json::test

namespace kova::core::meta {

template <>
struct RecordMeta<json::test::Header> {
    using Self = json::test::Header;
    static constexpr std::string_view name = "Header";
    // The order here sets the key order in the JSON text, and the strings, not the member names,
    // become the keys. A new member stays out of the output until it is listed.
    static constexpr auto fields = fields_of(field("seq", &Self::seq), field("timestamp_us", &Self::timestamp_us),
                                                   field("frame_id", &Self::frame_id));
};

template <>
struct RecordMeta<json::test::Sample> {
    using Self = json::test::Sample;
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = fields_of(
        field("header", &Self::header), field("nid", &Self::nid), field("pos", &Self::pos), field("vel", &Self::vel),
        field("rev", &Self::rev), field("data", &Self::data), field("raw", &Self::raw), field("ok", &Self::ok),
        field("temp", &Self::temp), field("count", &Self::count), field("hist", &Self::hist), field("cov", &Self::cov));
};

template <>
struct RecordMeta<json::test::One> {
    using Self = json::test::One;
    static constexpr std::string_view name = "One";
    static constexpr auto fields = fields_of(field("x", &Self::x));
};

template <>
struct RecordMeta<json::test::Node> {
    using Self = json::test::Node;
    static constexpr std::string_view name = "Node";
    static constexpr auto fields = fields_of(field("kids", &Self::kids));
};

template <>
struct EnumMeta<json::test::Mode> {
    static constexpr std::string_view name = "Mode";
    // Names are found by enumerator value, Idle being 0 and Run 1, so this order must follow the
    // enum.
    static constexpr std::array<std::string_view, 2> names = {"Idle", "Run"};
};

template <>
struct RecordMeta<json::test::WithOptional> {
    using Self = json::test::WithOptional;
    static constexpr std::string_view name = "WithOptional";
    // The 3 given for level is metadata only: a default-constructed WithOptional still holds level
    // 0.
    static constexpr auto fields = fields_of(field("size", &Self::size, "", false),
                                                   field("mode", &Self::mode), field("level", &Self::level, "", false, true, 3));
};

}  // namespace kova::core::meta
