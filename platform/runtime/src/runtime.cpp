#include "kova/rt/runtime.hpp"
#include "kova/rt/cores.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <asio.hpp>
#include <asio/bind_allocator.hpp>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "kova/rt/time.hpp"
#include "kova/rt/threads.hpp"

namespace kova::rt {

namespace detail {
// Hands out a task's handler slot (falling back to the heap if Asio ever asks for more).
template <class T>
struct SlotAllocator {
    using value_type = T;
    TaskBase* task;
    explicit SlotAllocator(TaskBase* t) noexcept : task(t) {}
    template <class U>
    SlotAllocator(const SlotAllocator<U>& o) noexcept : task(o.task) {}
    T* allocate(std::size_t n) {
        std::size_t bytes = n * sizeof(T);
        if (!task->handler_slot_used && bytes <= sizeof task->handler_slot && alignof(T) <= alignof(std::max_align_t)) {
            task->handler_slot_used = true;
            return reinterpret_cast<T*>(task->handler_slot);
        }
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t) noexcept {
        if (reinterpret_cast<unsigned char*>(p) == task->handler_slot) task->handler_slot_used = false;
        else ::operator delete(p);
    }
    template <class U>
    bool operator==(const SlotAllocator<U>& o) const noexcept { return task == o.task; }
};
}  // namespace detail

// The shared state behind a runtime: its Asio context, its threads and its live tasks.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
    Scheduler(RuntimeKind k, std::string n) : kind(k), name(std::move(n)), guard(asio::make_work_guard(ioc)) {}

    const RuntimeKind kind;
    const std::string name;
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::atomic<bool> closed{false};
    // Serialises shutdown's last run of the queued handlers with the runs of late ones; `drained`
    // once shutdown's has been.
    std::mutex drain_mu;
    bool drained = false;

    std::mutex tasks_mu;
    detail::TaskBase* tasks_head = nullptr;

    std::vector<std::thread> workers;
    std::mutex drive_mu;  // one driver at a time for a current-thread runtime

    // Spare workers standing in for workers blocked in block_on.
    std::mutex blk_mu;
    std::condition_variable blk_cv;
    std::size_t blocking = 0, active_spares = 0, idle_spares = 0, wakeups = 0;
    std::vector<std::thread> spares;

    void post(std::shared_ptr<detail::TaskBase> t);
    void post_shared(std::shared_ptr<detail::TaskBase> t);
    void worker_loop(std::string thread_name, const std::shared_ptr<std::latch>& started = nullptr);
    void spare_loop();
    void begin_blocking();
    void end_blocking();
    void shutdown();
    void drain_late();
};

namespace {
thread_local Scheduler* tl_sched = nullptr;
thread_local bool tl_worker = false;
thread_local detail::FrameCtl* tl_ctl = nullptr;

// A task woken by a task step on this thread runs right after that step, on this thread (one
// slot; an earlier occupant goes to the shared queue). Cheap hand-offs for request/reply and
// spawn/join, without waking another worker.
thread_local std::shared_ptr<detail::TaskBase> tl_next;
// A task that yielded while tl_next was taken: it runs again on this thread once that one has
// run, so a task working off a backlog and the reader it woke take turns without another worker.
thread_local std::shared_ptr<detail::TaskBase> tl_after;
thread_local Scheduler* tl_stepping = nullptr;  // scheduler whose task step runs on this thread
thread_local bool tl_requeue_shared = false;      // the step running on this thread yielded apart

void flush_next() {
    Scheduler* s = tl_stepping;
    if (tl_next) {
        s->post_shared(std::move(tl_next));
        tl_next.reset();
    }
    if (tl_after) {
        s->post_shared(std::move(tl_after));
        tl_after.reset();
    }
}

}  // namespace

void Scheduler::post_shared(std::shared_ptr<detail::TaskBase> t) {
    detail::TaskBase* raw = t.get();
    asio::post(ioc, asio::bind_allocator(detail::SlotAllocator<void>(raw), [t = std::move(t)]() mutable noexcept {
        Scheduler* s = t->scheduler();
        Scheduler* saved = std::exchange(tl_stepping, s);
        t->run();
        t.reset();
        for (int budget = 16;;) {
            if (!tl_next) {
                if (!tl_after) break;
                tl_next = std::move(tl_after);
                tl_after.reset();
            }
            auto n = std::move(tl_next);
            tl_next.reset();
            if (--budget == 0) {  // let queued tasks have their turn
                s->post_shared(std::move(n));
                if (tl_after) s->post_shared(std::move(tl_after));
                tl_after.reset();
                break;
            }
            n->run();
        }
        tl_stepping = saved;
    }));
}

void Scheduler::post(std::shared_ptr<detail::TaskBase> t) {
    if (tl_stepping == this) {
        if (tl_next) post_shared(std::exchange(tl_next, std::move(t)));
        else tl_next = std::move(t);
        return;
    }
    post_shared(std::move(t));
}

namespace {

void set_thread_name(const std::string& n) {
    std::string s = n.substr(0, 15);  // the kernel keeps 15 characters
    pthread_setname_np(pthread_self(), s.c_str());
}
}  // namespace

namespace detail {

FrameCtl*& current_ctl() noexcept { return tl_ctl; }
void requeue_shared() noexcept { tl_requeue_shared = true; }

std::shared_ptr<ThreadParker> this_thread_parker() {
    thread_local auto p = std::make_shared<ThreadParker>();
    return p;
}

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

Scheduler* current_scheduler() noexcept { return tl_sched; }

BlockingRegion::BlockingRegion() : s_(tl_worker ? tl_sched : nullptr), stepping_(tl_stepping) {
    // Whatever this step woke must not wait behind a blocked thread.
    flush_next();
    tl_stepping = nullptr;
    if (s_) {
        s_->begin_blocking();
        tl_worker = false;  // nested waits do not ask for another spare
    }
}
BlockingRegion::~BlockingRegion() {
    tl_stepping = stepping_;
    if (s_) {
        tl_worker = true;
        s_->end_blocking();
    }
}
std::shared_ptr<Scheduler> current_scheduler_shared() {
    return tl_sched ? tl_sched->shared_from_this() : nullptr;
}
bool on_worker_thread() noexcept { return tl_worker; }
RuntimeKind kind_of(const Scheduler& s) noexcept { return s.kind; }

void TaskBase::wake() noexcept {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    for (;;) {
        if (s == kIdle) {
            if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel)) {
                if (sched_->closed.load(std::memory_order_acquire)) return;  // shutdown drops it
                sched_->post(shared_from_this());
                // A wake from outside the runtime may post after shutdown's last run of the queue:
                // the handler would hold this task, and the task its scheduler, for good.
                if (sched_->closed.load(std::memory_order_seq_cst)) sched_->drain_late();
                return;
            }
        } else if (s == kRunning) {
            if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
        } else {
            return;  // already scheduled, already notified, or done
        }
    }
}

void TaskBase::abort() noexcept {
    abort_.store(true, std::memory_order_seq_cst);
    // Pairs with the fence in run(): either run() sees the flag, or wake() here sees the task
    // running and marks it notified, so it runs again. Without both fences each side can miss
    // the other's store and a task aborted just as it starts keeps running.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake();
}

namespace {
std::int64_t hold_bound_from_environment() noexcept {
    const char* v = std::getenv("KOVA_RT_HOLD_BOUND_MS");
    return v && *v ? std::max<std::int64_t>(0, std::atoll(v)) * 1'000'000 : 0;
}
std::atomic<std::int64_t> g_hold_bound_ns{hold_bound_from_environment()};
std::atomic<std::uint64_t> g_holds{0};
std::atomic<std::int64_t> g_longest_hold_ns{0};

void note_hold(std::int64_t ns, const Scheduler& s) noexcept {
    std::int64_t seen = g_longest_hold_ns.load(std::memory_order_relaxed);
    while (ns > seen && !g_longest_hold_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
    if (ns > g_hold_bound_ns.load(std::memory_order_relaxed)) {
        g_holds.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "kova runtime: a task held a worker of \"%s\" for %lld ms\n", s.name.c_str(),
                     static_cast<long long>(ns / 1'000'000));
    }
}
}  // namespace

void TaskBase::run() noexcept {
    if (state_.load(std::memory_order_acquire) == kDone) return;
    state_.store(kRunning, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // see abort()
    if (abort_.load(std::memory_order_acquire) || sched_->closed.load(std::memory_order_acquire)) {
        finish_aborted();
        return;
    }
    bool done;
    const bool outer_apart = std::exchange(tl_requeue_shared, false);  // a step nested in another's
    {
        Context cx(Waker(shared_from_this()), sched_.get());
        const bool timed = tl_worker && g_hold_bound_ns.load(std::memory_order_relaxed) > 0;
        const auto t0 = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        done = step(cx);
        if (timed) note_hold((std::chrono::steady_clock::now() - t0).count(), *sched_);
    }
    const bool apart = std::exchange(tl_requeue_shared, outer_apart);
    if (done) {
        finish_ok();
        return;
    }
    std::uint32_t exp = kRunning;
    if (state_.compare_exchange_strong(exp, kIdle, std::memory_order_acq_rel)) return;
    // Woken (or aborted) while running: poll again after the tasks already queued. A task that
    // yields must not take the hand-off slot from the task it has just woken (a reader of its
    // output): that one would go to the shared queue, and the yielding task would run up to the
    // budget's 16 steps ahead of it. It waits behind the slot on this thread instead.
    state_.store(kScheduled, std::memory_order_release);
    if (sched_->closed.load(std::memory_order_acquire)) return;
    if (apart) flush_next();  // what this step woke goes to the idle workers; this task goes on here
    if (tl_stepping == sched_.get() && tl_next) {
        if (!tl_after) tl_after = shared_from_this();
        else sched_->post_shared(shared_from_this());
        return;
    }
    sched_->post(shared_from_this());
}

void TaskBase::publish_finished() noexcept {
    {
        std::lock_guard l(join_mu);
        state_.store(kDone, std::memory_order_release);
        joiners.notify_all();
    }
    std::shared_ptr<TaskBase> self;  // released after the lock
    {
        std::lock_guard l(sched_->tasks_mu);
        if (list_prev || list_next || sched_->tasks_head == this) {
            if (list_prev) list_prev->list_next = list_next; else sched_->tasks_head = list_next;
            if (list_next) list_next->list_prev = list_prev;
            list_prev = list_next = nullptr;
            self = std::move(self_ref_);
        }
    }
}

void TaskBase::destroy_at_shutdown() noexcept {
    if (state_.load(std::memory_order_acquire) != kDone) finish_aborted();
    else publish_finished();
}

void schedule_new(Scheduler& s, std::shared_ptr<TaskBase> t) {
    {
        std::lock_guard l(s.tasks_mu);
        if (!s.closed.load(std::memory_order_acquire)) {
            t->list_next = s.tasks_head;
            if (s.tasks_head) s.tasks_head->list_prev = t.get();
            s.tasks_head = t.get();
            t->self_ref_ = t;
            s.post(std::move(t));
            return;
        }
    }
    t->destroy_at_shutdown();  // runtime already shut down: the task never runs
}

// Wakes a thread driving a current-thread runtime out of io_context::run_one.
class DriverWaker final : public WakeTarget {
public:
    explicit DriverWaker(std::weak_ptr<Scheduler> s) : s_(std::move(s)) {}
    void wake() noexcept override {
        if (auto s = s_.lock()) asio::post(s->ioc, [] {});
    }

private:
    std::weak_ptr<Scheduler> s_;
};

BlockScope::BlockScope(const std::shared_ptr<Scheduler>& target) : target_(target) {
    if (tl_sched && tl_sched->kind == RuntimeKind::CurrentThread) {
        refused_ = true;
        return;
    }
    flush_next();
    saved_stepping_ = std::exchange(tl_stepping, nullptr);
    saved_sched_ = tl_sched;
    saved_worker_ = tl_worker;
    if (tl_sched && tl_worker) {
        // A worker of a multi-threaded runtime blocks in place; a spare keeps its pool going.
        compensating_ = true;
        tl_sched->begin_blocking();
    }
    if (target->kind == RuntimeKind::CurrentThread) {
        target->drive_mu.lock();
        driving_ = true;
        tl_sched = target.get();
        tl_worker = false;
        waker_ = std::make_shared<DriverWaker>(target);
        cx_.emplace(Waker(waker_), target.get());
    } else {
        if (!compensating_) {
            tl_sched = target.get();
            tl_worker = false;
        }
        waker_ = this_thread_parker();
        cx_.emplace(Waker(waker_), target.get());
    }
}

BlockScope::~BlockScope() {
    if (refused_) return;
    if (compensating_) saved_sched_->end_blocking();
    if (driving_) target_->drive_mu.unlock();
    tl_stepping = saved_stepping_;
    tl_sched = saved_sched_;
    tl_worker = saved_worker_;
}

void BlockScope::park(std::optional<Instant> deadline) {
    deadline = interruptible(deadline);
    park_once(deadline);
    check_interrupt();
}

void BlockScope::park_once(std::optional<Instant> deadline) {
    if (driving_) {
        auto& ioc = target_->ioc;
        if (deadline) ioc.run_one_until(*deadline);
        else ioc.run_one();
        if (ioc.stopped()) {
            if (target_->closed.load()) {
                // Runtime shut down under us: nothing will ever wake this future.
                throw std::runtime_error("kova::rt: runtime was shut down during block_on");
            }
            ioc.restart();
        }
        return;
    }
    static_cast<ThreadParker*>(waker_.get())->park(deadline);
}

// Timers ------------------------------------------------------------------------------------

struct TimerState {
    explicit TimerState(asio::io_context& ioc) : timer(ioc) {}
    asio::steady_timer timer;
    std::mutex mu;  // guards what follows, and the timer while a wait is in flight
    Waker waker;
    Instant want{};          // the deadline asked for; the wait in flight may end before it
    bool in_flight = false;  // a wait is pending and will wake (or wait on for `want`)
    bool cancelled = false;
    // Room for the one wait in flight (Asio frees it before running the handler).
    alignas(std::max_align_t) unsigned char wait_slot[256];
    std::atomic<bool> wait_slot_used{false};
};

// Puts a timer's wait handler in its state's slot (the heap if Asio ever asks for more).
template <class T>
struct TimerSlotAllocator {
    using value_type = T;
    TimerState* st;
    explicit TimerSlotAllocator(TimerState* s) noexcept : st(s) {}
    template <class U>
    TimerSlotAllocator(const TimerSlotAllocator<U>& o) noexcept : st(o.st) {}
    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes <= sizeof st->wait_slot && alignof(T) <= alignof(std::max_align_t) &&
            !st->wait_slot_used.exchange(true, std::memory_order_acquire)) {
            return reinterpret_cast<T*>(st->wait_slot);
        }
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t) noexcept {
        if (reinterpret_cast<unsigned char*>(p) == st->wait_slot) st->wait_slot_used.store(false, std::memory_order_release);
        else ::operator delete(p);
    }
    template <class U>
    bool operator==(const TimerSlotAllocator<U>& o) const noexcept { return st == o.st; }
};

void start_wait(std::shared_ptr<TimerState> st);  // with st->mu held

struct TimerWait {
    std::shared_ptr<TimerState> st;
    void operator()(const asio::error_code& ec) {
        Waker wk;
        {
            std::lock_guard l(st->mu);
            if (ec || st->cancelled) {
                st->in_flight = false;
                return;
            }
            if (st->want > st->timer.expiry()) {  // moved later meanwhile: wait on
                start_wait(std::move(st));
                return;
            }
            st->in_flight = false;
            wk = st->waker;
        }
        st.reset();  // let go first: the woken task may arm this timer again at once
        wk.wake();
    }
};

void start_wait(std::shared_ptr<TimerState> st) {
    auto* raw = st.get();
    raw->in_flight = true;
    raw->timer.expires_at(raw->want);
    raw->timer.async_wait(asio::bind_allocator(TimerSlotAllocator<void>(raw), TimerWait{std::move(st)}));
}

Timer::~Timer() {
    if (!st_) return;
    std::lock_guard l(st_->mu);
    st_->cancelled = true;
    st_->timer.cancel();
}

// A timer re-armed for a later deadline (every tick of an interval) keeps its state and its wait
// slot, so it allocates nothing; only an earlier deadline than a wait in flight starts afresh.
void Timer::arm(Scheduler& s, Instant at, const Waker& w) {
    if (st_ && sched_ == &s) {
        std::lock_guard l(st_->mu);
        if (!st_->waker.same_as(w)) st_->waker = w;
        if (at_ == at) return;
        if (!st_->in_flight) {
            at_ = st_->want = at;
            start_wait(st_);
            return;
        }
        if (at >= st_->timer.expiry()) {
            at_ = st_->want = at;  // the wait in flight waits on when it ends
            return;
        }
        st_->cancelled = true;
        st_->timer.cancel();
    }
    st_ = std::make_shared<TimerState>(s.ioc);
    sched_ = &s;
    std::lock_guard l(st_->mu);
    st_->waker = w;
    at_ = st_->want = at;
    start_wait(st_);
}

}  // namespace detail

// Scheduler ----------------------------------------------------------------------------------

void Scheduler::worker_loop(std::string thread_name, const std::shared_ptr<std::latch>& started) {
    set_thread_name(thread_name);
    tl_sched = this;
    tl_worker = true;
    if (started) started->count_down();
    for (;;) {
        try {
            ioc.run();
            break;
        } catch (...) {
            // Task steps never throw; an exception here came from a foreign Asio handler. Keep
            // the worker alive rather than lose the pool.
        }
    }
    tl_sched = nullptr;
    tl_worker = false;
}

void Scheduler::spare_loop() {
    set_thread_name(name + "-spare");
    tl_sched = this;
    tl_worker = true;
    for (;;) {
        {
            std::unique_lock l(blk_mu);
            if (closed.load()) {
                --active_spares;
                break;
            }
            if (active_spares > blocking) {
                --active_spares;
                ++idle_spares;
                blk_cv.wait(l, [&] { return wakeups > 0 || closed.load(); });
                if (wakeups > 0) {
                    --wakeups;  // begin_blocking already counted us active
                } else {
                    --idle_spares;
                    break;
                }
                continue;
            }
        }
        try {
            ioc.run_one_for(std::chrono::milliseconds(10));
        } catch (...) {
        }
        if (ioc.stopped()) {
            std::lock_guard l(blk_mu);
            if (closed.load()) {
                --active_spares;
                break;
            }
        }
    }
    tl_sched = nullptr;
    tl_worker = false;
}

void Scheduler::begin_blocking() {
    std::lock_guard l(blk_mu);
    if (closed.load()) return;
    ++blocking;
    if (active_spares >= blocking) return;
    ++active_spares;
    if (idle_spares > 0) {
        --idle_spares;
        ++wakeups;
        blk_cv.notify_one();
    } else if (auto t = try_start_thread([this] { spare_loop(); })) {
        spares.push_back(std::move(*t));
    } else {
        // No thread to spare: the caller blocks a worker, as on a current-thread runtime.
        --active_spares;
    }
}

void Scheduler::end_blocking() {
    std::lock_guard l(blk_mu);
    if (blocking > 0) --blocking;
}

void Scheduler::shutdown() {
    {
        std::lock_guard l(tasks_mu);
        if (closed.exchange(true)) return;
    }
    guard.reset();
    ioc.stop();
    {
        std::lock_guard l(blk_mu);
        blk_cv.notify_all();
    }
    auto self = std::this_thread::get_id();
    auto join_all = [&](std::vector<std::thread>& v) {
        for (auto& t : v) {
            if (t.get_id() == self) t.detach();  // shut down from one of its own threads
            else if (t.joinable()) t.join();
        }
        v.clear();
    };
    join_all(workers);
    std::vector<std::thread> sp;
    {
        std::lock_guard l(blk_mu);
        sp.swap(spares);
    }
    join_all(sp);
    // Drop unfinished tasks; their frames are destroyed here since no runtime thread is left.
    for (;;) {
        std::shared_ptr<detail::TaskBase> t;
        {
            std::lock_guard l(tasks_mu);
            if (!tasks_head) break;
            t = tasks_head->shared_from_this();
        }
        t->destroy_at_shutdown();
    }
    // Release handlers still queued (they only hold references to finished tasks).
    std::lock_guard l(drain_mu);
    ioc.restart();
    try {
        ioc.poll();
    } catch (...) {
    }
    drained = true;
}

// Runs what was queued after shutdown's last run of the queue (a late wake's handler), to let go
// of it. Until that run, nothing to do: it will take the handler.
void Scheduler::drain_late() {
    std::lock_guard l(drain_mu);
    if (!drained) return;
    // The caller may be amid a step of another runtime: what that step handed off stays its own.
    auto next = std::exchange(tl_next, nullptr), after = std::exchange(tl_after, nullptr);
    Scheduler* stepping = std::exchange(tl_stepping, nullptr);
    ioc.restart();
    try {
        ioc.poll();
    } catch (...) {
    }
    tl_next = std::move(next);
    tl_after = std::move(after);
    tl_stepping = stepping;
}

// Handle / Runtime ---------------------------------------------------------------------------

std::optional<Handle> Handle::current() {
    if (!tl_sched) return std::nullopt;
    return Handle(tl_sched->shared_from_this());
}

const std::string& Handle::name() const noexcept { return s_->name; }
asio::io_context& Handle::io_context() const noexcept { return s_->ioc; }

std::size_t worker_count(const Handle& runtime) noexcept {
    return std::max<std::size_t>(1, runtime.scheduler()->workers.size());
}

std::size_t default_worker_count() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t bounded_worker_count(std::size_t most) noexcept {
    return std::max<std::size_t>(1, std::min(default_worker_count(), most));
}

Runtime Runtime::multi_thread(std::string name, std::size_t workers) {
    if (workers == 0) workers = 1;
    auto s = std::make_shared<Scheduler>(RuntimeKind::MultiThread, name);
    s->workers.reserve(workers);
    // The runtime is handed out once its workers run: work queued at once (a stream's forwarder)
    // would otherwise wait for the threads' start, tens of ms on a busy machine.
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers));
    for (std::size_t i = 0; i < workers; ++i) {
        auto t = try_start_thread([p = s.get(), name, started] { p->worker_loop(name, started); });
        if (!t) {
            // The workers already running are stopped and joined: no runtime is half made.
            started->count_down(static_cast<std::ptrdiff_t>(workers - i));
            s->shutdown();
            throw StartError(t.error());
        }
        s->workers.push_back(std::move(*t));
    }
    started->wait();
    return Runtime(Handle(std::move(s)));
}

Runtime Runtime::current_thread(std::string name) {
    return Runtime(Handle(std::make_shared<Scheduler>(RuntimeKind::CurrentThread, std::move(name))));
}

Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&& o) noexcept {
    if (this != &o) {
        shutdown();
        h_ = std::move(o.h_);
    }
    return *this;
}
Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (auto s = h_.scheduler()) s->shutdown();
}

std::optional<RuntimeKind> current_kind() noexcept {
    if (!tl_sched) return std::nullopt;
    return tl_sched->kind;
}

void set_worker_hold_bound(std::chrono::milliseconds bound) noexcept {
    detail::g_hold_bound_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count(), std::memory_order_relaxed);
}
WorkerHolds worker_holds() noexcept {
    return WorkerHolds{detail::g_holds.load(std::memory_order_relaxed),
                       std::chrono::nanoseconds(detail::g_longest_hold_ns.load(std::memory_order_relaxed))};
}
void reset_worker_holds() noexcept {
    detail::g_holds.store(0, std::memory_order_relaxed);
    detail::g_longest_hold_ns.store(0, std::memory_order_relaxed);
}

}  // namespace kova::rt
