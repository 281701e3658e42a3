// Waiting for the first of several pollables (or tasks).
//
//   auto r = co_await rt::select(rx.recv(), token.cancelled(), rt::sleep(1s));
//   switch (r.index()) { case 0: use(std::get<0>(r)); ... }
//
// Branches are polled in a random rotation (select) or in the order given (select_biased).
// The first ready branch wins; the others are dropped without having taken anything, so an
// item waiting in a losing branch's channel stays there for the next receive.
#pragma once

#include <cstdint>
#include <tuple>
#include <variant>

#include "kova/rt/core.hpp"

namespace kova::rt {

namespace detail {
inline std::uint32_t select_random() noexcept {
    thread_local std::uint32_t x = 0x9e3779b9u ^ static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&x));
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}
}  // namespace detail

template <bool Biased, class... P>
class Select : public ::kova::rt::Awaitable {
public:
    using Output = std::variant<PollOutput<P>...>;
    explicit Select(P... p) : branches_(std::move(p)...) {}
    Select(Select&&) noexcept = default;

    std::optional<Output> poll(Context& cx) {
        constexpr std::size_t n = sizeof...(P);
        std::size_t start = Biased ? 0 : detail::select_random() % n;
        std::optional<Output> out;
        for (std::size_t k = 0; k < n && !out; ++k) poll_one((start + k) % n, cx, out, std::make_index_sequence<n>{});
        return out;
    }

private:
    template <std::size_t... I>
    void poll_one(std::size_t which, Context& cx, std::optional<Output>& out, std::index_sequence<I...>) {
        (void)((which == I ? (try_branch<I>(cx, out), true) : false) || ...);
    }
    template <std::size_t I>
    void try_branch(Context& cx, std::optional<Output>& out) {
        if (auto r = std::get<I>(branches_).poll(cx)) out.emplace(std::in_place_index<I>, std::move(*r));
    }
    std::tuple<P...> branches_;
};

template <class... X>
auto select(X&&... x) {
    return Select<false, std::remove_cvref_t<decltype(to_pollable(std::forward<X>(x)))>...>(
        to_pollable(std::forward<X>(x))...);
}
template <class... X>
auto select_biased(X&&... x) {
    return Select<true, std::remove_cvref_t<decltype(to_pollable(std::forward<X>(x)))>...>(
        to_pollable(std::forward<X>(x))...);
}

// Polls `p`; when it is not ready (the caller is about to sleep), first runs `idle`: work held
// back while items kept coming (wakes gathered for a burst, say) is done before the task sleeps.
template <class P, class F>
struct BeforeSleep : Awaitable {
    using Output = PollOutput<P>;
    P p;
    F idle;
    std::optional<Output> poll(Context& cx) {
        auto r = p.poll(cx);
        if (!r) idle();
        return r;
    }
};
template <class P, class F>
BeforeSleep<P, F> before_sleep(P p, F idle) {
    return BeforeSleep<P, F>{{}, std::move(p), std::move(idle)};
}

}  // namespace kova::rt
