#include "subscription/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/kit.hpp"
#include "structmember.h"  // PyMemberDef (in Python.h from 3.12 on)
#include "module/python_thread.hpp"
#include "kova/rt/threads.hpp"

namespace kova::pymod {

namespace {

struct Completer {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    // Jobs to run again once the wait below has passed: hand-overs to a loop that could not take
    // them yet (no memory for the loop's call), tried until taken or the loop is closed.
    std::deque<std::function<void()>> later;
    bool started = false;
    // What the completer abandons at finalisation; never destroyed (a job's destructor would drop
    // references with no interpreter left). The completer's own: a child's completer has its own.
    std::deque<std::function<void()>>* graveyard = new std::deque<std::function<void()>>();

    static constexpr auto kRetryEvery = std::chrono::milliseconds(20);

    void post(std::function<void()> job) {
        std::lock_guard l(mu);
        jobs.push_back(std::move(job));
        // Without a thread the jobs wait for the next post, which tries again (the thread is
        // started at import, and checked where each future is made).
        if (!started) started = rt::start_detached([this] { run(); });
        cv.notify_one();
    }

    // From a job: runs `job` again in a while. False when even that cannot be queued.
    bool again(std::function<void()>& job) {
        try {
            std::lock_guard l(mu);
            later.push_back(std::move(job));
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    void run() {
        // Kept for the process's life; the interpreter frees it when it finalises.
        PythonThread py;
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::unique_lock l(mu);
                if (later.empty()) {
                    cv.wait(l, [&] { return !jobs.empty(); });
                } else if (jobs.empty()) {
                    cv.wait_for(l, kRetryEvery, [&] { return !jobs.empty(); });
                }
                batch.swap(jobs);
                // The retries come after what was posted meanwhile, which may free what they need.
                if (!later.empty() && (batch.empty() || std::chrono::steady_clock::now() >= retry_at_)) {
                    for (auto& j : later) batch.push_back(std::move(j));
                    later.clear();
                    retry_at_ = std::chrono::steady_clock::now() + kRetryEvery;
                }
            }
            if (interpreter_finalizing() || !Py_IsInitialized()) {
                // The interpreter is going: the jobs and their references are abandoned.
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

private:
    std::chrono::steady_clock::time_point retry_at_{};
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

PyObject* asyncio_module() {
    static PyObject* m = nullptr;
    if (!m) m = pyk::check(PyImport_ImportModule("asyncio"));
    return m;
}

// ---- loop futures -------------------------------------------------------------------------------
// A subclass of asyncio.Future whose done callbacks are kept in slots of its own: the delivery of a
// receive on the loop's bell runs them there and then; everything else (cancel, an outcome set by
// anyone else, a callback added once done) schedules them as asyncio does.

struct LoopFutureType {
    PyObject* type = nullptr;
    PyObject* set_result = nullptr;  // asyncio.Future's own methods
    PyObject* set_exception = nullptr;
    PyObject* cancel = nullptr;
    PyObject* done = nullptr;
    PyObject* remove_done_callback = nullptr;
    PyObject* loop_kw = nullptr;     // ("loop",)
    PyObject* context_kw = nullptr;  // ("context",)
    Py_ssize_t watch = 0, cb = 0, ctx = 0, more = 0;  // slot offsets
};
LoopFutureType g_lf;

// A delivery on this thread (the loop's): the bell's drain, or a hand-over from the completer.
// The done callbacks of a loop future it sets run in place, so the awaiting task takes the outcome
// there and then: nothing the loop runs in between (a time-out's timer) can cancel the task with
// its sample set but not taken.
thread_local int tl_delivering = 0;
// A KeyboardInterrupt or SystemExit a callback run in place raised: it leaves the delivery.
thread_local PyObject* tl_escape = nullptr;

// Raises what a callback run in place let escape; returns null.
PyObject* raise_escaped() {
    PyObject* exc = std::exchange(tl_escape, nullptr);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    return nullptr;
}

PyObject*& slot(PyObject* o, Py_ssize_t off) { return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + off); }
void set_slot(PyObject* o, Py_ssize_t off, PyObject* v) { Py_XSETREF(slot(o, off), v); }

bool is_loop_future(PyObject* o) { return g_lf.type && Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(g_lf.type); }

PyObject* call_base(PyObject* meth, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* stack[8];
    if (nargs + nkw + 1 > 8) {
        PyErr_SetString(PyExc_TypeError, "too many arguments");
        return nullptr;
    }
    stack[0] = self;
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) stack[i + 1] = args[i];
    return PyObject_Vectorcall(meth, stack, static_cast<size_t>(nargs + 1), kwnames);
}

// The done callbacks kept by the future, taken off it: (callback, context) pairs.
std::vector<std::pair<PyObject*, PyObject*>> take_callbacks(PyObject* fut) {
    std::vector<std::pair<PyObject*, PyObject*>> out;
    if (PyObject* cb = std::exchange(slot(fut, g_lf.cb), nullptr)) out.emplace_back(cb, std::exchange(slot(fut, g_lf.ctx), nullptr));
    if (PyObject* more = std::exchange(slot(fut, g_lf.more), nullptr)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(more); ++i) {
            PyObject* pair = PyList_GET_ITEM(more, i);
            out.emplace_back(Py_NewRef(PyTuple_GET_ITEM(pair, 0)), Py_NewRef(PyTuple_GET_ITEM(pair, 1)));
        }
        Py_DECREF(more);
    }
    return out;
}

// loop.call_soon(cb, fut, context=ctx) for each, as asyncio.Future schedules its callbacks.
// Consumes the references.
void schedule_callbacks(PyObject* fut, std::vector<std::pair<PyObject*, PyObject*>>& cbs, std::size_t from = 0) {
    PyObject* loop = nullptr;
    for (std::size_t i = from; i < cbs.size(); ++i) {
        auto [cb, ctx] = cbs[i];
        if (!loop) loop = PyObject_CallMethodNoArgs(fut, KOVA_NAME(get_loop));
        PyObject* args[] = {loop, cb, fut, ctx};
        PyObject* r = loop ? PyObject_VectorcallMethod(KOVA_NAME(call_soon), args, 3,
                                                       g_lf.context_kw)
                           : nullptr;
        if (r) {
            Py_DECREF(r);
        } else if (loop && PyErr_ExceptionMatches(PyExc_MemoryError) && !loop_closed(loop)) {
            // No memory for the loop's call: run here (this is the loop's thread), or the task
            // awaiting the future would never wake.
            PyErr_Clear();
            if (ctx && PyContext_Enter(ctx) == 0) {
                PyObject* done = PyObject_CallOneArg(cb, fut);
                if (!done) PyErr_WriteUnraisable(cb);
                Py_XDECREF(done);
                if (PyContext_Exit(ctx) < 0) PyErr_WriteUnraisable(ctx);
            } else {
                PyErr_WriteUnraisable(fut);
            }
        } else {
            PyErr_WriteUnraisable(fut);  // a closed loop: nobody would run it
        }
        Py_DECREF(cb);
        Py_XDECREF(ctx);
    }
    Py_XDECREF(loop);
    cbs.clear();
}

// Runs the callbacks here, each in its context, as the loop would have. A callback's error goes to
// the loop's exception handler; a KeyboardInterrupt or SystemExit leaves through tl_escape once the
// callbacks after it are scheduled. Consumes the references.
void run_callbacks(PyObject* fut, std::vector<std::pair<PyObject*, PyObject*>>& cbs) {
    for (std::size_t i = 0; i < cbs.size(); ++i) {
        auto [cb, ctx] = cbs[i];
        if (tl_escape || !ctx || PyContext_Enter(ctx) < 0) {
            PyErr_Clear();
            schedule_callbacks(fut, cbs, i);
            return;
        }
        PyObject* r = PyObject_CallOneArg(cb, fut);
        PyObject* exc = r ? nullptr : take_pending_exception();
        if (PyContext_Exit(ctx) < 0) PyErr_WriteUnraisable(ctx);
        Py_XDECREF(r);
        if (exc) {
            if (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt) || PyErr_GivenExceptionMatches(exc, PyExc_SystemExit)) {
                tl_escape = exc;
            } else {
                PyObject* loop = PyObject_CallMethodNoArgs(fut, KOVA_NAME(get_loop));
                PyObject* msg = PyUnicode_FromFormat("Exception in callback %R", cb);
                PyObject* c = (loop && msg) ? Py_BuildValue("{sOsOsO}", "message", msg, "exception", exc, "future", fut)
                                            : nullptr;
                PyObject* h = c ? PyObject_CallMethodOneArg(loop, KOVA_NAME(call_exception_handler), c) : nullptr;
                if (!h) PyErr_WriteUnraisable(cb);
                Py_XDECREF(h);
                Py_XDECREF(c);
                Py_XDECREF(msg);
                Py_XDECREF(loop);
                Py_DECREF(exc);
            }
        }
        Py_DECREF(cb);
        Py_DECREF(ctx);
        cbs[i] = {nullptr, nullptr};
    }
    cbs.clear();
}

PyObject* lf_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* ctx = nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "context") != 0) {
            PyErr_Format(PyExc_TypeError, "add_done_callback() got an unexpected keyword argument '%U'",
                         PyTuple_GET_ITEM(kwnames, i));
            return nullptr;
        }
        ctx = args[nargs + i];
    }
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "add_done_callback() takes exactly one positional argument (%zd given)", nargs);
        return nullptr;
    }
    PyObject* d = call_base(g_lf.done, self, nullptr, 0, nullptr);
    if (!d) return nullptr;
    const bool done = d == Py_True;
    Py_DECREF(d);
    ctx = (ctx && ctx != Py_None) ? Py_NewRef(ctx) : PyContext_CopyCurrent();
    if (!ctx) return nullptr;
    if (done) {
        std::vector<std::pair<PyObject*, PyObject*>> one{{Py_NewRef(args[0]), ctx}};
        schedule_callbacks(self, one);
        Py_RETURN_NONE;
    }
    if (!slot(self, g_lf.cb)) {
        set_slot(self, g_lf.cb, Py_NewRef(args[0]));
        set_slot(self, g_lf.ctx, ctx);
        Py_RETURN_NONE;
    }
    PyObject* pair = PyTuple_Pack(2, args[0], ctx);
    Py_DECREF(ctx);
    if (!pair) return nullptr;
    if (!slot(self, g_lf.more)) {
        PyObject* l = PyList_New(0);
        if (!l) {
            Py_DECREF(pair);
            return nullptr;
        }
        set_slot(self, g_lf.more, l);
    }
    const int rc = PyList_Append(slot(self, g_lf.more), pair);
    Py_DECREF(pair);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* lf_remove_done_callback(PyObject* self, PyObject* fn) {
    auto all = take_callbacks(self);
    Py_ssize_t removed = 0;
    std::vector<std::pair<PyObject*, PyObject*>> kept;
    bool failed = false;
    for (auto& [cb, ctx] : all) {
        const int eq = failed ? 0 : PyObject_RichCompareBool(cb, fn, Py_EQ);
        if (eq < 0) failed = true;
        if (eq > 0) {
            ++removed;
            Py_DECREF(cb);
            Py_XDECREF(ctx);
        } else {
            kept.emplace_back(cb, ctx);
        }
    }
    for (auto& [cb, ctx] : kept) {
        if (!slot(self, g_lf.cb)) {
            set_slot(self, g_lf.cb, cb);
            set_slot(self, g_lf.ctx, ctx);
            continue;
        }
        if (!slot(self, g_lf.more)) set_slot(self, g_lf.more, PyList_New(0));
        PyObject* pair = PyTuple_Pack(2, cb, ctx);
        if (pair && slot(self, g_lf.more)) PyList_Append(slot(self, g_lf.more), pair);
        Py_XDECREF(pair);
        Py_DECREF(cb);
        Py_XDECREF(ctx);
    }
    if (failed) return nullptr;
    PyObject* base = call_base(g_lf.remove_done_callback, self, &fn, 1, nullptr);
    if (!base) return nullptr;
    const Py_ssize_t n = PyLong_AsSsize_t(base);
    Py_DECREF(base);
    if (n < 0 && PyErr_Occurred()) return nullptr;
    return PyLong_FromSsize_t(removed + n);
}

// An outcome or cancellation from anywhere but a delivery on the bell: the callbacks are scheduled.
PyObject* lf_finish(PyObject* self, PyObject* r, bool cancelled) {
    if (!r || (cancelled && r != Py_True)) return r;
    auto cbs = take_callbacks(self);
    schedule_callbacks(self, cbs);
    if (cancelled) {
        if (PyObject* watch = slot(self, g_lf.watch)) {
            if (auto hook = reinterpret_cast<CancelHook>(PyCapsule_GetContext(watch))) hook(watch, self);
            PyErr_Clear();
        }
    }
    return r;
}

PyObject* lf_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return lf_finish(self, call_base(g_lf.cancel, self, args, nargs, kwnames), true);
}
PyObject* lf_set_result(PyObject* self, PyObject* v) {
    return lf_finish(self, call_base(g_lf.set_result, self, &v, 1, nullptr), false);
}
PyObject* lf_set_exception(PyObject* self, PyObject* v) {
    return lf_finish(self, call_base(g_lf.set_exception, self, &v, 1, nullptr), false);
}

PyMethodDef g_lf_methods[] = {
    {"add_done_callback", pyk::fast(&lf_add_done_callback), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"remove_done_callback", &lf_remove_done_callback, METH_O, nullptr},
    {"cancel", pyk::fast(&lf_cancel), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"set_result", &lf_set_result, METH_O, nullptr},
    {"set_exception", &lf_set_exception, METH_O, nullptr},
};

PyObject* loop_future_type() {
    if (g_lf.type) return g_lf.type;
    PyObject* base = pyk::check(PyObject_GetAttrString(asyncio_module(), "Future"));
    LoopFutureType t;
    auto method = [&](const char* n) { return pyk::check(PyObject_GetAttrString(base, n)); };
    t.set_result = method("set_result");
    t.set_exception = method("set_exception");
    t.cancel = method("cancel");
    t.done = method("done");
    t.remove_done_callback = method("remove_done_callback");
    t.loop_kw = pyk::check(Py_BuildValue("(s)", "loop"));
    t.context_kw = pyk::check(Py_BuildValue("(s)", "context"));
    PyObject* ns = pyk::check(Py_BuildValue("{s(ssss)ss}", "__slots__", "_kova_watch", "_kova_cb", "_kova_ctx", "_kova_more",
                                            "__module__", "kova_sdk"));
    PyObject* type = pyk::check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)N", "Future", base, ns));
    Py_DECREF(base);
    auto offset = [&](const char* n) {
        PyObject* d = pyk::check(PyObject_GetAttrString(type, n));
        const Py_ssize_t off = reinterpret_cast<PyMemberDescrObject*>(d)->d_member->offset;
        Py_DECREF(d);
        return off;
    };
    t.watch = offset("_kova_watch");
    t.cb = offset("_kova_cb");
    t.ctx = offset("_kova_ctx");
    t.more = offset("_kova_more");
    for (auto& def : g_lf_methods) {
        PyObject* d = pyk::check(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), &def));
        const int rc = PyObject_SetAttrString(type, def.ml_name, d);
        Py_DECREF(d);
        if (rc < 0) pyk::throw_pending();
    }
    t.type = type;
    g_lf = t;
    return g_lf.type;
}

// On the loop's thread: sets the outcome unless the future is already done, and says which.
// `on_done`, the future's cancel watch, is taken off first: a future that takes its outcome can no
// longer be cancelled, and left on it would cost the loop one more scheduled call per sample.
PyObject* set_outcome(PyObject* fut, bool ok, PyObject* value, Settled* settled, PyObject* on_done = nullptr,
                      bool* delivered = nullptr) {
    if (is_loop_future(fut)) {
        // Its cancellation reached the receive at once, so it is rarely done here; when it is, the
        // outcome is refused.
        PyObject* r = call_base(ok ? g_lf.set_result : g_lf.set_exception, fut, &value, 1, nullptr);
        if (!r && PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
            r = Py_NewRef(Py_None);
            if (settled) (*settled)(false);
            return r;
        }
        if (settled) (*settled)(r != nullptr);
        if (!r) return nullptr;
        if (delivered) *delivered = true;
        auto cbs = take_callbacks(fut);
        if (tl_delivering) run_callbacks(fut, cbs);
        else schedule_callbacks(fut, cbs);
        return r;
    }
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
    ++tl_delivering;
    PyObject* r = set_outcome(args[0], args[1] == Py_True, args[2], settled);
    --tl_delivering;
    if (settled) *settled = nullptr;  // told
    if (!tl_escape) return r;
    Py_XDECREF(r);
    return raise_escaped();
}
PyMethodDef g_on_loop_def = {"_kova_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&on_loop)),
                             METH_FASTCALL, nullptr};

constexpr const char* kBellName = "kova.bell";
constexpr const char* kBellAttr = "_kova_bell";

// The loop's reader of its bell: runs what was rung.
PyObject* on_bell(PyObject* self, PyObject*) {
    auto* bell = static_cast<std::shared_ptr<LoopBell>*>(PyCapsule_GetPointer(self, kBellName));
    if (!bell) return nullptr;
    if (!(*bell)->drain()) return nullptr;
    Py_RETURN_NONE;
}
PyMethodDef g_on_bell_def = {"_kova_bell", &on_bell, METH_NOARGS, nullptr};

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

void start_future_completer() {
    Completer& c = completer();
    std::lock_guard l(c.mu);
    if (!c.started) c.started = rt::start_detached([&c] { c.run(); });
    if (!c.started) throw rt::StartError("no thread for the future completer");
}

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

bool LoopBell::drain() {
    std::vector<std::function<void()>> batch;
    Rescued* rescued = nullptr;
    {
        std::lock_guard l(mu_);
        if (silenced_) return true;
        std::uint64_t n = 0;
        (void)!::read(fd_, &n, sizeof n);
        batch.swap(jobs_);
        rescued = std::exchange(rescued_, nullptr);
    }
    ++tl_delivering;
    while (rescued) {
        Rescued* r = std::exchange(rescued, rescued->next);
        auto keep = std::move(r->keep);
        r->next = nullptr;
        r->on_loop();
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]();
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        if (!tl_escape) continue;
        // Ctrl-C or an exit raised by a callback run here: it leaves through the loop; what was rung
        // after it waits for the next turn.
        --tl_delivering;
        bool ring = false;
        {
            std::lock_guard l(mu_);
            if (!silenced_ && i + 1 < batch.size()) {
                ring = true;
                jobs_.insert(jobs_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                             std::make_move_iterator(batch.end()));
            }
        }
        if (ring) {
            const std::uint64_t one = 1;
            (void)!::write(fd_, &one, sizeof one);
        }
        raise_escaped();
        return false;
    }
    --tl_delivering;
    if (tl_escape) {
        raise_escaped();
        return false;
    }
    return true;
}

void LoopBell::silence() {
    std::vector<std::function<void()>> gone;
    Rescued* rescued = nullptr;
    {
        std::lock_guard l(mu_);
        gone.swap(jobs_);
        rescued = std::exchange(rescued_, nullptr);
        silenced_ = true;  // the descriptor stays open while a ringer may still write to it
    }
    while (rescued) {  // nobody awaits them: dropped
        Rescued* r = std::exchange(rescued, rescued->next);
        auto keep = std::move(r->keep);
        r->next = nullptr;
    }
}

bool LoopBell::rescue(std::shared_ptr<Rescued> r) {
    {
        std::lock_guard l(mu_);
        if (silenced_) return false;
        Rescued* node = r.get();
        node->keep = std::move(r);
        node->next = rescued_;
        rescued_ = node;
    }
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
    return true;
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

// A capsule holding a copy of `token` (a new reference). Throws pyk::PyErr.
static PyObject* token_capsule(const rt::CancellationToken& token) {
    auto* t = new rt::CancellationToken(token);
    PyObject* cap = PyCapsule_New(t, "kova.cancel", [](PyObject* c) {
        delete static_cast<rt::CancellationToken*>(PyCapsule_GetPointer(c, "kova.cancel"));
    });
    if (!cap) {
        delete t;
        pyk::throw_pending();
    }
    return cap;
}

PendingFuture new_pending_future() { return new_pending_future(running_loop()); }

PendingFuture new_pending_future(PyRef loop) {
    start_future_completer();  // a child forked without a thread to spare: the call raises, not its await
    PendingFuture p;
    p.bell = LoopBell::of(loop.get());
    p.loop = std::move(loop);
    p.future = PyRef::steal(pyk::check(PyObject_CallMethodNoArgs(p.loop.get(), KOVA_NAME(create_future))));
    PyObject* cap = token_capsule(p.cancel);
    p.on_done = PyRef::steal(PyCFunction_New(&g_on_done_def, cap));
    Py_DECREF(cap);
    if (!p.on_done.get()) pyk::throw_pending();
    Py_DECREF(pyk::check(PyObject_CallMethodOneArg(p.future.get(), KOVA_NAME(add_done_callback), p.on_done.get())));
    return p;
}

PendingFuture new_loop_future(PyRef loop, PyObject* watch) {
    start_future_completer();
    PendingFuture p;
    p.bell = LoopBell::of(loop.get());
    p.loop = std::move(loop);
    PyObject* type = loop_future_type();
    PyObject* args[] = {p.loop.get()};
    p.future = PyRef::steal(pyk::check(PyObject_Vectorcall(type, args, 0, g_lf.loop_kw)));
    if (!watch) {
        // The future's own token, fired at once when it is cancelled.
        PyObject* cap = token_capsule(p.cancel);
        CancelHook hook = [](PyObject* cap, PyObject*) {
            if (auto* t = static_cast<rt::CancellationToken*>(PyCapsule_GetPointer(cap, "kova.cancel"))) t->cancel();
        };
        PyCapsule_SetContext(cap, reinterpret_cast<void*>(hook));
        set_slot(p.future.get(), g_lf.watch, cap);
        return p;
    }
    set_slot(p.future.get(), g_lf.watch, Py_NewRef(watch));
    return p;
}

bool settle_value_on_loop(PendingFuture& f, bool ok, PyObject* value) {
    bool delivered = false;
    PyObject* r = set_outcome(f.future.get(), ok, value, nullptr, nullptr, &delivered);
    if (!r) PyErr_Clear();  // the future refused it: nobody awaits this outcome
    Py_XDECREF(r);
    return delivered;
}

namespace {

// One outcome on its way from the completer to its future's loop: converted once, then handed to
// the loop's call_soon_threadsafe until the loop takes it or is closed. A hand-over that fails for
// want of memory is tried again: dropping it would leave its awaiting task pending for ever.
struct HandOver final : Rescued {
    PendingFuture fut;
    MakeResult make;
    Settled settled;
    PyObject* value = nullptr;  // the result, or with !ok the exception
    bool ok = false;
    PyObject* cap = nullptr;     // the setter's capsule of `settled` (None without one)
    PyObject* setter = nullptr;

    HandOver(PendingFuture&& f, MakeResult m, Settled s) : fut(std::move(f)), make(std::move(m)), settled(std::move(s)) {}
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    ~HandOver() override {  // under the lock
        if (cap && cap != Py_None) {
            if (auto* k = static_cast<Settled*>(PyCapsule_GetPointer(cap, "kova.settled"))) {
                if (*k) std::exchange(*k, nullptr)(false);  // never handed over: nobody took it
            } else {
                PyErr_Clear();
            }
        }
        Py_XDECREF(setter);
        Py_XDECREF(cap);
        Py_XDECREF(value);
        if (settled) settled(false);
    }

    // Under the lock. True once it is over: the loop took the call, or nobody awaits any more.
    bool attempt() {
        if (!value) {
            value = make();
            ok = value != nullptr;
            if (!ok) {
                PyObject* exc = take_pending_exception();
                value = exc ? exc : Py_NewRef(Py_None);
            }
            make = nullptr;
        }
        if (!cap) {
            if (!settled) {
                cap = Py_NewRef(Py_None);
            } else {
                auto* k = new (std::nothrow) Settled(std::move(settled));
                if (!k) return failed();
                cap = PyCapsule_New(k, "kova.settled", [](PyObject* c) {
                    auto* k = static_cast<Settled*>(PyCapsule_GetPointer(c, "kova.settled"));
                    // Dropped untold (its loop closed with the hand-over still queued): nobody took it.
                    if (*k) (*k)(false);
                    delete k;
                });
                if (!cap) {
                    settled = std::move(*k);
                    delete k;
                    return failed();
                }
            }
        }
        if (!setter && !(setter = PyCFunction_New(&g_on_loop_def, cap))) return failed();
        PyObject* r = PyObject_CallMethod(fut.loop.get(), "call_soon_threadsafe", "OOOO", setter, fut.future.get(),
                                          ok ? Py_True : Py_False, value);
        if (!r) return failed();
        Py_DECREF(r);
        // The loop holds what it needs; `settled` is told by the setter, or by its capsule if the
        // loop drops the call.
        Py_CLEAR(setter);
        Py_CLEAR(cap);
        return true;
    }

    // Through the bell, on the loop's thread: the outcome is set here, as the setter would have.
    void on_loop() override {
        if (!value) return;  // never made: nothing to set (the destructor tells `settled`)
        Settled* k = nullptr;
        if (cap && cap != Py_None) k = static_cast<Settled*>(PyCapsule_GetPointer(cap, "kova.settled"));
        else if (settled) k = &settled;
        PyErr_Clear();
        ++tl_delivering;
        PyObject* r = set_outcome(fut.future.get(), ok, value, k);
        if (!r && PyErr_ExceptionMatches(PyExc_MemoryError)) {
            // Not even the outcome could be set: the await still ends, with the memory error.
            PyObject* exc = take_pending_exception();
            if (exc) r = set_outcome(fut.future.get(), false, exc, nullptr);
            Py_XDECREF(exc);
        }
        --tl_delivering;
        if (k) *k = nullptr;  // told
        if (!r) PyErr_Clear();
        Py_XDECREF(r);  // a callback's Ctrl-C stays in tl_escape: the bell's drain raises it
    }

    // The hand-over failed (the error is pending): over only when the loop is closed. A loop that
    // cannot even say is asked again.
    bool failed() {
        const bool memory = !PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_MemoryError);  // none: ours
        PyErr_Clear();
        if (!memory || loop_closed(fut.loop.get())) return true;
        return false;
    }
};

void hand_over(std::shared_ptr<HandOver> h) {
    if (h->attempt()) return;
    // No memory for the loop's call: its bell, made with the future, takes the outcome with
    // nothing allocated; a loop gone meanwhile has nobody awaiting it.
    if (auto bell = h->fut.bell) {
        bell->rescue(std::move(h));
        return;
    }
    std::function<void()> job = [h]() mutable { hand_over(std::move(h)); };
    if (completer().again(job)) return;
    // Not even the retry could be queued: try again here, giving the lock up between tries.
    while (!h->attempt()) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(Completer::kRetryEvery);
        Py_END_ALLOW_THREADS
    }
}

}  // namespace

void settle_now(PendingFuture&& f, MakeResult make, Settled settled) {
    std::shared_ptr<HandOver> h;
    while (!h) {
        try {
            h = std::make_shared<HandOver>(std::move(f), std::move(make), std::move(settled));
        } catch (const std::bad_alloc&) {
            // Nothing was moved yet: tried again in a while, with the lock given up meanwhile.
            Py_BEGIN_ALLOW_THREADS
            std::this_thread::sleep_for(Completer::kRetryEvery);
            Py_END_ALLOW_THREADS
        }
    }
    hand_over(std::move(h));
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
