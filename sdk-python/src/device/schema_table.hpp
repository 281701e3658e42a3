// The schema identifiers Python can read: for each, the native type, its dtype name and how a
// decoded value becomes a Python object. GET takes the device rows (messages and primitives);
// SUBSCRIBE takes those and the host-computed outputs.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <string>
#include <vector>

#include "device/convert.hpp"
#include "device/resource_value.hpp"
#include "kit/convert.hpp"
#include "kova/py/values.hpp"
#include "kova/sdk/device.hpp"

namespace kova::pymod {

namespace s = kova::core::schemas;

// The message rows, KOVA_PY_DEVICE_MESSAGES and KOVA_PY_COMPUTED_MESSAGES, are generated with the
// value classes (kova/py/values.hpp) from each message's py_rows flag in the catalogue, so a new
// message type gets its rows without an edit here.

// Primitive rows: X(id, native type, dtype).
#define KOVA_PY_PRIMITIVES(X)                        \
    X(0x01, std::uint8_t, "u8")                      \
    X(0x02, std::uint16_t, "u16")                    \
    X(0x03, std::uint32_t, "u32")                    \
    X(0x04, std::uint64_t, "u64")                    \
    X(0x05, std::int8_t, "i8")                       \
    X(0x06, std::int16_t, "i16")                     \
    X(0x07, std::int32_t, "i32")                     \
    X(0x08, std::int64_t, "i64")                     \
    X(0x09, float, "f32")                            \
    X(0x0A, double, "f64")                           \
    X(0x0B, bool, "bool")                            \
    X(0x0C, std::string, "str")                      \
    X(0x11, std::vector<std::uint8_t>, "list[u8]")   \
    X(0x12, std::vector<std::uint16_t>, "list[u16]") \
    X(0x13, std::vector<std::int16_t>, "list[i16]")  \
    X(0x14, std::vector<float>, "list[f32]")

// How a native value of T becomes its Python object (a new reference; throws pyk::PyErr).
template <class T>
struct PyOf {
    static PyObject* make(T&& v) { return pyk::to_py(v); }
};
#define KOVA_PY_OF(ID, NAME, FN)                                                        \
    template <>                                                                         \
    struct PyOf<s::NAME> {                                                              \
        static PyObject* make(s::NAME&& v) { return pyk::wrap(pyv::FN(std::move(v))); } \
    };
KOVA_PY_DEVICE_MESSAGES(KOVA_PY_OF)
KOVA_PY_COMPUTED_MESSAGES(KOVA_PY_OF)
#undef KOVA_PY_OF

// How a Python value becomes the native value of T for SET and PUBLISH, the same on every encoding
// and road (throws pyk::PyErr; a fixed-size field of the wrong length is a ValueError with its
// failure text): a primitive by what the resource holds (device/resource_value.hpp), a message
// from an instance of its value class or one of its plain forms (record_value_object,
// device/convert.hpp), below.
template <class T>
struct PyIn {
    static T take(PyObject* o) { return resource_value_of<T>(o); }
};
// A command whose list has a count its record cannot hold is refused with that count, before the
// conversion (whose text would list every element).
template <class V>
void check_value(const V&) {}
void check_value(const pyv::JointCommandFrame& v);
template <class R, class V>
R record_from_value(PyObject* o, std::string_view name) {
    using From = std::expected<R, std::string> (*)(V&&);
    static const From from = [name] {
        From f = nullptr;
        pyv::visit_value_class(name, [&]<class R2, class V2>(auto, auto fn) {
            if constexpr (std::is_same_v<R2, R> && std::is_same_v<V2, V>) f = fn;
        });
        return f;
    }();
    V v = pyk::copy_of<V>(o);
    check_value(v);
    auto r = from(std::move(v));
    if (!r) pyk::raise(PyExc_ValueError, r.error());
    return std::move(*r);
}
// A message that must not reach a device with some values refuses them here (ValueError): the
// check of its type (kova/sdk/command_checks.hpp), whose texts the typed members give too.
[[noreturn]] void raise_command_refusal(const sdk::Hand2Error& e);
template <class R>
void check_write(const R& v) {
    if (auto ok = sdk::check_command(v); !ok) raise_command_refusal(ok.error());
}
void check_write(const s::HandJointCommand& cmd);  // finite targets only
// A message whose valid length depends on the device it goes to, checked where the device is known
// (other devices may carry the type with other lengths).
template <class R>
void check_write_to(const sdk::Device&, const R&) {}
void check_write_to(const sdk::Device& d, const s::HandJointCommand& cmd);  // 20 targets on the first-generation hand
// (The checks run where the value's place is known too: checked_value, publisher/typed_publish.cpp.)

// The dtype name of a message type.
template <class T>
inline constexpr const char* kDtype = nullptr;
#define KOVA_PY_DTYPE(ID, NAME, FN) \
    template <>                     \
    inline constexpr const char* kDtype<s::NAME> = #NAME;
KOVA_PY_DEVICE_MESSAGES(KOVA_PY_DTYPE)
KOVA_PY_COMPUTED_MESSAGES(KOVA_PY_DTYPE)
#undef KOVA_PY_DTYPE

// The plain forms of record R (device/convert.hpp), from its field list.
template <class R>
struct JsonFormOf;
template <class M>
constexpr JsonForm::Member json_form_member(std::string_view name) {
    if constexpr (core::meta::is_record_v<M>) {
        return {name, &JsonFormOf<M>::form, false};
    } else if constexpr (core::meta::is_vector<M>::value || core::meta::is_std_array<M>::value) {
        if constexpr (core::meta::is_record_v<typename M::value_type>)
            return {name, &JsonFormOf<typename M::value_type>::form, true};
        else return {name};
    } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
        return {name, nullptr, false, true};
    } else {
        return {name};
    }
}
template <class R>
struct JsonFormOf {
    static PyTypeObject* value_type() {
        PyTypeObject* out = nullptr;
        pyv::visit_value_class(core::meta::RecordMeta<R>::name, [&]<class R2, class V2>(auto, auto) {
            if constexpr (std::is_same_v<R2, R>) out = pyk::type_object<V2>();
        });
        return out;
    }
    static constexpr auto members = [] {
        std::array<JsonForm::Member, core::meta::field_count<R>()> out{};
        std::size_t i = 0;
        core::meta::for_each_field<R>(
            [&](const auto& f) { out[i++] = json_form_member<typename std::decay_t<decltype(f)>::Type>(f.name); });
        return out;
    }();
    // a record of one list takes that list alone too
    static constexpr bool items = [] {
        if constexpr (core::meta::field_count<R>() != 1) return false;
        else {
            bool list = false;
            core::meta::for_each_field<R>([&](const auto& f) {
                list = core::meta::is_vector<typename std::decay_t<decltype(f)>::Type>::value;
            });
            return list;
        }
    }();
    static constexpr JsonForm form{core::meta::RecordMeta<R>::name, &value_type, members, items};
};
// A message from its value object or a plain form of it, the fields read as its class's
// constructor reads them.
template <class R, class V>
R record_from_forms(PyObject* o) {
    PyObject* v = record_value_object(o, JsonFormOf<R>::form);
    try {
        R r = record_from_value<R, V>(v, core::meta::RecordMeta<R>::name);
        Py_DECREF(v);
        return r;
    } catch (...) {
        Py_DECREF(v);
        throw;
    }
}
#define KOVA_PY_IN(ID, NAME, FN)                                                         \
    template <>                                                                          \
    struct PyIn<s::NAME> {                                                               \
        static s::NAME take(PyObject* o) { return record_from_forms<s::NAME, pyv::NAME>(o); } \
    };
KOVA_PY_DEVICE_MESSAGES(KOVA_PY_IN)
#undef KOVA_PY_IN

enum class RowUse : std::uint8_t { Get, Subscribe };

// The rows SET and PUBLISH write: the device messages, then the primitives.
template <class F>
bool visit_write_schema(std::uint16_t id, F&& f) {
    switch (id) {
#define KOVA_ROW_M(ID, NAME, FN) \
    case ID: f.template operator()<s::NAME>(#NAME); return true;
#define KOVA_ROW_P(ID, T, DTYPE) \
    case ID: f.template operator()<T>(DTYPE); return true;
        KOVA_PY_DEVICE_MESSAGES(KOVA_ROW_M)
        KOVA_PY_PRIMITIVES(KOVA_ROW_P)
#undef KOVA_ROW_P
#undef KOVA_ROW_M
    default: return false;
    }
}

// Calls f.template operator()<T>(dtype) for the row of `id`; false when the table has none for `use`.
template <class F>
bool visit_schema(std::uint16_t id, RowUse use, F&& f) {
    switch (id) {
#define KOVA_ROW_M(ID, NAME, FN) \
    case ID: f.template operator()<s::NAME>(#NAME); return true;
#define KOVA_ROW_P(ID, T, DTYPE) \
    case ID: f.template operator()<T>(DTYPE); return true;
        KOVA_PY_DEVICE_MESSAGES(KOVA_ROW_M)
        KOVA_PY_PRIMITIVES(KOVA_ROW_P)
#undef KOVA_ROW_P
    default: break;
    }
    if (use == RowUse::Get) return false;
    switch (id) {
        KOVA_PY_COMPUTED_MESSAGES(KOVA_ROW_M)
#undef KOVA_ROW_M
    default: return false;
    }
}

}  // namespace kova::pymod

// The GET and SET of each row's type (its decode and encode code) are compiled once, beside the
// dispatch by schema identifier (device/typed_get.cpp, publisher/typed_publish.cpp); every other
// unit calls those copies.
#define KOVA_PY_GET_OF(PREFIX, T)                                                                   \
    PREFIX template kova::sdk::SdkResult<T> kova::sdk::get_typed<T>(const kova::sdk::Device&, std::string_view, \
                                                                   kova::sdk::StoreFallback);
#define KOVA_PY_SET_OF(PREFIX, T)                                                                   \
    PREFIX template kova::sdk::SdkResult<> kova::sdk::set_typed<T>(const kova::sdk::Device&, std::string_view, T, \
                                                                  kova::sdk::StoreFallback);
#define KOVA_PY_EXTERN_M(ID, NAME, FN)                        \
    KOVA_PY_GET_OF(extern, kova::core::schemas::NAME)         \
    KOVA_PY_SET_OF(extern, kova::core::schemas::NAME)
#define KOVA_PY_EXTERN_P(ID, T, DTYPE) \
    KOVA_PY_GET_OF(extern, T)          \
    KOVA_PY_SET_OF(extern, T)
KOVA_PY_DEVICE_MESSAGES(KOVA_PY_EXTERN_M)
KOVA_PY_PRIMITIVES(KOVA_PY_EXTERN_P)
#undef KOVA_PY_EXTERN_P
#undef KOVA_PY_EXTERN_M
