#include "callback/callback.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <mutex>
#include <vector>

#include "kit/convert.hpp"
#include "kova/rt/core.hpp"

namespace kova::pymod {

namespace {

// The gate: how many callback threads are inside the interpreter, and whether exit has begun.
struct Gate {
    std::mutex mu;
    std::size_t inside = 0;
    bool shutting_down = false;
};
// Never destroyed: threads may outlive static destruction. A forked child has a gate of its own:
// the parent's threads, counted in the copy, are not the child's.
Gate& gate() {
    static auto* g = new pyk::PerProcess<Gate>();
    return g->get([] { return new Gate; });
}

struct Registry {
    std::mutex mu;
    std::vector<std::shared_ptr<CallbackShared>> entries;
};
Registry& registry() {
    static auto* r = new pyk::PerProcess<Registry>();
    return r->get([] { return new Registry; });
}

std::string exception_text() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
    if (value) {
        if (PyObject* s = PyObject_Str(value)) {
            if (const char* c = PyUnicode_AsUTF8(s)) {
                out += ": ";
                out += c;
            }
            Py_DECREF(s);
        }
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

// Stops the thread: clears the flag, ends a pending receive and waits for the thread unless
// it is the caller's own (close from inside the callback). The wait checks signals like every
// other: a Ctrl-C ends it, leaving the thread to end on its own.
void stop_and_join(PyObject* self) {
    std::optional<CallbackThread> t;
    std::shared_ptr<CallbackShared> sh;
    {
        pyk::ExclusiveRef<PyCallbackSubscription> ref(self);
        ref->shared->running.store(false);
        ref->shared->stop.cancel();
        t = std::exchange(ref->thread, std::nullopt);
        sh = ref->shared;
    }
    if (!t || !t->joinable()) return;
    if (t->is_current()) {
        t->detach();
        return;
    }
    // The thread is joined or detached before the interpreter lock is taken again: at finalisation
    // taking it ends this thread by unwinding, and a joinable thread may not be dropped.
    bool interrupted = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        rt::wait(sh->ended.cancelled());
        t->join();  // the thread has left its body
    } catch (const pyk::PyErr&) {
        interrupted = true;
        t->detach();
    } catch (abi::__forced_unwind&) {
        t->detach();
        throw;
    }
    Py_END_ALLOW_THREADS
    if (interrupted) throw pyk::PyErr{};
}

PyObject* cb_close(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        stop_and_join(self);
        return Py_NewRef(Py_None);
    });
}

PyObject* cb_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

constexpr pyk::Param kCallbackExitParams[] = {{"_exc_type"}, {"_exc_val"}, {"_exc_tb"}};

PyObject* cb_exit(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[3];
        pyk::bind_fast(pyk::Signature{"__exit__", kCallbackExitParams}, args, n, kw, a);
        stop_and_join(self);
        return Py_NewRef(Py_None);
    });
}

std::string cb_repr(const PyCallbackSubscription& c) {
    return "CallbackSubscription(dtype='" + c.dtype + "', active=" + (c.shared->running.load() ? "true" : "false") +
           ", received=" + std::to_string(c.shared->received.load()) +
           ", errors=" + std::to_string(c.shared->errors.load()) + ")";
}
PyObject* get_dtype(const PyCallbackSubscription& c) { return pyk::to_py(c.dtype); }
PyObject* get_active(const PyCallbackSubscription& c) { return Py_NewRef(c.shared->running.load() ? Py_True : Py_False); }
PyObject* get_received(const PyCallbackSubscription& c) { return PyLong_FromUnsignedLongLong(c.shared->received.load()); }
PyObject* get_errors(const PyCallbackSubscription& c) { return PyLong_FromUnsignedLongLong(c.shared->errors.load()); }

void* run_callback_thread(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

std::size_t callback_stack_size() {
    static const std::size_t size = [] {
        constexpr std::size_t kDefault = 2 * 1024 * 1024;
        const char* v = std::getenv("RUST_MIN_STACK");
        if (!v || !*v) return kDefault;
        std::size_t n = 0;
        const char* end = v + std::strlen(v);
        auto [p, ec] = std::from_chars(v, end, n);
        return ec == std::errc{} && p == end ? n : kDefault;
    }();
    return size;
}

CallbackThread::CallbackThread(std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category());
    // The system's floor, rounded up to whole pages as the system wants it.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(callback_stack_size(), PTHREAD_STACK_MIN);
    size = size > SIZE_MAX - page ? size : (size + page - 1) / page * page;
    int rc = pthread_attr_setstacksize(&attr, size);
    auto* arg = new std::function<void()>(std::move(body));
    if (rc == 0) rc = pthread_create(&id_, &attr, &run_callback_thread, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        throw std::system_error(rc, std::generic_category());
    }
    joinable_ = true;
}

void CallbackThread::join() {
    if (!joinable_) throw std::system_error(EINVAL, std::generic_category());
    joinable_ = false;
    pthread_join(id_, nullptr);
}

void CallbackThread::detach() {
    if (!joinable_) throw std::system_error(EINVAL, std::generic_category());
    joinable_ = false;
    pthread_detach(id_);
}

bool callback_enter_python() {
    Gate& g = gate();
    std::lock_guard l(g.mu);
    // Without the exit hook (the native module used on its own) finalisation is the signal.
    if (!g.shutting_down && interpreter_finalizing()) g.shutting_down = true;
    if (g.shutting_down) return false;
    ++g.inside;
    return true;
}

void callback_leave_python() {
    Gate& g = gate();
    std::lock_guard l(g.mu);
    --g.inside;
}

bool callback_shutting_down() {
    Gate& g = gate();
    std::lock_guard l(g.mu);
    return g.shutting_down;
}

void register_callback_subscription(const std::shared_ptr<CallbackShared>& s) {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    std::erase_if(r.entries, [](const auto& e) { return !e->running.load(); });
    r.entries.push_back(s);
}

void release_callback_thread(CallbackRefs& r, PythonThread& py) {
    if (callback_enter_python()) {
        in_python([&] {
            py.enter();
            Py_XDECREF(r.callback);
            Py_XDECREF(r.on_error);
            py.leave();
            py.release();
        });
        callback_leave_python();
    }  // else leaked: the interpreter is going away
    r = {};
}

void log_py_exception(std::string_view what, std::string_view target) {
    const std::string text = exception_text();
    client::log(client::LogLevel::Warn, target, what, text);
}

PyCallbackSubscription::~PyCallbackSubscription() {
    if (shared) {
        shared->running.store(false);
        shared->stop.cancel();
    }
    if (thread && thread->joinable()) thread->detach();
}

// Called at interpreter exit (once; later calls return at once): no callback thread enters the
// interpreter afterwards. Asks the threads to stop and gives them 50 ms, joining none: a thread
// still inside a callback (blocked, or slow) must not hold the exit up; when it takes the
// interpreter lock again the interpreter ends it (see park_exiting_thread).
PyObject* cleanup_callback_subscriptions(PyObject*, PyObject*) {
    // Once per process: a child forked after the parent's clean-up still stops its own threads.
    static std::atomic<std::uint64_t> done_in{0};  // 1 + the fork generation that cleaned up
    {
        Gate& g = gate();
        std::lock_guard l(g.mu);
        g.shutting_down = true;
    }
    const std::uint64_t mine = pyk::fork_generation() + 1;
    if (done_in.exchange(mine) == mine) return Py_NewRef(Py_None);
    bool any = false;
    {
        Registry& r = registry();
        std::lock_guard l(r.mu);
        for (auto& e : r.entries) {
            any = any || e->running.load();
            e->running.store(false);
            e->stop.cancel();
        }
    }
    if (any) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Py_END_ALLOW_THREADS
    }
    return Py_NewRef(Py_None);
}

PyMethodDef kCleanupDef = {
    "_cleanup_callback_subscriptions", &cleanup_callback_subscriptions, METH_NOARGS,
    "_cleanup_callback_subscriptions()\n--\n\nStop all active subscription threads (called by atexit).\n\nSets the "
    "SHUTTING_DOWN flag and sets all running flags to false. Background threads leave at their next loop check and "
    "no longer enter the interpreter."};

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_CLASS_HOME(pymod::PyCallbackSubscription)
template <>
void define<pymod::PyCallbackSubscription>(ClassDef<pymod::PyCallbackSubscription>& c) {
    using C = pymod::PyCallbackSubscription;
    c.methods = {
        {"close", &pymod::cb_close, METH_NOARGS,
         "close($self)\n--\n\nStop the callback and close the subscription\n\nThis method will:\n1. Stop the background "
         "receiving thread\n2. Wait for the current callback to complete\n3. Close the underlying subscription"},
        {"__enter__", &pymod::cb_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
        {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pymod::cb_exit)),
         METH_FASTCALL | METH_KEYWORDS, "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
    };
    c.properties = {computed<C, &pymod::get_dtype>("dtype", "Data type name"),
                    computed<C, &pymod::get_active>("is_active", "Whether the callback is still running"),
                    computed<C, &pymod::get_received>("received_count", "Number of data frames received"),
                    computed<C, &pymod::get_errors>("error_count", "Number of errors occurred")};
    c.repr = &pymod::cb_repr;
}
}  // namespace kova::pyk
