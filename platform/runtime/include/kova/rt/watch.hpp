// Watch channel: one latest value; receivers learn that it changed, not every intermediate one.
//
//   auto [tx, rx] = rt::watch::channel<State>(State::Idle);
//   tx.send_replace(State::Busy);
//   while (co_await rx.changed()) { State s = rx.borrow_and_update(); ... }   // error once tx is gone
#pragma once

#include <expected>

#include "kova/rt/core.hpp"

namespace kova::rt::watch {

// The sender is gone.
struct RecvError {};

namespace detail {
template <class T>
struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 1;
    bool tx_gone = false;
    WaitList waiters;
};
}  // namespace detail

template <class T>
class Receiver {
public:
    Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
    Receiver(const Receiver& o) : s_(o.s_), seen_(o.seen_) {
        std::lock_guard l(s_->mu);
        ++s_->receivers;
    }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(s_, o.s_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~Receiver() {
        if (!s_) return;
        std::lock_guard l(s_->mu);
        --s_->receivers;
    }

    // Copy of the current value; does not mark it seen.
    T borrow() const {
        std::lock_guard l(s_->mu);
        return s_->value;
    }
    // Copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard l(s_->mu);
        seen_ = s_->version;
        return s_->value;
    }
    std::expected<bool, RecvError> has_changed() const {
        std::lock_guard l(s_->mu);
        if (s_->version != seen_) return true;
        if (s_->tx_gone) return std::unexpected(RecvError{});
        return false;
    }

    class Changed : public ::kova::rt::Awaitable {
    public:
        using Output = std::expected<void, RecvError>;
        explicit Changed(Receiver* r) : r_(r) {}
        Changed(Changed&& o) noexcept : r_(o.r_) {}
        ~Changed() {
            std::lock_guard l(r_->s_->mu);
            r_->s_->waiters.remove(node_);
        }
        std::optional<Output> poll(Context& cx) {
            std::lock_guard l(r_->s_->mu);
            if (r_->s_->version != r_->seen_) {
                r_->s_->waiters.remove(node_);
                r_->seen_ = r_->s_->version;
                return Output();
            }
            if (r_->s_->tx_gone) {
                r_->s_->waiters.remove(node_);
                return Output(std::unexpect, RecvError{});
            }
            r_->s_->waiters.register_waiter(node_, cx.waker());
            return std::nullopt;
        }

    private:
        Receiver* r_;
        WaitNode node_;
    };
    // Ready when a value newer than the last seen one is there (and marks it seen); RecvError
    // once the sender is gone and nothing new is left.
    Changed changed() { return Changed(this); }

private:
    std::shared_ptr<detail::Shared<T>> s_;
    std::uint64_t seen_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            gone();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { gone(); }

    // Stores the value unless no receiver is left (then it comes back).
    std::expected<void, T> send(T v) {
        std::lock_guard l(s_->mu);
        if (s_->receivers == 0) return std::unexpected(std::move(v));
        s_->value = std::move(v);
        ++s_->version;
        s_->waiters.notify_all();
        return {};
    }
    // Stores the value even with no receiver; returns the previous one.
    T send_replace(T v) {
        std::lock_guard l(s_->mu);
        std::swap(s_->value, v);
        ++s_->version;
        s_->waiters.notify_all();
        return v;
    }
    T borrow() const {
        std::lock_guard l(s_->mu);
        return s_->value;
    }
    Receiver<T> subscribe() const {
        std::lock_guard l(s_->mu);
        ++s_->receivers;
        return Receiver<T>(s_, s_->version);
    }
    std::size_t receiver_count() const {
        std::lock_guard l(s_->mu);
        return s_->receivers;
    }

private:
    void gone() {
        if (!s_) return;
        auto s = std::move(s_);
        std::lock_guard l(s->mu);
        s->tx_gone = true;
        s->waiters.notify_all();
    }
    std::shared_ptr<detail::Shared<T>> s_;
};

// The first receiver treats the initial value as already seen.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
    return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace kova::rt::watch
