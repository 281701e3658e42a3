// Compile-time description of the catalogue's records and enumerations.
// The generated header (kova/core/schemas.hpp) specialises RecordMeta / EnumMeta for every type;
// every codec is written once as generic code over these descriptions and the field types:
//   u8..i64 -> std::uint8_t..std::int64_t, f32/f64 -> float/double, bool, string -> std::string,
//   bytes and seq<X> -> std::vector<X>, array<N,X> -> std::array<X,N>, optional<X> -> std::optional<X>,
//   enumerations -> enum class E : std::uint32_t, records -> structs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kova::core::meta {

template <class C, class M>
struct Field {
    using Class = C;
    using Type = M;
    std::string_view name;
    M C::*ptr;
    std::string_view description{};  // empty: none
    bool required = true;            // false for optional fields and fields with a default
    std::int64_t default_value = 0;  // meaningful only when has_default
    bool has_default = false;

    constexpr const M& get(const C& c) const { return c.*ptr; }
    constexpr M& get(C& c) const { return c.*ptr; }
};

// The field descriptors of a record, by index. A plain base per field: std::tuple costs several
// times more to compile, and every unit that sees the catalogue pays it for each record.
template <std::size_t I, class F>
struct FieldSlot {
    F value;
};
template <class Seq, class... Fs>
struct FieldListBase;
template <std::size_t... I, class... Fs>
struct FieldListBase<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
    constexpr explicit FieldListBase(Fs... fs) : FieldSlot<I, Fs>{fs}... {}

    // f(field0, field1, ...)
    template <class F>
    constexpr decltype(auto) apply(F&& f) const {
        return std::forward<F>(f)(static_cast<const FieldSlot<I, Fs>&>(*this).value...);
    }
};
template <class... Fs>
struct FieldList : FieldListBase<std::index_sequence_for<Fs...>, Fs...> {
    static constexpr std::size_t size = sizeof...(Fs);
    using FieldListBase<std::index_sequence_for<Fs...>, Fs...>::FieldListBase;
};
template <class... Fs>
constexpr FieldList<Fs...> fields_of(Fs... fs) {
    return FieldList<Fs...>(fs...);
}
// The I-th descriptor of a field list.
template <std::size_t I, class F>
constexpr const F& get(const FieldSlot<I, F>& slot) {
    return slot.value;
}

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*ptr) {
    return Field<C, M>{name, ptr};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*ptr, std::string_view description, bool required = true,
                            bool has_default = false, std::int64_t default_value = 0) {
    return Field<C, M>{name, ptr, description, required, default_value, has_default};
}

// Specialised for every record:
//   static constexpr std::string_view name, module, qualified, description;
//   static constexpr std::uint16_t schema_id;   // 0 for nested records
//   static constexpr auto fields = fields_of(field(...), ...);
template <class T>
struct RecordMeta;

// Specialised for every enumeration:
//   static constexpr std::string_view name, description;
//   static constexpr std::array<std::string_view, N> names, descriptions;
template <class E>
struct EnumMeta;

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordMeta<T>::fields)>> : std::true_type {};
template <class T>
inline constexpr bool is_record_v = is_record<T>::value;

template <class T, class = void>
struct is_enum_type : std::false_type {};
template <class T>
struct is_enum_type<T, std::void_t<decltype(EnumMeta<T>::names)>> : std::true_type {};
template <class T>
inline constexpr bool is_enum_v = is_enum_type<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::size_t field_count() {
    return std::decay_t<decltype(RecordMeta<T>::fields)>::size;
}

// Calls f(field) for each field descriptor of T, in declaration order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
    RecordMeta<T>::fields.apply([&](const auto&... fs) { (f(fs), ...); });
}

// Like for_each_field, but stops at the first call returning false; returns false when stopped.
template <class T, class F>
constexpr bool all_fields(F&& f) {
    return RecordMeta<T>::fields.apply([&](const auto&... fs) { return (f(fs) && ...); });
}

}  // namespace kova::core::meta
