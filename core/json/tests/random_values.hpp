// Random message values over the catalogue's field types, and bit-exact comparison (test helpers).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/core/meta.hpp"

namespace kova::json::test {

// Fills a value of any supported field type from one random engine. The draws use the engine's raw
// output with remainders and no library distribution, so a seed gives the same values everywhere,
// provided the calls come in the same order. The flags and `max_len` are read during fill, so set
// them before calling make.
struct RandomValues {
    std::mt19937_64 rng;
    bool non_finite = false;    // allow NaN and infinities in float fields
    bool u64_to_i64max = false; // keep u64 values within the parameter store's range
    std::size_t max_len = 4;    // sequences get 0..max_len elements

    explicit RandomValues(std::uint64_t seed) : rng(seed) {}

    std::uint64_t bits() { return rng(); }
    // True about once in `one_in` calls. The argument must not be 0, as it is a divisor.
    bool chance(int one_in) { return rng() % one_in == 0; }

    template <class T>
    void fill(T& v) {
        namespace m = core::meta;
        // Stands before the integer branch because bool also counts as an integral type.
        if constexpr (std::is_same_v<T, bool>) {
            v = bits() & 1;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            using U = std::conditional_t<std::is_same_v<T, float>, std::uint32_t, std::uint64_t>;
            static constexpr T specials[] = {T(0), -T(0), T(1), T(0.1), T(1e13), T(1e-7), std::numeric_limits<T>::max(),
                                             std::numeric_limits<T>::denorm_min()};
            // A quarter are special values, three eighths are multiples of 1/64 between -156.25
            // and 156.25, which are exact in binary, and the rest are raw bit patterns. Only raw
            // bits can give a NaN or an infinity.
            if (chance(4)) v = specials[bits() % std::size(specials)];
            else if (chance(2)) v = static_cast<T>(static_cast<std::int64_t>(bits() % 20001) - 10000) / T(64);
            else v = std::bit_cast<T>(static_cast<U>(bits()));
            if (!non_finite && !std::isfinite(v)) v = T(1.5);
        } else if constexpr (std::is_integral_v<T>) {
            static_assert(std::is_integral_v<T>);
            const std::uint64_t r = bits();
            // The low two bits choose the case, so half of the draws are the type's limits. The
            // shift by 8 then drops the used bits.
            switch (r % 4) {
                case 0: v = std::numeric_limits<T>::max(); break;
                case 1: v = std::numeric_limits<T>::min(); break;
                default: v = static_cast<T>(r >> 8);
            }
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                // Clears the top bit, so the maximum becomes 2^63 - 1, the largest u64 that
                // param::encode accepts.
                if (u64_to_i64max) v &= 0x7FFFFFFFFFFFFFFFull;
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            // Each multi-byte piece is a whole UTF-8 sequence, so any joining of pieces is valid
            // UTF-8.
            static constexpr const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                                     "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
            v.clear();
            for (std::size_t k = bits() % 8; k > 0; --k) v += pieces[bits() % std::size(pieces)];
        } else if constexpr (m::is_vector<T>::value) {
            v.resize(bits() % (max_len + 1));
            for (auto& e : v) fill(e);
        } else if constexpr (m::is_std_array<T>::value) {
            for (auto& e : v) fill(e);
        } else if constexpr (m::is_optional<T>::value) {
            if (chance(3)) v.reset();
            else fill(v.emplace());
        } else if constexpr (m::is_enum_v<T>) {
            // Draws a number below the count of names, which relies on enumerators numbered from 0
            // without gaps.
            v = static_cast<T>(bits() % m::EnumMeta<T>::names.size());
        } else if constexpr (m::is_record_v<T>) {
            m::for_each_field<T>([&](const auto& f) { fill(f.get(v)); });
        } else {
            static_assert(sizeof(T) == 0, "unsupported field type");
        }
    }

    template <class T>
    T make() {
        T v{};
        fill(v);
        return v;
    }
};

// Bit-for-bit equality; two NaNs are equal whatever their sign and payload.
template <class T>
bool same_bits(const T& a, const T& b) {
    namespace m = core::meta;
    // Comparing bits tells -0.0 from 0.0, which == would not.
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
        return std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(a) ==
               std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(b);
    } else if constexpr (m::is_vector<T>::value || m::is_std_array<T>::value) {
        if (a.size() != b.size()) return false;
        for (std::size_t k = 0; k < a.size(); ++k)
            if (!same_bits(a[k], b[k])) return false;
        return true;
    } else if constexpr (m::is_optional<T>::value) {
        if (a.has_value() != b.has_value()) return false;
        // Both are present or both absent by now, so testing `a` is enough.
        return !a || same_bits(*a, *b);
    } else if constexpr (m::is_record_v<T>) {
        return m::all_fields<T>([&](const auto& f) { return same_bits(f.get(a), f.get(b)); });
    } else {
        return a == b;
    }
}

}  // namespace kova::json::test
