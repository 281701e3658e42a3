/*
 * Carries values, errors and calls between Python and native code. Arguments are first bound to
 * parameter slots as borrowed references, then converted one by one; a failure sets the
 * interpreter's pending error and throws PyErr, which holds no details itself, so the two must
 * stay paired. Access to wrapped objects is guarded by a thread check, a fork check and a borrow
 * counter in the object's head. Process-wide state records whether the SDK started before a fork
 * and how many abandoned workers still run. Most functions touch Python objects and need the
 * interpreter lock.
 */
#include "kit/kit.hpp"

#include "kit/convert.hpp"
#include "kova/core/debug_text.hpp"
#include "kova/rt/core.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string_view>

namespace kova::pyk {

namespace {
// The whole text, NUL bytes included (a C string would end at the first one).
void set_text(PyObject* type, std::string_view msg) {
    // Malformed UTF-8 becomes replacement characters, so a bad byte in a message cannot displace
    // the error being reported. If the text cannot be made at all, the error from that attempt
    // stays pending instead.
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}
}  // namespace

// Does not return. An error is pending on both paths through set_text, so the PyErr thrown here is
// matched by one.
void raise(PyObject* type, std::string_view msg) {
    set_text(type, msg);
    throw PyErr{};
}

namespace {
PyObject* g_fatal_type = nullptr;
}

// Takes its own reference, so the type stays alive for the process. Once set, fatal_error_type
// returns it and does not build a class of its own.
void use_fatal_error_type(PyObject* type) {
    Py_XINCREF(type);
    g_fatal_type = type;
}

PyObject* fatal_error_type() {
    PyObject*& t = g_fatal_type;
    if (!t) {
        // Made on first use. If creation fails, the slot stays null, the error is left pending and
        // the next call tries again.
        t = PyErr_NewExceptionWithDoc(
            "kova_sdk.FatalError",
            "A broken invariant inside native code. Derives from BaseException, so a handler for Exception "
            "does not catch it.",
            PyExc_BaseException, nullptr);
    }
    return t;
}

void set_fatal(std::string_view msg) {
    PyObject* t = fatal_error_type();
    if (!t) return;  // the error of making the class stays pending
    set_text(t, msg);
}

// Turns a LazyErr into a pending Python error. The type comes from a function that returns a new
// reference, hence the release at the end; if it returns null, its own error is the one left
// pending.
void set_lazy(const LazyErr& e) {
    PyObject* t = e.type();
    if (!t) return;
    set_text(t, e.message);
    Py_DECREF(t);
}

const char* type_name(PyObject* obj) {
    const char* n = Py_TYPE(obj)->tp_name;
    // Keeps only what follows the last dot: "numpy.bool_" gives "bool_", and "list" stays as it
    // is. The result points into the type's own name, so it is valid only as long as that name is.
    const char* dot = std::strrchr(n, '.');
    return dot ? dot + 1 : n;
}

// For a list where text is wanted, the message reads "'list' object cannot be cast as 'str'".
void raise_cast(PyObject* obj, std::string_view what) {
    std::string msg = "'";
    msg += type_name(obj);
    msg += "' object cannot be cast as '";
    msg += what;
    msg += "'";
    raise(PyExc_TypeError, msg);
}

// ---- signals ---------------------------------------------------------------------

void check_signals() {
    // A wait of a daemon thread still checks while the interpreter finalises, and after the end of
    // the finalisation there is no interpreter to make this thread a state in (the ensure crashed).
    // No signal is handled then: the wait goes on, and the thread ends when it takes the lock back.
    if (interpreter_finalizing()) return;
    // Works whether or not this thread already holds the interpreter lock, so waits that released
    // it can call this too.
    const PyGILState_STATE g = PyGILState_Ensure();
    const int rc = PyErr_CheckSignals();
    PyGILState_Release(g);  // the exception stays with this thread's state
    if (rc < 0) throw PyErr{};
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    // The public name exists from Python 3.13 on; earlier versions have only the underscored one.
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Keeps the previous hook and puts it back on destruction, so watches can nest. They must end in
// reverse order, or an older hook would be restored over a live one.
SignalWatch::SignalWatch() noexcept : saved_(std::exchange(rt::detail::tl_interrupt_check, &check_signals)) {}
SignalWatch::~SignalWatch() { rt::detail::tl_interrupt_check = saved_; }

// ---- work left running ----------------------------------------------------------

namespace detail {
// The workers of interruptible_work left by their callers, still running. A forked child has a
// count of its own: the parent's workers are not copied into it, so a copy of their count would
// never come down, and every call that waits for it would wait for ever.
struct LeftWork {
    // Guards `running` and also the `finished` and `left` flags of each WorkState, which are read
    // and changed together with it.
    std::mutex mu;
    std::size_t running = 0;
};
}  // namespace detail

namespace {
using detail::LeftWork;
LeftWork& left_work() {
    static auto* w = new PerProcess<LeftWork>();  // never destroyed: workers may outlive exit
    return w->get([] { return new LeftWork; });
}
}  // namespace

// Runs when a worker ends. It and work_left take the same lock, so exactly one order holds: if the
// caller left first, the count went up and comes down here; if the worker finished first,
// work_left sees `finished` and never counts it. The counter is reached through the state, so the
// one raised is the one lowered.
void detail::work_finished(WorkState& s) {
    LeftWork& w = *s.count;
    std::lock_guard lock(w.mu);
    s.finished = true;
    if (s.left) --w.running;
}

void detail::work_left(WorkState& s) {
    LeftWork& w = *s.count;
    std::lock_guard lock(w.mu);
    if (s.finished) return;
    s.left = true;
    ++w.running;
}

detail::LeftWork* detail::left_work_of_this_process() { return &left_work(); }

void detail::wait_for_left_work() {
    LeftWork& w = left_work();
    for (;;) {
        {
            // Held only for the look at the count. Keeping it through the sleep would block
            // work_finished, and the count could not fall.
            std::lock_guard lock(w.mu);
            if (w.running == 0) return;
        }
        unlocked([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
        // Throws when a signal handler raised, for instance on Ctrl-C, so the wait can end with
        // workers still running.
        check_signals();
    }
}

// ---- processes ------------------------------------------------------------------

namespace {
std::atomic<bool> g_started{false};
std::atomic<bool> g_forked{false};
PyObject* (*g_forked_type)() = nullptr;

// Runs in the child right after a fork. A child is marked only if the SDK had started before the
// fork; one forked earlier may start it for itself. The mark is inherited, so children of a marked
// child are marked as well.
void on_fork_child() {
    g_forked.store(g_forked.load() || g_started.load());
}

PyObject* runtime_error_type() { return Py_NewRef(PyExc_RuntimeError); }
}  // namespace

void watch_forks() noexcept {
    // The static initialiser registers the handler once, however many threads or calls get here;
    // children inherit the registration.
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, &on_fork_child) == 0; }();
    (void)registered;
}

void note_sdk_started() noexcept {
    // The handler must be in place before the flag is set. In the other order, a fork between the
    // two steps would give a child that is never marked.
    watch_forks();
    g_started.store(true);
}

// Relaxed is enough: the flag guards no other data, and it is written in the fork handler, when
// the child has a single thread.
bool forked_child() noexcept { return g_forked.load(std::memory_order_relaxed); }

std::uint64_t fork_generation() noexcept { return rt::fork_generation(); }

void park_exiting_thread() noexcept {
    // pause() returns after each handled signal, so it is called again; the thread never leaves
    // this function.
    for (;;) pause();
}

// The function must return a new reference, since set_lazy releases what it gets. Until one is
// set, RuntimeError is used.
void use_forked_error_type(PyObject* (*type)()) { g_forked_type = type; }

// Registers the function with atexit and also adds it to the module under its own name. The
// function object keeps a pointer to `def`, so `def` must outlive it.
void register_exit_hook(PyObject* module, PyMethodDef& def) {
    PyObject* hook = check(PyCFunction_New(&def, nullptr));
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* done = atexit ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
    Py_XDECREF(atexit);
    if (!done) {
        Py_DECREF(hook);
        throw_pending();
    }
    Py_DECREF(done);
    // Adds a reference of its own and does not take ours, so the hook is released on success and
    // failure alike.
    const int rc = PyModule_AddObjectRef(module, def.ml_name, hook);
    Py_DECREF(hook);
    if (rc < 0) throw_pending();
}

// Only the type function and the text are thrown; no Python error is set until set_lazy handles
// them.
void raise_forked() {
    throw LazyErr{g_forked_type ? g_forked_type : &runtime_error_type,
                  "the devices and their sessions belong to the process that connected them: a forked child "
                  "cannot use them (start the child with the 'spawn' method)"};
}

void set_start_error(const rt::StartError& e) {
    // Sets the error without throwing, unlike raise_forked, so the caller has to report the
    // failure itself.
    set_lazy(LazyErr{g_forked_type ? g_forked_type : &runtime_error_type,
                     std::string("Internal error: cannot start a thread: ") + e.what()});
}

// ---- borrows and threads ------------------------------------------------------

void check_thread(const ClassInfo& c, const Head* h) {
    // Only classes with a native name are tied to the thread that owns the object. Use from
    // another thread is a broken invariant, so it throws Fatal and not an ordinary Python error.
    if (c.native_name && h->owner != std::this_thread::get_id())
        throw Fatal{std::string(c.native_name) + " is unsendable, but sent to another thread"};
    // A session object records the fork generation it belongs to; a different current value means
    // that the process has forked since.
    if (c.session && h->generation != fork_generation()) raise_forked();
}

// The counter is 0 when free, the number of readers when positive and -1 under an exclusive
// borrow. With two readers it goes from 2 to 3. A failed exchange reloads `cur`, so the sign is
// tested again before each attempt.
void borrow_shared(Head* h) {
    std::intptr_t cur = h->borrow.load(std::memory_order_relaxed);
    do {
        if (cur < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!h->borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
}

void borrow_exclusive(Head* h) {
    std::intptr_t expected = 0;
    // Succeeds only from 0, so one reader is enough to refuse it. The strong form is needed
    // because the weak one may fail on a free object, which would be reported as borrowed.
    if (!h->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
        raise(PyExc_RuntimeError, "Already borrowed");
}

namespace detail {

// Reports through the unraisable hook instead of throwing, as an object being dropped has no
// caller to receive an error. The class must have a native name, because the message is built from
// it.
void drop_off_thread(const ClassInfo& info) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // keep whatever is in flight
    std::string msg = std::string(info.native_name) + " is unsendable, but is being dropped on another thread";
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
}

// Two members of one name would leave one of them silently unreachable: refuse the class instead.
bool members_unique(const ClassInfo& info, const std::vector<PyType_Slot>& slots) {
    // Shared by the method and property tables, so a method and a property of one name clash as
    // well.
    std::set<std::string_view> seen;
    for (const auto& s : slots) {
        std::vector<const char*> names;
        if (s.slot == Py_tp_methods)
            for (auto* m = static_cast<PyMethodDef*>(s.pfunc); m->ml_name; ++m) names.push_back(m->ml_name);
        if (s.slot == Py_tp_getset)
            for (auto* g = static_cast<PyGetSetDef*>(s.pfunc); g->name; ++g) names.push_back(g->name);
        for (const char* n : names) {
            if (seen.insert(n).second) continue;
            PyErr_Format(PyExc_SystemError, "class %s has two members named %s", info.name, n);
            return false;
        }
    }
    return true;
}

// Expects slots without a terminator and appends the doc and the closing zero entry itself, so a
// vector can be passed only once. A null result means that a Python error is pending.
PyTypeObject* make_type(const ClassInfo& info, std::vector<PyType_Slot>& slots, std::size_t basicsize, bool has_ctor) {
    if (!members_unique(info, slots)) return nullptr;
    if (info.doc && *info.doc) slots.push_back({Py_tp_doc, const_cast<char*>(info.doc)});
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Without a constructor, calling the class from Python raises TypeError; instances can then
    // come only from native code.
    if (!has_ctor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // A dotless class name is a builtins-style class: spell the module out so that __module__ is
    // "builtins". The type keeps pointing at the name, so it lives as long as the process.
    const char* name = info.name;
    if (!std::strchr(name, '.')) name = strdup((std::string("builtins.") + name).c_str());
    PyType_Spec spec{name, static_cast<int>(basicsize), 0, flags, slots.data()};
    PyObject* t = PyType_FromSpec(&spec);
    return reinterpret_cast<PyTypeObject*>(t);
}

// Prints the pending Python error first, which also clears it, then throws Fatal with the short
// class name: "a.B" is reported as `B`.
void type_failed(const ClassInfo& info) {
    PyErr_WriteUnraisable(nullptr);
    const char* dot = std::strrchr(info.name, '.');
    throw Fatal{std::string("failed to create type object for `") + (dot ? dot + 1 : info.name) + "`"};
}

}  // namespace detail

// ---- argument binding ------------------------------------------------------------

namespace {

std::string plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Lists the names as Python does: two give "'a' and 'b'", three give "'a', 'b', and 'c'". The
// comma is added only above two names, and the last one gets " and ".
[[noreturn]] void raise_missing(const Signature& sig, const std::vector<const char*>& names, bool kw_only) {
    std::string msg = sig.fname;
    msg += "() missing " + std::to_string(names.size()) + " required " + (kw_only ? "keyword" : "positional") + " " +
           plural(names.size(), "argument", "arguments") + ": ";
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) {
            if (n > 2) msg += ',';
            msg += i == n - 1 ? " and " : " ";
        }
        msg += '\'';
        msg += names[i];
        msg += '\'';
    }
    raise(PyExc_TypeError, msg);
}

// Binds one call in a fixed order: construction clears the slots, then positional, keyword for
// each name, and finish. `out` needs room for every parameter of the signature. The slots hold
// borrowed references, valid only while the caller's arguments are, and null means not given.
struct Binder {
    const Signature& sig;
    PyObject** out;
    std::size_t npos = 0;       // positional-or-keyword parameters
    std::size_t required_pos = 0;

    explicit Binder(const Signature& s, PyObject** o) : sig(s), out(o) {
        for (const Param& p : sig.params) {
            if (p.kw_only) continue;
            ++npos;
            if (p.required) ++required_pos;
        }
        for (std::size_t i = 0; i < sig.params.size(); ++i) out[i] = nullptr;
    }

    void positional(PyObject* const* args, std::size_t n) {
        if (n > npos) {
            std::string msg = sig.fname;
            msg += "() takes ";
            // With three positional parameters, one of them required, four arguments give "takes
            // from 1 to 3 positional arguments but 4 were given".
            msg += required_pos == npos ? std::to_string(npos)
                                        : "from " + std::to_string(required_pos) + " to " + std::to_string(npos);
            msg += " positional arguments but " + std::to_string(n) + (n == 1 ? " was" : " were") + " given";
            raise(PyExc_TypeError, msg);
        }
        std::size_t k = 0;
        // Keyword-only parameters are stepped over without using up an argument. For parameters a,
        // keyword-only b and c, two arguments fill slots 0 and 2.
        for (std::size_t i = 0; i < sig.params.size() && k < n; ++i)
            if (!sig.params[i].kw_only) out[i] = args[k++];
    }

    void keyword(PyObject* key, PyObject* value) {
        Py_ssize_t len = 0;
        const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
        if (!name) raise(PyExc_TypeError, std::string(sig.fname) + "() keywords must be strings");
        // Compared by length, so a keyword with an embedded NUL does not match a parameter equal
        // to its first part.
        const std::string_view k(name, static_cast<std::size_t>(len));
        for (std::size_t i = 0; i < sig.params.size(); ++i) {
            if (k != sig.params[i].name) continue;
            // A filled slot means that the value already came by position or by an earlier
            // keyword.
            if (out[i])
                raise(PyExc_TypeError,
                      std::string(sig.fname) + "() got multiple values for argument '" + std::string(k) + "'");
            out[i] = value;
            return;
        }
        raise(PyExc_TypeError, std::string(sig.fname) + "() got an unexpected keyword argument '" + std::string(k) + "'");
    }

    // Missing positional parameters are reported before keyword-only ones, never both in one
    // message. Optional parameters not given stay null, which the caller must handle.
    void finish() {
        std::vector<const char*> missing;
        for (std::size_t i = 0; i < sig.params.size(); ++i)
            if (!sig.params[i].kw_only && sig.params[i].required && !out[i]) missing.push_back(sig.params[i].name);
        if (!missing.empty()) raise_missing(sig, missing, false);
        for (std::size_t i = 0; i < sig.params.size(); ++i)
            if (sig.params[i].kw_only && sig.params[i].required && !out[i]) missing.push_back(sig.params[i].name);
        if (!missing.empty()) raise_missing(sig, missing, true);
    }
};

}  // namespace

// For calls that pass a tuple and a dict. Either may be null, meaning no arguments of that kind.
void bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    Binder b(sig, out);
    const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
    b.positional(args ? &PyTuple_GET_ITEM(args, 0) : nullptr, static_cast<std::size_t>(n));
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) b.keyword(key, value);
    }
    b.finish();
}

void bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    Binder b(sig, out);
    // The count may carry a flag bit of the vectorcall protocol, which has to be masked off before
    // use.
    const Py_ssize_t n = PyVectorcall_NARGS(nargs);
    b.positional(args, static_cast<std::size_t>(n));
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        // Keyword values follow the positional ones in the same array. For f(1, 2, x=3), n is 2
        // and the value of x is args[2].
        for (Py_ssize_t i = 0; i < nk; ++i) b.keyword(PyTuple_GET_ITEM(kwnames, i), args[n + i]);
    }
    b.finish();
}

// MemoryError derives from Exception, so it is excluded by name; KeyboardInterrupt and SystemExit
// do not, so the first test already rejects them. An error must be pending when this is called.
bool pending_is_conversion_failure() noexcept {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// Does nothing when no error is pending. An error that is not a conversion failure stays pending
// and leaves as PyErr, so callers that go on afterwards never hide an interrupt.
void clear_conversion_failure() {
    if (!PyErr_Occurred()) return;
    if (!pending_is_conversion_failure()) throw PyErr{};
    PyErr_Clear();
}

// Call only with an error pending; it never returns. For a str given as the bool argument `on`,
// the text becomes "argument 'on': 'str' object cannot be cast as 'bool'". A subclass of TypeError
// comes out as plain TypeError, with the original as its cause.
void rethrow_for_argument(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErr{};
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Fetching separated the traceback from the exception; it is put back so that the cause still
    // shows where it arose.
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* reason = PyObject_Str(value);
    std::string msg = std::string("argument '") + name + "': ";
    if (reason) {
        Py_ssize_t len = 0;
        if (const char* r = PyUnicode_AsUTF8AndSize(reason, &len)) msg.append(r, static_cast<std::size_t>(len));
        Py_DECREF(reason);
    }
    // Taking the text of the reason may itself have failed. That error is dropped, and the message
    // then ends after the colon.
    PyErr_Clear();
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    PyObject* err = text ? PyObject_CallOneArg(PyExc_TypeError, text) : nullptr;
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    // The text or the new exception could not be made, so the error of that attempt is pending.
    // The original is released here because SetCause did not take it over.
    if (!err) {
        Py_XDECREF(value);
        throw PyErr{};
    }
    PyException_SetCause(err, value);  // steals value
    PyErr_SetObject(PyExc_TypeError, err);
    Py_DECREF(err);
    throw PyErr{};
}

// ---- conversions ------------------------------------------------------------------

PyObject* to_py(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

// Strict decoding: bytes that are not UTF-8 raise an error instead of being altered.
PyObject* to_py(const std::string& v) {
    return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
}

PyObject* display_text_to_py(const std::string& v) {
    return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
}

std::string path_arg(PyObject* o, const char* name) {
    // a str or bytes as it is; a path object by os.fspath; anything else as a str argument is refused
    const bool path_like = !PyUnicode_Check(o) && !PyBytes_Check(o) && PyObject_HasAttrString(o, "__fspath__");
    if (PyErr_Occurred()) throw PyErr{};
    std::string s;
    if (PyUnicode_Check(o) || PyBytes_Check(o) || path_like) {
        // Gives a new reference even for a str or bytes, which it returns as it is, so `p` is
        // owned in every case.
        PyObject* p = PyOS_FSPath(o);
        if (!p) rethrow_for_argument(name);
        // A surrogate escape such as U+DCFF turns back into the byte 0xFF here. When `p` is
        // already bytes, `b` is the same object and its one reference is released below; otherwise
        // `p` is released at once, even if encoding failed.
        PyObject* b = PyBytes_Check(p) ? p : PyUnicode_EncodeFSDefault(p);
        if (b != p) Py_DECREF(p);
        if (!b) throw PyErr{};
        s.assign(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
    } else {
        // Only objects that are not str get here, so this conversion always raises, with a
        // TypeError naming the argument.
        s = arg<std::string>(o, name);
    }
    if (s.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    return s;
}

PyObject* path_text_arg(PyObject* o, const char* name) {
    const std::string s = path_arg(o, name);
    if (PyObject* t = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr)) return t;
    // Only undecodable bytes become the ValueError below; another failure, such as lack of memory,
    // passes unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw PyErr{};
    PyErr_Clear();
    std::string shown;
    if (PyObject* d = display_text_to_py(s)) {
        if (const char* u = PyUnicode_AsUTF8(d)) shown = u;
        Py_DECREF(d);
    }
    raise(PyExc_ValueError, std::string("argument '") + name + "': the path '" + shown +
                                "' is not UTF-8 text, which a parameter holds");
}

PyObject* to_py(const std::vector<std::uint8_t>& v) {
    // An empty vector, whose data pointer may be null, gives an empty bytes object.
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size())));
}

// Truthiness is not enough: the integer 1 is refused with a TypeError.
bool bool_from_py(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    // numpy's boolean scalar, recognised by its type name so numpy need not be loaded.
    PyTypeObject* t = Py_TYPE(o);
    const std::string_view n = t->tp_name;
    if (n == "numpy.bool_" || n == "numpy.bool") {
        const int r = PyObject_IsTrue(o);
        if (r < 0) throw PyErr{};
        return r != 0;
    }
    raise_cast(o, "bool");
}

void raise_int_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// Takes an int or an object with __index__; a float is refused, even 1.0. Only the 64-bit range is
// checked here: 300 for an 8-bit field passes and is refused afterwards by FromPy through
// raise_int_range.
long long index_from_py(PyObject* o) {
    PyObject* i = check(PyNumber_Index(o));
    const long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    // -1 is both the error mark and a valid value, so the pending error decides.
    if (v == -1 && PyErr_Occurred()) throw PyErr{};
    return v;
}

long long i64_from_py(PyObject* o) { return index_from_py(o); }

// Separate from index_from_py because values above the signed 64-bit maximum must pass. Negative
// integers raise OverflowError.
unsigned long long u64_from_py(PyObject* o) {
    PyObject* i = check(PyNumber_Index(o));
    const unsigned long long v = PyLong_AsUnsignedLongLong(i);
    Py_DECREF(i);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErr{};
    return v;
}

double double_from_py(PyObject* o) {
    // An exact float is read directly, with no user code run. Everything else goes through
    // __float__ or __index__, so integers are accepted too.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErr{};
    return v;
}

std::string str_from_py(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_cast(o, "str");
    Py_ssize_t n = 0;
    // Taken with its length, so embedded NULs survive. A lone surrogate has no UTF-8 form and
    // raises here.
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) throw PyErr{};
    return std::string(p, static_cast<std::size_t>(n));
}

void check_sequence(PyObject* o) {
    // Tested first because a str is itself a sequence and would otherwise be split into
    // characters. Sets and dicts fail the second test.
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) raise_cast(o, "Sequence");
}

// ---- representation numbers ------------------------------------------------------

std::optional<bool> int_equals(PyObject* other, long long value) {
    // No value means that the other object cannot be compared as an integer; false means that it
    // is an integer of a different value.
    if (!PyIndex_Check(other)) return std::nullopt;
    PyObject* i = PyNumber_Index(other);
    if (!i) {
        clear_conversion_failure();
        return std::nullopt;
    }
    int overflow = 0;
    // Too large an integer sets `overflow` and raises nothing. For 2**70 the result is -1 with
    // overflow 1, so the test of `overflow` at the end keeps it from equalling a `value` of -1.
    const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) {
        clear_conversion_failure();
        return std::nullopt;
    }
    return overflow == 0 && v == value;
}

void append_repr_number(std::string& out, double v, bool is_f32) { kova::core::append_plain_number(out, v, is_f32); }

}  // namespace kova::pyk
