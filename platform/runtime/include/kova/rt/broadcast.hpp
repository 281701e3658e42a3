// Broadcast channel: every receiver sees every item sent after it subscribed, in order.
//
//   auto [tx, rx] = rt::broadcast::channel<Sample>(1024);   // capacity rounded up to a power of two
//   tx.send(sample);          // expected<size_t receivers, SendError<Sample>>: error when no receiver is left
//   auto r = co_await rx.recv();
//     r: Sample | RecvError{Lagged, n}: n items were lost; the next recv gives the oldest item still held
//              | RecvError{Closed}: every sender is gone and this receiver has drained the buffer
//
// Items are stored once and copied out to each receiver, so T should be a cheap shared handle
// (std::shared_ptr<const Bytes>, for example): a delivery then copies a pointer, never the data.
// A slot drops its item once every receiver that was due to see it has done so.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kova/rt/core.hpp"

namespace kova::rt::broadcast {

template <class T>
struct SendError {
    T value;  // no receiver was left
};

struct RecvError {
    enum Kind { Closed, Lagged } kind;
    std::uint64_t lagged = 0;  // items skipped (Lagged only)
    bool is_closed() const noexcept { return kind == Closed; }
    bool is_lagged() const noexcept { return kind == Lagged; }
};

struct TryRecvError {
    enum Kind { Empty, Closed, Lagged } kind;
    std::uint64_t lagged = 0;
};

// Wakes gathered by Sender::send(v, batch), carried out by flush() (or when the batch goes).
class WakeBatch {
public:
    WakeBatch() = default;
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;
    ~WakeBatch() { flush(); }
    // False when full (the waker is left with the caller).
    bool add(Waker&& w) noexcept {
        if (n_ == w_.size()) return false;
        w_[n_++] = std::move(w);
        return true;
    }
    bool empty() const noexcept { return n_ == 0; }
    void flush() noexcept {
        for (std::size_t i = 0; i < n_; ++i) std::exchange(w_[i], Waker{}).wake();
        n_ = 0;
    }

private:
    std::array<Waker, 64> w_;
    std::size_t n_ = 0;
};

namespace detail {

// Guards one slot for a few instructions; receivers at different positions never meet.
class SlotLock {
public:
    void lock() noexcept {
        for (int spins = 0;; ) {
            if (!f_.exchange(true, std::memory_order_acquire)) return;
            while (f_.load(std::memory_order_relaxed)) {
                if (++spins > 64) std::this_thread::yield();
            }
        }
    }
    void unlock() noexcept { f_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> f_{false};
};

// Locking: `mu` guards tail, counts, closed and waiters; each slot has its own lock. Order: mu,
// then a slot. A receiver whose slot holds its next item takes only that slot's lock.
template <class T>
struct Shared {
    struct alignas(64) Slot {
        SlotLock lk;
        std::uint64_t pos;
        std::size_t rem = 0;  // receivers still due to read this item
        std::optional<T> val;
    };
    explicit Shared(std::size_t cap) : buf(cap), mask(cap - 1) {
        // An empty slot i looks like "one lap behind" for a receiver at position i.
        for (std::size_t i = 0; i < cap; ++i) buf[i].pos = static_cast<std::uint64_t>(i) - cap;
    }
    std::mutex mu;
    std::vector<Slot> buf;
    std::uint64_t mask;
    std::uint64_t tail = 0;  // position of the next send
    std::size_t rx_cnt = 0;
    std::size_t tx_cnt = 1;
    std::atomic<bool> closed{false};  // written under mu; read without it by a polling receiver
    WaitList waiters;

    // Under the slot's lock, with s.pos == next. The last receiver due to see an item takes it
    // out of the slot.
    static T take(Slot& s, std::uint64_t& next) {
        ++next;
        if (--s.rem == 0) {
            T out(std::move(*s.val));
            s.val.reset();
            return out;
        }
        return T(*s.val);
    }

    // Next item for a receiver at `next`, advancing it. When the channel is empty for it and
    // `node` is given, the node is registered in the same critical section as the check, so a
    // send that follows wakes it.
    std::expected<T, TryRecvError> recv(std::uint64_t& next, WaitNode* node = nullptr, const Waker* waker = nullptr) {
        Slot& s = buf[next & mask];
        {
            std::lock_guard g(s.lk);
            if (s.pos == next) return take(s, next);
            // Nothing sent yet and no wait to register: a receiver that polls (a Python recv()
            // loop) leaves `mu` to the sender, whose every send would otherwise queue behind it.
            if (!node && s.pos + buf.size() == next && !closed.load(std::memory_order_acquire)) {
                return std::unexpected(TryRecvError{TryRecvError::Empty, 0});
            }
        }
        std::lock_guard l(mu);
        std::lock_guard g(s.lk);
        if (s.pos == next) return take(s, next);  // a send came in between
        if (s.pos + buf.size() == next) {
            if (closed.load(std::memory_order_relaxed)) return std::unexpected(TryRecvError{TryRecvError::Closed, 0});
            if (node) waiters.register_waiter(*node, *waker);
            return std::unexpected(TryRecvError{TryRecvError::Empty, 0});
        }
        // Overwritten: skip to the oldest item still held.
        std::uint64_t oldest = tail - buf.size();
        std::uint64_t missed = oldest - next;
        next = oldest;
        return std::unexpected(TryRecvError{TryRecvError::Lagged, missed});
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        std::lock_guard l(s_->mu);
        ++s_->tx_cnt;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() {
        if (!s_) return;
        std::lock_guard l(s_->mu);
        if (--s_->tx_cnt == 0) {
            s_->closed.store(true, std::memory_order_release);
            s_->waiters.notify_all();
        }
    }

    // Stores the item for every current receiver and returns how many there are. Never waits:
    // receivers that fall a full buffer behind lose their oldest items. Waiting receivers are
    // woken once the channel's lock is let go, so a woken thread does not sleep on it at once.
    std::expected<std::size_t, SendError<T>> send(T v) const {
        Waker first;  // most channels have one waiting receiver at most
        std::optional<WakeBatch> rest;
        auto r = store(std::move(v), [&](Waker&& w) {
            if (!first) {
                first = std::move(w);
                return;
            }
            if (!rest) rest.emplace();
            if (!rest->add(std::move(w))) w.wake();  // the batch is full: at once
        });
        first.wake();
        return r;
    }

    // As send(), leaving the waking of waiting receivers to `later`: a sender with many items in
    // hand wakes each receiver once for all of them instead of once per item.
    std::expected<std::size_t, SendError<T>> send(T v, WakeBatch& later) const {
        return store(std::move(v), [&](Waker&& w) {
            if (!later.add(std::move(w))) w.wake();  // the batch is full: at once
        });
    }

    // True when the next send would overwrite an item a receiver has not read yet.
    bool full() const {
        std::lock_guard l(s_->mu);
        auto& slot = s_->buf[s_->tail & s_->mask];
        std::lock_guard g(slot.lk);
        return slot.rem > 0;
    }

    // A receiver that sees items sent from now on.
    Receiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard l(s_->mu);
        return s_->rx_cnt;
    }
    std::size_t capacity() const noexcept { return s_->buf.size(); }

private:
    // Stores the item under the channel's lock and hands each waiting receiver's waker, unlinked,
    // to `take`.
    template <class Take>
    std::expected<std::size_t, SendError<T>> store(T v, Take&& take) const {
        std::optional<T> old;  // destroyed after unlocking
        std::lock_guard l(s_->mu);
        const std::size_t receivers = s_->rx_cnt;
        if (receivers == 0) return std::unexpected(SendError<T>{std::move(v)});
        auto& slot = s_->buf[s_->tail & s_->mask];
        {
            std::lock_guard g(slot.lk);
            old = std::move(slot.val);
            slot.val.emplace(std::move(v));
            slot.pos = s_->tail;
            slot.rem = receivers;
        }
        ++s_->tail;
        Waker w;
        while (s_->waiters.take_one(w)) take(std::move(w));
        return receivers;
    }

    std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            leave();
            s_ = std::move(o.s_);
            next_ = o.next_;
        }
        return *this;
    }
    ~Receiver() { leave(); }

    class Recv : public ::kova::rt::Awaitable {
    public:
        using Output = std::expected<T, RecvError>;
        explicit Recv(Receiver* r) : r_(r) {}
        Recv(Recv&& o) noexcept : r_(o.r_) { assert(!o.registered_); }
        ~Recv() {
            if (!registered_) return;  // only this pollable links its node
            if (node_.notified.load(std::memory_order_acquire)) return;  // the sender unlinked it
            std::lock_guard l(r_->s_->mu);
            r_->s_->waiters.remove(node_);
        }
        std::optional<Output> poll(Context& cx) {
            auto& sh = *r_->s_;
            // A node the sender woke is already unlinked: the woken receiver skips the channel's
            // lock, which the sender may still hold (it would sleep on it right after waking).
            if (registered_ && !node_.notified.load(std::memory_order_acquire)) {
                std::lock_guard l(sh.mu);
                sh.waiters.remove(node_);
            }
            registered_ = false;
            auto r = sh.recv(r_->next_, &node_, &cx.waker());
            if (r) return Output(std::move(*r));
            switch (r.error().kind) {
            case TryRecvError::Empty:
                registered_ = true;
                return std::nullopt;
            case TryRecvError::Closed:
                return Output(std::unexpect, RecvError{RecvError::Closed, 0});
            case TryRecvError::Lagged:
                return Output(std::unexpect, RecvError{RecvError::Lagged, r.error().lagged});
            }
            return std::nullopt;
        }

    private:
        Receiver* r_;
        WaitNode node_;
        bool registered_ = false;
    };

    // Next item, Lagged(n), or Closed. The Receiver must outlive the pollable and must not be
    // moved while it is pending.
    Recv recv() { return Recv(this); }
    std::expected<T, RecvError> recv_blocking() { return wait(recv()); }

    std::expected<T, TryRecvError> try_recv() { return s_->recv(next_); }

    // A new receiver on the same channel starting at the newest position.
    Receiver resubscribe() const {
        std::lock_guard l(s_->mu);
        ++s_->rx_cnt;
        return Receiver(s_, s_->tail);
    }
    // Items are numbered in the order they were sent, from 0. The number of the next item this
    // receiver takes (an item it lagged past is skipped); for its owner only.
    std::uint64_t position() const noexcept { return next_; }
    // A reader of the number the next item sent will have, safe from any thread for as long as it
    // is kept (it keeps the channel's state, not its items).
    std::function<std::uint64_t()> send_position_reader() const {
        return [s = s_] {
            std::lock_guard l(s->mu);
            return s->tail;
        };
    }
    // Items sent since this receiver's position (may exceed the capacity when lagging).
    std::uint64_t len() const {
        std::lock_guard l(s_->mu);
        return s_->tail - next_;
    }
    std::size_t receiver_count() const {
        std::lock_guard l(s_->mu);
        return s_->rx_cnt;
    }

private:
    void leave() {
        if (!s_) return;
        auto s = std::move(s_);
        std::uint64_t until;
        {
            std::lock_guard l(s->mu);
            --s->rx_cnt;
            until = s->tail;
        }
        // Count this receiver out of every unread slot so their items can be dropped.
        while (next_ < until) {
            auto r = s->recv(next_);
            if (!r && r.error().kind != TryRecvError::Lagged) break;
        }
    }
    std::shared_ptr<detail::Shared<T>> s_;
    std::uint64_t next_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
    std::lock_guard l(s_->mu);
    ++s_->rx_cnt;
    return Receiver<T>(s_, s_->tail);
}

// Channel holding the last `capacity` items (rounded up to a power of two, at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("kova::rt::broadcast::channel: capacity must be at least 1");
    auto s = std::make_shared<detail::Shared<T>>(std::bit_ceil(capacity));
    s->rx_cnt = 1;
    return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace kova::rt::broadcast
