// Core of the runtime: wakers, poll contexts, pollables, wait lists and the Task coroutine.
//
// The model is poll-based. A *pollable* is any object with
//     std::optional<Output> poll(Context& cx);
// that either returns its output, or returns nullopt after arranging for cx.waker() to be woken
// when polling again may succeed. A pollable takes data only when it returns it, so dropping a
// pending pollable (select loser, timeout, abort) never loses an item. Once polled, a pollable
// must not be moved (it may be linked into a wait list).
//
// A pollable can be awaited from a Task coroutine (`co_await p`), waited for from a plain thread
// (`rt::wait(p)`), or combined (rt::select, rt::timeout).
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kova::rt {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// Output of pollables and tasks that produce nothing.
using Unit = std::monostate;

class Scheduler;

// Something that can be woken: a task, or a thread parked in a blocking wait.
class WakeTarget {
public:
    virtual ~WakeTarget() = default;
    virtual void wake() noexcept = 0;
};

// Shared handle to a WakeTarget. Copying costs a reference-count increment, never an allocation.
class Waker {
public:
    Waker() = default;
    explicit Waker(std::shared_ptr<WakeTarget> t) : target_(std::move(t)) {}
    void wake() const noexcept {
        if (target_) target_->wake();
    }
    bool same_as(const Waker& o) const noexcept { return target_ == o.target_; }
    explicit operator bool() const noexcept { return static_cast<bool>(target_); }

private:
    std::shared_ptr<WakeTarget> target_;
};

// What a pollable sees while it is polled: who to wake, and where timers live.
class Context {
public:
    Context(Waker waker, Scheduler* scheduler) : waker_(std::move(waker)), scheduler_(scheduler) {}
    const Waker& waker() const noexcept { return waker_; }
    // Scheduler whose timer queue serves sleeps polled here; null for a plain-thread wait.
    Scheduler* scheduler() const noexcept { return scheduler_; }
    // Plain-thread waits have no timer queue: a sleep asks the waiting thread to wake by then.
    void wake_by(Instant deadline) noexcept {
        if (!deadline_ || deadline < *deadline_) deadline_ = deadline;
    }
    std::optional<Instant> take_deadline() noexcept { return std::exchange(deadline_, std::nullopt); }

private:
    Waker waker_;
    Scheduler* scheduler_;
    std::optional<Instant> deadline_;
};

template <class P>
concept Pollable = requires(P& p, Context& cx) {
    { p.poll(cx) };
    requires std::same_as<decltype(p.poll(cx)), std::optional<typename std::remove_cvref_t<P>::Output>>;
};

template <Pollable P>
using PollOutput = typename std::remove_cvref_t<P>::Output;

// Empty base of every pollable: it puts kova::rt among the associated namespaces, so that
// `co_await p` finds rt::operator co_await. Derive your own pollables from it too.
struct Awaitable {};

// ---------------------------------------------------------------------------------------------
// Wait lists: how primitives remember who waits. A node lives inside a pollable; it is linked
// and unlinked under the owning primitive's mutex.

struct WaitNode {
    WaitNode* prev = nullptr;
    WaitNode* next = nullptr;
    bool linked = false;
    // Set when removed by a notifier rather than by its owner, after the notifier last touched
    // the node: an owner that reads it true may skip the lock.
    std::atomic<bool> notified{false};
    Waker waker;
    std::size_t needed = 0;    // semaphore: permits still wanted
    std::size_t assigned = 0;  // semaphore: permits handed over while waiting
};

// Intrusive FIFO of WaitNodes. Not synchronised: guard it with the owner's mutex.
class WaitList {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    WaitNode* front() const noexcept { return head_; }

    // Links the node (or refreshes its waker when already linked).
    void register_waiter(WaitNode& n, const Waker& w) {
        if (!n.waker || !n.waker.same_as(w)) n.waker = w;
        if (n.linked) return;
        n.notified.store(false, std::memory_order_relaxed);
        n.prev = tail_;
        n.next = nullptr;
        if (tail_) tail_->next = &n; else head_ = &n;
        tail_ = &n;
        n.linked = true;
    }
    void remove(WaitNode& n) noexcept {
        if (!n.linked) return;
        if (n.prev) n.prev->next = n.next; else head_ = n.next;
        if (n.next) n.next->prev = n.prev; else tail_ = n.prev;
        n.prev = n.next = nullptr;
        n.linked = false;
    }
    // Removes and wakes the first waiter. Returns false when there was none.
    bool notify_one() noexcept {
        Waker w;
        if (!take_one(w)) return false;
        w.wake();
        return true;
    }
    // Removes the first waiter and hands over its waker, to be woken once the owner's lock is
    // released (a woken thread then does not block on it at once).
    bool take_one(Waker& out) noexcept {
        WaitNode* n = head_;
        if (!n) return false;
        remove(*n);
        out = std::move(n->waker);
        n->notified.store(true, std::memory_order_release);
        return true;
    }
    void notify_all() noexcept {
        while (notify_one()) {
        }
    }

private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Blocking waits from plain threads (and Python threads with the interpreter lock released).

namespace detail {
class ThreadParker final : public WakeTarget {
public:
    // A wake costs one atomic exchange unless the thread is asleep: streams wake their
    // receivers for every item, mostly while those are still busy with the previous one.
    void wake() noexcept override {
        if (state_.exchange(kNotified, std::memory_order_acq_rel) != kParked) return;
        { std::lock_guard l(mu_); }  // the parker is inside cv_.wait once this lock is free
        cv_.notify_one();
    }
    // Returns false when the deadline passed without a wake.
    bool park(std::optional<Instant> until) {
        int s = kNotified;
        if (state_.compare_exchange_strong(s, kEmpty, std::memory_order_acquire)) return true;
        std::unique_lock l(mu_);
        s = kEmpty;
        if (!state_.compare_exchange_strong(s, kParked, std::memory_order_acquire)) {
            state_.store(kEmpty, std::memory_order_relaxed);  // notified in between
            return true;
        }
        auto woken = [&] { return state_.load(std::memory_order_acquire) == kNotified; };
        if (until) {
            if (!cv_.wait_until(l, *until, woken)) {
                s = kParked;
                if (state_.compare_exchange_strong(s, kEmpty, std::memory_order_acquire)) return false;
            }
        } else {
            cv_.wait(l, woken);
        }
        state_.store(kEmpty, std::memory_order_relaxed);
        return true;
    }

private:
    static constexpr int kEmpty = 0, kNotified = 1, kParked = 2;
    std::atomic<int> state_{kEmpty};
    std::mutex mu_;
    std::condition_variable cv_;
};
std::shared_ptr<ThreadParker> this_thread_parker();

// While alive on a worker of a multi-threaded runtime, a spare worker stands in for it.
class BlockingRegion {
public:
    BlockingRegion();
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

private:
    Scheduler* s_;
    Scheduler* stepping_;
};
}  // namespace detail

// Interruptible waits. While an InterruptScope is alive on a thread, every blocking wait of that
// thread (wait, wait_until, block_on) wakes at least every kInterruptPoll to run the scope's check.
// The check ends the wait by throwing; the pollable being waited for is dropped on the way out, so
// nothing stays registered. It runs once per scope at most: the waits of the unwinding (and any
// wait made while an exception is in flight) are not interrupted again.
using InterruptCheck = void (*)();
inline constexpr Duration kInterruptPoll = std::chrono::milliseconds(100);

namespace detail {
inline thread_local InterruptCheck tl_interrupt_check = nullptr;

inline std::optional<Instant> interruptible(std::optional<Instant> deadline) {
    if (!tl_interrupt_check) return deadline;
    const Instant cap = Clock::now() + kInterruptPoll;
    return deadline && *deadline < cap ? deadline : std::optional<Instant>(cap);
}
inline void check_interrupt() {
    if (!tl_interrupt_check || std::uncaught_exceptions() > 0) return;
    const InterruptCheck c = std::exchange(tl_interrupt_check, nullptr);
    c();  // throws to end the wait; the scope stays spent
    tl_interrupt_check = c;
}
}  // namespace detail

class InterruptScope {
public:
    explicit InterruptScope(InterruptCheck check) noexcept
        : saved_(std::exchange(detail::tl_interrupt_check, check)) {}
    ~InterruptScope() { detail::tl_interrupt_check = saved_; }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptCheck saved_;
};

// Waits on this thread until the pollable is ready and returns its output. Sleeps polled here
// time out on this thread's own clock, so no runtime is needed. Called on a runtime worker, it
// blocks that worker in place and a spare worker keeps the pool going (never call it on a thread
// driving a current-thread runtime: that runtime would stop).
template <Pollable P>
PollOutput<P> wait(P&& p) {
    detail::BlockingRegion region;
    auto parker = detail::this_thread_parker();
    Context cx{Waker(parker), nullptr};
    for (;;) {
        if (auto r = p.poll(cx)) return std::move(*r);
        parker->park(detail::interruptible(cx.take_deadline()));
        detail::check_interrupt();
    }
}

// As wait(), giving up at the deadline (nullopt). The pollable is dropped by the caller.
template <Pollable P>
std::optional<PollOutput<P>> wait_until(P&& p, Instant deadline) {
    detail::BlockingRegion region;
    auto parker = detail::this_thread_parker();
    Context cx{Waker(parker), nullptr};
    for (;;) {
        if (auto r = p.poll(cx)) return r;
        if (Clock::now() >= deadline) return std::nullopt;
        auto d = cx.take_deadline();
        parker->park(detail::interruptible(d && *d < deadline ? *d : deadline));
        detail::check_interrupt();
    }
}

template <Pollable P>
std::optional<PollOutput<P>> wait_for(P&& p, Duration d) {
    return wait_until(std::forward<P>(p), Clock::now() + d);
}

// ---------------------------------------------------------------------------------------------
// Task<T>: a lazily started coroutine. It runs only when spawned on a runtime, awaited by another
// task, passed to block_on, or polled as a pollable (as_pollable).
// Pass what a task needs as parameters (they live in its frame): the captures of a coroutine
// lambda live in the lambda object, which is usually gone before the task ends.
// Exceptions leaving a task reach whoever awaits it, or its JoinHandle as text.

template <class T = void>
class Task;

namespace detail {

struct PollBase {
    virtual bool poll_erased(Context& cx) = 0;

protected:
    ~PollBase() = default;
};

// Bookkeeping shared by the chain of frames of one running task.
struct FrameCtl {
    std::coroutine_handle<> innermost;  // frame to resume next
    PollBase* pending = nullptr;        // leaf awaitable that suspended the chain
    Context* cx = nullptr;              // context of the step in progress
    bool transfer = false;              // a frame handed control to `innermost`, to be resumed next
};

FrameCtl*& current_ctl() noexcept;

// Resumes the chain until it finishes (true) or suspends on a pending leaf (false).
inline bool step(FrameCtl& ctl, std::coroutine_handle<> outer, Context& cx) {
    FrameCtl* saved = current_ctl();
    current_ctl() = &ctl;
    ctl.cx = &cx;
    struct Restore {
        FrameCtl* s;
        ~Restore() { current_ctl() = s; }
    } restore{saved};
    if (ctl.pending) {
        if (!ctl.pending->poll_erased(cx)) return false;
        ctl.pending = nullptr;
    }
    // Control passes between the frames of the chain (a call, a return) through this loop, not by
    // resuming one frame from another: a loop over results that are there at once (a backlog of
    // samples) would otherwise nest a call per item wherever the compiler makes no tail call
    // (unoptimised and sanitizer builds), and overflow the stack.
    do {
        ctl.transfer = false;
        ctl.innermost.resume();
    } while (ctl.transfer);
    return outer.done();
}

struct PromiseBase {
    FrameCtl* ctl = nullptr;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        void await_suspend(std::coroutine_handle<P> h) noexcept {
            auto& pr = h.promise();
            if (pr.continuation) {
                pr.ctl->innermost = pr.continuation;
                pr.ctl->transfer = true;
            }
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// Awaits a pollable inside a task: poll once at once; if pending, suspend the chain and let the
// task runner re-poll on each wake; resume the frame only when the output is there.
template <class P>
struct PollAwaiter final : PollBase {
    using Out = PollOutput<P>;
    P p;
    std::optional<Out> out;
    std::exception_ptr error;

    explicit PollAwaiter(P&& q) : p(std::move(q)) {}
    bool poll_erased(Context& cx) override {
        try {
            out = p.poll(cx);
            return out.has_value();
        } catch (...) {
            error = std::current_exception();
            return true;
        }
    }
    bool await_ready() {
        FrameCtl* ctl = current_ctl();
        if (!ctl) throw std::logic_error("kova::rt: co_await of a pollable outside a runtime task");
        return poll_erased(*ctl->cx);
    }
    template <class Pr>
    void await_suspend(std::coroutine_handle<Pr> h) noexcept {
        FrameCtl* ctl = h.promise().ctl;
        ctl->pending = this;
        ctl->innermost = h;
    }
    Out await_resume() {
        if (error) std::rethrow_exception(error);
        return std::move(*out);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() { reset(); }

    bool valid() const noexcept { return static_cast<bool>(h_); }
    Handle release() noexcept { return std::exchange(h_, {}); }

    struct Awaiter {
        Handle child;
        bool await_ready() noexcept { return false; }
        template <class Pr>
        void await_suspend(std::coroutine_handle<Pr> parent) noexcept {
            auto& cp = child.promise();
            cp.ctl = parent.promise().ctl;
            cp.continuation = parent;
            cp.ctl->innermost = child;
            cp.ctl->transfer = true;
        }
        decltype(auto) await_resume() { return child.promise().take(); }
    };
    // Awaiting a task from another task runs it inline as part of the awaiting task.
    Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

private:
    void reset() noexcept {
        if (h_) h_.destroy();
        h_ = {};
    }
    Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Every pollable is awaitable from a task.
template <Pollable P>
    requires(!std::is_lvalue_reference_v<P>)
detail::PollAwaiter<P> operator co_await(P&& p) {
    return detail::PollAwaiter<P>(std::move(p));
}

// A task seen as a pollable (for select and timeout). Output: T, or Unit for Task<void>.
// Exceptions from the task propagate out of poll.
template <class T>
class TaskPollable : public Awaitable {
public:
    using Output = std::conditional_t<std::is_void_v<T>, Unit, T>;
    explicit TaskPollable(Task<T> t) : task_(std::move(t)) {}
    TaskPollable(TaskPollable&&) = default;

    std::optional<Output> poll(Context& cx) {
        if (!started_) {
            h_ = task_.release();
            owned_.reset(h_.address());
            h_.promise().ctl = &ctl_;
            ctl_.innermost = h_;
            started_ = true;
        }
        if (!detail::step(ctl_, h_, cx)) return std::nullopt;
        if constexpr (std::is_void_v<T>) {
            h_.promise().take();
            return Unit{};
        } else {
            return h_.promise().take();
        }
    }

private:
    struct Destroy {
        void operator()(void* a) const noexcept { std::coroutine_handle<>::from_address(a).destroy(); }
    };
    Task<T> task_;
    typename Task<T>::Handle h_;
    std::unique_ptr<void, Destroy> owned_;
    detail::FrameCtl ctl_;
    bool started_ = false;
};

template <class T>
TaskPollable<T> as_pollable(Task<T> t) {
    return TaskPollable<T>(std::move(t));
}

// Pollables and tasks alike, for combinators.
template <class X>
decltype(auto) to_pollable(X&& x) {
    if constexpr (Pollable<X>) {
        return std::forward<X>(x);
    } else {
        return as_pollable(std::move(x));
    }
}

// A pollable that is ready at once (useful in select branches and tests).
template <class T>
struct Ready : Awaitable {
    using Output = T;
    std::optional<T> v;
    std::optional<T> poll(Context&) { return std::move(v); }
};

// Gives the runtime a chance to run other work before continuing.
struct YieldNow : Awaitable {
    using Output = Unit;
    bool yielded = false;
    std::optional<Unit> poll(Context& cx) {
        if (yielded) return Unit{};
        yielded = true;
        cx.waker().wake();
        return std::nullopt;
    }
};
inline YieldNow yield_now() { return {}; }

namespace detail {
// The tasks the step running on this thread has woken go to the shared queue once it ends.
void requeue_shared() noexcept;
}  // namespace detail

// Like yield_now, but the tasks this step has woken go to the runtime's shared queue rather than
// running next on this thread: an idle worker takes them up while this task goes on here. For a
// task that always has work and feeds another (a producer ahead of its consumer): the two run
// apart, on two workers, and the busier one keeps its thread.
struct YieldApart : Awaitable {
    using Output = Unit;
    bool yielded = false;
    std::optional<Unit> poll(Context& cx) {
        if (yielded) return Unit{};
        yielded = true;
        detail::requeue_shared();
        cx.waker().wake();
        return std::nullopt;
    }
};
inline YieldApart yield_apart() { return {}; }

}  // namespace kova::rt
