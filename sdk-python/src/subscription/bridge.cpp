#include "subscription/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

// Interned method and attribute names, made once: the per-sample calls neither build a string
// nor an argument tuple.
PyObject* name(PyObject*& slot, const char* text) {
    if (!slot) slot = pyk::check(PyUnicode_InternFromString(text));
    return slot;
}
#define KOVA_NAME(id) [] { static PyObject* n = nullptr; return name(n, #id); }()

Completer& completer() {
    // Never destroyed: its thread outlives static teardown. A forked child has its own.
    static auto* c = new pyk::PerProcess<Completer>();
    return c->get([] { return new Completer(); });
}

// The done callback of a future: fires the cancel signal when the future ended cancelled.
PyObject* on_done(PyObject* self, PyObject* fut) {
    auto* token = static_cast<rt::CancellationToken*>(PyCapsule_GetPointer(self, "kova.cancel"));
    if (!token) return nullptr;
    PyObject* c = PyObject_CallMethodNoArgs(fut, KOVA_NAME(cancelled));
    if (!c) return nullptr;
    const int yes = PyObject_IsTrue(c);
    Py_DECREF(c);
    if (yes < 0) return nullptr;
    if (yes) token->cancel();
    Py_RETURN_NONE;
}
PyMethodDef g_on_done_def = {"_kova_done", &on_done, METH_O, nullptr};

// On the loop's thread: sets the outcome unless the future is already done, and says which.
// `on_done`, the future's cancel watch, is taken off first: a future that takes its outcome can no
// longer be cancelled, and left on it would cost the loop one more scheduled call per sample.
PyObject* set_outcome(PyObject* fut, bool ok, PyObject* value, Settled* settled, PyObject* on_done = nullptr) {
    PyObject* c = PyObject_CallMethodNoArgs(fut, KOVA_NAME(done));
    if (!c) {
        if (settled) (*settled)(false);
        return nullptr;
    }
    const int done = PyObject_IsTrue(c);
    Py_DECREF(c);
    if (done == 0 && on_done) {
        if (PyObject* n = PyObject_CallMethodOneArg(fut, KOVA_NAME(remove_done_callback), on_done)) Py_DECREF(n);
        else PyErr_Clear();  // it stays on and finds the future not cancelled
    }
    PyObject* r = done ? Py_NewRef(Py_None)
                       : done < 0 ? nullptr
                                  : PyObject_CallMethodOneArg(fut, ok ? KOVA_NAME(set_result) : KOVA_NAME(set_exception),
                                                              value);
    if (settled) (*settled)(done == 0 && r != nullptr);
    return r;
}

PyObject* on_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_kova_settle takes 3 arguments");
        return nullptr;
    }
    Settled* settled = nullptr;
    if (self != Py_None) {
        settled = static_cast<Settled*>(PyCapsule_GetPointer(self, "kova.settled"));
        if (!settled) return nullptr;
    }
    return set_outcome(args[0], args[1] == Py_True, args[2], settled);
}
PyMethodDef g_on_loop_def = {"_kova_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&on_loop)),
                             METH_FASTCALL, nullptr};

constexpr const char* kBellName = "kova.bell";
constexpr const char* kBellAttr = "_kova_bell";

// The loop's reader of its bell: runs what was rung.
PyObject* on_bell(PyObject* self, PyObject*) {
    auto* bell = static_cast<std::shared_ptr<LoopBell>*>(PyCapsule_GetPointer(self, kBellName));
    if (!bell) return nullptr;
    (*bell)->drain();
    Py_RETURN_NONE;
}
PyMethodDef g_on_bell_def = {"_kova_bell", &on_bell, METH_NOARGS, nullptr};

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

LoopBell::~LoopBell() { ::close(fd_); }

void LoopBell::ring(std::function<void()> job) {
    {
        std::lock_guard l(mu_);
        if (silenced_) return;  // the loop is gone: nobody runs it
        const bool first = jobs_.empty();
        jobs_.push_back(std::move(job));
        if (!first) return;  // the ring of the first job still to be drained wakes the loop
    }
    // Rung with the lock let go: the loop's thread wakes straight into drain(), which would
    // otherwise sleep on the lock until this thread came back from the write.
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

void LoopBell::drain() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard l(mu_);
        if (silenced_) return;
        std::uint64_t n = 0;
        (void)!::read(fd_, &n, sizeof n);
        batch.swap(jobs_);
    }
    for (auto& j : batch) {
        j();
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    }
}

void LoopBell::silence() {
    std::vector<std::function<void()>> gone;
    std::lock_guard l(mu_);
    gone.swap(jobs_);
    silenced_ = true;  // the descriptor stays open while a ringer may still write to it
}

std::shared_ptr<LoopBell> LoopBell::of(PyObject* loop) {
    // Only loops that take attributes can carry their bell; the others are served by the completer.
    if (Py_TYPE(loop)->tp_dictoffset == 0) return nullptr;
    if (PyObject* cap = PyObject_GetAttr(loop, KOVA_NAME(_kova_bell))) {
        std::shared_ptr<LoopBell> out;
        if (cap != Py_None) {
            if (auto* b = static_cast<std::shared_ptr<LoopBell>*>(PyCapsule_GetPointer(cap, kBellName))) out = *b;
            else PyErr_Clear();
        }
        Py_DECREF(cap);
        return out;
    }
    PyErr_Clear();
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto bell = std::shared_ptr<LoopBell>(new LoopBell(fd));
    PyObject* cap = PyCapsule_New(new std::shared_ptr<LoopBell>(bell), kBellName, [](PyObject* c) {
        auto* b = static_cast<std::shared_ptr<LoopBell>*>(PyCapsule_GetPointer(c, kBellName));
        (*b)->silence();  // the loop is gone: later rings go nowhere
        delete b;
    });
    if (!cap) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* reader = PyCFunction_New(&g_on_bell_def, cap);
    PyObject* r = reader ? PyObject_CallMethod(loop, "add_reader", "iO", fd, reader) : nullptr;
    Py_XDECREF(reader);
    if (!r) {
        // A loop that cannot watch a descriptor: remembered, so it is not asked again.
        PyErr_Clear();
        Py_DECREF(cap);
        if (PyObject_SetAttrString(loop, kBellAttr, Py_None) < 0) PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(r);
    if (PyObject_SetAttrString(loop, kBellAttr, cap) < 0) {
        PyErr_Clear();
        if (PyObject* rm = PyObject_CallMethod(loop, "remove_reader", "i", fd)) Py_DECREF(rm);
        else PyErr_Clear();
        Py_DECREF(cap);
        return nullptr;
    }
    Py_DECREF(cap);
    return bell;
}

bool loop_closed(PyObject* loop) {
    PyObject* c = PyObject_CallMethodNoArgs(loop, KOVA_NAME(is_closed));
    if (!c) {
        PyErr_Clear();
        return false;
    }
    const bool yes = c == Py_True;
    Py_DECREF(c);
    return yes;
}

PyRef running_loop() {
    static PyObject* get = nullptr;
    if (!get) get = pyk::check(PyObject_GetAttr(asyncio_module(), KOVA_NAME(get_running_loop)));
    return PyRef::steal(pyk::check(PyObject_CallNoArgs(get)));
}

PyObject* done_future(PyObject* loop, PyObject* value) {
    const bool ok = value != nullptr;
    PyObject* outcome = ok ? value : take_pending_exception();
    if (!outcome) outcome = Py_NewRef(Py_None);
    PyRef held = PyRef::steal(outcome);
    PyObject* fut = pyk::check(PyObject_CallMethodNoArgs(loop, KOVA_NAME(create_future)));
    PyObject* r = PyObject_CallMethodOneArg(fut, ok ? KOVA_NAME(set_result) : KOVA_NAME(set_exception), held.get());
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
    p.future = PyRef::steal(pyk::check(PyObject_CallMethodNoArgs(p.loop.get(), KOVA_NAME(create_future))));
    auto* token = new rt::CancellationToken(p.cancel);
    PyObject* cap = PyCapsule_New(token, "kova.cancel", [](PyObject* c) {
        delete static_cast<rt::CancellationToken*>(PyCapsule_GetPointer(c, "kova.cancel"));
    });
    if (!cap) {
        delete token;
        pyk::throw_pending();
    }
    p.on_done = PyRef::steal(PyCFunction_New(&g_on_done_def, cap));
    Py_DECREF(cap);
    if (!p.on_done.get()) pyk::throw_pending();
    Py_DECREF(pyk::check(PyObject_CallMethodOneArg(p.future.get(), KOVA_NAME(add_done_callback), p.on_done.get())));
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

void settle_on_loop(PendingFuture&& f, MakeResult make, Settled settled) {
    PendingFuture fut = std::move(f);
    PyObject* value = make();
    const bool ok = value != nullptr;
    if (!ok) {
        PyObject* exc = take_pending_exception();
        value = exc ? exc : Py_NewRef(Py_None);
    }
    PyObject* r = set_outcome(fut.future.get(), ok, value, settled ? &settled : nullptr, fut.on_done.get());
    if (!r) PyErr_Clear();  // the future refused it: nobody awaits this outcome
    Py_XDECREF(r);
    Py_DECREF(value);
}

void settle(PendingFuture&& f, MakeResult make, Settled settled) {
    auto shared = std::make_shared<PendingFuture>(std::move(f));
    completer().post([shared, make = std::move(make), settled = std::move(settled)]() mutable {
        settle_now(std::move(*shared), std::move(make), std::move(settled));
    });
}

}  // namespace kova::pymod
