// Random values of any catalogue type, for round-trip tests.
#pragma once

#include <cmath>
#include <random>
#include <string>

#include "kova/core/meta.hpp"

namespace kova::test {

// Fills v in place, picking the branch at compile time and recursing through containers, optionals
// and records with the same generator. bool is tested before the integral branch because it is an
// integral type too. A type that matches no branch keeps its value.
template <class T>
void randomize(T& v, std::mt19937_64& rng, bool allow_nan = false) {
    using namespace kova::core;
    if constexpr (std::is_same_v<T, bool>) {
        v = rng() & 1;
    } else if constexpr (std::is_integral_v<T>) {
        // Mix small and extreme values so every varint length shows up.
        switch (rng() % 4) {
            case 0: v = static_cast<T>(rng() % 3); break;
            case 1: v = std::numeric_limits<T>::max(); break;
            case 2: v = std::numeric_limits<T>::min(); break;
            default: v = static_cast<T>(rng());
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        const auto k = rng() % 8;
        // NaN compares unequal to itself, so a caller that compares with == must leave allow_nan
        // off; k == 0 then yields a finite number.
        if (k == 0 && allow_nan) v = std::numeric_limits<T>::quiet_NaN();
        else if (k == 1) v = -std::numeric_limits<T>::infinity();
        else v = static_cast<T>(std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng())) / 9.2e18, static_cast<int>(rng() % 60) - 30));
    } else if constexpr (std::is_same_v<T, std::string>) {
        static const char* words[] = {"", "palm", "é", "手", "a\"b\\c\n", "\x7f"};
        v = words[rng() % 6];
    } else if constexpr (meta::is_vector<T>::value) {
        // Zero to four elements, so the empty vector is covered as well.
        v.resize(rng() % 5);
        for (auto& e : v) randomize(e, rng, allow_nan);
    } else if constexpr (meta::is_std_array<T>::value) {
        for (auto& e : v) randomize(e, rng, allow_nan);
    } else if constexpr (meta::is_optional<T>::value) {
        if (rng() & 1) {
            typename T::value_type x{};
            randomize(x, rng, allow_nan);
            v = x;
        } else {
            v.reset();
        }
    } else if constexpr (meta::is_enum_v<T>) {
        // The draw is an index below the number of names, which fits enumerators numbered from 0
        // without gaps.
        v = static_cast<T>(rng() % meta::EnumMeta<T>::names.size());
    } else if constexpr (meta::is_record_v<T>) {
        // f.get(v) has to yield a reference to the field, since the nested call writes through it.
        meta::for_each_field<T>([&](const auto& f) { randomize(f.get(v), rng, allow_nan); });
    }
}

}  // namespace kova::test
