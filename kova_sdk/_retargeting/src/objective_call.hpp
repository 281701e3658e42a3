// The call of a Python objective from inside NLopt. At finalisation the interpreter ends a thread
// that takes its lock by unwinding it (pthread_exit); NLopt's C++ trampoline around the objective
// has a catch-all that would end that unwind and abort the process, so the thread sleeps here
// until the process ends instead, touching nothing.
#pragma once

#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

namespace kova::retargeting {

inline PyObject* call_objective(PyObject* f, PyObject* x, PyObject* grad) {
    try {
        return PyObject_CallFunctionObjArgs(f, x, grad, nullptr);
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    }
}

}  // namespace kova::retargeting
