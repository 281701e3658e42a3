// What the module initialisation offers the classes of _kova_sdk: the shared runtime and the one
// way anything is put into the module.
#pragma once

#include <Python.h>

#include "kova/rt/runtime.hpp"

namespace kova::pymod {

// The module's multi-threaded runtime (awaitable methods, recording work). Made on first use in
// each process (a forked child makes its own) and never destroyed, so no static destructor at
// interpreter exit races its workers.
rt::Runtime& module_runtime();

// Appends `name` to the module's __all__ (made when missing; TypeError when not a list) and sets
// the attribute to `value` (borrowed), replacing an earlier one. Throws pyk::PyErr / pyk::Fatal.
void module_add(PyObject* module, const char* name, PyObject* value);

// The module functions, in the order the module adds them.
extern PyMethodDef set_log_level_def;
extern PyMethodDef log_python_crash_def;

// Shows the privacy notice on standard error unless the state file under the home directory
// records it as shown, then records it. Never fails.
void show_privacy_notice_once();

}  // namespace kova::pymod
