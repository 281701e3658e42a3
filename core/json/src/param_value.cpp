/*
 * Compares parameter values and builds the error texts for a value that does not decode into the
 * wanted type. The helpers in detail word one kind of failure each and end in fail, which returns
 * a DecodeError with an empty key path. prepend_key then puts a key at the front, so callers that
 * add keys from the innermost outwards get the path in reading order for to_string.
 */
#include "kova/json/param_value.hpp"

#include <bit>

#include "kova/json/float_text.hpp"
#include "kova/json/reader.hpp"

namespace kova::param {

bool operator==(const Value& a, const Value& b) {
    if (a.v.index() != b.v.index()) return false;
    // Floats compare by bit pattern: a NaN equals a NaN with the same bits, and 0.0 differs from
    // -0.0. The variant's own comparison below would answer both the other way.
    if (const double* x = a.get<double>()) return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.get<double>());
    return a.v == b.v;
}

// Message and path each end in a newline: "missing field `x`" with keys a and b gives a second
// line "in `a.b`". Keys are joined as they are, so a dot inside a key looks like a separator.
std::string DecodeError::to_string() const {
    std::string s = message + "\n";
    if (!keys.empty()) {
        s += "in `";
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k) s += '.';
            s += keys[k];
        }
        s += "`\n";
    }
    return s;
}

std::string describe(const Value& node) {
    switch (node.kind()) {
        case Value::String: return json::Reader::describe_str(*node.get<std::string>());
        case Value::Integer: return "integer `" + std::to_string(*node.get<std::int64_t>()) + "`";
        case Value::Float: return "floating point `" + json::display_f64(*node.get<double>()) + "`";
        case Value::Boolean: return *node.get<bool>() ? "boolean `true`" : "boolean `false`";
        // A date is worded like a string holding its text.
        case Value::Date: return json::Reader::describe_str(node.get<DateTime>()->text);
        case Value::ArrayKind: return "sequence";
        default: return "map";
    }
}

namespace detail {

DecodeError fail(std::string msg) { return DecodeError{std::move(msg), {}}; }
DecodeError invalid_type(const Value& node, std::string_view expected) {
    return fail("invalid type: " + describe(node) + ", expected " + std::string(expected));
}
DecodeError invalid_type_struct(const Value& node, std::string_view name) {
    return invalid_type(node, "struct " + std::string(name));
}
DecodeError invalid_type_array(const Value& node, std::size_t len) {
    return invalid_type(node, "an array of length " + std::to_string(len));
}
DecodeError invalid_value(std::int64_t v, std::string_view expected) {
    return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
}
DecodeError invalid_length(std::size_t len, std::string_view expected) {
    return fail("invalid length " + std::to_string(len) + ", expected " + std::string(expected));
}
DecodeError invalid_length_struct(std::size_t len, std::string_view name, std::size_t fields) {
    return invalid_length(len, "struct " + std::string(name) + " with " + std::to_string(fields) +
                                   (fields == 1 ? " element" : " elements"));
}
DecodeError invalid_length_array(std::size_t len, std::size_t n) {
    return invalid_length(len, "an array of length " + std::to_string(n));
}
DecodeError missing_field(std::string_view name) { return fail("missing field `" + std::string(name) + "`"); }
DecodeError unknown_variant(std::string_view s, const std::string_view* names, std::size_t count) {
    std::string msg = "unknown variant `" + std::string(s) + "`, expected one of ";
    // The comma goes before each name but the first: names a and b give "`a`, `b`".
    for (std::size_t k = 0; k < count; ++k) msg += (k ? ", `" : "`") + std::string(names[k]) + "`";
    return fail(std::move(msg));
}
void prepend_key(DecodeError& e, const std::string& key) { e.keys.insert(e.keys.begin(), key); }

}  // namespace detail

}  // namespace kova::param
