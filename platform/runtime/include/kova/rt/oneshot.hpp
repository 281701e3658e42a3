// One value, once: the reply path of a request.
//
//   auto [tx, rx] = rt::oneshot::channel<Reply>();
//   tx.send(r);                                  // fails (value handed back) if rx is gone
//   auto v = co_await rx.recv();                 // expected<Reply, RecvError>: error if tx dropped unsent
#pragma once

#include <expected>

#include "kova/rt/core.hpp"

namespace kova::rt::oneshot {

// The sender was dropped without sending.
struct RecvError {
    const char* what() const noexcept { return "channel closed"; }
};
enum class TryRecvError { Empty, Closed };

namespace detail {
template <class T>
struct Shared {
    std::mutex mu;
    std::optional<T> value;
    bool tx_done = false;    // sent or dropped
    bool rx_closed = false;  // receiver closed or dropped
    bool taken = false;
    WaitList rx_wait;
    WaitList tx_wait;  // Sender::closed()
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Delivers the value; hands it back when the receiver is already gone. Consumes the sender.
    std::expected<void, T> send(T v) {
        if (!s_) throw std::logic_error("kova::rt::oneshot: send on a used sender");
        auto s = std::move(s_);
        std::lock_guard l(s->mu);
        s->tx_done = true;
        if (s->rx_closed) {
            s->rx_wait.notify_all();
            return std::unexpected(std::move(v));
        }
        s->value.emplace(std::move(v));
        s->rx_wait.notify_all();
        return {};
    }
    bool is_closed() const {
        std::lock_guard l(s_->mu);
        return s_->rx_closed;
    }

    // Ready once the receiver is closed or dropped (lets a worker stop early).
    class Closed : public ::kova::rt::Awaitable {
    public:
        using Output = Unit;
        explicit Closed(detail::Shared<T>* s) : s_(s) {}
        Closed(Closed&& o) noexcept : s_(o.s_) {}
        ~Closed() {
            std::lock_guard l(s_->mu);
            s_->tx_wait.remove(node_);
        }
        std::optional<Unit> poll(Context& cx) {
            std::lock_guard l(s_->mu);
            if (s_->rx_closed) {
                s_->tx_wait.remove(node_);
                return Unit{};
            }
            s_->tx_wait.register_waiter(node_, cx.waker());
            return std::nullopt;
        }

    private:
        detail::Shared<T>* s_;
        WaitNode node_;
    };
    Closed closed() { return Closed(s_.get()); }

private:
    void drop() {
        if (!s_) return;
        auto s = std::move(s_);
        std::lock_guard l(s->mu);
        s->tx_done = true;
        s->rx_wait.notify_all();
    }
    std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    class Recv : public ::kova::rt::Awaitable {
    public:
        using Output = std::expected<T, RecvError>;
        explicit Recv(detail::Shared<T>* s) : s_(s) {}
        Recv(Recv&& o) noexcept : s_(o.s_) { assert(!o.node_.linked); }
        ~Recv() {
            std::lock_guard l(s_->mu);
            s_->rx_wait.remove(node_);
        }
        std::optional<Output> poll(Context& cx) {
            std::lock_guard l(s_->mu);
            if (s_->value) {
                s_->rx_wait.remove(node_);
                Output v(std::move(*s_->value));
                s_->value.reset();
                s_->taken = true;
                return v;
            }
            if (s_->tx_done || s_->taken) {
                s_->rx_wait.remove(node_);
                return Output(std::unexpect, RecvError{});
            }
            s_->rx_wait.register_waiter(node_, cx.waker());
            return std::nullopt;
        }

    private:
        detail::Shared<T>* s_;
        WaitNode node_;
    };

    // The value, or RecvError when the sender went away without one. The Receiver must outlive
    // the pollable.
    Recv recv() { return Recv(s_.get()); }
    std::expected<T, RecvError> recv_blocking() { return wait(recv()); }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard l(s_->mu);
        if (s_->value) {
            T v(std::move(*s_->value));
            s_->value.reset();
            s_->taken = true;
            return v;
        }
        if (s_->tx_done || s_->taken) return std::unexpected(TryRecvError::Closed);
        return std::unexpected(TryRecvError::Empty);
    }

    // Refuses the value from now on (a later send fails and keeps its value); a value already
    // sent can still be taken.
    void close() {
        if (!s_) return;
        std::lock_guard l(s_->mu);
        s_->rx_closed = true;
        s_->tx_wait.notify_all();
    }

private:
    std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::Shared<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kova::rt::oneshot
