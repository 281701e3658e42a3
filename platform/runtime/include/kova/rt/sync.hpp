// Synchronisation: counting semaphore, FIFO async mutex, cancellation tokens, and a blocking
// mutex that reports poisoning.
//
// Every wait here is a pollable: `co_await sem.acquire()` in a task, `rt::wait(sem.acquire())`
// on a plain thread.
#pragma once

#include <expected>
#include <functional>
#include <vector>

#include "kova/rt/core.hpp"

namespace kova::rt {

struct AcquireError {};  // the semaphore was closed

class Semaphore;

// Permits taken from a semaphore; given back when destroyed unless forgotten.
class Permit {
public:
    Permit() = default;
    Permit(Semaphore* s, std::size_t n) noexcept : s_(s), n_(n) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::exchange(o.s_, nullptr);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    ~Permit() { release(); }
    std::size_t count() const noexcept { return n_; }
    // Keeps the permits out of the semaphore for good.
    void forget() noexcept {
        s_ = nullptr;
        n_ = 0;
    }

private:
    inline void release() noexcept;
    Semaphore* s_ = nullptr;
    std::size_t n_ = 0;
};

// Counting semaphore with FIFO waiters: a large request at the head is not overtaken by
// smaller ones behind it. Not movable; share it by reference or shared_ptr.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : permits_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    class Acquire : public ::kova::rt::Awaitable {
    public:
        using Output = std::expected<Permit, AcquireError>;
        Acquire(Semaphore& s, std::size_t n) : s_(&s), n_(n) {}
        Acquire(Acquire&& o) noexcept : s_(o.s_), n_(o.n_) { assert(!o.queued_); }
        ~Acquire() {
            if (!queued_) return;
            std::lock_guard l(s_->mu_);
            s_->waiters_.remove(node_);
            std::size_t back = std::exchange(node_.assigned, 0);
            if (back) s_->add_locked(back);
        }
        std::optional<Output> poll(Context& cx) {
            std::lock_guard l(s_->mu_);
            if (!queued_) {
                if (s_->closed_) return Output(std::unexpect, AcquireError{});
                if (s_->waiters_.empty() && s_->permits_ >= n_) {
                    s_->permits_ -= n_;
                    return Output(Permit(s_, n_));
                }
                node_.needed = n_;
                node_.assigned = 0;
                if (s_->waiters_.empty() && s_->permits_ > 0) {  // take what is there, wait for the rest
                    node_.assigned = s_->permits_;
                    s_->permits_ = 0;
                }
                queued_ = true;
                s_->waiters_.register_waiter(node_, cx.waker());
                return std::nullopt;
            }
            if (node_.assigned == n_) {
                s_->waiters_.remove(node_);
                queued_ = false;
                node_.assigned = 0;
                return Output(Permit(s_, n_));
            }
            if (s_->closed_) {
                s_->waiters_.remove(node_);
                queued_ = false;
                std::size_t back = std::exchange(node_.assigned, 0);
                if (back) s_->permits_ += back;
                return Output(std::unexpect, AcquireError{});
            }
            s_->waiters_.register_waiter(node_, cx.waker());
            return std::nullopt;
        }

    private:
        Semaphore* s_;
        std::size_t n_;
        WaitNode node_;
        bool queued_ = false;
    };

    Acquire acquire(std::size_t n = 1) { return Acquire(*this, n); }
    // Takes permits only when they are free now and nobody queues before us.
    std::expected<Permit, AcquireError> try_acquire(std::size_t n = 1) {
        std::lock_guard l(mu_);
        if (closed_ || !waiters_.empty() || permits_ < n) return std::unexpected(AcquireError{});
        permits_ -= n;
        return Permit(this, n);
    }
    // Distinguishes "closed" from "no permit" for try_acquire callers.
    bool is_closed() const {
        std::lock_guard l(mu_);
        return closed_;
    }
    void add_permits(std::size_t n) {
        std::lock_guard l(mu_);
        add_locked(n);
    }
    std::size_t available_permits() const {
        std::lock_guard l(mu_);
        return permits_;
    }
    // Fails every current and future acquire; permits already held stay valid.
    void close() {
        std::lock_guard l(mu_);
        closed_ = true;
        waiters_.notify_all();
    }

private:
    friend class Permit;
    void add_locked(std::size_t n) noexcept {
        permits_ += n;
        while (permits_ > 0) {
            WaitNode* w = waiters_.front();
            if (!w) break;
            std::size_t take = std::min(permits_, w->needed - w->assigned);
            w->assigned += take;
            permits_ -= take;
            if (w->assigned < w->needed) break;
            waiters_.notify_one();  // removes w and wakes it
        }
    }

    mutable std::mutex mu_;
    std::size_t permits_;
    bool closed_ = false;
    WaitList waiters_;
};

inline void Permit::release() noexcept {
    if (s_ && n_) s_->add_permits(n_);
    s_ = nullptr;
    n_ = 0;
}

// FIFO asynchronous mutex: waiters get the lock in arrival order. A guard may be held across
// suspension points (unlike std::mutex).
template <class T>
class Mutex {
public:
    template <class... A>
    explicit Mutex(A&&... a) : value_(std::forward<A>(a)...) {}

    class Guard {
    public:
        Guard(Mutex* m, Permit p) : m_(m), p_(std::move(p)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        T& operator*() const noexcept { return m_->value_; }
        T* operator->() const noexcept { return &m_->value_; }

    private:
        Mutex* m_;
        Permit p_;
    };

    class Lock : public ::kova::rt::Awaitable {
    public:
        using Output = Guard;
        explicit Lock(Mutex& m) : m_(&m), acq_(m.sem_.acquire(1)) {}
        Lock(Lock&&) noexcept = default;
        std::optional<Guard> poll(Context& cx) {
            auto r = acq_.poll(cx);
            if (!r) return std::nullopt;
            return Guard(m_, std::move(r->value()));  // never closed
        }

    private:
        Mutex* m_;
        Semaphore::Acquire acq_;
    };

    Lock lock() { return Lock(*this); }
    std::optional<Guard> try_lock() {
        auto p = sem_.try_acquire(1);
        if (!p) return std::nullopt;
        return Guard(this, std::move(*p));
    }
    Guard lock_blocking() { return wait(lock()); }

private:
    Semaphore sem_{1};
    T value_;
};

// Cancellation token. Cancelling a token cancels all its children (and theirs); cancelling a
// child leaves the parent alone. Copies share the same token.
class CancellationToken {
    struct Node {
        std::mutex mu;
        bool cancelled = false;
        WaitList waiters;
        std::vector<std::weak_ptr<Node>> children;
    };

public:
    CancellationToken() : n_(std::make_shared<Node>()) {}

    void cancel() const { cancel_node(n_); }
    bool is_cancelled() const {
        std::lock_guard l(n_->mu);
        return n_->cancelled;
    }
    // A token cancelled together with this one (born cancelled if this one already is).
    CancellationToken child_token() const {
        CancellationToken c;
        std::lock_guard l(n_->mu);
        if (n_->cancelled) {
            c.n_->cancelled = true;
        } else {
            std::erase_if(n_->children, [](const std::weak_ptr<Node>& w) { return w.expired(); });
            n_->children.push_back(c.n_);
        }
        return c;
    }

    class Cancelled : public ::kova::rt::Awaitable {
    public:
        using Output = Unit;
        explicit Cancelled(std::shared_ptr<Node> n) : n_(std::move(n)) {}
        Cancelled(Cancelled&& o) noexcept : n_(std::move(o.n_)) { assert(!o.node_.linked); }
        ~Cancelled() {
            if (!n_) return;
            std::lock_guard l(n_->mu);
            n_->waiters.remove(node_);
        }
        std::optional<Unit> poll(Context& cx) {
            std::lock_guard l(n_->mu);
            if (n_->cancelled) {
                n_->waiters.remove(node_);
                return Unit{};
            }
            n_->waiters.register_waiter(node_, cx.waker());
            return std::nullopt;
        }

    private:
        std::shared_ptr<Node> n_;
        WaitNode node_;
    };
    // Ready once the token is cancelled.
    Cancelled cancelled() const { return Cancelled(n_); }

private:
    static void cancel_node(const std::shared_ptr<Node>& n) {
        std::vector<std::weak_ptr<Node>> kids;
        {
            std::lock_guard l(n->mu);
            if (n->cancelled) return;
            n->cancelled = true;
            n->waiters.notify_all();
            kids.swap(n->children);
        }
        for (auto& k : kids) {
            if (auto c = k.lock()) cancel_node(c);
        }
    }
    std::shared_ptr<Node> n_;
};

// Error of PoisonMutex::lock: an exception unwound through an earlier guard, so the data may be
// half-updated. The guard is still available for callers that can repair the state.
template <class G>
class PoisonError {
public:
    explicit PoisonError(G g) : g_(std::move(g)) {}
    G into_guard() && { return std::move(g_); }
    const char* what() const noexcept { return "poisoned lock: another task failed inside"; }

private:
    G g_;
};

// Blocking mutex around a value that marks itself poisoned when an exception leaves a guard's
// scope. Meant for short critical sections that never suspend.
template <class T>
class PoisonMutex {
public:
    template <class... A>
    explicit PoisonMutex(A&&... a) : value_(std::forward<A>(a)...) {}

    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), uncaught_(o.uncaught_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!m_) return;
            if (std::uncaught_exceptions() > uncaught_) m_->poisoned_.store(true, std::memory_order_release);
            m_->mu_.unlock();
        }
        T& operator*() const noexcept { return m_->value_; }
        T* operator->() const noexcept { return &m_->value_; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* m) : m_(m), uncaught_(std::uncaught_exceptions()) {}
        PoisonMutex* m_;
        int uncaught_;
    };

    std::expected<Guard, PoisonError<Guard>> lock() {
        mu_.lock();
        Guard g(this);
        if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError<Guard>(std::move(g)));
        return g;
    }
    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace kova::rt
