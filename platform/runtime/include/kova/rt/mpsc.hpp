// Multi-producer, single-consumer queues.
//
//   auto [tx, rx] = rt::mpsc::channel<Command>(32);   // bounded: send waits for room
//   co_await tx.send(cmd);                             // expected<void, SendError<Command>>
//   while (auto c = co_await rx.recv()) { ... }        // nullopt: every sender is gone, queue drained
//
// Blocking forms for plain threads: send_blocking, recv_blocking (or rt::wait_for(rx.recv(), d)).
#pragma once

#include <algorithm>
#include <memory>
#include <vector>
#include <expected>
#include <span>

#include "kova/rt/sync.hpp"

namespace kova::rt::mpsc {

// The receiver is gone; the value comes back.
template <class T>
struct SendError {
    T value;
};

template <class T>
struct TrySendError {
    enum Kind { Full, Closed } kind;
    T value;
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {

// A channel's queue: a ring that keeps its slots, so a steady stream allocates nothing (a deque
// takes a block every few items and gives one back as it drains). Slots beyond kKeep go back
// once the ring drains, so a one-off backlog does not pin its peak.
template <class T>
class Ring {
public:
    static constexpr std::size_t kKeep = 1024;

    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() {
        while (n_) pop_front();
        release();
    }
    bool empty() const noexcept { return n_ == 0; }
    std::size_t size() const noexcept { return n_; }
    T& front() noexcept { return buf_[head_]; }
    void push_back(T&& v) {
        if (n_ == cap_) grow();
        std::construct_at(buf_ + ((head_ + n_) & (cap_ - 1)), std::move(v));
        ++n_;
    }
    void pop_front() noexcept {
        std::destroy_at(buf_ + head_);
        head_ = (head_ + 1) & (cap_ - 1);
        if (--n_ == 0) {
            head_ = 0;
            if (cap_ > kKeep) release();
        }
    }
    void swap(Ring& o) noexcept {
        std::swap(buf_, o.buf_);
        std::swap(cap_, o.cap_);
        std::swap(head_, o.head_);
        std::swap(n_, o.n_);
    }

private:
    void grow() {
        const std::size_t cap = cap_ ? cap_ * 2 : 16;  // a power of two: the index wraps with a mask
        T* b = std::allocator<T>{}.allocate(cap);
        for (std::size_t i = 0; i < n_; ++i) {
            T& old = buf_[(head_ + i) & (cap_ - 1)];
            std::construct_at(b + i, std::move(old));
            std::destroy_at(&old);
        }
        release();
        buf_ = b;
        cap_ = cap;
        head_ = 0;
    }
    void release() noexcept {
        if (buf_) std::allocator<T>{}.deallocate(buf_, cap_);
        buf_ = nullptr;
        cap_ = 0;
    }

    T* buf_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t n_ = 0;
};

template <class T>
struct Shared {
    explicit Shared(std::size_t cap) {
        if (cap) sem = std::make_unique<Semaphore>(cap);
    }
    std::mutex mu;
    Ring<T> q;
    std::size_t senders = 1;
    bool rx_closed = false;
    WaitList rx_wait;
    std::unique_ptr<Semaphore> sem;  // free slots of a bounded channel
    WaitNode batch_node;             // the receiver's poll_recv_many

    // With `mu` held: the receiver's waker, to be woken once `mu` is released (a receiver woken
    // under the lock blocks on it at once, and its thread sleeps a second time); any further
    // waiter, rare, is woken here.
    Waker take_rx_waker() noexcept {
        Waker w;
        rx_wait.take_one(w);
        rx_wait.notify_all();
        return w;
    }

    void sender_gone() {
        std::lock_guard l(mu);
        if (--senders == 0) rx_wait.notify_all();
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        std::lock_guard l(s_->mu);
        ++s_->senders;
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() {
        if (s_) s_->sender_gone();
    }

    class Send : public ::kova::rt::Awaitable {
    public:
        using Output = std::expected<void, SendError<T>>;
        Send(std::shared_ptr<detail::Shared<T>> s, T v) : s_(std::move(s)), v_(std::move(v)) {
            if (s_->sem) acq_.emplace(s_->sem->acquire(1));
        }
        Send(Send&& o) noexcept : s_(std::move(o.s_)), v_(std::move(o.v_)) {
            if (s_->sem) acq_.emplace(s_->sem->acquire(1));
        }
        std::optional<Output> poll(Context& cx) {
            Permit p;
            if (acq_) {
                auto r = acq_->poll(cx);
                if (!r) return std::nullopt;
                if (!*r) return Output(std::unexpect, SendError<T>{std::move(*v_)});
                p = std::move(**r);
            }
            Waker w;
            {
                std::lock_guard l(s_->mu);
                if (s_->rx_closed) return Output(std::unexpect, SendError<T>{std::move(*v_)});
                s_->q.push_back(std::move(*v_));
                p.forget();  // the receiver gives the slot back when it takes the item
                w = s_->take_rx_waker();
            }
            w.wake();
            return Output();
        }

    private:
        std::shared_ptr<detail::Shared<T>> s_;
        std::optional<T> v_;
        std::optional<Semaphore::Acquire> acq_;
    };

    // Waits for room (bounded), then queues the value. Fails, handing the value back, once
    // the receiver is closed or gone.
    Send send(T v) const { return Send(s_, std::move(v)); }
    std::expected<void, SendError<T>> send_blocking(T v) const { return wait(send(std::move(v))); }

    std::expected<void, TrySendError<T>> try_send(T v) const {
        Permit p;
        if (s_->sem) {
            auto r = s_->sem->try_acquire(1);
            if (!r) {
                auto k = s_->sem->is_closed() ? TrySendError<T>::Closed : TrySendError<T>::Full;
                return std::unexpected(TrySendError<T>{k, std::move(v)});
            }
            p = std::move(*r);
        }
        Waker w;
        {
            std::lock_guard l(s_->mu);
            if (s_->rx_closed) return std::unexpected(TrySendError<T>{TrySendError<T>::Closed, std::move(v)});
            s_->q.push_back(std::move(v));
            p.forget();
            w = s_->take_rx_waker();
        }
        w.wake();
        return {};
    }

    // Queues values from the front of `vs`, in order, as many as there is room for, under one
    // lock and with one wake-up of the receiver; the values queued are moved from. The count
    // queued: less than vs.size() when the channel is full (see is_closed() for a closed one).
    std::size_t try_send_many(std::span<T> vs) const {
        if (vs.empty()) return 0;
        Permit p;
        std::size_t n = vs.size();
        if (s_->sem) {
            auto all = s_->sem->try_acquire(n);
            if (all) {
                p = std::move(*all);
            } else {
                for (n = 0; n < vs.size(); ++n) {  // a full channel: what fits, one at a time
                    auto one = s_->sem->try_acquire(1);
                    if (!one) break;
                    one->forget();
                }
                if (n == 0) return 0;
                p = Permit(s_->sem.get(), n);
            }
        }
        Waker w;
        {
            std::lock_guard l(s_->mu);
            if (s_->rx_closed) return 0;  // the permits go back with `p`
            for (std::size_t i = 0; i < n; ++i) s_->q.push_back(std::move(vs[i]));
            p.forget();
            w = s_->take_rx_waker();
        }
        w.wake();
        return n;
    }

    bool is_closed() const {
        std::lock_guard l(s_->mu);
        return s_->rx_closed;
    }
    bool same_channel(const Sender& o) const noexcept { return s_ == o.s_; }

private:
    std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            shut();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { shut(); }

    class Recv : public ::kova::rt::Awaitable {
    public:
        using Output = std::optional<T>;
        explicit Recv(detail::Shared<T>* s) : s_(s) {}
        Recv(Recv&& o) noexcept : s_(o.s_) { assert(!o.node_.linked); }
        ~Recv() {
            std::lock_guard l(s_->mu);
            s_->rx_wait.remove(node_);
        }
        std::optional<Output> poll(Context& cx) {
            std::unique_lock l(s_->mu);
            if (!s_->q.empty()) {
                s_->rx_wait.remove(node_);
                Output v(std::move(s_->q.front()));
                s_->q.pop_front();
                l.unlock();
                if (s_->sem) s_->sem->add_permits(1);
                return std::optional<Output>(std::move(v));
            }
            if (s_->senders == 0) {
                s_->rx_wait.remove(node_);
                return std::optional<Output>(Output());
            }
            s_->rx_wait.register_waiter(node_, cx.waker());
            return std::nullopt;
        }

    private:
        detail::Shared<T>* s_;
        WaitNode node_;
    };

    // Next item; nullopt once the queue is empty and every sender is gone. The Receiver must
    // outlive the pollable.
    Recv recv() { return Recv(s_.get()); }
    std::optional<T> recv_blocking() { return wait(recv()); }

    std::expected<T, TryRecvError> try_recv() {
        std::unique_lock l(s_->mu);
        if (s_->q.empty()) {
            return std::unexpected(s_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
        }
        T v(std::move(s_->q.front()));
        s_->q.pop_front();
        l.unlock();
        if (s_->sem) s_->sem->add_permits(1);
        return v;
    }

    // Moves up to `max` queued items to the end of `out` under one lock, in order; the count
    // moved (0 when the queue is empty, whether or not the senders are gone).
    std::size_t try_recv_many(std::vector<T>& out, std::size_t max) {
        std::unique_lock l(s_->mu);
        return take(l, out, std::min(max, s_->q.size()));
    }

    // Moves up to `max` queued items to the end of `out` under one lock, in order, and returns
    // the count; when none is queued, nullopt while senders remain (the task polling through `cx`
    // is woken when an item comes or the last sender goes), 0 once every sender is gone. One lock
    // per call, where recv() followed by try_recv_many takes three. `max` counts as at least 1.
    std::optional<std::size_t> poll_recv_many(Context& cx, std::vector<T>& out, std::size_t max) {
        std::unique_lock l(s_->mu);
        const std::size_t n = std::min(std::max<std::size_t>(max, 1), s_->q.size());
        if (n == 0) {
            if (s_->senders == 0) {
                s_->rx_wait.remove(s_->batch_node);
                return 0;
            }
            s_->rx_wait.register_waiter(s_->batch_node, cx.waker());
            return std::nullopt;
        }
        s_->rx_wait.remove(s_->batch_node);
        return take(l, out, n);
    }

    // Refuses further sends; items already queued can still be received.
    void close() {
        {
            std::lock_guard l(s_->mu);
            s_->rx_closed = true;
        }
        if (s_->sem) s_->sem->close();
    }
    std::size_t len() const {
        std::lock_guard l(s_->mu);
        return s_->q.size();
    }

private:
    // Moves the first n queued items to `out`, releases `l`, then gives their slots back.
    std::size_t take(std::unique_lock<std::mutex>& l, std::vector<T>& out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(std::move(s_->q.front()));
            s_->q.pop_front();
        }
        l.unlock();
        if (n && s_->sem) s_->sem->add_permits(n);
        return n;
    }

    void shut() {
        if (!s_) return;
        close();
        detail::Ring<T> drop;
        Waker w;  // may hold the last reference to the receiving task: released after the lock
        std::lock_guard l(s_->mu);
        s_->rx_wait.remove(s_->batch_node);
        w = std::move(s_->batch_node.waker);
        drop.swap(s_->q);
    }
    std::shared_ptr<detail::Shared<T>> s_;
};

// Bounded channel with `capacity` slots (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("kova::rt::mpsc::channel: capacity must be at least 1");
    auto s = std::make_shared<detail::Shared<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

// Unbounded channel: send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto s = std::make_shared<detail::Shared<T>>(0);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kova::rt::mpsc
