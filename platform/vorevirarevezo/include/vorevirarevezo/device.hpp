// Request completion counting and the realtime controller interface.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>

namespace vedozuvicpp::device {

// A batch of requests did not complete in time.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Counts outstanding requests: count_up() before queuing, count_down(ok) from the completion.
class Latch {
public:
    Latch() = default;
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_up();
    void count_down(bool ok);
    // Waits until every counted request completed; returns how many of them failed.
    std::size_t try_wait_internal();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t pending_ = 0;
    std::size_t failed_ = 0;
};

// 20 joint values in finger-major order (index = 4 * finger + joint).
using JointValues = std::array<double, 20>;

// Called from the handler's realtime loop: setup once with the loop rate, then step per tick.
class IRealtimeController {
public:
    virtual ~IRealtimeController() = default;
    virtual void setup(double rate_hz) = 0;
    // actual: the joints' latest positions; targets: what the loop sends this tick.
    virtual void step(const JointValues& actual, JointValues& targets) noexcept = 0;
};

}  // namespace vedozuvicpp::device
