// The monotonic clock as a value: steps that judge time take one, so tests can move time at will.
#pragma once

#include <chrono>
#include <functional>

namespace kova::algorithms {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The clock's time; an empty clock is the system's monotonic clock.
inline std::chrono::steady_clock::time_point clock_now(const MonotonicClock& clock) {
    return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace kova::algorithms
