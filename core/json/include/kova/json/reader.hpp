// JSON reader: a pull parser over a byte span that decodes straight into catalogue types.
//
// Acceptance rules, messages and error positions follow serde_json (with exact float parsing), so
// texts such as "EOF while parsing a value at line 1 column 0" or
// "invalid type: floating point `1.0`, expected u8 at line 1 column 3" match what other readers of
// the same documents report. Records are read from objects (by member name; unknown members are
// skipped, a repeated known member is refused) or from arrays (fields in declaration order).
// Containers nest at most 127 deep. A float field refuses null ("invalid type: null, expected f32"),
// also where the writer made it of a non-finite value.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kova/core/meta.hpp"

namespace kova::json {

struct Error {
    std::string message;
    std::size_t line = 0;  // 0 while the position is not yet known (internal)
    std::size_t column = 0;

    // "{message} at line {line} column {column}"
    std::string to_string() const;
};

// What a target accepts, as named in "expected ..." texts.
struct Expected {
    enum Kind : std::uint8_t { Text, Struct, Array };
    Kind kind = Text;
    std::string_view text;  // Text: the whole text; Struct: the type name
    std::size_t n = 0;      // Struct: field count; Array: length

    static constexpr Expected plain(std::string_view t) { return {Text, t, 0}; }
    static constexpr Expected record(std::string_view name, std::size_t fields) { return {Struct, name, fields}; }
    static constexpr Expected array(std::size_t len) { return {Array, {}, len}; }

    std::string to_string() const;         // "u8", "struct X", "an array of length N"
    std::string length_string() const;     // "struct X with N elements", "an array of length N"
};

// Pull parsing of a document that is not a catalogue record, for example an object with members
// of varying kinds:
//   Reader r(text);
//   if (r.ws() != '{') ...; r.enter(); r.eat();
//   for (bool first = true;;) {
//       int more = r.next_key(first); if (more <= 0) break;   // -1: error in r.error()
//       r.eat(); std::string_view key; r.parse_str(key); std::string k(key); r.parse_object_colon();
//       if (k == "id") read_value(r, id); else r.ignore_value();
//   }
//   r.leave(); r.end_map(); r.end();
// Every step returns false (or -1) on failure, with the positioned error in error().
class Reader {
public:
    explicit Reader(std::string_view input) noexcept
        : p_(reinterpret_cast<const unsigned char*>(input.data())), len_(input.size()) {}

    // A parsed number before it meets its target.
    struct Number {
        enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    const Error& error() const noexcept { return err_; }
    Error take_error() noexcept { return std::move(err_); }
    std::size_t offset() const noexcept { return i_; }

    // Byte-level access (-1 at the end of input).
    int peek() const noexcept { return i_ < len_ ? p_[i_] : -1; }
    void eat() noexcept { ++i_; }
    // Skips whitespace; returns the next byte or -1.
    int ws() noexcept {
        while (i_ < len_) {
            unsigned char c = p_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++i_;
        }
        return -1;
    }

    // Error constructors: all return false so callers can `return r.fail(...)`.
    bool error_at_index(std::string_view msg);  // position of the consumed bytes
    bool peek_error(std::string_view msg);      // position one past the next byte
    bool custom_error(std::string msg);         // position filled in later by fix_position
    void fix_position() noexcept;

    bool parse_ident(const char* rest);
    bool parse_integer(bool positive, Number& out);
    // The opening quote has been consumed; `out` views the input or the scratch buffer.
    bool parse_str(std::string_view& out);
    bool ignore_value();
    // Reports the token at the cursor as the wrong kind for `exp` (reading literals, numbers and
    // strings whole first). Always returns false.
    bool peek_invalid_type(const Expected& exp);

    // Sequence and object stepping. next_element / next_key return 1 (another), 0 (end), -1 (error).
    int next_element(bool& first);
    int next_key(bool& first);  // on 1, the cursor is at the key's opening quote
    bool parse_object_colon();
    bool end_seq();
    bool end_map();
    // After a container's visit: runs the closing step; keeps the visit's error when it failed.
    bool finish_seq(bool visit_ok);
    bool finish_map(bool visit_ok);
    bool enter();  // depth check before a container is opened
    void leave() noexcept { ++depth_; }
    // After the top-level value: only whitespace may follow.
    bool end();

    void set_single_precision(bool on) noexcept { single_ = on; }

    // Unexpected-value texts.
    static std::string describe(const Number& n);
    static std::string describe_str(std::string_view s);

    bool invalid_type_number(const Number& n, const Expected& exp);
    bool invalid_value_number(const Number& n, const Expected& exp);
    bool invalid_length(std::size_t len, const Expected& exp);
    bool missing_field(std::string_view name);
    bool duplicate_field(std::string_view name);

private:
    bool parse_number(bool positive, std::uint64_t significand, Number& out);
    bool parse_float_tail(bool positive, std::size_t start, std::uint64_t significand, bool short_path,
                          Number& out);
    bool finish_float(bool positive, std::size_t start, bool short_path, std::uint64_t significand,
                      std::int64_t exponent, Number& out);
    bool ignore_integer();
    bool ignore_str();
    bool ignore_escape();
    bool parse_escape();
    bool decode_hex_escape(std::uint16_t& out);
    bool parse_unicode_escape();
    void position_of(std::size_t index);

    const unsigned char* p_;
    std::size_t len_;
    std::size_t i_ = 0;
    std::uint8_t depth_ = 128;
    bool single_ = false;
    std::string scratch_;
    std::string stack_;  // open brackets of a value being skipped
    Error err_;
};

// ---- generic decoding over the catalogue's field types ----

template <class T>
bool read_value(Reader& r, T& out);

namespace detail {

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else static_assert(sizeof(T) == 0, "unsupported integer type");
}

// Reads a number token for a numeric target: shared start of integer and float reads.
inline bool read_number_token(Reader& r, Reader::Number& n, const Expected& exp) {
    int c = r.ws();
    if (c < 0) return r.peek_error("EOF while parsing a value");
    if (c == '-') {
        r.eat();
        return r.parse_integer(false, n);
    }
    if (c >= '0' && c <= '9') return r.parse_integer(true, n);
    return r.peek_invalid_type(exp);
}

template <class T>
bool read_int(Reader& r, T& out) {
    constexpr Expected exp = Expected::plain(int_name<T>());
    Reader::Number n;
    if (!read_number_token(r, n, exp)) return false;
    bool ok;
    switch (n.kind) {
        case Reader::Number::U64:
            ok = n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
            if (ok) out = static_cast<T>(n.u);
            else r.invalid_value_number(n, exp);
            break;
        case Reader::Number::I64:
            ok = std::is_signed_v<T> && n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
            if (ok) out = static_cast<T>(n.i);
            else r.invalid_value_number(n, exp);
            break;
        default:
            ok = r.invalid_type_number(n, exp);
    }
    if (!ok) r.fix_position();
    return ok;
}

template <class F>
bool read_float(Reader& r, F& out) {
    constexpr bool single = std::is_same_v<F, float>;
    constexpr Expected exp = Expected::plain(single ? "f32" : "f64");
    Reader::Number n;
    r.set_single_precision(single);
    bool ok = read_number_token(r, n, exp);
    r.set_single_precision(false);
    if (!ok) return false;
    switch (n.kind) {
        case Reader::Number::U64: out = static_cast<F>(n.u); break;
        case Reader::Number::I64: out = static_cast<F>(n.i); break;
        default: out = static_cast<F>(n.f);
    }
    return true;
}

inline bool read_bool(Reader& r, bool& out) {
    int c = r.ws();
    if (c < 0) return r.peek_error("EOF while parsing a value");
    if (c == 't') {
        r.eat();
        if (!r.parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        r.eat();
        if (!r.parse_ident("alse")) return false;
        out = false;
        return true;
    }
    return r.peek_invalid_type(Expected::plain("a boolean"));
}

inline bool read_string(Reader& r, std::string& out) {
    int c = r.ws();
    if (c < 0) return r.peek_error("EOF while parsing a value");
    if (c != '"') return r.peek_invalid_type(Expected::plain("a string"));
    r.eat();
    std::string_view s;
    if (!r.parse_str(s)) return false;
    out.assign(s);
    return true;
}

// A JSON array read by `visit(bool& first)`; the container steps shared by sequences, fixed arrays
// and records in array form.
template <class Visit>
bool read_array(Reader& r, const Expected& exp, Visit&& visit) {
    int c = r.ws();
    if (c < 0) return r.peek_error("EOF while parsing a value");
    if (c != '[') return r.peek_invalid_type(exp);
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool ok = visit(first);
    r.leave();
    if (r.finish_seq(ok)) return true;
    r.fix_position();
    return false;
}

template <class V>
bool read_vector(Reader& r, V& out) {
    out.clear();
    return read_array(r, Expected::plain("a sequence"), [&](bool& first) {
        for (;;) {
            int more = r.next_element(first);
            if (more <= 0) return more == 0;
            if (!read_value(r, out.emplace_back())) return false;
        }
    });
}

template <class E, std::size_t N>
bool read_fixed(Reader& r, std::array<E, N>& out) {
    constexpr Expected exp = Expected::array(N);
    return read_array(r, exp, [&](bool& first) {
        for (std::size_t k = 0; k < N; ++k) {
            int more = r.next_element(first);
            if (more < 0) return false;
            if (more == 0) return r.invalid_length(k, exp);
            if (!read_value(r, out[k])) return false;
        }
        return true;
    });
}

template <class T, std::size_t I>
bool read_field(Reader& r, T& out) {
    return read_value(r, core::meta::get<I>(core::meta::RecordMeta<T>::fields).get(out));
}

// Fields left out of an object: optional ones stay empty, defaulted ones take their default.
template <class T, std::size_t I>
bool absent_field(Reader& r, T& out) {
    const auto& f = core::meta::get<I>(core::meta::RecordMeta<T>::fields);
    if (f.required) return r.missing_field(f.name);
    using M = typename std::decay_t<decltype(f)>::Type;
    if constexpr (std::is_arithmetic_v<M>) {
        if (f.has_default) f.get(out) = static_cast<M>(f.default_value);
    }
    return true;
}

// Per-record tables, one entry per field: the field readers share one copy per field type.
template <class T>
struct RecordTables {
    static constexpr std::size_t n = core::meta::field_count<T>();
    using Fn = bool (*)(Reader&, T&);
    template <std::size_t... I>
    static constexpr std::array<Fn, n> readers(std::index_sequence<I...>) { return {&read_field<T, I>...}; }
    template <std::size_t... I>
    static constexpr std::array<Fn, n> absent(std::index_sequence<I...>) { return {&absent_field<T, I>...}; }
    template <std::size_t... I>
    static constexpr std::array<std::string_view, n> names(std::index_sequence<I...>) {
        return {core::meta::get<I>(core::meta::RecordMeta<T>::fields).name...};
    }
    static constexpr auto read = readers(std::make_index_sequence<n>{});
    static constexpr auto missing = absent(std::make_index_sequence<n>{});
    static constexpr auto name = names(std::make_index_sequence<n>{});
};

// A record from a map (keys in any order, unknown keys skipped, repeats refused) or from a sequence
// of its n fields in order. place(key) is the key's field (n: unknown), read(k) reads field k and
// name(k) names it; ended(k) answers a sequence that stops before field k (true: accepted) and
// absent(k) a field the map left out.
template <class Place, class Read, class Name, class Ended, class Absent>
bool read_record_of(Reader& r, const Expected& exp, std::size_t n, Place&& place, Read&& read, Name&& name,
                    Ended&& ended, Absent&& absent) {
    int c = r.ws();
    if (c < 0) return r.peek_error("EOF while parsing a value");
    if (c == '[') {
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        bool ok = true;
        for (std::size_t k = 0; k < n && ok; ++k) {
            int more = r.next_element(first);
            if (more < 0) {
                ok = false;
            } else if (more == 0) {
                ok = ended(k);
                break;
            } else {
                ok = read(k);
            }
        }
        r.leave();
        if (r.finish_seq(ok)) return true;
        r.fix_position();
        return false;
    }
    if (c != '{') return r.peek_invalid_type(exp);
    if (!r.enter()) return false;
    r.eat();
    std::uint64_t seen = 0;  // n <= 64
    bool first = true;
    bool ok = [&] {
        for (;;) {
            int more = r.next_key(first);
            if (more < 0) return false;
            if (more == 0) break;
            r.eat();  // opening quote
            std::string_view key;
            if (!r.parse_str(key)) return false;
            const std::size_t idx = place(key);
            if (idx == n) {
                if (!r.parse_object_colon() || !r.ignore_value()) return false;
                continue;
            }
            if (seen >> idx & 1) return r.duplicate_field(name(idx));
            if (!r.parse_object_colon() || !read(idx)) return false;
            seen |= std::uint64_t{1} << idx;
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (!(seen >> k & 1) && !absent(k)) return false;
        }
        return true;
    }();
    r.leave();
    if (r.finish_map(ok)) return true;
    r.fix_position();
    return false;
}

template <class T>
bool read_record(Reader& r, T& out) {
    using Tab = RecordTables<T>;
    constexpr std::size_t n = Tab::n;
    static_assert(n <= 64, "record with more than 64 fields");
    static constexpr Expected exp = Expected::record(core::meta::RecordMeta<T>::name, n);
    return read_record_of(
        r, exp, n,
        [](std::string_view key) {
            std::size_t idx = 0;
            while (idx < n && Tab::name[idx] != key) ++idx;
            return idx;
        },
        [&](std::size_t k) { return Tab::read[k](r, out); }, [](std::size_t k) { return Tab::name[k]; },
        [&](std::size_t k) { return r.invalid_length(k, exp); },
        [&](std::size_t k) { return Tab::missing[k](r, out); });
}

template <class E>
bool read_enum(Reader& r, E& out) {
    const auto& names = core::meta::EnumMeta<E>::names;
    int c = r.ws();
    if (c < 0) return r.peek_error("EOF while parsing a value");
    if (c != '"') return r.peek_error("expected value");
    r.eat();
    std::string_view s;
    if (!r.parse_str(s)) return false;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == s) {
            out = static_cast<E>(k);
            return true;
        }
    }
    std::string msg = "unknown variant `" + std::string(s) + "`, expected ";
    if (names.empty()) msg += "there are no variants";
    else if (names.size() == 1) msg += "`" + std::string(names[0]) + "`";
    else {
        msg += "one of ";
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (k) msg += ", ";
            msg += "`" + std::string(names[k]) + "`";
        }
    }
    r.custom_error(std::move(msg));
    r.fix_position();
    return false;
}

}  // namespace detail

template <class T>
bool read_value(Reader& r, T& out) {
    namespace m = core::meta;
    if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(r, out);
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::read_float(r, out);
    } else if constexpr (std::is_integral_v<T>) {
        return detail::read_int(r, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(r, out);
    } else if constexpr (m::is_vector<T>::value) {
        return detail::read_vector(r, out);
    } else if constexpr (m::is_std_array<T>::value) {
        return detail::read_fixed(r, out);
    } else if constexpr (m::is_optional<T>::value) {
        if (r.ws() == 'n') {
            r.eat();
            if (!r.parse_ident("ull")) return false;
            out.reset();
            return true;
        }
        return read_value(r, out.emplace());
    } else if constexpr (m::is_enum_v<T>) {
        return detail::read_enum(r, out);
    } else if constexpr (m::is_record_v<T>) {
        return detail::read_record(r, out);
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

// Decodes one whole JSON text (whitespace around the value allowed) into `out`, whose previous
// content is replaced. On failure returns false with the error in `*err` (when given).
template <class T>
bool from_json_into(std::string_view text, T& out, Error* err = nullptr) {
    Reader r(text);
    if (read_value(r, out) && r.end()) return true;
    if (err) *err = r.take_error();
    return false;
}

template <class T>
std::expected<T, Error> from_json(std::string_view text) {
    std::expected<T, Error> res{std::in_place};
    Error err;
    if (!from_json_into(text, *res, &err)) return std::unexpected(std::move(err));
    return res;
}

}  // namespace kova::json
