// Awaitables of the recording classes: an operation run on the module's shared runtime whose
// outcome is settled through the awaitable bridge on the caller's running event loop.
#pragma once

#include <Python.h>

#include <functional>
#include <string>

#include "kova/rt/core.hpp"
#include "subscription/bridge.hpp"

namespace kova::pymod {

// Returns the future at once (the caller holds the interpreter lock); with no running event loop
// the interpreter's error is raised (throws pyk::PyErr). Cancelling the future drops the
// operation at its next wait; its outcome is then discarded.
PyObject* spawn_awaitable(std::function<rt::Task<MakeResult>()> op);
// The same, `op` given the future's cancellation, for work that must see it before its next wait.
PyObject* spawn_awaitable(std::function<rt::Task<MakeResult>(rt::CancellationToken)> op);

// For a MakeResult: sets `type(message)` as the pending exception and returns null.
PyObject* set_error(PyObject* type, const std::string& message);

}  // namespace kova::pymod
