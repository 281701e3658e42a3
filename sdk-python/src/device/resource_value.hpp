// How a Python value becomes the value a resource holds (SET, PUBLISH and the typed members alike):
// by the resource's type, from any Python form that means such a value. A number or bool resource
// takes the value alone or as the one item of a sequence (list, tuple, array); an integer type takes
// ints, integral floats and numpy scalars within its range and refuses any other float, never
// rounding it; a list takes a sequence of bare values (a list of u8 also bytes). Under the
// interpreter lock; throws pyk::PyErr (TypeError, OverflowError).
#pragma once

#include <Python.h>

#include <string>
#include <type_traits>
#include <vector>

#include "kit/convert.hpp"

namespace kova::pymod {

namespace resource_value {
// numpy's scalars and arrays, known by their type's module so numpy need not be loaded.
bool is_numpy(PyObject* o);
// A new reference to the one item of a sequence of one (no text or bytes), else null.
PyObject* only_item(PyObject* o);
// A bare number: no sequence (a 0-d array is a number), read as a double.
double real(PyObject* o);
// A bare number whose value is a whole number, as a Python int (a new reference); a float that is
// not one is refused, an int of any size passes (the type's range is the caller's).
PyObject* integral(PyObject* o);
// A bool: True, False, a numpy bool, or a 0-d array of one.
bool truth(PyObject* o);
// Whether o is one value rather than several: no sized sequence (bytes are several), or a str.
bool is_single(PyObject* o);
}  // namespace resource_value

// The value of T in one form, without a sequence around it.
template <class T>
T bare_value(PyObject* o) {
    if constexpr (std::is_same_v<T, bool>) {
        return resource_value::truth(o);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(resource_value::real(o));
    } else if constexpr (std::is_integral_v<T>) {
        PyObject* i = resource_value::integral(o);
        try {
            T v = pyk::from_py<T>(i);  // the range rules of the integer conversion
            Py_DECREF(i);
            return v;
        } catch (...) {
            Py_DECREF(i);
            throw;
        }
    } else {
        return pyk::from_py<T>(o);
    }
}

template <class T>
struct ResourceValue {
    static T take(PyObject* o) {
        if constexpr (std::is_arithmetic_v<T>) {
            if (PyObject* item = resource_value::only_item(o)) {
                try {
                    T v = bare_value<T>(item);
                    Py_DECREF(item);
                    return v;
                } catch (...) {
                    Py_DECREF(item);
                    throw;
                }
            }
        }
        return bare_value<T>(o);
    }
};

template <class E, class A>
struct ResourceValue<std::vector<E, A>> {
    static std::vector<E, A> take(PyObject* o) {
        return pyk::list_from_py<std::vector<E, A>>(o, [](PyObject* item) { return bare_value<E>(item); });
    }
};

// The value of a resource of type T.
template <class T>
T resource_value_of(PyObject* o) {
    return ResourceValue<T>::take(o);
}

// The value of a list resource that holds one value: the value alone or a sequence (of one, which
// the place's check counts).
template <class L>
L one_value_list(PyObject* o) {
    if (resource_value::is_single(o)) return L{bare_value<typename L::value_type>(o)};
    return resource_value_of<L>(o);
}

}  // namespace kova::pymod
