/*
 * Builds JSON Schema documents from compile-time type metadata. A numeric schema id selects a C++
 * type, and fragment maps that type to a schema, calling itself for elements and, through
 * record_fragment, for record fields. Nested records are written inline instead of by reference.
 * The outermost call adds the dialect and title, and an id that selects no type yields an empty
 * optional.
 */
#include "kova/core/json_schema.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/core/schemas.hpp"

namespace kova::core {
namespace {

using nlohmann::json;

// Matches exact types only; anything else gets an empty name.
template <class T>
constexpr std::string_view format_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, float>) return "float";
    else if constexpr (std::is_same_v<T, double>) return "double";
    else return "";
}

// Declared ahead because record_fragment and fragment call each other. The recursion follows
// types, not values, so a record that contains itself, even through a vector, would never finish.
template <class T>
json fragment();

template <class T>
json record_fragment() {
    // Starts as an object so that a record without fields gives {} and not null.
    json props = json::object();
    std::vector<std::string> required;
    meta::for_each_field<T>([&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Type;
        json frag = fragment<M>();
        if (!f.description.empty()) {
            if constexpr (meta::is_record_v<M> || meta::is_enum_v<M>) {
                // Record and enum fragments may carry a description of their own, which a direct
                // assignment would overwrite. The wrapper keeps the field's text beside it.
                frag = json{{"allOf", json::array({frag})}, {"description", f.description}};
            } else {
                frag["description"] = f.description;
            }
        }
        // Added after any wrapping, so the default sits next to allOf and not inside it.
        if (f.has_default) frag["default"] = f.default_value;
        props[std::string(f.name)] = std::move(frag);
        if (f.required) required.emplace_back(f.name);
    });
    // Array order shows in the output, so sorting makes it independent of declaration order: seq,
    // timestamp_us, frame_id is listed as frame_id, seq, timestamp_us.
    std::sort(required.begin(), required.end());
    json out = {{"type", "object"}, {"properties", std::move(props)}, {"required", required}};
    if (!meta::RecordMeta<T>::description.empty()) out["description"] = meta::RecordMeta<T>::description;
    return out;
}

template <class E>
json enum_fragment() {
    using M = meta::EnumMeta<E>;
    json one_of = json::array();
    // Each name becomes its own one-value schema so that it can have its own description. The two
    // arrays run in parallel, so descriptions needs an entry for every name.
    for (std::size_t i = 0; i < M::names.size(); ++i) {
        json v = {{"type", "string"}, {"enum", json::array({M::names[i]})}};
        if (!M::descriptions[i].empty()) v["description"] = M::descriptions[i];
        one_of.push_back(std::move(v));
    }
    json out = {{"oneOf", std::move(one_of)}};
    if (!M::description.empty()) out["description"] = M::description;
    return out;
}

template <class T>
json fragment() {
    // bool has to be tested first, since it also counts as an unsigned type and would otherwise
    // become an integer.
    if constexpr (std::is_same_v<T, bool>) {
        return {{"type", "boolean"}};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return {{"type", "string"}};
    } else if constexpr (std::is_unsigned_v<T>) {
        return {{"type", "integer"}, {"format", format_name<T>()}, {"minimum", 0.0}};
    } else if constexpr (std::is_integral_v<T>) {
        return {{"type", "integer"}, {"format", format_name<T>()}};
    } else if constexpr (std::is_floating_point_v<T>) {
        return {{"type", "number"}, {"format", format_name<T>()}};
    } else if constexpr (meta::is_vector<T>::value) {
        return {{"type", "array"}, {"items", fragment<typename T::value_type>()}};
    } else if constexpr (meta::is_std_array<T>::value) {
        constexpr std::size_t n = std::tuple_size_v<T>;
        // Equal bounds fix the length: an array of 3 gets 3 for both.
        return {{"type", "array"}, {"items", fragment<typename T::value_type>()}, {"maxItems", n}, {"minItems", n}};
    } else if constexpr (meta::is_optional<T>::value) {
        json f = fragment<typename T::value_type>();
        // Widens the inner type to a pair, such as integer and null. It relies on the inner
        // fragment having a "type" key, which enum fragments, built on oneOf, do not.
        f["type"] = json::array({f["type"], "null"});
        return f;
    } else if constexpr (meta::is_enum_v<T>) {
        return enum_fragment<T>();
    } else if constexpr (meta::is_record_v<T>) {
        return record_fragment<T>();
    } else {
        // The condition depends on T, so it fails the build only when an unsupported type actually
        // reaches this branch.
        static_assert(sizeof(T) == 0, "type has no schema fragment");
    }
}

// Vectors nest by prefix, so a vector of float is named Array_of_float. Types that match no
// earlier branch need a RecordMeta name.
template <class T>
std::string schema_name() {
    if constexpr (std::is_same_v<T, bool>) return "Boolean";
    else if constexpr (std::is_same_v<T, std::string>) return "String";
    else if constexpr (std::is_arithmetic_v<T>) return std::string(format_name<T>());
    else if constexpr (meta::is_vector<T>::value) return "Array_of_" + schema_name<typename T::value_type>();
    else return std::string(meta::RecordMeta<T>::name);
}

}  // namespace

std::optional<json> json_schema_for_schema_id(std::uint16_t schema_id) {
    std::optional<json> doc;
    // The visitor passes the type as a template argument, not as a value. If it is not called, doc
    // stays empty and the caller gets nullopt.
    schemas::visit_schema_id(schema_id, [&]<class T>() {
        json d = fragment<T>();
        d["$schema"] = "http://json-schema.org/draft-07/schema#";
        d["title"] = "kova." + schema_name<T>();
        doc = std::move(d);
    });
    return doc;
}

std::optional<std::string> json_schema_text(std::uint16_t schema_id) {
    auto d = json_schema_for_schema_id(schema_id);
    if (!d) return std::nullopt;
    // dump without arguments gives compact text on a single line.
    return d->dump();
}

}  // namespace kova::core
