// Parameter-store form of message values: a tree of the seven TOML value kinds, and the generic
// conversions between message values and that tree.
//
// Writing: integers become integers (a u64 above 2^63-1 fails with "u64 value was too large"),
// floats are widened to double with a NaN's sign bit cleared, sequences and fixed arrays become
// arrays, records become tables (members kept in ascending byte order of their names).
// Reading: the texts of the JSON reader's value errors, plus the key path of table members that
// led to the failing node ("in `joints.kp`"); array positions never enter the path.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kova/core/meta.hpp"

namespace kova::param {

// A TOML date, time or date-time, kept as its TOML text.
struct DateTime {
    std::string text;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Value;
using Array = std::vector<Value>;
// std::string compares as unsigned bytes, so members are visited in ascending byte order.
using Table = std::map<std::string, Value, std::less<>>;

struct Value {
    enum Kind : std::uint8_t { String, Integer, Float, Boolean, Date, ArrayKind, TableKind };
    std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table> v;

    Value() : v(Table{}) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::int64_t i) : v(i) {}
    Value(int i) : v(std::int64_t{i}) {}
    Value(double d) : v(d) {}
    Value(bool b) : v(b) {}
    Value(DateTime d) : v(std::move(d)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Table t) : v(std::move(t)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
    template <class T>
    const T* get() const noexcept { return std::get_if<T>(&v); }
    template <class T>
    T* get() noexcept { return std::get_if<T>(&v); }

    // Structural equality; floats compare by bits so NaNs compare equal to themselves.
    friend bool operator==(const Value& a, const Value& b);
};

struct DecodeError {
    std::string message;
    std::vector<std::string> keys;  // table members on the way to the failing node, outermost first

    // The message and a line feed, then "in `a.b`" and a line feed when keys is not empty.
    std::string to_string() const;
};

// "boolean `true`", "integer `3`", "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& node);

inline constexpr std::string_view kU64TooLarge = "u64 value was too large";

// ---- encoding ----

template <class T>
std::expected<Value, std::string> encode(const T& v);

namespace detail {

template <class T>
std::expected<Value, std::string> encode_record(const T& v);

inline double clear_nan_sign(double d) { return std::isnan(d) ? std::fabs(d) : d; }

template <class Range>
std::expected<Value, std::string> encode_elements(const Range& r) {
    Array a;
    a.reserve(std::size(r));
    for (const auto& e : r) {
        auto n = encode(e);
        if (!n) return std::unexpected(std::move(n.error()));
        a.push_back(std::move(*n));
    }
    return Value(std::move(a));
}

}  // namespace detail

template <class T>
std::expected<Value, std::string> encode(const T& v) {
    namespace m = core::meta;
    if constexpr (std::is_same_v<T, bool>) {
        return Value(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return Value(detail::clear_nan_sign(static_cast<double>(v)));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(std::string(kU64TooLarge));
        return Value(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return Value(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Value(v);
    } else if constexpr (m::is_vector<T>::value || m::is_std_array<T>::value) {
        return detail::encode_elements(v);
    } else if constexpr (m::is_enum_v<T>) {
        const auto& names = m::EnumMeta<T>::names;
        auto i = static_cast<std::size_t>(v);
        return Value(std::string(i < names.size() ? names[i] : std::string_view{}));
    } else if constexpr (m::is_record_v<T>) {
        return detail::encode_record(v);
    } else {
        static_assert(sizeof(T) == 0, "type has no parameter-store form");
    }
}

namespace detail {

template <class T>
std::expected<Value, std::string> encode_record(const T& v) {
    namespace m = core::meta;
    {
        Table t;
        std::string err;
        bool ok = m::all_fields<T>([&](const auto& f) {
            const auto& fv = f.get(v);
            using M = std::decay_t<decltype(fv)>;
            if constexpr (m::is_optional<M>::value) {
                if (!fv) return true;  // an absent optional member is left out
                auto n = encode(*fv);
                if (!n) return err = std::move(n.error()), false;
                t.insert_or_assign(std::string(f.name), std::move(*n));
            } else {
                auto n = encode(fv);
                if (!n) return err = std::move(n.error()), false;
                t.insert_or_assign(std::string(f.name), std::move(*n));
            }
            return true;
        });
        if (!ok) return std::unexpected(std::move(err));
        return Value(std::move(t));
    }
}

}  // namespace detail

// ---- decoding ----

template <class T>
std::expected<T, DecodeError> decode(const Value& node);

namespace detail {

// Error builders, kept out of line: every instantiation shares them.
DecodeError fail(std::string msg);
DecodeError invalid_type(const Value& node, std::string_view expected);
DecodeError invalid_type_struct(const Value& node, std::string_view name);
DecodeError invalid_type_array(const Value& node, std::size_t len);
DecodeError invalid_value(std::int64_t v, std::string_view expected);
DecodeError invalid_length(std::size_t len, std::string_view expected);
DecodeError invalid_length_struct(std::size_t len, std::string_view name, std::size_t fields);
DecodeError invalid_length_array(std::size_t len, std::size_t n);
DecodeError missing_field(std::string_view name);
DecodeError unknown_variant(std::string_view s, const std::string_view* names, std::size_t count);
void prepend_key(DecodeError& e, const std::string& key);

template <class T>
constexpr std::string_view scalar_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else return "f64";
}

// Decodes the elements of `a` into positions 0..n; fails on a short array (after decoding what is
// there) with `too_short(k)`, and on a long one (after decoding n) with "fewer elements in array".
template <class Get, class Short>
std::optional<DecodeError> decode_positional(const Array& a, std::size_t n, Short&& too_short, Get&& decode_at) {
    for (std::size_t k = 0; k < n; ++k) {
        if (k == a.size()) return too_short(k);
        if (auto e = decode_at(k, a[k])) return e;
    }
    if (a.size() > n) return invalid_length(a.size(), "fewer elements in array");
    return std::nullopt;
}

template <class T>
std::optional<DecodeError> decode_into(const Value& node, T& out);

template <class T, std::size_t I>
std::optional<DecodeError> decode_field(const Value& node, T& out) {
    auto& v = core::meta::get<I>(core::meta::RecordMeta<T>::fields).get(out);
    if constexpr (core::meta::is_optional<std::decay_t<decltype(v)>>::value) return decode_into(node, v.emplace());
    else return decode_into(node, v);
}

// A field without a member: optional ones stay empty, defaulted ones take their default.
template <class T, std::size_t I>
std::optional<DecodeError> absent_field(T& out) {
    const auto& f = core::meta::get<I>(core::meta::RecordMeta<T>::fields);
    using M = typename std::decay_t<decltype(f)>::Type;
    if constexpr (core::meta::is_optional<M>::value) {
        f.get(out).reset();
        return std::nullopt;
    } else {
        if (f.required) return missing_field(f.name);
        if constexpr (std::is_arithmetic_v<M>) {
            if (f.has_default) f.get(out) = static_cast<M>(f.default_value);
        }
        return std::nullopt;
    }
}

template <class T>
struct RecordTables {
    static constexpr std::size_t n = core::meta::field_count<T>();
    using Read = std::optional<DecodeError> (*)(const Value&, T&);
    using Absent = std::optional<DecodeError> (*)(T&);
    template <std::size_t... I>
    static constexpr std::array<Read, n> readers(std::index_sequence<I...>) { return {&decode_field<T, I>...}; }
    template <std::size_t... I>
    static constexpr std::array<Absent, n> absents(std::index_sequence<I...>) { return {&absent_field<T, I>...}; }
    template <std::size_t... I>
    static constexpr std::array<std::string_view, n> names(std::index_sequence<I...>) {
        return {core::meta::get<I>(core::meta::RecordMeta<T>::fields).name...};
    }
    static constexpr auto read = readers(std::make_index_sequence<n>{});
    static constexpr auto absent = absents(std::make_index_sequence<n>{});
    static constexpr auto name = names(std::make_index_sequence<n>{});
};

template <class T>
std::optional<DecodeError> decode_record(const Value& node, T& out) {
    using Tab = RecordTables<T>;
    constexpr std::size_t n = Tab::n;
    constexpr std::string_view name = core::meta::RecordMeta<T>::name;
    if (const Table* t = node.get<Table>()) {
        std::array<bool, n> seen{};
        // Members in byte order of their names; others are skipped unseen.
        for (const auto& [key, member] : *t) {
            std::size_t k = 0;
            while (k < n && Tab::name[k] != key) ++k;
            if (k == n) continue;
            seen[k] = true;
            if (auto err = Tab::read[k](member, out)) {
                prepend_key(*err, key);
                return err;
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (!seen[k]) {
                if (auto err = Tab::absent[k](out)) return err;
            }
        }
        return std::nullopt;
    }
    if (const Array* a = node.get<Array>()) {
        return decode_positional(
            *a, n, [&](std::size_t k) { return invalid_length_struct(k, name, n); },
            [&](std::size_t k, const Value& e) { return Tab::read[k](e, out); });
    }
    return invalid_type_struct(node, name);
}

template <class T>
std::optional<DecodeError> decode_into(const Value& node, T& out) {
    namespace m = core::meta;
    if constexpr (std::is_same_v<T, bool>) {
        if (const bool* b = node.get<bool>()) return out = *b, std::nullopt;
        return invalid_type(node, "a boolean");
    } else if constexpr (std::is_floating_point_v<T>) {
        if (const double* d = node.get<double>()) return out = static_cast<T>(*d), std::nullopt;
        if (const std::int64_t* i = node.get<std::int64_t>()) return out = static_cast<T>(*i), std::nullopt;
        return invalid_type(node, scalar_name<T>());
    } else if constexpr (std::is_integral_v<T>) {
        const std::int64_t* i = node.get<std::int64_t>();
        if (!i) return invalid_type(node, scalar_name<T>());
        const bool fits = std::is_signed_v<T>
                              ? *i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                    *i <= static_cast<std::int64_t>(std::numeric_limits<T>::max())
                              : *i >= 0 && static_cast<std::uint64_t>(*i) <= std::numeric_limits<T>::max();
        if (!fits) return invalid_value(*i, scalar_name<T>());
        out = static_cast<T>(*i);
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (const std::string* s = node.get<std::string>()) return out = *s, std::nullopt;
        if (const DateTime* d = node.get<DateTime>()) return out = d->text, std::nullopt;
        return invalid_type(node, "a string");
    } else if constexpr (m::is_vector<T>::value) {
        const Array* a = node.get<Array>();
        if (!a) return invalid_type(node, "a sequence");
        out.clear();
        // Bounded up-front reservation: the array is already in memory, but keep the
        // allocation proportional to what the elements can justify.
        out.reserve(std::min(a->size(), std::size_t{1048576} / sizeof(typename T::value_type)));
        for (const Value& e : *a) {
            if (auto err = decode_into(e, out.emplace_back())) return err;
        }
        return std::nullopt;
    } else if constexpr (m::is_std_array<T>::value) {
        constexpr std::size_t n = std::tuple_size_v<T>;
        const Array* a = node.get<Array>();
        if (!a) return invalid_type_array(node, n);
        return decode_positional(
            *a, n, [](std::size_t k) { return invalid_length_array(k, n); },
            [&](std::size_t k, const Value& e) { return decode_into(e, out[k]); });
    } else if constexpr (m::is_optional<T>::value) {
        return decode_into(node, out.emplace());
    } else if constexpr (m::is_enum_v<T>) {
        const auto& names = m::EnumMeta<T>::names;
        const std::string* s = node.get<std::string>();
        if (!s) return invalid_type(node, "an enumeration name");
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k] == *s) return out = static_cast<T>(k), std::nullopt;
        }
        return unknown_variant(*s, names.data(), names.size());
    } else if constexpr (m::is_record_v<T>) {
        return decode_record(node, out);
    } else {
        static_assert(sizeof(T) == 0, "type has no parameter-store form");
    }
}

}  // namespace detail

template <class T>
std::expected<T, DecodeError> decode(const Value& node) {
    std::expected<T, DecodeError> res{std::in_place};
    if (auto err = detail::decode_into(node, *res)) return std::unexpected(std::move(*err));
    return res;
}

}  // namespace kova::param
