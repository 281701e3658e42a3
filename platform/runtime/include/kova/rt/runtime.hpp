// Runtimes, spawning, join handles and block_on.
//
//   rt::Runtime hub = rt::Runtime::multi_thread("subscription-hub", 2);
//   rt::JoinHandle<int> h = hub.spawn(compute());     // runs on the hub's workers
//   h.abort();                                        // stops it at its next suspension point
//   auto r = hub.block_on(h.join());                  // std::expected<std::expected<int, JoinError>, BlockOnError>
//
// A multi-threaded runtime runs tasks on N named worker threads. A current-thread runtime has no
// threads of its own: it runs its tasks only while some thread is inside its block_on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/rt/core.hpp"

namespace asio {
class io_context;
}

namespace kova::rt {

enum class RuntimeKind { MultiThread, CurrentThread };

// Why a task produced no value.
class JoinError {
public:
    static JoinError aborted() { return JoinError(true, "task was aborted"); }
    static JoinError failed(std::string what) { return JoinError(false, std::move(what)); }
    bool is_aborted() const noexcept { return aborted_; }
    // The task ended by an exception; message() holds its text.
    bool is_failed() const noexcept { return !aborted_; }
    const std::string& message() const noexcept { return message_; }

private:
    JoinError(bool a, std::string m) : aborted_(a), message_(std::move(m)) {}
    bool aborted_;
    std::string message_;
};

enum class BlockOnError {
    // The caller is a thread driving a current-thread runtime: blocking it would stop that
    // runtime, so nothing is run.
    CurrentThreadRuntimeNotSupported,
};

inline const char* to_string(BlockOnError) noexcept {
    return "Sync API not supported in current-thread runtime. Please use async API instead.";
}

namespace detail {

std::string exception_text(std::exception_ptr e);

// One spawned task: its frame, its state, and its result for joiners.
class TaskBase : public WakeTarget, public std::enable_shared_from_this<TaskBase> {
public:
    explicit TaskBase(std::shared_ptr<Scheduler> s) : sched_(std::move(s)) {}
    ~TaskBase() override = default;
    void wake() noexcept override;
    void abort() noexcept;
    bool is_finished() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }
    void run() noexcept;             // one scheduling step, on a runtime thread
    void destroy_at_shutdown() noexcept;
    Scheduler* scheduler() const noexcept { return sched_.get(); }

    // Joiners.
    std::mutex join_mu;
    WaitList joiners;

    // Scheduler's list of live tasks (for shutdown).
    TaskBase* list_prev = nullptr;
    TaskBase* list_next = nullptr;
    std::shared_ptr<TaskBase> self_ref_;  // the runtime owns live tasks

    // Memory for the one queued run handler a task can have at a time, so waking a task never
    // allocates.
    alignas(std::max_align_t) unsigned char handler_slot[96];
    bool handler_slot_used = false;

protected:
    virtual bool step(Context& cx) = 0;               // true when the coroutine finished
    virtual void finish_ok() noexcept = 0;            // store the value or the exception text
    virtual void finish_aborted() noexcept = 0;       // destroy the frame, store "aborted"
    void publish_finished() noexcept;                 // wake joiners, leave the scheduler list

    static constexpr std::uint32_t kIdle = 0, kScheduled = 1, kRunning = 2, kNotified = 3, kDone = 4;
    std::shared_ptr<Scheduler> sched_;
    std::atomic<std::uint32_t> state_{kScheduled};
    std::atomic<bool> abort_{false};
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

template <class T>
class TaskCell final : public TaskBase {
public:
    TaskCell(std::shared_ptr<Scheduler> s, Task<T> t) : TaskBase(std::move(s)), h_(t.release()) {
        h_.promise().ctl = &ctl_;
        ctl_.innermost = h_;
    }
    ~TaskCell() override {
        if (h_) h_.destroy();
    }
    std::optional<JoinResult<T>> result;  // guarded by join_mu

protected:
    bool step(Context& cx) override { return detail::step(ctl_, h_, cx); }
    void finish_ok() noexcept override {
        JoinResult<T> r = make_result();
        h_.destroy();
        h_ = {};
        {
            std::lock_guard l(join_mu);
            result.emplace(std::move(r));
        }
        publish_finished();
    }
    void finish_aborted() noexcept override {
        if (h_) h_.destroy();
        h_ = {};
        {
            std::lock_guard l(join_mu);
            result.emplace(std::unexpected(JoinError::aborted()));
        }
        publish_finished();
    }

private:
    JoinResult<T> make_result() noexcept {
        auto& p = h_.promise();
        if (p.error) return std::unexpected(JoinError::failed(exception_text(p.error)));
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            try {
                return JoinResult<T>(std::move(*p.value));
            } catch (...) {
                return std::unexpected(JoinError::failed(exception_text(std::current_exception())));
            }
        }
    }
    typename Task<T>::Handle h_;
    FrameCtl ctl_;
};

void schedule_new(Scheduler& s, std::shared_ptr<TaskBase> t);
RuntimeKind kind_of(const Scheduler& s) noexcept;
Scheduler* current_scheduler() noexcept;
std::shared_ptr<Scheduler> current_scheduler_shared();
bool on_worker_thread() noexcept;

// block_on machinery (runtime.cpp).
class BlockScope {
public:
    // Sets up this thread to block for `target`; refused() when on a current-thread runtime.
    explicit BlockScope(const std::shared_ptr<Scheduler>& target);
    ~BlockScope();
    BlockScope(const BlockScope&) = delete;
    BlockScope& operator=(const BlockScope&) = delete;
    bool refused() const noexcept { return refused_; }
    // Waits for a wake (or the deadline), running the target's tasks when this thread drives it;
    // runs the thread's interrupt check (see InterruptScope).
    void park(std::optional<Instant> deadline);
    Context& context() noexcept { return *cx_; }

private:
    void park_once(std::optional<Instant> deadline);
    std::shared_ptr<Scheduler> target_;
    std::shared_ptr<WakeTarget> waker_;
    std::optional<Context> cx_;
    Scheduler* saved_sched_ = nullptr;
    Scheduler* saved_stepping_ = nullptr;
    bool saved_worker_ = false;
    bool refused_ = false;
    bool driving_ = false;     // this thread drives a current-thread runtime
    bool compensating_ = false;  // a spare worker stands in for this blocked worker
};

}  // namespace detail

// Handle to a spawned task. Dropping it detaches the task; abort() stops it at its next
// suspension point, destroying its frame on a runtime thread.
template <class T = void>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskCell<T>> c) : cell_(std::move(c)) {}

    void abort() noexcept {
        if (cell_) cell_->abort();
    }
    bool is_finished() const noexcept { return cell_ && cell_->is_finished(); }
    bool valid() const noexcept { return static_cast<bool>(cell_); }

    // Pollable for the task's outcome: its value, or JoinError (aborted, or the exception text).
    // The outcome can be taken once.
    class Join : public ::kova::rt::Awaitable {
    public:
        using Output = detail::JoinResult<T>;
        explicit Join(std::shared_ptr<detail::TaskCell<T>> c) : cell_(std::move(c)) {}
        Join(Join&& o) noexcept : cell_(std::move(o.cell_)) { assert(!o.node_.linked); }
        ~Join() {
            if (cell_) {
                std::lock_guard l(cell_->join_mu);
                cell_->joiners.remove(node_);
            }
        }
        std::optional<Output> poll(Context& cx) {
            std::lock_guard l(cell_->join_mu);
            if (cell_->result) {
                cell_->joiners.remove(node_);
                std::optional<Output> out(std::move(*cell_->result));
                cell_->result.reset();
                return out;
            }
            if (cell_->is_finished()) throw std::logic_error("kova::rt: task outcome already taken");
            cell_->joiners.register_waiter(node_, cx.waker());
            return std::nullopt;
        }

    private:
        std::shared_ptr<detail::TaskCell<T>> cell_;
        WaitNode node_;
    };
    Join join() const { return Join(cell_); }
    // Blocks this thread until the task ends.
    detail::JoinResult<T> join_blocking() const { return wait(join()); }

private:
    std::shared_ptr<detail::TaskCell<T>> cell_;
};

// Copyable reference to a runtime.
class Handle {
public:
    Handle() = default;
    explicit Handle(std::shared_ptr<Scheduler> s) : s_(std::move(s)) {}

    // The runtime of the calling thread: a worker's runtime, or the one a block_on is serving.
    static std::optional<Handle> current();

    RuntimeKind kind() const noexcept { return detail::kind_of(*s_); }
    const std::string& name() const noexcept;
    // The Asio context that drives this runtime, for sockets and other Asio I/O objects.
    asio::io_context& io_context() const noexcept;

    template <class T>
    JoinHandle<T> spawn(Task<T> t) const {
        auto cell = std::make_shared<detail::TaskCell<T>>(s_, std::move(t));
        detail::schedule_new(*s_, cell);
        return JoinHandle<T>(std::move(cell));
    }
    template <class T>
    void spawn_detached(Task<T> t) const {
        (void)spawn(std::move(t));
    }

    // Runs a task or pollable to completion on the calling thread and returns its output.
    //  - plain thread: the caller waits; spawned tasks and timers run on this runtime;
    //  - worker of a multi-threaded runtime: blocks in place while a spare worker keeps that
    //    runtime's pool at full strength;
    //  - thread driving a current-thread runtime: refused, nothing runs.
    // A current-thread runtime is driven by the caller for the duration (one thread at a time;
    // a second caller waits for its turn).
    // Exceptions thrown by the task propagate to the caller.
    template <class X>
    auto block_on(X&& x) const {
        auto p = to_pollable(std::forward<X>(x));
        using Out = PollOutput<decltype(p)>;
        using Ret = std::expected<Out, BlockOnError>;
        detail::BlockScope scope(s_);
        if (scope.refused()) return Ret(std::unexpect, BlockOnError::CurrentThreadRuntimeNotSupported);
        for (;;) {
            if (auto r = p.poll(scope.context())) return Ret(std::move(*r));
            scope.park(scope.context().take_deadline());
        }
    }

    std::shared_ptr<Scheduler> scheduler() const noexcept { return s_; }

private:
    std::shared_ptr<Scheduler> s_;
};

// Owner of a runtime. Destroying it stops the workers and destroys the frames of unfinished
// tasks. Process-wide runtimes should be leaked deliberately (new, never delete).
class Runtime {
public:
    static Runtime multi_thread(std::string name, std::size_t workers);
    static Runtime current_thread(std::string name = "current-thread");

    Runtime(Runtime&&) noexcept;
    Runtime& operator=(Runtime&&) noexcept;
    ~Runtime();

    const Handle& handle() const noexcept { return h_; }
    RuntimeKind kind() const noexcept { return h_.kind(); }
    template <class T>
    JoinHandle<T> spawn(Task<T> t) const {
        return h_.spawn(std::move(t));
    }
    template <class T>
    void spawn_detached(Task<T> t) const {
        h_.spawn_detached(std::move(t));
    }
    template <class X>
    auto block_on(X&& x) const {
        return h_.block_on(std::forward<X>(x));
    }
    // Stops workers and drops unfinished tasks; idempotent.
    void shutdown();

private:
    explicit Runtime(Handle h) : h_(std::move(h)) {}
    Handle h_;
};

// The current runtime's kind, or nullopt on a thread outside every runtime.
std::optional<RuntimeKind> current_kind() noexcept;

// A check for tests: a task step that holds a worker of a multi-thread runtime longer than the
// bound (a blocking call ran on it) is counted, and reported on stderr with the runtime's name.
// Off (0) unless set here or by KOVA_RT_HOLD_BOUND_MS in the environment at start-up.
struct WorkerHolds {
    std::uint64_t count = 0;             // steps over the bound
    std::chrono::nanoseconds longest{0};  // the longest step measured while the check is on
};
void set_worker_hold_bound(std::chrono::milliseconds bound) noexcept;
WorkerHolds worker_holds() noexcept;
void reset_worker_holds() noexcept;

// True when a blocking call is allowed here (not on a thread driving a current-thread runtime).
inline bool blocking_allowed() noexcept { return current_kind() != RuntimeKind::CurrentThread; }

// Spawns on the current runtime; throws std::logic_error outside any runtime.
template <class T>
JoinHandle<T> spawn(Task<T> t) {
    auto h = Handle::current();
    if (!h) throw std::logic_error("kova::rt::spawn called outside a runtime");
    return h->spawn(std::move(t));
}
template <class T>
void spawn_detached(Task<T> t) {
    (void)spawn(std::move(t));
}

}  // namespace kova::rt
