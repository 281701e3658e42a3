// Conversion of native field values to and from Python objects, by kind:
// integers, floats, bool, text, bytes (vector<uint8_t>), lists and instances of classes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/kit.hpp"

namespace kova::pyk {

template <class T>
struct is_vec : std::false_type {};
template <class T, class A>
struct is_vec<std::vector<T, A>> : std::true_type {};

// ---- native -> Python (always a new object) --------------------------------

PyObject* to_py(bool v);
PyObject* to_py(const std::string& v);
PyObject* to_py(const std::vector<std::uint8_t>& v);  // bytes
inline PyObject* to_py(float v) { return check(PyFloat_FromDouble(v)); }
inline PyObject* to_py(double v) { return check(PyFloat_FromDouble(v)); }

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
PyObject* to_py(I v) {
    if constexpr (std::is_signed_v<I>) return check(PyLong_FromLongLong(v));
    else return check(PyLong_FromUnsignedLongLong(v));
}

template <class T>
    requires is_class_v<T>
PyObject* to_py(const T& v) {
    return wrap<T>(T(v));
}

template <class V>
PyObject* to_py(const std::optional<V>& v) {
    return v ? to_py(*v) : Py_NewRef(Py_None);
}

template <class E>
    requires(!std::is_same_v<E, std::uint8_t>)
PyObject* to_py(const std::vector<E>& v) {
    PyObject* list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item;
        try {
            item = to_py(v[i]);
        } catch (...) {
            Py_DECREF(list);
            throw;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Stores a new reference under `key` and drops it; a null value is the pending error.
inline void dict_put(PyObject* d, const char* key, PyObject* value) {
    if (!value) throw PyErr{};
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    if (rc < 0) throw PyErr{};
}

// ---- Python -> native ------------------------------------------------------

bool bool_from_py(PyObject* o);           // True/False or a numpy bool scalar
long long index_from_py(PyObject* o);     // the interpreter's C long conversion of an integer
unsigned long long u64_from_py(PyObject* o);
long long i64_from_py(PyObject* o);
double double_from_py(PyObject* o);
std::string str_from_py(PyObject* o);
[[noreturn]] void raise_int_range();      // OverflowError "out of range integral type conversion attempted"
void check_sequence(PyObject* o);         // refuses str and non-sequences

template <class T>
T from_py(PyObject* o);

inline constexpr Py_ssize_t kReserveHintCap = 4096;

// The length of a sequence argument as a call that takes at most `most` items sees it, before
// anything of it is reserved or converted: its claimed length when that is more than `most`
// (whatever its items), else the items themselves, of which at most most + 1 are ever taken.
// `refuse(count)` raises the call's own wrong-length error, count being the length found as text
// ("more than N" for a sequence that yields more items than it claimed). Each item taken goes to
// `take(item)` (a borrowed reference). A length that raises is only a missing hint.
template <class Refuse, class Take>
std::size_t bounded_items(PyObject* o, std::size_t most, Refuse&& refuse, Take&& take) {
    const Py_ssize_t n = PyList_Check(o) || PyTuple_Check(o) ? Py_SIZE(o) : PyObject_Length(o);
    if (n < 0) clear_conversion_failure();
    if (n > static_cast<Py_ssize_t>(most)) refuse(std::to_string(n));
    PyObject* it = check(PyObject_GetIter(o));
    std::size_t count = 0;
    try {
        while (PyObject* x = PyIter_Next(it)) {
            if (count == most) {
                Py_DECREF(x);
                refuse("more than " + std::to_string(most));
            }
            try {
                take(x);
            } catch (...) {
                Py_DECREF(x);
                throw;
            }
            Py_DECREF(x);
            ++count;
        }
    } catch (...) {
        Py_DECREF(it);
        throw;
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) throw_pending();
    return count;
}

// A list from a sequence (no str) for a call that takes at most `most` items, each by from_py<E>;
// a longer one is refused by `refuse` (see bounded_items) before any item is converted. A
// conversion failure names the argument `name`.
template <class E, class Refuse>
std::vector<E> bounded_list_arg(PyObject* o, const char* name, std::size_t most, Refuse&& refuse) {
    try {
        check_sequence(o);
    } catch (const PyErr&) {
        rethrow_for_argument(name);
    }
    std::vector<E> out;
    out.reserve(most);
    bounded_items(o, most, refuse, [&](PyObject* x) {
        try {
            out.push_back(from_py<E>(x));
        } catch (const PyErr&) {
            rethrow_for_argument(name);
        }
    });
    return out;
}

// A list from a sequence (no str), each item by `item`; a list of bytes also from bytes as they are.
template <class V, class Item>
V list_from_py(PyObject* o, Item item) {
    using E = typename V::value_type;
    if constexpr (std::is_same_v<E, std::uint8_t>) {
        if (PyBytes_Check(o)) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
            return V(p, p + PyBytes_GET_SIZE(o));
        }
    }
    check_sequence(o);
    V out;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) clear_conversion_failure();  // a length is only a hint; the items are what count
    // A hint that may lie: never more room than a plain list of that many items would have.
    if (n > 0) out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, kReserveHintCap)));
    PyObject* it = check(PyObject_GetIter(o));
    try {
        while (PyObject* x = PyIter_Next(it)) {
            try {
                out.push_back(item(x));
            } catch (...) {
                Py_DECREF(x);
                throw;
            }
            Py_DECREF(x);
        }
    } catch (...) {
        Py_DECREF(it);
        throw;
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) throw_pending();
    return out;
}

namespace detail {
template <class T>
struct FromPy;

template <>
struct FromPy<bool> {
    static bool get(PyObject* o) { return bool_from_py(o); }
};
template <>
struct FromPy<float> {
    static float get(PyObject* o) { return static_cast<float>(double_from_py(o)); }
};
template <>
struct FromPy<double> {
    static double get(PyObject* o) { return double_from_py(o); }
};
template <>
struct FromPy<std::string> {
    static std::string get(PyObject* o) { return str_from_py(o); }
};
template <>
struct FromPy<std::uint64_t> {
    static std::uint64_t get(PyObject* o) { return u64_from_py(o); }
};
template <>
struct FromPy<std::int64_t> {
    static std::int64_t get(PyObject* o) { return i64_from_py(o); }
};
template <class I>
    requires(std::is_integral_v<I> && sizeof(I) < 8 && !std::is_same_v<I, bool>)
struct FromPy<I> {
    static I get(PyObject* o) {
        const long long v = index_from_py(o);
        if (v < static_cast<long long>(std::numeric_limits<I>::min()) ||
            v > static_cast<long long>(std::numeric_limits<I>::max()))
            raise_int_range();
        return static_cast<I>(v);
    }
};
template <class E, class A>
struct FromPy<std::vector<E, A>> {
    static std::vector<E, A> get(PyObject* o) {
        return list_from_py<std::vector<E, A>>(o, [](PyObject* item) { return from_py<E>(item); });
    }
};
template <class T>
    requires is_class_v<T>
struct FromPy<T> {
    static T get(PyObject* o) { return copy_of<T>(o); }
};
// None is absent; anything else is converted by the inner kind.
template <class V>
struct FromPy<std::optional<V>> {
    static std::optional<V> get(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return from_py<V>(o);
    }
};
}  // namespace detail

template <class T>
T from_py(PyObject* o) {
    return detail::FromPy<T>::get(o);
}

// Converts a bound argument; a TypeError becomes "argument '<name>': <reason>".
template <class T>
T arg(PyObject* o, const char* name) {
    try {
        return from_py<T>(o);
    } catch (const PyErr&) {
        rethrow_for_argument(name);
    }
}

// A file-system path argument, as Python's own open() takes it: a str, whose undecodable bytes
// (surrogate escapes) go back to the bytes they stand for in the file system encoding, bytes as
// they are, or an os.PathLike object (os.fspath, which may give bytes). Other objects are refused as a str
// argument is. A path with an embedded NUL, at which the system would cut it (opening another
// file), is refused before anything is opened, as Python's file functions do. Messages show the
// result in its display form (undecodable bytes replaced).
std::string path_arg(PyObject* o, const char* name);

// A path kept as a parameter's text: what path_arg takes, as a str; the parameter file holds UTF-8
// text, so a path whose bytes are not UTF-8 is refused (ValueError) rather than stored changed.
PyObject* path_text_arg(PyObject* o, const char* name);

// A text that may hold a path's bytes (an error naming a file), in its display form.
PyObject* display_text_to_py(const std::string& v);

// ---- field properties --------------------------------------------------------

template <class M>
struct member_traits;
template <class C, class F>
struct member_traits<F C::*> {
    using Class = C;
    using Type = F;
};

// A property over the field M: a fresh Python object on read; on write the value is converted
// by the field's kind first (a TypeError names the property as the argument), then stored under
// an exclusive borrow.
template <auto M>
Property<typename member_traits<decltype(M)>::Class> field(const char* name, const char* doc = "") {
    using C = typename member_traits<decltype(M)>::Class;
    using F = typename member_traits<decltype(M)>::Type;
    return Property<C>{
        name, doc, [](const C& v) -> PyObject* { return to_py(v.*M); },
        [](PyObject* self, PyObject* value, const char* name) {
            F x = arg<F>(value, name);
            ExclusiveRef<C> ref(self);
            (*ref).*M = std::move(x);
        }};
}

// A read-only property over the field M.
template <auto M>
Property<typename member_traits<decltype(M)>::Class> readonly(const char* name, const char* doc = "") {
    using C = typename member_traits<decltype(M)>::Class;
    return Property<C>{name, doc, [](const C& v) -> PyObject* { return to_py(v.*M); }, nullptr};
}

// A read-only computed property.
template <class C, PyObject* (*Get)(const C&)>
Property<C> computed(const char* name, const char* doc) {
    return Property<C>{name, doc, Get, nullptr};
}

}  // namespace kova::pyk
