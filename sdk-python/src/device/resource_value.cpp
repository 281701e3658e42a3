#include "device/resource_value.hpp"

#include <cmath>
#include <string_view>

namespace kova::pymod::resource_value {

namespace {

// Text and raw bytes: never a number, nor a sequence of one (a memoryview of one byte is no number).
bool is_text(PyObject* o) {
    return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o);
}

// The number of items of a sequence; -1 for anything else (a 0-d array has no length).
Py_ssize_t sequence_size(PyObject* o) {
    if (!PySequence_Check(o)) return -1;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) pyk::clear_conversion_failure();
    return n;
}

bool is_numpy_bool(PyObject* o) {
    const std::string_view n = Py_TYPE(o)->tp_name;
    return n == "numpy.bool_" || n == "numpy.bool";
}

// Several values, or text, where one number is wanted: refused with the interpreter's words.
void refuse_several(PyObject* o, bool integer) {
    if (!is_text(o) && sequence_size(o) < 0) return;
    const std::string type = pyk::type_name(o);
    pyk::raise(PyExc_TypeError, integer ? "'" + type + "' object cannot be interpreted as an integer"
                                        : "must be real number, not " + type);
}

[[noreturn]] void refuse_fraction(PyObject* o) {
    std::string text = "?";
    if (PyObject* r = PyObject_Repr(o)) {
        Py_ssize_t n = 0;
        if (const char* p = PyUnicode_AsUTF8AndSize(r, &n)) text.assign(p, static_cast<std::size_t>(n));
        Py_DECREF(r);
    }
    pyk::clear_conversion_failure();
    pyk::raise(PyExc_TypeError, "'" + std::string(pyk::type_name(o)) +
                                    "' object cannot be interpreted as an integer: " + text + " is not a whole number");
}

}  // namespace

bool is_numpy(PyObject* o) { return std::string_view(Py_TYPE(o)->tp_name).starts_with("numpy."); }

PyObject* only_item(PyObject* o) {
    if (is_text(o) || sequence_size(o) != 1) return nullptr;
    return pyk::check(PySequence_GetItem(o, 0));
}

bool truth(PyObject* o) {
    // a 0-d array holds one value: its item is the bool (or not)
    if (std::string_view(Py_TYPE(o)->tp_name) == "numpy.ndarray" && sequence_size(o) < 0) {
        PyObject* none = pyk::check(PyTuple_New(0));
        PyObject* item = PyObject_GetItem(o, none);
        Py_DECREF(none);
        pyk::check(item);
        try {
            const bool v = pyk::bool_from_py(item);
            Py_DECREF(item);
            return v;
        } catch (...) {
            Py_DECREF(item);
            throw;
        }
    }
    return pyk::bool_from_py(o);
}

bool is_single(PyObject* o) { return PyUnicode_Check(o) || sequence_size(o) < 0; }

double real(PyObject* o) {
    refuse_several(o, false);
    return pyk::double_from_py(o);
}

PyObject* integral(PyObject* o) {
    refuse_several(o, true);
    // numpy's bool (whose use as an index numpy deprecates) reads as a number, as a float does
    const bool numpy = is_numpy(o);
    if (!is_numpy_bool(o)) {
        if (PyObject* i = PyNumber_Index(o)) return i;
        // A float, or a numpy scalar or 0-d array of floats, whose value is a whole number.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || !(PyFloat_Check(o) || numpy)) pyk::throw_pending();
        PyErr_Clear();
    }
    const double d = pyk::double_from_py(o);
    if (!std::isfinite(d) || d != std::trunc(d)) refuse_fraction(o);
    if (PyFloat_Check(o)) return pyk::check(PyLong_FromDouble(d));
    // numpy's own truncation, exact in every width (a long double holds more than a double)
    PyObject* i = pyk::check(PyNumber_Long(o));
    const int same = PyObject_RichCompareBool(o, i, Py_EQ);
    if (same == 1) return i;
    Py_DECREF(i);
    if (same < 0) pyk::throw_pending();
    refuse_fraction(o);
}

}  // namespace kova::pymod::resource_value
