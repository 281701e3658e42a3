#include "subscription/bridge.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kit/kit.hpp"
#include "module/python_thread.hpp"

namespace kova::pymod {

namespace {

struct Completer {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool started = false;

    void post(std::function<void()> job) {
        std::lock_guard l(mu);
        jobs.push_back(std::move(job));
        if (!started) {
            started = true;
            std::thread([this] { run(); }).detach();
        }
        cv.notify_one();
    }

    void run() {
        // Kept for the process's life; the interpreter frees it when it finalises.
        PythonThread py;
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::unique_lock l(mu);
                cv.wait(l, [&] { return !jobs.empty(); });
                batch.swap(jobs);
            }
            if (interpreter_finalizing() || !Py_IsInitialized()) {
                // The interpreter is going: the jobs and their references are abandoned.
                static std::deque<std::function<void()>>* graveyard = new std::deque<std::function<void()>>();
                for (auto& j : batch) graveyard->push_back(std::move(j));
                continue;
            }
            py.enter();
            for (auto& j : batch) {
                j();
                j = nullptr;  // the job's references go under the lock
                if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
            }
            batch.clear();
            py.leave();
        }
    }
};

Completer& completer() {
    static Completer* c = new Completer();  // never destroyed: its thread outlives static teardown
    return *c;
}

// The done callback of a future: fires the cancel signal when the future ended cancelled.
PyObject* on_done(PyObject* self, PyObject* fut) {
    auto* token = static_cast<rt::CancellationToken*>(PyCapsule_GetPointer(self, "kova.cancel"));
    if (!token) return nullptr;
    PyObject* c = PyObject_CallMethod(fut, "cancelled", nullptr);
    if (!c) return nullptr;
    const int yes = PyObject_IsTrue(c);
    Py_DECREF(c);
    if (yes < 0) return nullptr;
    if (yes) token->cancel();
    Py_RETURN_NONE;
}
PyMethodDef g_on_done_def = {"_kova_done", &on_done, METH_O, nullptr};

// Runs on the loop's thread: sets the outcome unless the future is already done, and says which.
PyObject* on_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_kova_settle takes 3 arguments");
        return nullptr;
    }
    PyObject* fut = args[0];
    const bool ok = args[1] == Py_True;
    PyObject* value = args[2];
    Settled* settled = nullptr;
    if (self != Py_None) {
        settled = static_cast<Settled*>(PyCapsule_GetPointer(self, "kova.settled"));
        if (!settled) return nullptr;
    }
    PyObject* c = PyObject_CallMethod(fut, "done", nullptr);
    if (!c) {
        if (settled) (*settled)(false);
        return nullptr;
    }
    const int done = PyObject_IsTrue(c);
    Py_DECREF(c);
    PyObject* r = done ? Py_NewRef(Py_None)
                       : done < 0 ? nullptr : PyObject_CallMethod(fut, ok ? "set_result" : "set_exception", "O", value);
    if (settled) (*settled)(done == 0 && r != nullptr);
    return r;
}
PyMethodDef g_on_loop_def = {"_kova_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&on_loop)),
                             METH_FASTCALL, nullptr};

PyObject* asyncio_module() {
    static PyObject* m = nullptr;
    if (!m) m = pyk::check(PyImport_ImportModule("asyncio"));
    return m;
}

}  // namespace

void PyRef::reset() {
    PyObject* o = std::exchange(o_, nullptr);
    if (!o) return;
    if (PyGILState_Check()) {
        Py_DECREF(o);
        return;
    }
    completer().post([o] { Py_DECREF(o); });
}

PyObject* take_pending_exception() {
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc && tb) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return exc;
}

void run_with_gil(std::function<void()> job) { completer().post(std::move(job)); }

PyRef running_loop() {
    return PyRef::steal(pyk::check(PyObject_CallMethod(asyncio_module(), "get_running_loop", nullptr)));
}

PyObject* done_future(PyObject* loop, PyObject* value) {
    const bool ok = value != nullptr;
    PyObject* outcome = ok ? value : take_pending_exception();
    if (!outcome) outcome = Py_NewRef(Py_None);
    PyRef held = PyRef::steal(outcome);
    PyObject* fut = pyk::check(PyObject_CallMethod(loop, "create_future", nullptr));
    PyObject* r = PyObject_CallMethod(fut, ok ? "set_result" : "set_exception", "O", held.get());
    if (!r) {
        Py_DECREF(fut);
        pyk::throw_pending();
    }
    Py_DECREF(r);
    return fut;
}

PendingFuture new_pending_future() { return new_pending_future(running_loop()); }

PendingFuture new_pending_future(PyRef loop) {
    PendingFuture p;
    p.loop = std::move(loop);
    p.future = PyRef::steal(pyk::check(PyObject_CallMethod(p.loop.get(), "create_future", nullptr)));
    auto* token = new rt::CancellationToken(p.cancel);
    PyObject* cap = PyCapsule_New(token, "kova.cancel", [](PyObject* c) {
        delete static_cast<rt::CancellationToken*>(PyCapsule_GetPointer(c, "kova.cancel"));
    });
    if (!cap) {
        delete token;
        pyk::throw_pending();
    }
    PyObject* cb = PyCFunction_New(&g_on_done_def, cap);
    Py_DECREF(cap);
    if (!cb) pyk::throw_pending();
    PyObject* r = PyObject_CallMethod(p.future.get(), "add_done_callback", "O", cb);
    Py_DECREF(cb);
    pyk::check(r);
    Py_DECREF(r);
    return p;
}

void settle_now(PendingFuture&& f, MakeResult make, Settled settled) {
    PendingFuture fut = std::move(f);
    PyObject* value = make();
    bool ok = value != nullptr;
    if (!ok) {
        PyObject* exc = take_pending_exception();
        value = exc ? exc : Py_NewRef(Py_None);
    }
    PyObject* cap = Py_None;
    if (settled) {
        auto* k = new Settled(std::move(settled));
        cap = PyCapsule_New(k, "kova.settled", [](PyObject* c) {
            delete static_cast<Settled*>(PyCapsule_GetPointer(c, "kova.settled"));
        });
        if (!cap) {
            (*k)(false);
            delete k;
            PyErr_Clear();
            Py_DECREF(value);
            return;
        }
    } else {
        Py_INCREF(cap);
    }
    PyObject* setter = PyCFunction_New(&g_on_loop_def, cap);
    PyObject* r = setter ? PyObject_CallMethod(fut.loop.get(), "call_soon_threadsafe", "OOOO", setter,
                                               fut.future.get(), ok ? Py_True : Py_False, value)
                         : nullptr;
    if (!r) {
        // The loop is closed: nobody awaits any more.
        PyErr_Clear();
        if (cap != Py_None) {
            auto* k = static_cast<Settled*>(PyCapsule_GetPointer(cap, "kova.settled"));
            if (k) (*k)(false);
        }
    }
    Py_XDECREF(r);
    Py_XDECREF(setter);
    Py_DECREF(cap);
    Py_DECREF(value);
}

void settle(PendingFuture&& f, MakeResult make, Settled settled) {
    auto shared = std::make_shared<PendingFuture>(std::move(f));
    completer().post([shared, make = std::move(make), settled = std::move(settled)]() mutable {
        settle_now(std::move(*shared), std::move(make), std::move(settled));
    });
}

}  // namespace kova::pymod
