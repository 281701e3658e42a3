/*
 * Holds the runtime that the module's work shares and the routine that publishes a name in the
 * module. module_add finds or makes the __all__ list, appends the name and only then sets the
 * attribute, so a failure part way leaves the earlier steps done.
 */
#include "kit/kit.hpp"
#include "module/module.hpp"
#include "kova/rt/cores.hpp"

namespace kova::pymod {

rt::Runtime& module_runtime() {
    static auto* runtime = new pyk::PerProcess<rt::Runtime>();
    return runtime->get(
        [] { return new rt::Runtime(rt::Runtime::multi_thread("kova-module", rt::bounded_worker_count(rt::kSharedRuntimeWorkers))); });
}

void module_add(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        // Only a missing attribute means starting a new list; another error raised by the lookup
        // is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyk::throw_pending();
        PyErr_Clear();
        all = pyk::check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            pyk::throw_pending();
        }
    } else if (!PyList_Check(all)) {
        // Built before the reference is dropped, since the type name is read from the object.
        std::string msg = std::string("'") + pyk::type_name(all) + "' object cannot be converted to 'PyList'";
        Py_DECREF(all);
        pyk::raise(PyExc_TypeError, msg);
    }
    PyObject* key = PyUnicode_FromString(name);
    const bool appended = key && PyList_Append(all, key) == 0;
    Py_DECREF(all);
    if (!appended) {
        Py_XDECREF(key);
        throw pyk::Fatal{"could not append __name__ to __all__"};
    }
    const int rc = PyObject_SetAttr(module, key, value);
    Py_DECREF(key);
    if (rc < 0) pyk::throw_pending();
}

}  // namespace kova::pymod
