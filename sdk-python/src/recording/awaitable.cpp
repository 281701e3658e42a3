/*
 * Runs an operation detached on the module's runtime, raced against its future's cancellation, and
 * settles the future with the outcome.
 */
#include "recording/awaitable.hpp"

#include "kit/kit.hpp"
#include "kova/rt/select.hpp"
#include "module/module.hpp"

namespace kova::pymod {

namespace {

rt::Task<void> run(std::function<rt::Task<MakeResult>(rt::CancellationToken)> op, PendingFuture fut) {
    rt::CancellationToken cancel = fut.cancel;
    // Index 0 is the operation's outcome. When the cancellation ends the race instead, nothing is
    // settled.
    auto ev = co_await rt::select_biased(op(cancel), cancel.cancelled());
    if (ev.index() == 0) settle(std::move(fut), std::move(std::get<0>(ev)));
}

}  // namespace

PyObject* set_error(PyObject* type, const std::string& message) {
    PyObject* m = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (!m) return nullptr;
    PyErr_SetObject(type, m);
    Py_DECREF(m);
    return nullptr;
}

PyObject* spawn_awaitable(std::function<rt::Task<MakeResult>()> op) {
    return spawn_awaitable([op = std::move(op)](rt::CancellationToken) { return op(); });
}

PyObject* spawn_awaitable(std::function<rt::Task<MakeResult>(rt::CancellationToken)> op) {
    PendingFuture fut = new_pending_future();
    // The caller's reference is taken before `fut` is moved into the task, as `fut.future` can't
    // be read afterwards.
    PyObject* out = Py_NewRef(fut.future.get());
    module_runtime().spawn_detached(run(std::move(op), std::move(fut)));
    return out;
}

}  // namespace kova::pymod
