// Timers: sleep, timeout on any pollable or task, and periodic intervals.
#pragma once

#include <expected>

#include "kova/rt/core.hpp"

namespace kova::rt {

namespace detail {
struct TimerState;
// One Asio timer that wakes a waker at a deadline; cancelled when destroyed.
class Timer {
public:
    Timer() = default;
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&&) noexcept = default;
    ~Timer();
    void arm(Scheduler& s, Instant at, const Waker& w);

private:
    std::shared_ptr<TimerState> st_;
    Scheduler* sched_ = nullptr;
    Instant at_{};
};
}  // namespace detail

// Ready at (or after) the deadline.
class Sleep : public ::kova::rt::Awaitable {
public:
    using Output = Unit;
    explicit Sleep(Instant deadline) : deadline_(deadline) {}
    Sleep(Sleep&&) noexcept = default;
    Instant deadline() const noexcept { return deadline_; }
    std::optional<Unit> poll(Context& cx) {
        if (Clock::now() >= deadline_) return Unit{};
        if (cx.scheduler()) timer_.arm(*cx.scheduler(), deadline_, cx.waker());
        else cx.wake_by(deadline_);
        return std::nullopt;
    }

private:
    Instant deadline_;
    detail::Timer timer_;
};

inline Sleep sleep_until(Instant t) { return Sleep(t); }
inline Sleep sleep(Duration d) { return Sleep(Clock::now() + d); }

struct Elapsed {};

// Runs `inner` (a pollable or a task) with a deadline; on expiry the inner operation is dropped,
// and an item it had not yet taken stays in its channel.
template <class P>
class Timeout : public ::kova::rt::Awaitable {
public:
    using Output = std::expected<PollOutput<P>, Elapsed>;
    Timeout(P inner, Instant deadline) : inner_(std::move(inner)), sleep_(deadline) {}
    Timeout(Timeout&&) noexcept = default;
    std::optional<Output> poll(Context& cx) {
        if (auto r = inner_.poll(cx)) return Output(std::move(*r));
        if (sleep_.poll(cx)) return Output(std::unexpect, Elapsed{});
        return std::nullopt;
    }

private:
    P inner_;
    Sleep sleep_;
};

template <class X>
auto timeout(Duration d, X&& x) {
    using P = std::remove_cvref_t<decltype(to_pollable(std::forward<X>(x)))>;
    return Timeout<P>(to_pollable(std::forward<X>(x)), Clock::now() + d);
}
template <class X>
auto timeout_at(Instant t, X&& x) {
    using P = std::remove_cvref_t<decltype(to_pollable(std::forward<X>(x)))>;
    return Timeout<P>(to_pollable(std::forward<X>(x)), t);
}

// What an interval does with ticks it missed because its owner was late.
enum class MissedTick {
    Burst,  // catch up: fire every missed tick at once, then continue on the original schedule
    Skip,   // drop missed ticks and continue with the next tick of the original schedule
    Delay,  // restart the schedule one period after the late tick
};

// Periodic ticks. The first tick fires at `start` (at once for interval()).
class Interval {
public:
    Interval(Instant start, Duration period, MissedTick m = MissedTick::Burst)
        : next_(start), period_(period), missed_(m) {
        if (period <= Duration::zero()) throw std::invalid_argument("kova::rt::Interval: period must be positive");
    }

    // Waits on the interval's own timer, which every tick reuses.
    class Tick : public ::kova::rt::Awaitable {
    public:
        using Output = Instant;  // the scheduled time of the tick
        explicit Tick(Interval& iv) : iv_(&iv), at_(iv.next_) {}
        Tick(Tick&&) noexcept = default;
        std::optional<Instant> poll(Context& cx) {
            const Instant now = Clock::now();
            if (now >= at_) return iv_->advance(now);
            if (cx.scheduler()) iv_->timer_.arm(*cx.scheduler(), at_, cx.waker());
            else cx.wake_by(at_);
            return std::nullopt;
        }

    private:
        Interval* iv_;
        Instant at_;
    };

    // Pollable for the next tick; one at a time. The Interval must outlive it.
    Tick tick() { return Tick(*this); }
    void reset() { next_ = Clock::now() + period_; }
    Duration period() const noexcept { return period_; }
    MissedTick missed_tick_behavior() const noexcept { return missed_; }

    // Consumes the due tick at `now`; returns its scheduled time. Public for tests.
    Instant advance(Instant now) {
        Instant fired = next_;
        // A tick a few milliseconds late is on time: timers always fire slightly after.
        if (now <= fired + std::chrono::milliseconds(5)) {
            next_ = fired + period_;
            return fired;
        }
        switch (missed_) {
        case MissedTick::Burst:
            next_ = fired + period_;
            break;
        case MissedTick::Skip: {
            auto behind = (now - fired) % period_;
            next_ = now + (period_ - behind);
            break;
        }
        case MissedTick::Delay:
            next_ = now + period_;
            break;
        }
        return fired;
    }

private:
    Instant next_;
    Duration period_;
    MissedTick missed_;
    detail::Timer timer_;
};

inline Interval interval(Duration period, MissedTick m = MissedTick::Burst) {
    return Interval(Clock::now(), period, m);
}
inline Interval interval_at(Instant start, Duration period, MissedTick m = MissedTick::Burst) {
    return Interval(start, period, m);
}

}  // namespace kova::rt
