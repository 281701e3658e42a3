// Callback subscriptions: one thread per subscription drives its own single-threaded runtime,
// receives without the interpreter lock and takes it only to convert a sample and call back.
//
// Interpreter exit: _cleanup_callback_subscriptions closes a gate that every callback thread
// passes before it takes the interpreter lock; after that no callback thread enters the
// interpreter again (what it still holds is leaked). A thread still inside a callback is not
// waited for: when it next takes the interpreter lock it is parked, never unwound (see in_python).
#pragma once

#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kit/kit.hpp"
#include "kova/client/log.hpp"
#include "kova/rt/rt.hpp"
#include "kova/rt/select.hpp"
#include "kova/sdk/subscription.hpp"
#include "module/python_thread.hpp"

namespace kova::pymod {

inline constexpr std::string_view kCallbackLog = "_kova_sdk::callback_subscription";
// Most samples called back per entry into the interpreter (the lock is handed on between bursts).
inline constexpr std::size_t kCallbackBurst = 64;

// What a callback subscription shares with its thread.
struct CallbackShared {
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> errors{0};
    rt::CancellationToken stop;   // ends a pending receive when the flag is cleared
    rt::CancellationToken ended;  // cancelled when the thread has left its body
};

// Runs f, which takes the interpreter lock. The interpreter's unwind of the thread at finalisation
// cannot pass the runtime's coroutine frames: the thread is parked instead.
template <class F>
void in_python(F&& f) {
    try {
        f();
    } catch (abi::__forced_unwind&) {
        pyk::park_exiting_thread();
    }
}

// The gate into the interpreter for callback threads: false once exit clean-up has started, and
// then the thread must not touch the interpreter.
bool callback_enter_python();
void callback_leave_python();
bool callback_shutting_down();
void register_callback_subscription(const std::shared_ptr<CallbackShared>& s);
extern PyMethodDef kCleanupDef;  // _cleanup_callback_subscriptions

// Stack size of callback threads: 2 MiB, or RUST_MIN_STACK when it holds a whole number of bytes
// (read once per process).
std::size_t callback_stack_size();

// A joinable thread with the callback stack size (std::thread cannot choose one). Like std::thread,
// it must be joined or detached before it is destroyed.
class CallbackThread {
public:
    CallbackThread() = default;
    explicit CallbackThread(std::function<void()> body);  // throws std::system_error
    CallbackThread(CallbackThread&& o) noexcept : id_(o.id_), joinable_(std::exchange(o.joinable_, false)) {}
    CallbackThread& operator=(CallbackThread&& o) noexcept {
        if (joinable_) std::terminate();
        id_ = o.id_;
        joinable_ = std::exchange(o.joinable_, false);
        return *this;
    }
    ~CallbackThread() {
        if (joinable_) std::terminate();
    }
    bool joinable() const noexcept { return joinable_; }
    bool is_current() const noexcept { return joinable_ && pthread_equal(id_, pthread_self()); }
    void join();
    void detach();

private:
    pthread_t id_{};
    bool joinable_ = false;
};

struct PyCallbackSubscription {
    std::string dtype;
    std::shared_ptr<CallbackShared> shared;
    std::optional<CallbackThread> thread;
    ~PyCallbackSubscription();
    PyCallbackSubscription(std::string d, std::shared_ptr<CallbackShared> s, CallbackThread t)
        : dtype(std::move(d)), shared(std::move(s)), thread(std::move(t)) {}
    PyCallbackSubscription(PyCallbackSubscription&&) noexcept = default;
};

// Owned references held by a callback thread: released under the interpreter lock, or leaked
// once exit clean-up has started.
struct CallbackRefs {
    PyObject* callback = nullptr;
    PyObject* on_error = nullptr;  // null: absent
};
// The thread's last pass through the gate: drops the references and the thread's Python state
// (both left to the interpreter once exit clean-up has started).
void release_callback_thread(CallbackRefs& r, PythonThread& py);
// Under the gate and the interpreter lock: calls `fn(obj)` logging a raised exception as `what`.
void log_py_exception(std::string_view what, std::string_view target = kCallbackLog);

template <class T, class ToPy>
void callback_thread_body(sdk::Subscription<T> sub, std::shared_ptr<CallbackShared> sh, CallbackRefs refs, ToPy to_py) {
    PythonThread py;  // one Python thread state for the thread's life
    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace(rt::Runtime::current_thread("callback"));
    } catch (const std::exception& e) {
        client::log(client::LogLevel::Error, kCallbackLog, "Failed to create runtime: {}", e.what());
        release_callback_thread(refs, py);
        return;
    }
    // Calls back with one converted sample. Under the gate and the interpreter lock.
    auto call = [&](T&& v) {
        PyObject* value = nullptr;
        try {
            value = to_py(std::move(v));
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const pyk::PyErr&) {
        } catch (const pyk::LazyErr& e) {
            pyk::set_lazy(e);
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "conversion failed");
        }
        if (!value) {
            log_py_exception("Failed to convert data: {}");
        } else {
            PyObject* out = PyObject_CallOneArg(refs.callback, value);
            Py_DECREF(value);
            if (!out) log_py_exception("Callback raised exception: {}");
            Py_XDECREF(out);
        }
    };
    auto loop = [&]() -> rt::Task<void> {
        while (sh->running.load()) {
            auto got = co_await rt::select_biased(sub.recv(), sh->stop.cancelled());
            if (got.index() == 1) break;
            std::optional<sdk::SdkResult<T>> next(std::move(std::get<0>(got)));
            bool stop = false;
            while (next && !stop) {
                sdk::SdkResult<T> r = std::move(*next);
                next.reset();
                if (r) {
                    if (callback_shutting_down() || !callback_enter_python()) {
                        stop = true;
                        break;
                    }
                    // What is already queued is called back under the same entry: a fast stream
                    // takes the interpreter lock once per burst, not once per sample.
                    in_python([&] {
                        py.enter();
                        for (std::size_t n = 1;; ++n) {
                            sh->received.fetch_add(1);
                            call(std::move(*r));
                            if (n == kCallbackBurst || !sh->running.load()) break;
                            auto more = sub.try_recv();
                            if (!more && more.error().kind() == sdk::SdkError::Kind::NoData) break;
                            if (!more) {
                                next.emplace(std::move(more));  // an error: reported outside
                                break;
                            }
                            r = std::move(more);
                        }
                        py.leave();
                    });
                    callback_leave_python();
                    continue;
                }
                sh->errors.fetch_add(1);
                const auto kind = r.error().kind();
                const std::string text = r.error().to_string();
                if (!callback_shutting_down()) {
                    if (refs.on_error) {
                        if (callback_enter_python()) {
                            in_python([&] {
                                py.enter();
                                PyObject* msg =
                                    PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
                                PyObject* out = msg ? PyObject_CallOneArg(refs.on_error, msg) : nullptr;
                                Py_XDECREF(msg);
                                if (!out) PyErr_Clear();
                                Py_XDECREF(out);
                                py.leave();
                            });
                            callback_leave_python();
                        }
                    } else {
                        client::log(client::LogLevel::Warn, kCallbackLog, "Subscription error (no handler): {}", text);
                    }
                }
                if (kind == sdk::SdkError::Kind::Disconnected || kind == sdk::SdkError::Kind::StreamClosed) {
                    sh->running.store(false);
                    stop = true;
                }
            }
            if (stop) break;
        }
    };
    (void)runtime->block_on(loop());
    sub.close();
    release_callback_thread(refs, py);
}

// Starts the thread and returns the new CallbackSubscription (RuntimeError "failed to spawn
// thread: ..." when the system refuses one).
template <class T, class ToPy>
PyObject* spawn_callback_subscription(sdk::Subscription<T> sub, const char* dtype, PyObject* callback,
                                      PyObject* on_error, ToPy to_py) {
    auto sh = std::make_shared<CallbackShared>();
    CallbackRefs refs{Py_NewRef(callback), (on_error && on_error != Py_None) ? Py_NewRef(on_error) : nullptr};
    CallbackThread t;
    try {
        t = CallbackThread([s = std::make_shared<sdk::Subscription<T>>(std::move(sub)), sh, refs, to_py]() mutable {
            const rt::CancellationToken ended = sh->ended;
            callback_thread_body<T>(std::move(*s), std::move(sh), refs, to_py);
            ended.cancel();
        });
    } catch (const std::system_error& e) {
        Py_XDECREF(refs.callback);  // the caller holds the interpreter lock
        Py_XDECREF(refs.on_error);
        pyk::raise(PyExc_RuntimeError, std::string("failed to spawn thread: ") + e.what());
    }
    register_callback_subscription(sh);
    return pyk::wrap(PyCallbackSubscription(dtype, std::move(sh), std::move(t)));
}

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::PyCallbackSubscription, "CallbackSubscription",
              "Callback subscription handle\n\nCreated via `subscribe_with_callback()`, automatically receives data in "
              "a\nbackground thread and triggers callbacks. Call `close()` to stop callbacks\nand release resources.",
              nullptr)
template <>
void define<pymod::PyCallbackSubscription>(ClassDef<pymod::PyCallbackSubscription>& c);
}  // namespace kova::pyk
