/*
 * Makes the KovaException type on demand and gives the KovaError value class its Python face. The
 * LazyErr helpers in errors.hpp name kova_exception_type as their type source; its atomic cell
 * answers directly once the type exists, and the once guard settles the race before that. The
 * getters, repr and str are plain functions that define hands to the class definition.
 */
#include "module/errors.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "kit/convert.hpp"

namespace kova::pymod {

PyObject* kova_exception_type() {
    static std::atomic<PyObject*> cell{nullptr};
    static std::once_flag once;
    if (PyObject* t = cell.load(std::memory_order_acquire)) return Py_NewRef(t);
    // Wait for the guard without the interpreter lock: the thread making the type needs it.
    PyThreadState* saved = PyEval_SaveThread();
    // The guard is spent even if making the type fails, so the cell then stays null and each later
    // call ends in the error branch below.
    std::call_once(once, [&] {
        PyEval_RestoreThread(saved);
        saved = nullptr;
        PyObject* t = PyErr_NewException("kova_sdk.KovaException", PyExc_Exception, nullptr);
        if (t) cell.store(t, std::memory_order_release);
        else pyk::set_fatal("Failed to initialize new exception type.");
    });
    // Only a thread that did not run the body still has a saved state to restore.
    if (saved) PyEval_RestoreThread(saved);
    PyObject* t = cell.load(std::memory_order_acquire);
    if (!t) {
        // A thread that waited, or that calls later, has no error pending from the failed attempt,
        // so one is set here.
        if (!PyErr_Occurred()) pyk::set_fatal("Failed to initialize new exception type.");
        return nullptr;
    }
    return Py_NewRef(t);
}

namespace {

std::string repr(const KovaError& e) {
    char code[16];
    // Pads to at least four digits: code 42 prints as 0x002A. The longest 32-bit code, 0xFFFFFFFF,
    // needs 11 bytes with its terminator.
    std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(e.error_code));
    return "KovaError(type=" + e.error_type + ", code=" + code + ", message=" + e.message + ")";
}

std::string str(const KovaError& e) { return e.message; }

PyObject* get_error_type(const KovaError& e) { return pyk::to_py(e.error_type); }
PyObject* get_message(const KovaError& e) { return pyk::to_py(e.message); }
PyObject* get_error_code(const KovaError& e) { return pyk::to_py(e.error_code); }

}  // namespace

}  // namespace kova::pymod

namespace kova::pyk {

KOVA_PY_CLASS_HOME(pymod::KovaError)
template <>
void define<pymod::KovaError>(ClassDef<pymod::KovaError>& c) {
    using pymod::KovaError;
    c.properties = {computed<KovaError, &pymod::get_error_type>("error_type", "Error type"),
                    computed<KovaError, &pymod::get_message>("message", "Error message"),
                    computed<KovaError, &pymod::get_error_code>("error_code", "Error code")};
    c.repr = &pymod::repr;
    c.str = &pymod::str;
}

}  // namespace kova::pyk
