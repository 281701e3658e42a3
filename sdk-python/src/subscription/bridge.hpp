// The awaitable bridge: a future on the caller's running event loop, a cancel signal fired by
// its done callback, and results handed to the loop through call_soon_threadsafe.
//
// Results are settled by one completer thread of the module, never by a runtime worker: threads
// that do device I/O or run receive tasks therefore never wait for the interpreter lock, so a
// call that holds the lock while a device answers cannot deadlock with them.
#pragma once

#include <Python.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kova/rt/sync.hpp"

namespace kova::pymod {

// A strong reference that may be dropped on any thread: off the interpreter lock it is handed
// to the completer thread.
class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* o) { PyRef r; r.o_ = o; return r; }
    static PyRef borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
    PyRef(PyRef&& x) noexcept : o_(std::exchange(x.o_, nullptr)) {}
    PyRef& operator=(PyRef&& x) noexcept {
        if (this != &x) {
            reset();
            o_ = std::exchange(x.o_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }
    PyObject* get() const noexcept { return o_; }
    PyObject* release() noexcept { return std::exchange(o_, nullptr); }
    void reset();

private:
    PyObject* o_ = nullptr;
};

// Runs `job` with the interpreter lock held, on the completer thread (in order of posting).
// Nothing runs once the interpreter is finalizing.
void run_with_gil(std::function<void()> job);
// Starts the thread run_with_gil runs on, at import: later, a limit on threads or memory could
// leave every awaitable without its result. Throws rt::StartError.
void start_future_completer();

// An outcome whose hand-over to its loop failed for want of memory, queued on the loop's bell with
// nothing allocated: the node is the hand-over itself, kept alive by `keep` until the loop has run it.
struct Rescued {
    virtual ~Rescued() = default;
    virtual void on_loop() = 0;  // on the loop's thread, under the lock
    Rescued* next = nullptr;
    std::shared_ptr<Rescued> keep;
};

// A wake-up of one event loop that any thread may ring without the interpreter lock: an eventfd
// the loop watches. What is rung runs on the loop's thread under the lock, in ringing order, so a
// result reaches the loop in one hop with no thread in between.
class LoopBell {
public:
    // The loop's bell, made and watched on first use (under the lock). Null when the loop cannot
    // watch a descriptor or carry the bell: use the completer then.
    static std::shared_ptr<LoopBell> of(PyObject* loop);
    ~LoopBell();
    LoopBell(const LoopBell&) = delete;
    LoopBell& operator=(const LoopBell&) = delete;
    // Any thread. Dropped once the loop is gone.
    void ring(std::function<void()> job);
    // The loop's reader: runs what was rung (on the loop's thread, under the lock). False with the
    // exception set when a callback run there raised KeyboardInterrupt or SystemExit.
    bool drain();
    // The loop is gone: drops what was rung and what is rung later.
    void silence();
    // Any thread; allocates nothing. False once the loop is gone (nobody awaits any more).
    bool rescue(std::shared_ptr<Rescued> r);

private:
    explicit LoopBell(int fd) : fd_(fd) {}
    std::mutex mu_;
    const int fd_;  // open for the bell's life
    bool silenced_ = false;
    std::vector<std::function<void()>> jobs_;
    Rescued* rescued_ = nullptr;  // a list through Rescued::next
};

// Whether `loop` is closed (false when it cannot say). Under the lock.
bool loop_closed(PyObject* loop);

// The pending exception as one object carrying its traceback (a new reference); null when none is
// set. Clears it. Under the interpreter lock.
PyObject* take_pending_exception();

// What the Python side of one awaitable is made of.
struct PendingFuture {
    PyRef loop;
    PyRef future;
    rt::CancellationToken cancel;  // fired when the future ends cancelled
    PyRef on_done;                 // the future's done callback that fires `cancel`
    // The loop's bell, looked up where the future is made: an outcome that cannot be handed over
    // later for want of memory still reaches the loop through it.
    std::shared_ptr<LoopBell> bell;
};

// The running event loop of the calling thread (which holds the interpreter lock). Throws
// pyk::PyErr when there is none.
PyRef running_loop();

// Creates the future on `loop` (by default the running loop of the calling thread, which holds
// the interpreter lock) and wires its done callback to `cancel`. Throws pyk::PyErr (e.g. no
// running loop).
PendingFuture new_pending_future();
PendingFuture new_pending_future(PyRef loop);

// Called under the lock when a future made by new_loop_future is cancelled; `watch` is the capsule
// given there, whose context is this hook.
using CancelHook = void (*)(PyObject* watch, PyObject* fut);

// A future of `loop` whose cancellation is seen at once, not a turn of the loop later through a done
// callback: it calls the hook of `watch`, or with no watch given fires the future's `cancel` token.
// An outcome delivered on the loop's thread (through its bell, or handed over by the completer)
// runs the future's done callbacks there and then, each in its own context, instead of scheduling
// them: the awaiting task resumes without another turn of the loop, and so takes its sample before
// anything else on the loop (a time-out) can cancel it. Under the lock.
PendingFuture new_loop_future(PyRef loop, PyObject* watch = nullptr);

// On the loop's thread: sets the outcome (`value` borrowed: the result, or with !ok the exception)
// of a future from new_loop_future. False when the future refused it (already done).
bool settle_value_on_loop(PendingFuture& f, bool ok, PyObject* value);

// A future of `loop` that is already done: its result is `value` (stolen), or with a null value
// the pending exception. No hop and no wake-up: awaiting it returns at once. Under the lock.
PyObject* done_future(PyObject* loop, PyObject* value);

// Makes the future's outcome from any thread. `make` runs under the interpreter lock on the
// completer thread and returns a new reference, or null with the exception to set. `settled`, if
// given, learns under the lock whether the future took the outcome: false when it was found
// cancelled (or its loop closed, before or after the hand-over was queued), so the caller can keep
// a value for the next receive. It is told exactly once.
using MakeResult = std::function<PyObject*()>;
using Settled = std::function<void(bool delivered)>;
void settle(PendingFuture&& f, MakeResult make, Settled settled = {});
// The same, already under the interpreter lock (a job of the completer, or the loop's thread):
// converts here and hands the outcome to the loop in one hop.
void settle_now(PendingFuture&& f, MakeResult make, Settled settled = {});
// The same on the future's own loop thread: sets the outcome at once, no hop.
void settle_on_loop(PendingFuture&& f, MakeResult make, Settled settled = {});

// Every awaitable of the binding and the file where its outcome is made and sent on to Python (a
// settle, done_future, run_with_gil, a future made here or by spawn_awaitable). Whatever fails on
// the way (no memory, no thread for the completer, a closed loop), each ends with its result or an
// exception. The tests read this table: a file that sends outcomes this way and is missing here
// fails them, and each awaitable is awaited in a child under address-space limits from no room to
// 1 MiB.
struct OutcomeCrossing {
    std::string_view awaitable;
    std::string_view file;
    std::string_view road;
};
inline constexpr OutcomeCrossing kOutcomeCrossings[] = {
    {"TopicRecorder.start", "sdk-python/src/recording/recording.cpp", "spawn_awaitable, settled by the completer"},
    {"RecordingHandle.stop", "sdk-python/src/recording/recording.cpp", "its stop task, settled by the completer"},
    {"RecordingHandle.pause", "sdk-python/src/recording/recording.cpp", "spawn_awaitable, settled by the completer"},
    {"RecordingHandle.resume", "sdk-python/src/recording/recording.cpp", "spawn_awaitable, settled by the completer"},
    {"status stream __anext__", "sdk-python/src/recording/recording.cpp", "a loop future, settled by the completer"},
    {"metrics stream __anext__", "sdk-python/src/recording/recording.cpp", "a loop future, settled by the completer"},
    {"alert stream __anext__", "sdk-python/src/recording/recording.cpp", "a loop future, settled by the completer"},
    {"Publisher.send_async", "sdk-python/src/publisher/publisher.cpp", "settled by the completer"},
    {"Subscription.recv_async", "sdk-python/src/subscription/subscription.cpp",
     "done at once when queued; else a loop future set on the loop's bell, or by the completer"},
    {"KovaGlove.calibrate", "sdk-python/src/kova_glove_ext/calibrate.cpp", "spawn_awaitable, settled by the completer"},
};

}  // namespace kova::pymod
