// The binding kit: what every class of the native module has in common.
//
// A class is a C++ value type T described once by a ClassDef<T> (name, docstring with an optional
// constructor signature head, properties, methods, slots). Its Python type is made on first use
// with PyType_FromSpec: plain object base, no subclassing, no instance dict, identity hash, and
// no instantiation unless the class has a constructor. Instances hold the value, a borrow flag
// and, for thread-bound classes, the creating thread.
//
// Native bodies report failures by throwing: PyErr (a Python error is already set) or Fatal (a
// broken invariant, raised into Python as FatalError, which derives from BaseException).
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kova/rt/oneshot.hpp"
#include "kova/rt/process.hpp"
#include "kova/rt/threads.hpp"

// What a call that changes the device leaves behind when Ctrl-C ends its wait for the device's
// answer (one line of the docstrings of such calls): the request was sent, so the device may have
// taken it.
#define KOVA_DOC_SET_INTERRUPTED \
    "If interrupted (Ctrl-C), the request may already have reached the device: read the value back to know."
#define KOVA_DOC_ACTION_INTERRUPTED \
    "If interrupted (Ctrl-C), the action may already have reached the device and run."
#define KOVA_DOC_JOINTS_INTERRUPTED \
    "If interrupted (Ctrl-C), the action may have reached none, some or all of the joints: read their state back " \
    "to know."

namespace kova::pyk {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

struct PyErr {};  // a Python exception is set
struct Fatal {
    std::string msg;
};
// An exception to raise, made only when it reaches Python: `type` gives a new reference to the
// exception class, whose one argument is `message`.
struct LazyErr {
    PyObject* (*type)();
    std::string message;
};

[[noreturn]] void raise(PyObject* type, std::string_view msg);
[[noreturn]] inline void throw_pending() { throw PyErr{}; }
inline PyObject* check(PyObject* o) {
    if (!o) throw_pending();
    return o;
}

// A value that cannot be converted raises an Exception (TypeError, ValueError, OverflowError, or
// whatever the object's own conversion raised), which a converter may replace by its own words.
// Anything else the user's object raised while it was read (KeyboardInterrupt, SystemExit,
// GeneratorExit, MemoryError, any exception not derived from Exception) is not about the value:
// it ends the call as itself.
bool pending_is_conversion_failure() noexcept;
// Clears a pending conversion failure; any other pending exception is thrown on unchanged.
void clear_conversion_failure();

// f(), or where it raises a TypeError, other(); where that raises a TypeError too, f's is raised:
// a value read one way, then another, is refused in the words of the first.
template <class F, class G>
std::invoke_result_t<F&> read_either(F&& f, G&& other) {
    try {
        return f();
    } catch (const PyErr&) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            auto out = other();
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return out;
        } catch (const PyErr&) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(tb);
                throw;
            }
            PyErr_Clear();
            PyErr_Restore(type, value, tb);
            throw;
        } catch (...) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            throw;
        }
    }
}

// The exception class for fatal errors (made once; BaseException subclass "kova_sdk.FatalError").
PyObject* fatal_error_type();
// Another extension module built on the kit shares _kova_sdk's class instead of making its own.
void use_fatal_error_type(PyObject* type);
void set_fatal(std::string_view msg);
void set_lazy(const LazyErr& e);

// The interpreter's signal check for waits inside native code: runs the pending signal handlers
// (taking the interpreter lock if the wait released it) and throws PyErr with their exception
// (KeyboardInterrupt for Ctrl-C) pending.
void check_signals();

// True once the interpreter has begun to finalise: no thread may take the interpreter lock then.
bool interpreter_finalizing();

// While alive, every blocking wait of this thread (a request, a scan, a join) wakes at least every
// 100 ms to run check_signals, which ends the wait by throwing. Every body run by guarded has one,
// so a Ctrl-C reaches any call that waits, whatever road it takes.
class SignalWatch {
public:
    SignalWatch() noexcept;
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void (*saved_)();
};

// Processes. The device sessions, and the runtimes and threads that serve them, belong to the
// process that made them: a child forked from it has copies whose threads are gone, and must
// neither use them nor close them (it makes its own).
void watch_forks() noexcept;       // at import: every later fork is noticed
void note_sdk_started() noexcept;  // from now on, a fork leaves the SDK's state to the parent
bool forked_child() noexcept;      // this process is a child of one that started the SDK
std::uint64_t fork_generation() noexcept;  // forks between the first process and this one

using rt::PerProcess;

// Registers `def` (a function without arguments) with atexit and adds it to `module` under its
// name, for the exits that skip atexit (a multiprocessing child's). Throws PyErr.
void register_exit_hook(PyObject* module, PyMethodDef& def);

// The error a forked child gets for using the parent's sessions (`type` as for LazyErr).
void use_forked_error_type(PyObject* (*type)());
[[noreturn]] void raise_forked();
// A thread or runtime that could not be started, as the SDK's exception (the type above).
void set_start_error(const rt::StartError& e);

// At finalisation the interpreter ends a thread that takes its lock by unwinding it (pthread_exit);
// a catch-all that ends that unwind aborts the process. Where it cannot pass (a coroutine frame, a
// foreign catch-all below), the thread sleeps until the process ends instead, touching nothing.
[[noreturn]] void park_exiting_thread() noexcept;

// Runs f; a thrown error becomes the pending Python exception and on_error is returned. Not
// noexcept: a thread's unwind at finalisation passes through.
template <class R, class F>
R guarded(R on_error, F&& f) {
    try {
        SignalWatch interruptible;
        return f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const PyErr&) {
    } catch (const LazyErr& e) {
        set_lazy(e);
    } catch (const Fatal& e) {
        set_fatal(e.msg);
    } catch (const rt::StartError& e) {
        set_start_error(e);
    } catch (const std::exception& e) {
        set_fatal(e.what());
    } catch (...) {
        set_fatal("unknown native error");
    }
    return on_error;
}

// Runs f, native work that waits (a device's answer, a connect), without the interpreter lock:
// other Python threads run meanwhile, and the signal watch takes the lock back every 100 ms to
// look for Ctrl-C. f must not touch Python objects. A thread's unwind at finalisation passes (the
// lock is not taken back then); anything else f throws is rethrown with the lock held.
template <class F>
std::invoke_result_t<F&> unlocked(F&& f) {
    using R = std::invoke_result_t<F&>;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
    std::exception_ptr failed;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<R>) f();
        else out.emplace(f());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failed = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failed) std::rethrow_exception(failed);
    if constexpr (!std::is_void_v<R>) return std::move(*out);
}

namespace detail {
// A worker of interruptible_work: whether it has finished, and whether its caller left it running.
struct LeftWork;
// The count is the one of the process that started the worker: a worker of a parent, finishing
// after a fork, brings the parent's count down, never the child's.
LeftWork* left_work_of_this_process();
struct WorkState {
    LeftWork* count = left_work_of_this_process();
    bool finished = false, left = false;
};
void work_finished(WorkState& s);  // by the worker, once its result and captures are gone
void work_left(WorkState& s);      // by its caller, interrupted
// Waits, answering Ctrl-C, until no worker of this module left by its caller is still running.
void wait_for_left_work();
}  // namespace detail

// Runs f, native work that may compute for long (reading a file a user names), on a thread of its
// own while this one waits as unlocked does: a Ctrl-C ends the wait with KeyboardInterrupt and
// leaves f to finish alone, its result dropped. f owns everything it uses (captures by value) and
// touches no Python object. Without a thread to spare, f runs here. A call made while work left
// by an interrupted call still runs waits for it first (answering Ctrl-C too): interrupted
// retries do not pile up reads. A disconnect runs here too: its teardown, once begun, finishes
// whatever ends the call, and a later disconnect waits for it rather than find nothing to end.
template <class F>
std::invoke_result_t<F&> interruptible_work(F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>);
    struct Outcome {
        std::optional<R> value;
        std::exception_ptr failed;
    };
    detail::wait_for_left_work();
    auto state = std::make_shared<detail::WorkState>();
    auto work = std::make_shared<F>(std::move(f));
    auto [tx, rx] = rt::oneshot::channel<Outcome>();
    try {
        std::thread([work, state, tx = std::move(tx)]() mutable {
            {
                Outcome o;
                try {
                    o.value.emplace((*work)());
                } catch (...) {
                    o.failed = std::current_exception();
                }
                work.reset();
                (void)tx.send(std::move(o));
            }
            detail::work_finished(*state);
        }).detach();
    } catch (const std::system_error&) {
        return unlocked(*work);
    }
    work.reset();
    auto got = [&] {
        try {
            return unlocked([&] { return rx.recv_blocking(); });
        } catch (...) {
            detail::work_left(*state);
            throw;
        }
    }();
    if (!got) throw Fatal{"interruptible_work: the worker ended without a result"};
    if (got->failed) std::rethrow_exception(got->failed);
    return std::move(*got->value);
}

// Waits, answering Ctrl-C, for the work interrupted calls left running (a disconnect's teardown):
// a connect made meanwhile would have its name's entries removed by it.
inline void wait_for_left_work() { detail::wait_for_left_work(); }

// "'<type name>' object cannot be cast as '<what>'"
[[noreturn]] void raise_cast(PyObject* obj, std::string_view what);
const char* type_name(PyObject* obj);  // __name__ of the object's type

// ---------------------------------------------------------------------------
// Instances and borrows
// ---------------------------------------------------------------------------

struct Head {
    PyObject_HEAD
    std::atomic<std::intptr_t> borrow;  // >0 shared borrows, -1 exclusive, 0 free
    std::thread::id owner;              // meaningful for thread-bound classes only
    std::uint64_t generation;           // fork_generation() where it was made
};

template <class T>
struct Instance : Head {
    T value;
};

struct ClassInfo {
    const char* name;         // "Name" (module "builtins") or "kova_sdk.Name"
    const char* doc;          // may begin with "Name(params)\n--\n\n"; empty: no docstring
    const char* native_name;  // set for thread-bound classes: the name their messages show
    PyTypeObject* type;
    bool session = false;     // holds (or serves) a device session: refused in a process forked after it was made
};

// Fatal when used off its thread; for a session class in a forked child, the forked error.
void check_thread(const ClassInfo& c, const Head* h);
void borrow_shared(Head* h);                          // RuntimeError "Already mutably borrowed"
void borrow_exclusive(Head* h);                       // RuntimeError "Already borrowed"

template <class T>
struct ClassDef;
template <class T>
ClassInfo& class_info();

template <class T>
class SharedRef {
public:
    explicit SharedRef(PyObject* o) : h_(reinterpret_cast<Instance<T>*>(o)) {
        check_thread(class_info<T>(), h_);
        borrow_shared(h_);
    }
    ~SharedRef() { h_->borrow.fetch_sub(1, std::memory_order_release); }
    SharedRef(const SharedRef&) = delete;
    SharedRef& operator=(const SharedRef&) = delete;
    const T& operator*() const { return h_->value; }
    const T* operator->() const { return &h_->value; }

private:
    Instance<T>* h_;
};

template <class T>
class ExclusiveRef {
public:
    explicit ExclusiveRef(PyObject* o) : h_(reinterpret_cast<Instance<T>*>(o)) {
        check_thread(class_info<T>(), h_);
        borrow_exclusive(h_);
    }
    ~ExclusiveRef() { h_->borrow.store(0, std::memory_order_release); }
    ExclusiveRef(const ExclusiveRef&) = delete;
    ExclusiveRef& operator=(const ExclusiveRef&) = delete;
    T& operator*() const { return h_->value; }
    T* operator->() const { return &h_->value; }

private:
    Instance<T>* h_;
};

// ---------------------------------------------------------------------------
// Argument binding: the interpreter's wording, with the function's full name.
// ---------------------------------------------------------------------------

inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// A fast-call function (METH_FASTCALL, with or without keywords) in a PyMethodDef slot.
template <class F>
PyCFunction fast(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

struct Param {
    const char* name;
    bool required = true;
    bool kw_only = false;
};

// Parameter lists many methods share.
inline constexpr Param kPathParams[] = {{"path"}};
inline constexpr Param kValueParam[] = {{"value"}};
inline constexpr Param kPathValueParams[] = {{"path"}, {"value"}};

struct Signature {
    const char* fname;  // e.g. "MitParam.__new__"
    std::span<const Param> params;
};

// Binds (args tuple, kwargs dict) to out[params.size()] (borrowed references, null when left out).
void bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);
// The same for METH_FASTCALL | METH_KEYWORDS calls.
void bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Turns a pending TypeError into "argument '<name>': <reason>" (the first error its cause).
[[noreturn]] void rethrow_for_argument(const char* name);

// ---------------------------------------------------------------------------
// Class definitions
// ---------------------------------------------------------------------------

template <class T>
struct Property {
    const char* name;
    const char* doc;                                            // empty: none
    PyObject* (*get)(const T&);                                 // builds a fresh Python object
    void (*set)(PyObject* self, PyObject* value, const char* name);  // null: read-only
};

template <class T>
struct ClassDef {
    ClassInfo* info = nullptr;
    std::vector<Property<T>> properties;
    std::vector<PyMethodDef> methods;
    newfunc ctor = nullptr;                      // tp_new; null: not instantiable
    std::string (*repr)(const T&) = nullptr;
    std::string (*str)(const T&) = nullptr;
    std::size_t (*len)(const T&) = nullptr;
    long long (*to_int)(const T&) = nullptr;     // int(obj)
    // == and != (nullopt: NotImplemented); the orderings give NotImplemented. A class with
    // equality has no hash: hash() raises TypeError.
    std::optional<bool> (*equals)(const T&, PyObject* other) = nullptr;
    // Runs once the type exists, e.g. to add class attributes that are instances of the class.
    void (*on_ready)(PyTypeObject*) = nullptr;
    // Asynchronous iteration: __aiter__ gives the object itself, __anext__ calls this.
    PyObject* (*anext)(PyObject* self) = nullptr;
};

// Specialised for every class: fills the definition (generated or hand-written).
template <class T>
void define(ClassDef<T>& c);

template <class T>
inline constexpr bool is_class_v = false;  // set for every class type

template <class T>
ClassInfo& class_info();  // specialised next to define()

namespace detail {

PyTypeObject* make_type(const ClassInfo& info, std::vector<PyType_Slot>& slots, std::size_t basicsize, bool has_ctor);
[[noreturn]] void type_failed(const ClassInfo& info);
void drop_off_thread(const ClassInfo& info);

template <class T>
ClassDef<T>& def() {
    static ClassDef<T> d = [] {
        ClassDef<T> c;
        c.info = &class_info<T>();
        define(c);
        return c;
    }();
    return d;
}

template <class T>
void dealloc(PyObject* o) {
    auto* inst = reinterpret_cast<Instance<T>*>(o);
    const ClassInfo& info = class_info<T>();
    PyTypeObject* tp = Py_TYPE(o);
    if (info.native_name && inst->owner != std::this_thread::get_id()) {
        drop_off_thread(info);  // the value is abandoned, not destroyed
    } else if (info.session && inst->generation != fork_generation()) {
        // Abandoned too: destroying it would close the parent's session, or wait for its threads.
    } else {
        inst->value.~T();
    }
    tp->tp_free(o);
    Py_DECREF(tp);
}

template <class T>
PyObject* getter(PyObject* self, void* closure) {
    return guarded<PyObject*>(nullptr, [&] {
        const auto* p = static_cast<const Property<T>*>(closure);
        SharedRef<T> ref(self);
        return p->get(*ref);
    });
}

template <class T>
int setter(PyObject* self, PyObject* value, void* closure) {
    return guarded<int>(-1, [&] {
        const auto* p = static_cast<const Property<T>*>(closure);
        if (!value) raise(PyExc_AttributeError, "can't delete attribute");
        p->set(self, value, p->name);
        return 0;
    });
}

// repr or str, by the definition's member.
template <class T, std::string (*ClassDef<T>::*Text)(const T&)>
PyObject* text_slot(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&] {
        SharedRef<T> ref(self);
        std::string s = (def<T>().*Text)(*ref);
        return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    });
}

template <class T>
PyObject* int_slot(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&] {
        SharedRef<T> ref(self);
        return check(PyLong_FromLongLong(def<T>().to_int(*ref)));
    });
}

template <class T>
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return guarded<PyObject*>(nullptr, [&] {
        SharedRef<T> ref(self);
        const std::optional<bool> eq = def<T>().equals(*ref, other);
        if (!eq) return Py_NewRef(Py_NotImplemented);
        return Py_NewRef((*eq == (op == Py_EQ)) ? Py_True : Py_False);
    });
}

template <class T>
Py_ssize_t len_slot(PyObject* self) {
    return guarded<Py_ssize_t>(-1, [&] {
        SharedRef<T> ref(self);
        return static_cast<Py_ssize_t>(def<T>().len(*ref));
    });
}

inline PyObject* aiter_self(PyObject* self) { return Py_NewRef(self); }

template <class T>
PyTypeObject* build_type() {
    ClassDef<T>& d = def<T>();
    static std::vector<PyGetSetDef> getsets;
    static std::vector<PyMethodDef> methods;
    getsets.clear();
    for (auto& p : d.properties)
        getsets.push_back({p.name, &getter<T>, p.set ? &setter<T> : nullptr, p.doc && *p.doc ? p.doc : nullptr, &p});
    getsets.push_back({});
    methods = d.methods;
    methods.push_back({});
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)});
    slots.push_back({Py_tp_getset, getsets.data()});
    slots.push_back({Py_tp_methods, methods.data()});
    if (d.ctor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(d.ctor)});
    if (d.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&text_slot<T, &ClassDef<T>::repr>)});
    if (d.str) slots.push_back({Py_tp_str, reinterpret_cast<void*>(&text_slot<T, &ClassDef<T>::str>)});
    if (d.to_int) slots.push_back({Py_nb_int, reinterpret_cast<void*>(&int_slot<T>)});
    if (d.equals) slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_slot<T>)});
    if (d.anext) {
        slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&aiter_self)});
        slots.push_back({Py_am_anext, reinterpret_cast<void*>(d.anext)});
    }
    if (d.len) {
        slots.push_back({Py_sq_length, reinterpret_cast<void*>(&len_slot<T>)});
        slots.push_back({Py_mp_length, reinterpret_cast<void*>(&len_slot<T>)});
    }
    return make_type(*d.info, slots, sizeof(Instance<T>), d.ctor != nullptr);
}

}  // namespace detail

// For module initialisation: the type, or null with the error pending.
template <class T>
PyTypeObject* try_type_object() {
    ClassInfo& info = class_info<T>();
    if (!info.type) {
        PyTypeObject* t = detail::build_type<T>();
        if (!t) return nullptr;
        info.type = t;  // on_ready may already make instances
        if (auto ready = detail::def<T>().on_ready) {
            if (!guarded<bool>(false, [&] {
                    ready(t);
                    return true;
                })) {
                info.type = nullptr;
                Py_DECREF(t);
                return nullptr;
            }
        }
    }
    return info.type;
}

// The class's type object, made on first use. Outside module initialisation a failure is reported
// as unraisable and becomes the fatal error "failed to create type object for `<Name>`".
template <class T>
PyTypeObject* type_object() {
    PyTypeObject* t = try_type_object<T>();
    if (!t) detail::type_failed(class_info<T>());
    return t;
}

// Moves a value into a new instance of its class.
template <class T>
PyObject* wrap(T&& value) {
    PyTypeObject* tp = type_object<T>();
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) throw_pending();  // the value dies with this frame
    auto* inst = reinterpret_cast<Instance<T>*>(o);
    new (&inst->borrow) std::atomic<std::intptr_t>(0);
    new (&inst->owner) std::thread::id(std::this_thread::get_id());
    inst->generation = fork_generation();
    new (&inst->value) T(std::move(value));
    return o;
}
template <class T>
PyObject* wrap(const T& value) {
    return wrap<T>(T(value));
}

template <class T>
bool is_instance(PyObject* o) {
    return PyObject_TypeCheck(o, type_object<T>());
}

// A copy of the value of an instance of T's class; TypeError naming the class otherwise.
template <class T>
T copy_of(PyObject* o) {
    if (!is_instance<T>(o)) {
        const char* n = class_info<T>().name;
        const char* dot = std::strrchr(n, '.');
        raise_cast(o, dot ? dot + 1 : n);
    }
    SharedRef<T> ref(o);
    return *ref;
}

// Adds the class to the module under its name.
template <class T>
void add_class(PyObject* module) {
    PyTypeObject* tp = try_type_object<T>();
    if (!tp) throw_pending();
    const char* n = class_info<T>().name;
    const char* dot = std::strrchr(n, '.');
    if (PyModule_AddObjectRef(module, dot ? dot + 1 : n, reinterpret_cast<PyObject*>(tp)) < 0) throw_pending();
}

// Declares the class of T, inside namespace kova::pyk:
//   KOVA_PY_CLASS(T, "Name", "docstring", native_name_or_nullptr)
// and then `template <> void define<T>(ClassDef<T>& c) { ... }` fills it. The unit that defines
// define<T> also holds KOVA_PY_CLASS_HOME(T): the class's type machinery (build_type and every slot
// and accessor it takes) is compiled there alone, not again in each unit that makes or checks an
// instance.
#define KOVA_PY_CLASS(T, NAME, DOC, NATIVE) KOVA_PY_CLASS_INFO(T, NAME, DOC, NATIVE, false)
// The same for a class that holds a device session (see ClassInfo::session).
#define KOVA_PY_SESSION_CLASS(T, NAME, DOC, NATIVE) KOVA_PY_CLASS_INFO(T, NAME, DOC, NATIVE, true)
#define KOVA_PY_CLASS_INFO(T, NAME, DOC, NATIVE, SESSION)          \
    template <>                                                   \
    inline constexpr bool is_class_v<T> = true;                   \
    template <>                                                   \
    inline ClassInfo& class_info<T>() {                           \
        static ClassInfo info{NAME, DOC, NATIVE, nullptr, SESSION}; \
        return info;                                              \
    }                                                             \
    extern template PyTypeObject* try_type_object<T>();
#define KOVA_PY_CLASS_HOME(T) template PyTypeObject* try_type_object<T>();

// ---------------------------------------------------------------------------
// Enumeration classes: the members are class attributes, each compares equal to itself and to
// an int of its value.
// ---------------------------------------------------------------------------

// Against an int: none when `other` is no integer, else whether it equals `value`.
std::optional<bool> int_equals(PyObject* other, long long value);

template <class E>
std::optional<bool> enum_equals(const E& m, PyObject* other) {
    if (is_instance<E>(other)) return *SharedRef<E>(other) == m;
    return int_equals(other, static_cast<long long>(m));
}

// `members`: (name, value) pairs.
template <class Members>
void add_enum_members(PyTypeObject* type, const Members& members) {
    for (const auto& [name, value] : members) {
        PyObject* member = wrap(std::remove_cvref_t<decltype(value)>(value));
        const int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, member);
        Py_DECREF(member);
        if (rc < 0) throw_pending();
    }
}

// ---------------------------------------------------------------------------
// Representation numbers: shortest round-trip digits of the value's own width, positional.
// ---------------------------------------------------------------------------

void append_repr_number(std::string& out, double v, bool is_f32);
inline void append_repr(std::string& out, float v) { append_repr_number(out, v, true); }
inline void append_repr(std::string& out, double v) { append_repr_number(out, v, false); }
inline void append_repr(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class I>
    requires std::is_integral_v<I>
void append_repr(std::string& out, I v) {
    out += std::to_string(+v);
}
inline void append_repr(std::string& out, const std::string& v) {
    out += '\'';
    out += v;
    out += '\'';
}
template <class V>
    requires requires(const V& v) { v.size(); v.begin(); }
void append_repr(std::string& out, const V& v) {
    out += '[';
    out += std::to_string(v.size());
    out += ']';
}

}  // namespace kova::pyk
