// Compact JSON writer: appends to a caller-owned std::string, no intermediate values.
//
// Records are objects with one member per field in declaration order; fixed arrays, sequences and
// bytes are arrays; floats use the JSON float text and non-finite values become null; strings escape
// only '"', '\\' and U+0000..U+001F. Optional fields (empty: null) and enumerations (by name) are
// written for completeness, though no JSON-capable message type has them.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/core/meta.hpp"
#include "kova/json/float_text.hpp"

namespace kova::json {

void write_string(std::string& out, std::string_view s);

inline void write_null(std::string& out) { out.append("null", 4); }
inline void write_bool(std::string& out, bool v) { v ? out.append("true", 4) : out.append("false", 5); }

template <std::integral I>
    requires(!std::same_as<I, bool>)
inline void write_int(std::string& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

inline void write_f32(std::string& out, float v) {
    if (!std::isfinite(v)) return write_null(out);
    char buf[kFloatTextMax];
    out.append(buf, format_f32(buf, v));
}
inline void write_f64(std::string& out, double v) {
    if (!std::isfinite(v)) return write_null(out);
    char buf[kFloatTextMax];
    out.append(buf, format_f64(buf, v));
}

// Writes one value of any catalogue field type.
template <class T>
void write_value(std::string& out, const T& v);

namespace detail {

template <class T>
void write_record(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    core::meta::for_each_field<T>([&](const auto& f) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, f.name);
        out.push_back(':');
        write_value(out, f.get(v));
    });
    out.push_back('}');
}

// Float arrays are the bulk of the high-rate streams: format straight into the buffer.
template <class F>
void write_floats(std::string& out, const F* v, std::size_t n) {
    out.push_back('[');
    if (n != 0) {
        const std::size_t old = out.size();
        out.resize_and_overwrite(old + n * (kFloatTextMax + 1), [&](char* p, std::size_t) {
            char* o = p + old;
            for (std::size_t k = 0; k < n; ++k) {
                if (k) *o++ = ',';
                if (!std::isfinite(v[k])) {
                    std::memcpy(o, "null", 4);
                    o += 4;
                } else if constexpr (std::is_same_v<F, float>) {
                    o = format_f32(o, v[k]);
                } else {
                    o = format_f64(o, v[k]);
                }
            }
            return static_cast<std::size_t>(o - p);
        });
    }
    out.push_back(']');
}

template <class Range>
void write_elements(std::string& out, const Range& r) {
    if constexpr (std::is_floating_point_v<typename Range::value_type>) {
        return write_floats(out, r.data(), r.size());
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : r) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
    }
    out.push_back(']');
}

}  // namespace detail

template <class T>
void write_value(std::string& out, const T& v) {
    namespace m = core::meta;
    if constexpr (std::is_same_v<T, bool>) {
        write_bool(out, v);
    } else if constexpr (std::is_same_v<T, float>) {
        write_f32(out, v);
    } else if constexpr (std::is_same_v<T, double>) {
        write_f64(out, v);
    } else if constexpr (std::is_integral_v<T>) {
        write_int(out, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        write_string(out, v);
    } else if constexpr (m::is_vector<T>::value || m::is_std_array<T>::value) {
        detail::write_elements(out, v);
    } else if constexpr (m::is_optional<T>::value) {
        if (v) write_value(out, *v);
        else write_null(out);
    } else if constexpr (m::is_enum_v<T>) {
        const auto& names = m::EnumMeta<T>::names;
        auto i = static_cast<std::size_t>(v);
        write_string(out, i < names.size() ? names[i] : std::string_view{});
    } else if constexpr (m::is_record_v<T>) {
        detail::write_record(out, v);
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

// Whether the JSON text of v holds v: a non-finite float has no JSON form (it is written as null,
// which no reader takes back as that float).
template <class T>
bool has_json_form(const T& v) {
    namespace m = core::meta;
    if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(v);
    } else if constexpr (m::is_vector<T>::value || m::is_std_array<T>::value) {
        for (const auto& e : v)
            if (!has_json_form(e)) return false;
        return true;
    } else if constexpr (m::is_optional<T>::value) {
        return !v || has_json_form(*v);
    } else if constexpr (m::is_record_v<T>) {
        return m::all_fields<T>([&](const auto& f) { return has_json_form(f.get(v)); });
    } else {
        return true;
    }
}

// Hand-built objects for documents that are not catalogue records (capability pages and the like):
//   ObjectWriter o(out); o.field("id", 3).field("name", name); o.end();
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    template <class T>
    ObjectWriter& field(std::string_view name, const T& v) {
        key(name);
        write_value(out_, v);
        return *this;
    }
    // Writes the member name; the caller then appends the value itself.
    ObjectWriter& key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        write_string(out_, name);
        out_.push_back(':');
        return *this;
    }
    void end() { out_.push_back('}'); }

private:
    std::string& out_;
    bool first_ = true;
};

// Appends the JSON text of v to out.
template <class T>
void to_json(const T& v, std::string& out) {
    write_value(out, v);
}

template <class T>
std::string to_json(const T& v) {
    std::string out;
    out.reserve(128);
    write_value(out, v);
    return out;
}

}  // namespace kova::json
